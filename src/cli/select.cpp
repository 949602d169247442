#include "cli/select.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>

#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"

namespace zelvorn::cli {

namespace {

// Raw input for the time of the question: no echo, no line editing, Ctrl-C
// as a key. Restored on every way out.
class RawMode {
 public:
  RawMode() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    // A read blocks until one byte is there, so a read of zero bytes can be taken as the end of
    // input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  termios saved_{};
  // True only once the raw settings took effect; otherwise the destructor leaves the terminal
  // alone.
  bool active_ = false;
};

enum class Key { Up, Down, Enter, Cancel, Other };

// One byte, or -1 at the end of input; waits at most `timeout_ms` when it is
// not negative (then -2 when nothing came).
int read_byte(int timeout_ms = -1) {
  if (timeout_ms >= 0) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -2;
  }
  // Unsigned, so that byte 255 comes back as 255 and is not mistaken for the -1 of end of input.
  unsigned char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

Key read_key() {
  int c = read_byte();
  switch (c) {
    case -1:
    case 3:    // Ctrl-C
    case 4:    // Ctrl-D
    case 'q':
      return Key::Cancel;
    case '\r':
    case '\n':
      return Key::Enter;
    case 'k':
    case 16:  // Ctrl-P
      return Key::Up;
    case 'j':
    case 14:  // Ctrl-N
      return Key::Down;
    // An arrow key sends three bytes, such as 27 '[' 'A' or 27 'O' 'A' for Up, while Escape sends
    // 27 alone. The 50 ms wait tells them apart: nothing following means the key was Escape.
    case 27: {
      int next = read_byte(50);
      if (next == -2 || next == -1 || next == 27) return Key::Cancel;  // Escape alone
      if (next != '[' && next != 'O') return Key::Other;
      int code = read_byte(50);
      if (code == 'A') return Key::Up;
      if (code == 'B') return Key::Down;
      return Key::Other;
    }
    default:
      return Key::Other;
  }
}

int terminal_rows() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
  return 24;
}

std::optional<std::size_t> select_on_terminal(const std::string& title, const std::vector<std::string>& choices) {
  const bool color = color_enabled(stdout);
  const std::size_t height =
      std::min<std::size_t>(choices.size(), static_cast<std::size_t>(std::max(3, terminal_rows() - 2)));
  std::size_t cursor = 0, top = 0;
  std::cout << paint("?", Color::Green, color) << " " << paint(title, Color::Bold, color) << " "
            << paint("(arrow keys, Enter to choose, Esc to cancel)", Color::Dim, color) << "\r\n\x1b[?25l";
  bool drawn = false;
  auto draw = [&] {
    if (drawn) std::cout << "\x1b[" << height << "A";
    for (std::size_t row = 0; row < height; ++row) {
      const std::size_t i = top + row;
      std::cout << "\r\x1b[2K";
      if (i == cursor) {
        std::cout << paint(std::string(glyph("»", ">")) + " " + choices[i], Color::Cyan, color);
      } else {
        std::cout << "  " << choices[i];
      }
      std::cout << "\r\n";
    }
    std::cout << std::flush;
    drawn = true;
  };
  // Takes the list and its title off the screen and leaves one line saying
  // what was chosen.
  auto finish = [&](const std::string& answer) {
    std::cout << "\x1b[" << height + 1 << "A";
    for (std::size_t row = 0; row <= height; ++row) std::cout << "\r\x1b[2K\r\n";
    std::cout << "\x1b[" << height + 1 << "A\r" << paint("?", Color::Green, color) << " " << title << " "
              << paint(answer, Color::Cyan, color) << "\r\n\x1b[?25h" << std::flush;
  };
  std::optional<std::size_t> chosen;
  {
    RawMode raw;
    draw();
    while (true) {
      Key key = read_key();
      if (key == Key::Enter) {
        chosen = cursor;
        break;
      }
      if (key == Key::Cancel) break;
      if (key == Key::Up) cursor = cursor == 0 ? choices.size() - 1 : cursor - 1;
      if (key == Key::Down) cursor = cursor + 1 == choices.size() ? 0 : cursor + 1;
      if (cursor < top) top = cursor;
      if (cursor >= top + height) top = cursor + 1 - height;
      draw();
    }
  }
  finish(chosen ? choices[*chosen] : std::string("(cancelled)"));
  return chosen;
}

std::optional<std::size_t> select_by_number(const std::string& title, const std::vector<std::string>& choices) {
  std::string list = title + "\n";
  for (std::size_t i = 0; i < choices.size(); ++i) list += "  " + std::to_string(i + 1) + ") " + choices[i] + "\n";
  prompt_write(list);
  while (true) {
    prompt_write("Enter a number (empty to cancel): ");
    std::string line;
    try {
      line = read_line(false);
    } catch (const Abort&) {
      prompt_write("\n");
      return std::nullopt;
    }
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t") + 1);
    if (line.empty()) return std::nullopt;
    if (line.size() <= 9 && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const std::size_t n = std::stoul(line);
      if (n >= 1 && n <= choices.size()) return n - 1;
    }
    std::cerr << "Error: enter a number from 1 to " << choices.size() << std::endl;
  }
}

}  // namespace

std::optional<std::size_t> select(const std::string& title, const std::vector<std::string>& choices) {
  if (choices.empty()) return std::nullopt;
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) return select_on_terminal(title, choices);
  return select_by_number(title, choices);
}

}  // namespace zelvorn::cli
