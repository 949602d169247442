// `zelvorn get-version ELEMENT_DIR`: prints the version of a project as the
// build derives it from the project's git history.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace zelvorn::commands {

std::shared_ptr<cli::Command> make_get_version_command();

}  // namespace zelvorn::commands
