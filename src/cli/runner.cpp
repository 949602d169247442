#include "cli/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/errors.hpp"
#include "cli/programs.hpp"
#include "cli/pyrepr.hpp"
#include "cli/signals.hpp"

extern char** environ;

namespace zelvorn::cli {

namespace {

// Sole owner of a descriptor, with -1 for none. Moving sets the source to -1, so each descriptor
// is closed once.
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

// Returns the read end first, then the write end. Close-on-exec keeps both out of other children;
// a stray copy of a write end there would hold back end of file from the reader.
std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw RunException(fmt::format("Cannot create a pipe: {}", std::strerror(errno)));
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test is needed because access(X_OK) also succeeds on directories that may be
  // searched.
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
    // Dropping the inherited entry leaves one entry per replaced key: PATH=/a with an extra
    // PATH=/b yields just PATH=/b.
    if (eq != std::string::npos && extra.count(item.substr(0, eq))) continue;
    result.push_back(std::move(item));
  }
  for (const auto& [key, value] : extra) result.push_back(key + "=" + value);
  return result;
}

// The pointers lead into the strings of `items`, so that vector must outlive the result and stay
// unchanged. The closing null is the end marker that exec-style calls require.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> result;
  result.reserve(items.size() + 1);
  for (auto& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

using Clock = std::chrono::steady_clock;

// Exit codes are passed on as they are and a signal becomes its negative number: exit 3 gives 3,
// death by SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Hands the terminal on standard input to a process group for its lifetime
// and takes it back afterwards, when this process has the terminal.
class TerminalHandover {
 public:
  TerminalHandover() : ours_(::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) {}
  TerminalHandover(const TerminalHandover&) = delete;
  TerminalHandover& operator=(const TerminalHandover&) = delete;
  void give(pid_t group) {
    if (!ours_) return;
    given_ = ::tcsetpgrp(STDIN_FILENO, group) == 0;
  }
  ~TerminalHandover() {
    if (!given_) return;
    // Taking it back from the background: SIGTTOU must not stop us.
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

 private:
  bool ours_;
  bool given_ = false;
};

// A started program that leads its own process group. While it runs, a stop
// signal is passed on to the group (SIGTERM, by the handler); once the grace
// period is over, the group is killed with SIGKILL. A program started after
// a stop signal (a step of an undo list) is left to finish its work.
class Group {
 public:
  Group(pid_t pid, bool stoppable) : pid_(pid), stoppable_(stoppable) {
    if (stoppable_) add_child_group(pid_);
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() {
    if (!reaped_) {
      // Left on the way out of a failure: the program must not outlive us.
      abandon();
      wait();
    }
    if (stoppable_) remove_child_group(pid_);
  }

  pid_t pid() const { return pid_; }
  // Makes the program's group the terminal's foreground group (when this
  // process has the terminal) until the program has ended.
  void give_terminal() { terminal_.give(pid_); }
  // The program was asked to stop: by a stop signal that came while it ran,
  // or because we leave it.
  bool stopping() const { return abandoned_ || (stoppable_ && stop_requested()); }
  // Stop signals came while it ran (the run is to end as an abort).
  bool interrupted() const { return stoppable_ && stop_requested(); }

  // After each wake-up of a wait: escalates to SIGKILL when the grace period
  // is over. Returns how long to wait at most before calling it again (-1:
  // no limit, a stop signal wakes the wait by interrupting it).
  int tick() {
    look();
    if (!stopping()) return 250;  // other threads may take a signal meant for us
    const auto now = Clock::now();
    if (!deadline_) deadline_ = now + STOP_GRACE;
    if (now >= *deadline_ && !killed_) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
    }
    return 20;
  }
  // Killed for a while and still holding our pipes (a member escaped the
  // group): stop reading them.
  bool hopeless() const { return killed_ && Clock::now() >= *deadline_ + std::chrono::seconds(2); }

  // Waits for the leader and returns its wait status (-1 when it cannot be
  // waited for); after a stop, also for the rest of its group.
  // The leader's wait status when it has already ended, without blocking.
  std::optional<int> poll() {
    if (!reaped_) {
      int raw = 0;
      if (::waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
      reaped_ = true;
      status_ = raw;
    }
    return status_;
  }

  int wait() {
    if (reaped_) return status_;
    int status = -1;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    while (true) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG | WUNTRACED);
      if (done == pid_ && WIFSTOPPED(raw)) {
        resume(WSTOPSIG(raw));
        continue;
      }
      if (done == pid_) {
        status = raw;
        break;
      }
      if (done < 0 && errno != EINTR) break;
      const int timeout = tick();
      if (reaped_) {  // reaped by tick() meanwhile
        status = status_;
        break;
      }
      if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        ::poll(&fd, 1, timeout);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout < 0 ? 20 : std::min(timeout, 20)));
      }
    }
    if (pidfd >= 0) ::close(pidfd);
    reaped_ = true;
    status_ = status;
    if (stopping()) {
      // Members of the group may outlive its leader (a program's own children).
      while (::kill(-pid_, 0) == 0) {
        tick();
        if (killed_ && Clock::now() >= *deadline_ + std::chrono::milliseconds(500)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status;
  }

  // A program of a background group that reads from (or sets up) the
  // terminal is stopped by the kernel: it gets the terminal, as a shell
  // would give it, and goes on.
  void resume(int stop_signal) {
    if (stop_signal == SIGTTIN || stop_signal == SIGTTOU) terminal_.give(pid_);
    ::kill(-pid_, SIGCONT);
  }
  // Notices a stopped program while its output is read.
  void look() {
    if (reaped_) return;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG | WUNTRACED) != pid_) return;
    if (WIFSTOPPED(raw)) {
      resume(WSTOPSIG(raw));
      return;
    }
    reaped_ = true;
    status_ = raw;
  }

  void abandon() {
    if (abandoned_ || reaped_) return;
    abandoned_ = true;
    ::kill(-pid_, SIGTERM);
  }

 private:
  pid_t pid_;
  bool stoppable_;
  bool reaped_ = false;
  bool abandoned_ = false;
  bool killed_ = false;
  int status_ = -1;
  std::optional<Clock::time_point> deadline_;
  TerminalHandover terminal_;  // declared last: given back before the group is forgotten
};

