/*
 * Builds two small commands: one prints the version string, the other reports whether it is the
 * latest.
 */
#include "commands/version.hpp"

#include <iostream>

#include "app/app.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"

namespace zelvorn::commands {

std::shared_ptr<cli::Command> make_version_command() {
  return cli::make_command("version", "Prints the zelvorn version",
                           [](cli::Params&) { std::cout << app::version_info << std::endl; });
}

std::shared_ptr<cli::Command> make_latest_command() {
  return cli::make_command("latest", "Check for the latest version on GitHub", [](cli::Params& p) {
    const auto& need_update = p.ctx().need_update;
    // An unset value means the answer isn't known yet, so it goes on to the check just as true
    // does; an explicit false skips it.
    if (need_update.has_value() && !*need_update) {
      cli::echo(std::string("You are using the latest version: ") + app::version_info, cli::Color::Green);
      return;
    }
    app::check_latest_version(true);
  });
}

}  // namespace zelvorn::commands
