// Running external programs: directly with an argument list, their output
// captured (run_command) or on our own terminal (run_foreground), or through
// the system shell (runsh).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::cli {

struct CommandResult {
  int exit_code;
  std::string out, err;
};

// Runs `argv` directly (no shell) and returns its exit code and both output
// streams. With `sudo`, "sudo" is put in front of the argument list; `env`
// adds or replaces variables of the program's own environment (the program
// is looked up on the PATH of that environment); `input` is written to the
// program's standard input (which is otherwise empty).
//
// Throws FileNotFound naming the program when it cannot be found, and with
// `check` RunException "Command failed: ['a', 'b']\nError: <stderr>" when it
// exits with a non-zero code (a program killed by signal N counts as -N).
// Throws Abort when a stop signal came while it ran.
CommandResult run_command(const std::vector<std::string>& argv, bool check = true,
                          const std::map<std::string, std::string>* env = nullptr,
                          bool sudo = false,
                          const std::optional<std::string>& input = std::nullopt);

// How a program started by run_foreground() ended.
struct ForegroundExit {
  int spawn_error = 0;  // the errno that kept it from starting (then nothing ran), else 0
  int exit_code = 0;    // its exit code when it exited
  int signal = 0;       // the signal that ended it, else 0
};

struct ForegroundOptions {
  std::string cwd;  // the program's working directory; ours when empty
  // An interactive program (an editor, ssh, "sudo -v"): its process group
  // becomes the terminal's foreground group while it runs, so that keys like
  // Ctrl-C are its own; the terminal comes back to us when it ends.
  bool terminal = false;
};

// Runs `argv` (looked up on PATH) with this process's standard streams and
// waits for it: an interactive program (an editor, ssh, "sudo -v") owns the
// terminal meanwhile, a long one (packer, a build script) streams its output
// straight to the console. The caller decides what a failure means. Throws
// RunException "Command failed: ['a', 'b']" only when the program cannot be
// waited for.
ForegroundExit run_foreground(const std::vector<std::string>& argv, const ForegroundOptions& options = {});

// One command line started through the system shell. Copies share the same
// process. The first read of exit_code(), output() or stderr() collects both
// output streams completely and waits for the end of the process; later
// reads reuse what was collected. When the last copy goes away without any
// read, the process is still waited for (its output is discarded).
class ShellCommandResult {
 public:
  // The command line as started (with "sudo " in front when one was added).
  std::string command;

  bool ok() const { return exit_code() == 0; }
  int exit_code() const;
  const std::string& output() const;
  const std::string& stderr() const;
  // Throws RunException "Error has occurred during shell command execution:
  // <stderr>." when the exit code is not 0; returns this result otherwise.
  const ShellCommandResult& raise_on_result() const;
  // "ShellCommandResult(command=<command>, exit_code=<code>)"; the code is
  // empty while the process runs.
  std::string str() const;

  struct State;

 private:
  ShellCommandResult() = default;
  friend ShellCommandResult runsh(const std::string& command, bool sudo);
  std::shared_ptr<State> state_;
};

// Starts `command` with "/bin/sh -c" (prefixed with "sudo " when `sudo`)
// and returns at once. Logs "Executing [ <command> ]..." at info level.
ShellCommandResult runsh(const std::string& command, bool sudo = false);

// The argument list as "['a', 'b']" (each item quoted like a literal).
std::string format_argv(const std::vector<std::string>& argv);

}  // namespace zelvorn::cli
