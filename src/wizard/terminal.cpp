#include "wizard/terminal.hpp"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <editline/readline.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/lazylib/lazy.hpp"
#include "wizard/markdown.hpp"

namespace zelvorn::wizard {

// ---- console ------------------------------------------------------------------

int Console::width() const { return cli::terminal_width(); }
bool Console::styled() const { return cli::color_enabled(stdout); }
// Goes through stdio's buffer, so callers flush before they read keys or let the line editor draw.
void Console::write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void Console::flush() { std::fflush(stdout); }

Console& get_console(bool use_global) {
  static std::shared_ptr<Console> global = new_console();
  if (use_global) return *global;
  // A console of its own for the caller; kept alive for the process.
  static std::vector<std::shared_ptr<Console>> owned;
  // The vector holds pointers, so references handed out earlier stay valid when it grows.
  owned.push_back(new_console());
  return *owned.back();
}

std::shared_ptr<Console> new_console() { return std::make_shared<Console>(); }

// Gives the parameters of a 256-colour foreground sequence: "cyan" becomes "38;5;6". An unknown
// name gives an empty string, which paint() treats as no colour.
std::string color_sgr(const std::string& name) {
  static const std::map<std::string, int> palette = {
      {"black", 0},     {"red", 1},         {"green", 2},         {"yellow", 3},   {"blue", 4},
      {"magenta", 5},   {"cyan", 6},        {"white", 7},         {"grey50", 244}, {"gray50", 244},
      {"grey80", 252},  {"gray80", 252},    {"sky_blue1", 117},   {"grey70", 249}, {"grey37", 59},
      {"bright_cyan", 14}, {"bright_white", 15},
  };
  auto it = palette.find(name);
  return it == palette.end() ? std::string() : "38;5;" + std::to_string(it->second);
}

namespace {

// The closing sequence resets every attribute, so painted pieces are joined side by side; nesting
// one in another would end the outer colour early.
std::string paint(const std::string& text, const std::string& color, bool styled) {
  if (!styled || text.empty()) return text;
  std::string sgr = color_sgr(color);
  if (sgr.empty()) return text;
  return "\x1b[" + sgr + "m" + text + "\x1b[0m";
}

// Takes a string because the box characters occupy several bytes each. A count of zero or less
// gives an empty string.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The first `width` cells of `text` (plain text).
std::string cut(const std::string& text, int width) { return to_text(fit(cells(text), std::min(width, text_width(text))), false, ""); }

// Kept apart from styled(): moving the cursor needs a terminal on stdout, whether or not colours
// are used.
bool cursor_moves() { return isatty(STDOUT_FILENO) != 0; }

// ---- restoring the terminal on signals ------------------------------------------

struct termios g_saved_termios;
volatile sig_atomic_t g_termios_saved = 0;
struct sigaction g_previous[3];
const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
int g_guards = 0;
// Set while the cursor stands inside a framed prompt, whose position below
// the box was saved (DECSC): an interrupt first goes back there, so that
// "Aborted!" never lands on the frame.
volatile sig_atomic_t g_in_box = 0;
const char kLeaveBox[] = "\x1b" "8";

extern "C" void restore_and_exit(int signo) {
  if (g_termios_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  if (g_in_box) (void)!write(STDOUT_FILENO, kLeaveBox, sizeof kLeaveBox - 1);
  const char show_cursor[] = "\x1b[?25h";
  if (isatty(STDOUT_FILENO)) (void)!write(STDOUT_FILENO, show_cursor, sizeof show_cursor - 1);
  const char aborted[] = "\nAborted!\n";
  (void)!write(STDERR_FILENO, aborted, sizeof aborted - 1);
  _exit(signo == SIGINT ? 1 : 128 + signo);
}

// While alive, SIGINT, SIGTERM and SIGHUP restore the terminal saved at
// construction and end the process (status 1 for Ctrl-C).
class SignalGuard {
 public:
  SignalGuard() {
    // An inner guard must not save again: the terminal may already be in raw mode, and that state
    // would then be restored as if it were the original.
    if (g_guards++ > 0) return;
    // Filled in before the handlers are installed, so a signal cannot find half-written settings.
    if (tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) g_termios_saved = 1;
    struct sigaction sa {};
    sa.sa_handler = restore_and_exit;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  }
  ~SignalGuard() {
    // Handlers stay in place until the outermost guard ends; an inner one leaving early would
    // otherwise drop the protection still needed by the outer.
    if (--g_guards > 0) return;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_termios_saved = 0;
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;
};

// The line editor (libedit, with libtinfo and libbsd behind it) is opened
// the first time a line is read, so only a run that asks something pays for
// it. Its settings are variables of the library, reached by address.
struct LineEditor {
  // The types are taken from the header with decltype, which does not evaluate its operand and so
  // needs no link-time reference to the library.
  decltype(&::readline) read_line;
  decltype(&::rl_insert_text) insert_text;
  rl_hook_func_t** startup_hook;
  int* catch_signals;
  FILE** instream;
  FILE** outstream;
};

const LineEditor& line_editor() {
  // A static local, so the symbols are looked up on the first call and reused afterwards.
  static const LineEditor editor = [] {
    auto sym = [](const char* name) { return lazylib::symbol(ZELVORN_EDIT_SONAME, name); };
    return LineEditor{reinterpret_cast<decltype(&::readline)>(sym("readline")),
                      reinterpret_cast<decltype(&::rl_insert_text)>(sym("rl_insert_text")),
                      static_cast<rl_hook_func_t**>(sym("rl_startup_hook")),
                      static_cast<int*>(sym("rl_catch_signals")),
                      static_cast<FILE**>(sym("rl_instream")),
                      static_cast<FILE**>(sym("rl_outstream"))};
  }();
  return editor;
}

// Global because the editor calls its startup hook without arguments; read_edited_line() sets it
// before a read and clears it afterwards.
std::string g_initial_text;
int insert_initial_text() {
  if (!g_initial_text.empty()) line_editor().insert_text(g_initial_text.c_str());
  return 0;
}

std::string read_plain_line() {
  std::string line;
  // End of input raises Abort, which also stops callers that would otherwise ask again forever.
  if (!std::getline(std::cin, line)) throw Abort();
  // Input with CRLF line ends leaves a carriage return that would become part of the answer.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// ---- raw mode -------------------------------------------------------------------

RawMode::RawMode() {
  if (!isatty(STDIN_FILENO)) return;
  struct termios raw;
  if (tcgetattr(STDIN_FILENO, &raw) != 0) return;
  // Created before the mode changes, so the settings the signal handler restores are the original
  // ones.
  guard_ = std::make_shared<SignalGuard>();
  saved_ = std::make_shared<struct termios>(raw);
  // With ISIG off Ctrl-C arrives as byte 3 instead of a signal, and with ICRNL off Enter arrives
  // as a carriage return; selector() handles both. ICANON and ECHO off deliver keys at once and
  // unseen.
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~(IXON | ICRNL);
  // A read blocks until at least one byte is there, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawMode::~RawMode() {
  // Runs before the members are destroyed, so the signal guard still covers this restore.
  if (saved_) tcsetattr(STDIN_FILENO, TCSANOW, static_cast<struct termios*>(saved_.get()));
}

int RawMode::read_byte() {
  unsigned char c;
  ssize_t n;
  do {
    // An interrupted read is repeated. End of input and other errors both give -1, which no byte
    // from 0 to 255 can be mistaken for.
    n = ::read(STDIN_FILENO, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : -1;
}

// ---- line editing ----------------------------------------------------------------

std::string read_edited_line(const std::string& prompt, int prompt_width, const std::string& initial_text) {
  // Text already queued, such as the frame around the prompt, must be on screen before the input
  // starts.
  std::fflush(stdout);
  // Without a terminal there is nothing to edit: the prompt is printed and `initial_text` is not
  // offered.
  if (!isatty(STDIN_FILENO)) {
    std::cout << prompt << std::flush;
    return read_plain_line();
  }
  SignalGuard guard;
  // The editor decodes the prompt and the input as multibyte text in the
  // character type of the current locale; in the "C" locale the frame's
  // edge cannot be decoded and the editor fails. The user's locale is used
  // for the line (UTF-8 when it has no multibyte encoding), then restored.
  const char* current = std::setlocale(LC_CTYPE, nullptr);
  // Copied because a later setlocale call may overwrite the string it returned.
  const std::string saved_ctype = current ? current : "C";
  if (!std::setlocale(LC_CTYPE, "") || MB_CUR_MAX == 1) std::setlocale(LC_CTYPE, "C.UTF-8");
  // A destructor does the restoring, so the locale also comes back when Abort is thrown below.
  struct RestoreCtype {
    const std::string& name;
    ~RestoreCtype() { std::setlocale(LC_CTYPE, name.c_str()); }
  } restore_ctype{saved_ctype};
  const LineEditor& editor = line_editor();
  // Set before the read because the startup hook inserts it. The editor's own signal handling is
  // switched off below so that the guard's handlers stay in effect.
  g_initial_text = initial_text;
  *editor.startup_hook = insert_initial_text;
  *editor.catch_signals = 0;
  *editor.instream = stdin;
  *editor.outstream = stdout;
  (void)prompt_width;
  char* line = editor.read_line(prompt.c_str());
  *editor.startup_hook = nullptr;
  g_initial_text.clear();
  // The editor returns null at end of input, as for Ctrl-D on an empty line; an empty answer is a
  // non-null empty string.
  if (!line) throw Abort();
  std::string out(line);
  // The editor allocates the line with malloc and leaves it to the caller to free.
  std::free(line);
  return out;
}

// ---- markdown panels ---------------------------------------------------------------

void markdown_message(const std::string& text, const std::optional<std::string>& title, bool with_border,
                      const std::string& text_color, const std::string& title_color, const std::string& border_color,
                      double length_ratio) {
  Console& con = get_console();
  const bool styled = con.styled();
  const int console_width = con.width();
  const int cw = std::max(20, static_cast<int>(console_width * length_ratio));
  const std::string left(std::max(0, (console_width - cw) / 2), ' ');
  const std::string text_sgr = color_sgr(text_color);
  std::string out;
  if (with_border) {
    const int inner = cw - 2;
    auto lines = render_markdown(text, cw - 4);
    std::string top;
    if (title && !title->empty()) {
      std::string t = cut(" " + *title + " ", inner);
      int rest = inner - text_width(t);
      top = paint(std::string(cli::glyph("╭", "+")) + repeat(std::string(cli::glyph("─", "-")), rest / 2), border_color, styled) + paint(t, title_color, styled) +
            paint(repeat(std::string(cli::glyph("─", "-")), rest - rest / 2) + std::string(cli::glyph("╮", "+")), border_color, styled);
    } else {
      top = paint(std::string(cli::glyph("╭", "+")) + repeat(std::string(cli::glyph("─", "-")), inner) + std::string(cli::glyph("╮", "+")), border_color, styled);
    }
    out += left + top + "\n";
    for (auto& line : lines) {
      out += left + paint(std::string(cli::glyph("│", "|")), border_color, styled) + " " + to_text(fit(line, cw - 4), styled, text_sgr) + " " +
             paint(std::string(cli::glyph("│", "|")), border_color, styled) + "\n";
    }
    out += left + paint(std::string(cli::glyph("╰", "+")) + repeat(std::string(cli::glyph("─", "-")), inner) + std::string(cli::glyph("╯", "+")), border_color, styled) + "\n";
  } else {
    if (title && !title->empty()) {
      std::string t = cut(*title, cw);
      int rest = cw - text_width(t);
      out += left + std::string(rest / 2, ' ') + paint(t, title_color, styled) + "\n";
    }
    for (auto& line : render_markdown(text, cw)) out += left + to_text(line, styled, text_sgr) + "\n";
  }
  con.write(out);
  con.flush();
}

// ---- framed prompt -------------------------------------------------------------------
//
// W is the console width minus one, at least 10; every line is W cells:
//   ╭──  <prompt> (<default>)  ──────╮    title cut to W - 4 cells
//   │                                │    the input line
//   ├────────────────────────────────┤    with a description only:
//   │  <description line, W - 6>     │    D rendered Markdown lines
//   ╰────────────────────────────────╯
// The cursor then goes back up into the input line, to column 4.

std::string framed_prompt(const std::string& prompt, const std::optional<std::string>& description,
                          const std::optional<std::string>& default_value, const std::string& border_color,
                          const std::string& accent_color, const std::optional<std::string>& initial_text,
                          bool user_input) {
  Console& con = get_console();
  const bool styled = con.styled();
  const bool moves = cursor_moves();
  const int W = std::max(10, con.width() - 1);
  const int value_room = std::max(0, W - 5);

  // Title pieces, cut so that the title holds at most W - 4 cells.
  std::vector<std::pair<std::string, std::string>> pieces{{"  " + prompt + " ", border_color}};
  if (default_value) {
    pieces.emplace_back("(" + *default_value + ")", accent_color);
    pieces.emplace_back("  ", border_color);
  } else {
    pieces.emplace_back(" ", border_color);
  }
  std::string title;
  int title_width = 0;
  for (auto& [piece, color] : pieces) {
    int take = std::min(W - 4 - title_width, text_width(piece));
    if (take <= 0) break;
    title += paint(cut(piece, take), color, styled);
    title_width += take;
  }
  auto input_line = [&](const std::string& value) {
    std::string shown = cut(value, value_room);
    return paint(std::string(cli::glyph("│", "|")), border_color, styled) + "  " + shown + std::string(W - 4 - text_width(shown), ' ') +
           paint(std::string(cli::glyph("│", "|")), border_color, styled);
  };

  std::string shown_value;
  if (!user_input) shown_value = initial_text ? *initial_text : default_value ? *default_value : "";

  std::string out = paint(std::string(cli::glyph("╭──", "+--")), border_color, styled) + title +
                    paint(repeat(std::string(cli::glyph("─", "-")), W - 1 - 3 - title_width) + std::string(cli::glyph("╮", "+")), border_color, styled) + "\n";
  out += (moves ? input_line("") : input_line(shown_value)) + "\n";
  int d = 0;
  if (description) {
    out += paint(std::string(cli::glyph("├", "+")) + repeat(std::string(cli::glyph("─", "-")), W - 2) + std::string(cli::glyph("┤", "+")), border_color, styled) + "\n";
    for (auto& line : render_markdown(*description, std::max(0, W - 6))) {
      out += paint(std::string(cli::glyph("│", "|")), border_color, styled) + "  " + to_text(fit(line, W - 6), styled, color_sgr(DEFAULT_TEXT_COLOR)) +
             "  " + paint(std::string(cli::glyph("│", "|")), border_color, styled) + "\n";
      ++d;
    }
  }
  out += paint(std::string(cli::glyph("╰", "+")) + repeat(std::string(cli::glyph("─", "-")), W - 2) + std::string(cli::glyph("╯", "+")), border_color, styled) + "\n";
  const int up = description ? 3 + d : 2;
  const int down = description ? 2 + d : 1;
  // A console narrower than the box wraps every line over several rows;
  // relative moves by lines would then land inside the frame, so the
  // cursor is kept (saved below the box, restored there) instead.
  const int rows_per_line = (W + std::max(1, con.width()) - 1) / std::max(1, con.width());
  const bool wrapped = rows_per_line > 1;
  const std::string to_input = "\x1b[" + std::to_string(up * rows_per_line) + "A\x1b[4G";
  const std::string save_cursor = "\x1b" "7", restore_cursor = "\x1b" "8";

  if (!user_input) {
    if (moves) {
      out += (wrapped ? save_cursor : "") + to_input;
      if (!shown_value.empty()) out += cut(shown_value, value_room);
      out += wrapped ? restore_cursor : "\x1b[" + std::to_string(down + 1) + "B\r";
    }
    con.write(out);
    con.flush();
    return shown_value;
  }

  std::string answer;
  if (moves) {
    // The position below the box is saved in every case: an interrupt or
    // the end of input goes back there before the command ends.
    out += save_cursor + to_input;
    con.write(out);
    con.flush();
    // The line editor redraws from the start of the line, so it draws the
    // frame's left edge and margin as its own prompt.
    const std::string bar = cli::glyph("│", "|");
    std::string edge = styled ? "\001\x1b[" + color_sgr(border_color) + "m\002" + bar + "\001\x1b[0m\002  " : bar + "  ";
    con.write("\r");
    con.flush();
    struct InBox {
      InBox() { g_in_box = 1; }
      ~InBox() { g_in_box = 0; }
    } in_box;
    try {
      answer = read_edited_line(edge, 3, initial_text.value_or(""));
    } catch (const Abort&) {
      con.write(kLeaveBox);
      con.flush();
      throw;
    }
    std::string redraw;
    if (answer.empty() && default_value) answer = *default_value;
    // Back into the input line: show the answer and mend the right edge.
    if (wrapped) {
      redraw += restore_cursor + "\x1b[" + std::to_string(up * rows_per_line) + "A\r" + input_line(answer) + restore_cursor;
    } else {
      redraw += "\x1b[1A\r" + input_line(answer) + "\x1b[1B";
      redraw += "\x1b[" + std::to_string(down) + "B\r";
    }
    con.write(redraw);
    con.flush();
  } else {
    con.write(out);
    con.flush();
    answer = read_edited_line("> ", 2, initial_text.value_or(""));
    if (answer.empty() && default_value) answer = *default_value;
  }
  return answer;
}

// ---- menu ---------------------------------------------------------------------------------

size_t selector(const std::vector<std::string>& options, const std::string& title) {
  Console& con = get_console();
  if (options.empty()) throw InvalidValue("Nothing to choose from: " + title);
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    // No terminal: a numbered list and a line with the number.
    std::string out = title + "\n";
    for (size_t i = 0; i < options.size(); ++i) out += "  " + std::to_string(i + 1) + ") " + options[i] + "\n";
    con.write(out);
    while (true) {
      con.write("Choice [1]: ");
      con.flush();
      std::string line = read_plain_line();
      if (line.empty()) return 0;
      char* end = nullptr;
      long n = std::strtol(line.c_str(), &end, 10);
      if (end && *end == '\0' && n >= 1 && static_cast<size_t>(n) <= options.size()) return n - 1;
    }
  }
  const bool styled = con.styled();
  const int width = std::max(10, con.width());
  size_t current = 0;
  const int lines = static_cast<int>(options.size()) + 1;
  RawMode raw;
  auto draw = [&](bool first) {
    std::string out;
    if (!first) out += "\x1b[" + std::to_string(lines) + "A";
    out += "\r\x1b[2K" + paint("? ", "cyan", styled) + (styled ? "\x1b[1m" : "") + cut(title, width - 2) +
           (styled ? "\x1b[0m" : "") + "\n";
    for (size_t i = 0; i < options.size(); ++i) {
      std::string text = cut(options[i], width - 3);
      out += "\r\x1b[2K" + (i == current ? paint(std::string(cli::glyph("❯ ", "> ")) + text, "cyan", styled) : "  " + text) + "\n";
    }
    con.write(out);
    con.flush();
  };
  struct CursorShown {
    Console& con;
    ~CursorShown() {
      con.write("\x1b[?25h");
      con.flush();
    }
  } cursor_guard{con};
  con.write("\x1b[?25l");
  draw(true);
  auto escape_follows = [] {
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 50) > 0;
  };
  while (true) {
    int c = raw.read_byte();
    int move = 0;
    if (c == '\r' || c == '\n') break;
    if (c < 0 || c == 3 || c == 4 || c == 'q') throw Abort();
    if (c == 27) {
      if (!escape_follows()) throw Abort();
      int c2 = raw.read_byte();
      if (c2 == '[' || c2 == 'O') {
        int c3 = raw.read_byte();
        if (c3 == 'A') move = -1;
        if (c3 == 'B') move = 1;
      }
    } else if (c == 'k') {
      move = -1;
    } else if (c == 'j' || c == '\t') {
      move = 1;
    }
    if (move) {
      current = (current + options.size() + move) % options.size();
      draw(false);
    }
  }
  // Replace the menu by one line with the choice.
  std::string out = "\x1b[" + std::to_string(lines) + "A\r\x1b[J";
  std::string done = cut(title + ": " + options[current], width - 2);
  out += paint(std::string(cli::glyph("✔ ", "+ ")), "green", styled) + done + "\n";
  con.write(out);
  con.flush();
  return current;
}

}  // namespace zelvorn::wizard
