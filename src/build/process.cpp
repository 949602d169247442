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
#include "cli/runner.hpp"

extern char** environ;

namespace zelvorn::build {

void run_streaming(const std::vector<std::string>& argv, const std::string& cwd) {
  if (argv.empty()) throw std::invalid_argument("run_streaming: empty command");
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Like system(3): while the program runs, an interrupt from the terminal
  // is the program's to handle; this process then sees it fail and removes
  // its temporary files on the way out. The program starts with the default
  // dispositions.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  struct sigaction ignore {}, old_int {}, old_quit {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  struct Restore {
    struct sigaction int_action, quit_action;
    ~Restore() {
      ::sigaction(SIGINT, &int_action, nullptr);
      ::sigaction(SIGQUIT, &quit_action, nullptr);
    }
  } restore{old_int, old_quit};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc == ENOENT && cwd.empty()) throw FileNotFound("Program " + argv[0] + " not found");
  if (rc != 0)
    throw RunException("Command failed: " + cli::format_argv(argv) + "\nError: " + std::strerror(rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunException("Command failed: " + cli::format_argv(argv));
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  if (code == 127 && WIFEXITED(status)) {
    // posix_spawnp reports a missing program or directory as the child's 127.
    throw RunException("Command failed: " + cli::format_argv(argv) + "\nError: exit status 127");
  }
  if (!WIFEXITED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
    throw Abort();
  if (code != 0)
    throw RunException("Command failed: " + cli::format_argv(argv) + "\nError: exit status " +
                       std::to_string(code));
}

}  // namespace zelvorn::build
