#include "commands/get_version.hpp"

#include "element/version.hpp"
#include "cli/console.hpp"

namespace zelvorn::commands {

std::shared_ptr<cli::Command> make_get_version_command() {
  auto command = cli::make_command("get-version", "Return the version of the project", [](cli::Params& p) {
    cli::echo(build::get_project_version(p.str("element_dir")), cli::Color::Green);
  });
  command->arg(cli::argument("ELEMENT_DIR", "", cli::Kind::Path));
  return command;
}

}  // namespace zelvorn::commands
