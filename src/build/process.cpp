#include "build/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cli/errors.hpp"
#include "cli/programs.hpp"
#include "cli/runner.hpp"

extern char** environ;

namespace zelvorn::build {

void run_streaming(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) throw std::invalid_argument("run_streaming: empty command");
  // The program runs in its own process group: a stop signal reaches it
  // through the runner, which then throws Abort, and this process removes
  // its temporary files on the way out.
  const cli::ForegroundExit run = cli::run_foreground(argv, {cwd});
  if (run.spawn_error == ENOENT && cwd.empty()) throw cli::program_not_found(argv[0]);
  if (run.spawn_error)
    throw RunException("Command failed: " + cli::format_argv(argv) + "\nError: " + std::strerror(run.spawn_error));
  const int code = run.signal ? -run.signal : run.exit_code;
  if (code != 0)
    throw RunException("Command failed: " + cli::format_argv(argv) + "\nError: exit status " +
                       std::to_string(code));
}

}  // namespace zelvorn::build