struct Child {
  std::unique_ptr<Group> group;
  // `in` stays invalid when the child inherits our stdin.
  Fd in, out, err;  // our ends
};

// Spawn attributes shared by every program: its own process group, no
// blocked signals, default SIGPIPE and SIGXFSZ and, for the stop signals,
// the default action whatever we do with them.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTTOU, SIGTTIN, SIGTSTP})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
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

  SpawnAttributes attributes;
  const bool stoppable = !stop_requested();
  auto args = c_strings(argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes.attr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == ENOENT) {
    throw FileNotFound(fmt::format("No such file or directory: {}", py_repr(argv.at(0))));
  }
  if (rc != 0) {
    throw RunException(fmt::format("Cannot run {}: {}", py_repr(argv.at(0)), std::strerror(rc)));
  }
  child.group = std::make_unique<Group>(pid, stoppable);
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
    // Blocking in this thread is enough, since a SIGPIPE caused by write() is sent to the thread
    // that wrote.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
  }
  ~SigpipeGuard() {
    if (raised_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      // Zero timeout: takes what is pending and stops. Restoring the mask first would deliver the
      // signal and could end the process.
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
          std::string& err_text, Group& group) {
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
    if (group.hopeless()) break;
    int ready = ::poll(fds, count, group.tick());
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

}  // namespace

// Shows the arguments as a Python list, so {"ls", "a b"} reads ['ls', 'a b'] and the borders
// between arguments stay visible.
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
  pump(child.in, input ? &*input : nullptr, child.out, child.err, result.out, result.err, *child.group);
  result.exit_code = decode_status(child.group->wait());
  // Stopped by a stop signal: the step failed, and the run ends as an abort.
  if (child.group->interrupted()) throw Abort();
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
  SpawnAttributes attributes;
  const bool stoppable = !stop_requested();

  pid_t pid = 0;
  ForegroundExit result;
  result.spawn_error = ::posix_spawnp(&pid, arg_pointers[0], &actions, &attributes.attr, arg_pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result.spawn_error != 0) return result;
  {
    Group group(pid, stoppable);
    if (options.terminal) group.give_terminal();
    const int status = group.wait();
    if (status == -1) throw RunException("Command failed: " + format_argv(argv));
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (!group.interrupted()) return result;
  }
  throw Abort();
  return result;
}

// ---- runsh ------------------------------------------------------------------

struct ShellCommandResult::State {
  std::mutex mutex;
  std::unique_ptr<Group> group;
  Fd out, err;
  bool collected = false;
  int exit_code = 0;
  std::string output, error;

  void collect() {
    std::lock_guard lock(mutex);
    if (collected) return;
    Fd no_input;
    pump(no_input, nullptr, out, err, output, error, *group);
    exit_code = decode_status(group->wait());
    collected = true;
    if (group->interrupted()) throw Abort();
  }
  // The exit code when the process has already ended, without blocking.
  std::optional<int> poll_exit() {
    std::lock_guard lock(mutex);
    auto status = group->poll();
    if (!status) return std::nullopt;
    return decode_status(*status);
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

// The reference points into the shared State and is valid as long as some copy of the result
// exists.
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
  // Uses poll_exit() so that printing a result never waits for the command to end; while it runs,
  // the code is shown as empty.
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
  result.state_->group = std::move(child.group);
  result.state_->out = std::move(child.out);
  result.state_->err = std::move(child.err);
  return result;
}

}  // namespace zelvorn::cli
