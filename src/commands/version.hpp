// `version` and `latest`.
#pragma once

#include <memory>

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::commands {

std::shared_ptr<cli::Command> make_version_command();
std::shared_ptr<cli::Command> make_latest_command();

}  // namespace zelvorn::commands
