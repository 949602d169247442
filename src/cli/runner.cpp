#include "cli/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/errors.hpp"
#include "cli/programs.hpp"
#include "cli/pyrepr.hpp"

extern char** environ;

namespace zelvorn::cli {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RunException(fmt::format("Cannot create a pipe: {}", std::strerror(errno)));
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks `name` up the way execvp does, on the given PATH value. A program
// that is not there fails with its name and how to get it.
std::string find_program(const std::string& name, const char* path_var) {
  if (name.empty()) throw FileNotFound("No such file or directory: ''");
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), F_OK) != 0) throw program_not_found(name);
    return name;
  }
  std::string path = path_var ? path_var : "/bin:/usr/bin";
  size_t start = 0;
  while (true) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = dir.empty() ? name : dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  throw program_not_found(name);
}

// The child's environment: ours with `extra` added or replaced.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item(*entry);
    auto eq = item.find('=');
    if (eq != std::string::npos && extra.count(item.substr(0, eq))) continue;
    result.push_back(std::move(item));
  }
  for (const auto& [key, value] : extra) result.push_back(key + "=" + value);
  return result;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> result;
  result.reserve(items.size() + 1);
  for (auto& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

struct Child {
  pid_t pid = -1;
  Fd in, out, err;  // our ends
};

// Starts `program` (a resolved path) with stdout and stderr on pipes, and
// stdin on a pipe when `pipe_stdin` (inherited otherwise).
Child spawn(const std::string& program, std::vector<std::string> argv, char** envp, bool pipe_stdin) {
  Child child;
  Fd in_read;
  if (pipe_stdin) {
    auto [r, w] = make_pipe();
    in_read = std::move(r);
    child.in = std::move(w);
  }
  auto [out_r, out_w] = make_pipe();
  auto [err_r, err_w] = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), STDERR_FILENO);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto args = c_strings(argv);
  int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT) {
    throw FileNotFound(fmt::format("No such file or directory: {}", py_repr(argv.at(0))));
  }
  if (rc != 0) {
    throw RunException(fmt::format("Cannot run {}: {}", py_repr(argv.at(0)), std::strerror(rc)));
  }
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  return child;
}

// Blocks SIGPIPE for the calling thread while it feeds a child's stdin, so a
// child that stops reading makes write() fail with EPIPE instead of killing
// us; a SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (raised_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t old_;
  bool raised_ = false;
};

