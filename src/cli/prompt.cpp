/*
 * Turns bytes read from standard input into answers, defaults or yes/no results. The questions all
 * end in read_line, which throws Abort when input ends or SIGINT arrives. The signal handler only
 * sets a flag, and the guard that installs it is counted, so a question and the read inside it
 * form one guarded span. The flag and the count are plain globals without a lock, so one thread at
 * a time may ask.
 */
#include "cli/prompt.hpp"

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

std::string read_line(bool hide_input) {
  std::cout.flush();
  InterruptGuard interrupt;
  std::optional<EchoOff> quiet;
  if (hide_input) quiet.emplace();
  std::string line;
  while (true) {
    char c;
    ssize_t n = g_interrupted ? -1 : ::read(STDIN_FILENO, &c, 1);
    // Other signals also end read() with EINTR; those are retried, and only SIGINT goes on to
    // Abort.
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    // End of input discards a partial line: "abc" without a newline aborts instead of returning
    // "abc".
    if (n <= 0 || g_interrupted) {
      if (quiet && quiet->active) std::cout << "\n";
      throw Abort();
    }
    if (c == '\n') break;
    line += c;
  }
  // The user's Enter was not echoed, so the line break has to be written here.
  if (quiet && quiet->active) std::cout << "\n" << std::flush;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string ask(const std::string& text, const std::optional<std::string>& default_value, bool hide_input) {
  // Catch an interrupt from the moment the question shows.
  InterruptGuard interrupt;
  std::string question = text;
  if (default_value && !hide_input) question += " [" + *default_value + "]";
  std::cout << question << ": " << std::flush;
  std::string answer = read_line(hide_input);
  if (answer.empty() && default_value) return *default_value;
  return answer;
}

std::string prompt(const std::string& text, const std::optional<std::string>& default_value, bool hide_input) {
  while (true) {
    std::string answer = ask(text, default_value, hide_input);
    // An empty default still counts as a default: the empty answer is returned, not asked for
    // again.
    if (!answer.empty() || default_value) return answer;
  }
}

namespace {

bool confirm_with(const std::string& text, std::optional<bool> default_value) {
  InterruptGuard interrupt;
  const char* choices = !default_value ? " [y/n]: " : *default_value ? " [Y/n]: " : " [y/N]: ";
  while (true) {
    std::cout << text << choices << std::flush;
    std::string answer = read_line(false);
    // The cast to unsigned char matters because tolower() is undefined for negative values, which
    // bytes above 0x7f can be.
    for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (answer.empty() && default_value) return *default_value;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    std::cerr << "Error: invalid input" << std::endl;
  }
}

}  // namespace

bool confirm(const std::string& text, bool default_value) { return confirm_with(text, default_value); }

bool confirm_required(const std::string& text) { return confirm_with(text, std::nullopt); }

std::string PasswordPrompt::operator()() {
  // Asks on the first call and keeps the answer for later ones. If prompt() throws, nothing is
  // stored and the next call asks again.
  if (!answer_) answer_ = prompt(text_, std::nullopt, true);
  return *answer_;
}

}  // namespace zelvorn::cli
