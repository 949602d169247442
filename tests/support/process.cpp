/*
 * Starts programs for tests, either to completion with captured output or in the background, and
 * supplies the temporary directories and file helpers they use. Cli::run adds its own variables
 * and hands over to run_program, which forks, feeds input and collects output in one poll loop,
 * then reaps the child. BackgroundProcess keeps just a process id, which becomes -1 once the child
 * is reaped, so that a reused id is never signalled.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace zelvorn::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the string must be writable.
  std::string tmpl = (fs::temp_directory_path() / "zelvorn-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave directories without access rights. Owner rights are restored on each entry
  // before the iterator descends into it, and the error code keeps the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto& entry : fs::recursive_directory_iterator(path_, ec)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain ") ", so the last match is
  // taken: in "42 (a) b) Z 1" the state is Z.
  const auto state = line.rfind(") ");
  return state != std::string::npos && line[state + 2] == 'Z';
}

bool process_gone_soon(int pid) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!process_gone(pid) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return process_gone(pid);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

static std::vector<std::string> base_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  // Just these variables pass from the test process; the map lets `extra` replace them without
  // duplicates.
  for (const char* keep : {"PATH", "LANG", "LC_ALL", "TMPDIR", "ZELVORN_DATA_DIR"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  // Output in a UTF-8 locale unless a test asks for another one.
  if (!env.count("LANG") && !env.count("LC_ALL")) env["LANG"] = "C.UTF-8";
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

Result run_program(const std::vector<std::string>& argv, const RunOptions& options) {
  std::vector<std::string> env_strings = base_environment(options.env);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must stay unchanged until the exec.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  int master = -1;
  pid_t pid;
  if (options.tty) {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 40;
    // forkpty puts the child's three standard streams on the terminal. The error pipe is then
    // unused and `err` stays empty.
    pid = forkpty(&master, nullptr, nullptr, &ws);
    out_pipe[0] = master;
    out_pipe[1] = -1;
  } else {
    if (pipe(out_pipe)) throw std::runtime_error("pipe failed");
    pid = fork();
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!options.tty) {
      // No controlling terminal: what the program would ask on one goes
      // to its standard error, wherever the tests are run from.
      setsid();
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
    } else {
      // stdin stays the terminal when input is fed through it.
      if (!options.input) dup2(in_pipe[0], 0);
    }
    // This also closes the child's copies of the pipe ends. If it kept the write end of its own
    // input, it would never see end of file.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    // Ignored signals stay ignored across exec, so the defaults are restored here.
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (options.own_group) setpgid(0, 0);
    if (!options.pid_file.empty()) {
      const std::string pid = std::to_string(getpid()) + "\n";
      // Writing to a temporary name and renaming means that a test polling for the file never
      // reads a half-written id.
      const std::string tmp = options.pid_file + ".tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(125);
      ::close(fd);
      if (::rename(tmp.c_str(), options.pid_file.c_str()) != 0) _exit(125);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // The lookup uses PATH of the test process, not the one in envp. Exit status 127 means the
    // exec failed, 126 the working directory and 125 the pid file.
    execvpe(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(err_pipe[1]);
  if (!options.tty) close(out_pipe[1]);
  Result result;
  std::string to_write = options.input.value_or("");
  size_t written = 0;
  int write_fd = options.tty && options.input ? master : in_pipe[1];
  if (write_fd != in_pipe[1]) close(in_pipe[1]);
  // Without input the pipe is closed at once, so the program reads end of file instead of waiting.
  if (to_write.empty() && write_fd == in_pipe[1]) {
    close(in_pipe[1]);
    write_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  char buf[65536];
  // Runs until both streams end, not until the child exits: a descendant that holds one open keeps
  // the loop going up to the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    std::vector<pollfd> fds;
    if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
    if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
    bool may_write = options.input_after.empty() || result.out.find(options.input_after) != std::string::npos;
    bool writing = may_write && write_fd >= 0 && write_fd != master && written < to_write.size();
    if (writing) fds.push_back({write_fd, POLLOUT, 0});
    if (may_write && write_fd == master && written < to_write.size()) {
      ssize_t n = write(master, to_write.data() + written, to_write.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
    }
    // The 100 ms limit lets a silent program still meet the deadline check.
    int ready = poll(fds.data(), fds.size(), 100);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == write_fd && write_fd != master) {
        ssize_t n = write(write_fd, to_write.data() + written, to_write.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Closing after the last byte gives the program its end of file.
        if (n < 0 || written >= to_write.size()) {
          close(write_fd);
          write_fd = -1;
        }
        continue;
      }
      ssize_t n = read(p.fd, buf, sizeof buf);
      // A terminal master reports an error, not 0, once the other side is closed, so both count as
      // the end.
      if (n <= 0) {
        if (p.fd == out_fd) {
          if (p.fd != master) close(out_fd);
          out_fd = -1;
        } else {
          close(err_fd);
          err_fd = -1;
        }
        continue;
      }
      (p.fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(n));
    }
  }
  if (write_fd >= 0 && write_fd != master) close(write_fd);
  if (master >= 0) close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit code 3 gives 3; a program killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (options.tty) {
    // A terminal turns "\n" into "\r\n".
    std::string clean;
    for (size_t i = 0; i < result.out.size(); ++i) {
      // A lone "\r" is kept: "a\r\nb\rc" becomes "a\nb\rc".
      if (result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n') continue;
      clean += result.out[i];
    }
    result.out = clean;
  }
  return result;
}

Cli::Cli() {}

void Cli::write_settings(const std::string& yaml) const { write_file(settings_path(), yaml); }

std::string Cli::read_file(const std::string& path) const { return testing::read_file(path); }

Result Cli::run(const std::vector<std::string>& args, RunOptions options) const {
  std::vector<std::string> argv{ZELVORN_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env{{"HOME", home()},
                                         {"ZELVORN_RELEASE_FEED_URL", "http://127.0.0.1:9/releases"},
                                         {"ZELVORN_DOWNLOAD_URL", "http://127.0.0.1:9/get"},
                                         {"ZELVORN_DATA_DIR", std::string(ZELVORN_SOURCE_DIR_PATH) + "/data"}};
  // Later entries win: the defaults above, then this object's `env`, then the variables of this
  // one run.
  for (auto& [k, v] : this->env) env[k] = v;
  for (auto& [k, v] : options.env) env[k] = v;
  options.env = env;
  return run_program(argv, options);
}

// A failed exec is not reported here; the child exits with 127 and running() then returns false.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Inherited descriptors, such as a test's listening sockets, would otherwise stay open as long
    // as this program runs.
    for (int other = 3; other < 256; ++other) ::close(other);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  // This check also reaps an ended child, after which pid() returns -1 and stop() does nothing.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 100 waits of 20 ms give the program about 2 seconds to end by itself.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace zelvorn::testing
