// `zelvorn build`: turns a project into elements.
#pragma once

#include <memory>

#include "cli/command.hpp"

namespace zelvorn::build {

std::shared_ptr<cli::Command> make_build_command();

}  // namespace zelvorn::build
