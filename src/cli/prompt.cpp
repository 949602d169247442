#include "cli/prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <iostream>

#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"

namespace zelvorn::cli {

namespace {

// Restores the terminal's echo even when the read is interrupted.
struct EchoOff {
  // True only once echo was really switched off. Piped input leaves it false, so nothing is
  // restored and no extra newline is printed.
  bool active = false;
  termios saved{};
  EchoOff() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

}  // namespace

namespace {

// The controlling terminal, opened once for writing; -1 when there is none.
int terminal_fd() {
  static const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  return fd;
}

// Thrown by read_answer when standard input ended before any answer and is
// not a terminal: nobody is there to ask.
struct NoTerminal {};

}  // namespace

int g_prompt_fd = -1;

bool prompts_on_terminal() { return g_prompt_fd < 0 && terminal_fd() >= 0; }

void set_prompt_stream(int fd) { g_prompt_fd = fd; }

void prompt_write(const std::string& text) {
  std::cout.flush();
  std::cerr.flush();
  int fd = g_prompt_fd >= 0 ? g_prompt_fd : terminal_fd();
  if (fd < 0) fd = STDERR_FILENO;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

std::string missing_answer(const std::string& text, const std::string& missing) {
  if (!missing.empty()) return missing;
  return "an answer to \"" + text + "\" is required, and standard input is not a terminal to ask on";
}

namespace {

volatile sig_atomic_t g_interrupted = 0;
void on_interrupt(int) { g_interrupted = 1; }

// While a question waits, an interrupt ends the read instead of the process.
// Guards nest: only the outermost installs and restores the handler.
int g_guard_depth = 0;
struct InterruptGuard {
  struct sigaction saved {};
  InterruptGuard() {
    // A nested guard leaves the flag alone, so an interrupt caught while ask() was printing is
    // still there when read_line() checks it.
    if (g_guard_depth++ > 0) return;
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: read() returns EINTR
    sigaction(SIGINT, &sa, &saved);
  }
  ~InterruptGuard() {
    if (--g_guard_depth == 0) sigaction(SIGINT, &saved, nullptr);
  }
};

}  // namespace

namespace {

// One line from standard input. End of input aborts, except that a last
// line without its line break still counts, and that end of input on
// something other than a terminal, before anything was read, throws
// NoTerminal when `no_terminal` is set.
std::string read_answer(bool hide_input, bool no_terminal) {
  std::cout.flush();
  InterruptGuard interrupt;
  std::optional<EchoOff> quiet;
  if (hide_input) quiet.emplace();
  std::string line;
  while (true) {
    char c;
    ssize_t n = g_interrupted ? -1 : ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    if (n == 0 && !g_interrupted && !line.empty()) break;
    if (n <= 0 || g_interrupted) {
      if (quiet && quiet->active) prompt_write("\n");
      if (n == 0 && !g_interrupted && no_terminal && !isatty(STDIN_FILENO)) throw NoTerminal{};
      throw Abort();
    }
    if (c == '\n') break;
    line += c;
  }
  if (quiet && quiet->active) prompt_write("\n");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string read_line(bool hide_input) { return read_answer(hide_input, false); }

namespace {

// The answer to the question `text` just shown; NoAnswer when nobody can
// give one.
std::string answer_to(const std::string& text, bool hide_input, const std::string& missing) {
  try {
    return read_answer(hide_input, true);
  } catch (const NoTerminal&) {
    prompt_write("\n");
    throw NoAnswer(missing_answer(text, missing));
  }
}

}  // namespace

std::string ask(const std::string& text, const std::optional<std::string>& default_value, bool hide_input,
                const std::string& missing) {
  // Catch an interrupt from the moment the question shows.
  InterruptGuard interrupt;
  std::string question = text;
  if (default_value && !hide_input) question += " [" + *default_value + "]";
  prompt_write(question + ": ");
  std::string answer = answer_to(text, hide_input, missing);
  if (answer.empty() && default_value) return *default_value;
  return answer;
}

std::string prompt(const std::string& text, const std::optional<std::string>& default_value, bool hide_input,
                   const std::string& missing) {
  while (true) {
    std::string answer = ask(text, default_value, hide_input, missing);
    if (!answer.empty() || default_value) return answer;
  }
}

namespace {

bool confirm_with(const std::string& text, std::optional<bool> default_value, const std::string& missing) {
  InterruptGuard interrupt;
  const char* choices = !default_value ? " [y/n]: " : *default_value ? " [Y/n]: " : " [y/N]: ";
  while (true) {
    prompt_write(text + choices);
    std::string answer = answer_to(text, false, missing);
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer.empty() && default_value) return *default_value;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    std::cerr << "Error: invalid input" << std::endl;
  }
}

}  // namespace

bool confirm(const std::string& text, bool default_value, const std::string& missing) {
  return confirm_with(text, default_value, missing);
}

bool confirm_required(const std::string& text, const std::string& missing) {
  return confirm_with(text, std::nullopt, missing);
}

std::string PasswordPrompt::operator()() {
  if (!answer_) answer_ = prompt(text_, std::nullopt, true, missing_);
  return *answer_;
}

}  // namespace zelvorn::cli