// Feeds `input` to `in` while reading `out` and `err` to their ends; the
// child can never block us nor we it, whatever the sizes.
void pump(Fd& in, const std::string* input, Fd& out, Fd& err, std::string& out_text,
          std::string& err_text) {
  std::optional<SigpipeGuard> guard;
  size_t written = 0;
  if (in.valid()) {
    if (!input || input->empty()) {
      in.reset();
    } else {
      guard.emplace();
      ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    }
  }
  char buffer[65536];
  while (in.valid() || out.valid() || err.valid()) {
    pollfd fds[3];
    int count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (in.valid()) {
      in_index = count;
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    if (out.valid()) {
      out_index = count;
      fds[count++] = {out.get(), POLLIN, 0};
    }
    if (err.valid()) {
      err_index = count;
      fds[count++] = {err.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw RunException(fmt::format("poll failed: {}", std::strerror(errno)));
    }
    if (in_index >= 0 && fds[in_index].revents) {
      if (fds[in_index].revents & (POLLERR | POLLHUP)) {
        in.reset();
      } else {
        ssize_t n = ::write(in.get(), input->data() + written, input->size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
          if (written == input->size()) in.reset();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          if (errno == EPIPE) guard->raised();
          in.reset();
        }
      }
    }
    auto drain = [&](int index, Fd& fd, std::string& text) {
      if (index < 0 || !fds[index].revents) return;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_index, out, out_text);
    drain(err_index, err, err_text);
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

}  // namespace

std::string format_argv(const std::vector<std::string>& argv) { return py_repr(nlohmann::ordered_json(argv)); }

CommandResult run_command(const std::vector<std::string>& argv, bool check,
                          const std::map<std::string, std::string>* env, bool sudo,
                          const std::optional<std::string>& input) {
  std::vector<std::string> args;
  if (sudo) args.push_back("sudo");
  args.insert(args.end(), argv.begin(), argv.end());
  if (args.empty()) throw FileNotFound("No such file or directory: ''");
  spdlog::debug("Running {}", format_argv(args));

  std::vector<std::string> env_items;
  std::vector<char*> env_pointers;
  char** envp = environ;
  const char* path_var = ::getenv("PATH");
  if (env) {
    env_items = merged_environment(*env);
    env_pointers = c_strings(env_items);
    envp = env_pointers.data();
    auto path = env->find("PATH");
    if (path != env->end()) path_var = path->second.c_str();
  }
  std::string program = find_program(args.front(), path_var);
  if (sudo) {
    // sudo looks the program up itself, on our PATH or its secure path of
    // system directories: one that is on neither is missing.
    auto target = std::find_if(argv.begin(), argv.end(), [](const std::string& a) { return a.find('=') == std::string::npos; });
    if (target != argv.end())
      find_program(*target, (std::string(path_var ? path_var : "") + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str());
  }

  Child child = spawn(program, args, envp, input.has_value());
  CommandResult result{0, {}, {}};
  pump(child.in, input ? &*input : nullptr, child.out, child.err, result.out, result.err);
  result.exit_code = wait_exit_code(child.pid);
  if (check && result.exit_code != 0) {
    throw RunException(fmt::format("Command failed: {}\nError: {}", format_argv(args), result.err));
  }
  return result;
}

ForegroundExit run_foreground(const std::vector<std::string>& argv, const ForegroundOptions& options) {
  if (argv.empty()) return ForegroundExit{ENOENT, 0, 0};
  spdlog::debug("Running {}", format_argv(argv));
  std::vector<std::string> args = argv;
  auto arg_pointers = c_strings(args);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  struct sigaction old_int {}, old_quit {};
  if (options.interrupts_to_program) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
  }
  struct Restore {
    bool active;
    struct sigaction int_action, quit_action;
    ~Restore() {
      if (!active) return;
      ::sigaction(SIGINT, &int_action, nullptr);
      ::sigaction(SIGQUIT, &quit_action, nullptr);
    }
  } restore{options.interrupts_to_program, old_int, old_quit};

  pid_t pid = 0;
  ForegroundExit result;
  result.spawn_error = ::posix_spawnp(&pid, arg_pointers[0], &actions, &attributes, arg_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result.spawn_error != 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunException("Command failed: " + format_argv(argv));
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

// ---- runsh ------------------------------------------------------------------

struct ShellCommandResult::State {
  std::mutex mutex;
  pid_t pid = -1;
  Fd out, err;
  bool reaped = false;
  bool collected = false;
  int exit_code = 0;
  std::string output, error;

  void collect() {
    std::lock_guard lock(mutex);
    if (collected) return;
    Fd no_input;
    pump(no_input, nullptr, out, err, output, error);
    if (!reaped) exit_code = wait_exit_code(pid);
    reaped = true;
    collected = true;
  }
  // The exit code when the process has already ended, without blocking.
  std::optional<int> poll_exit() {
    std::lock_guard lock(mutex);
    if (!reaped) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done != pid) return std::nullopt;
      exit_code = decode_status(status);
      reaped = true;
    }
    return exit_code;
  }
  ~State() {
    try {
      collect();
    } catch (...) {
    }
  }
};

int ShellCommandResult::exit_code() const {
  state_->collect();
  return state_->exit_code;
}

const std::string& ShellCommandResult::output() const {
  state_->collect();
  return state_->output;
}

const std::string& ShellCommandResult::stderr() const {
  state_->collect();
  return state_->error;
}

const ShellCommandResult& ShellCommandResult::raise_on_result() const {
  if (exit_code() != 0) {
    throw RunException(fmt::format("Error has occurred during shell command execution: {}.", stderr()));
  }
  return *this;
}

std::string ShellCommandResult::str() const {
  auto code = state_->poll_exit();
  return fmt::format("ShellCommandResult(command={}, exit_code={})", command,
                     code ? std::to_string(*code) : std::string());
}

ShellCommandResult runsh(const std::string& command, bool sudo) {
  ShellCommandResult result;
  result.command = sudo ? "sudo " + command : command;
  spdlog::info("Executing [ {} ]...", result.command);
  Child child = spawn("/bin/sh", {"/bin/sh", "-c", result.command}, environ, false);
  result.state_ = std::make_shared<ShellCommandResult::State>();
  result.state_->pid = child.pid;
  result.state_->out = std::move(child.out);
  result.state_->err = std::move(child.err);
  return result;
}

}  // namespace zelvorn::cli
