// Runs the built `zelvorn` (or any program) with a private HOME and captured
// output, through pipes or a pseudo-terminal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::testing {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env = {};  // added to (or replacing in) a clean environment
  std::optional<std::string> input = {};        // standard input
  bool tty = false;                             // stdout and stderr on a pseudo-terminal (merged into `out`)
  std::string input_after = {};                 // write the input only once the output shows this text
  std::string cwd = {};
  int timeout_seconds = 60;
  std::string pid_file = {};  // the program's process id is written here before it starts
  bool own_group = false;     // the program leads a process group of its own
};

// A temporary directory removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Result run_program(const std::vector<std::string>& argv, const RunOptions& options = {});

// A test world: a temporary HOME and the zelvorn executable.
class Cli {
 public:
  Cli();
  const std::string& home() const { return home_.path(); }
  std::string settings_path() const { return home() + "/.zelvorn/zelvornctl.yaml"; }
  void write_settings(const std::string& yaml) const;
  std::string read_file(const std::string& path) const;
  // Runs zelvorn with the arguments; the release feed points at a dead
  // loopback port unless `env` says otherwise.
  Result run(const std::vector<std::string>& args, RunOptions options = {}) const;
  std::map<std::string, std::string> env;  // extra variables for every run

 private:
  TempDir home_;
};

// A program started in the background (looked up by path, not on PATH) with
// both output streams in `log`; stopped (SIGTERM, after 2 seconds SIGKILL)
// when the object goes away.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& log);
  ~BackgroundProcess() { stop(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running();
  void stop();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Whether the process has ended (gone, or a zombie nobody has reaped yet).
bool process_gone(int pid);
// Whether `pid` is gone within a few seconds: a killed process may take a
// moment to die and be reaped on a loaded machine.
bool process_gone_soon(int pid);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace zelvorn::testing
