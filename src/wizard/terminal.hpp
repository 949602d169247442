// Terminal widgets of the wizard: framed prompts with line editing, menus,
// Markdown panels. They share one console object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::wizard {

inline constexpr const char* DEFAULT_PROMPT_COLOR = "grey50";
inline constexpr const char* DEFAULT_TEXT_COLOR = "grey80";

// Where the widgets draw: standard output, its width and whether it takes
// colours and cursor movements.
class Console {
 public:
  virtual ~Console() = default;
  virtual int width() const;
  // Colours and cursor movements (standard output is a terminal, NO_COLOR unset).
  virtual bool styled() const;
  virtual void write(const std::string& text);
  void flush();
};

// The shared console, or a new one when `use_global` is false.
Console& get_console(bool use_global = true);
std::shared_ptr<Console> new_console();

// SGR parameters of a colour of the 256-colour palette by name
// ("grey50" -> "38;5;244"); empty for an unknown name.
std::string color_sgr(const std::string& name);

void markdown_message(const std::string& text, const std::optional<std::string>& title = std::nullopt,
                      bool with_border = true, const std::string& text_color = DEFAULT_TEXT_COLOR,
                      const std::string& title_color = "cyan", const std::string& border_color = "sky_blue1",
                      double length_ratio = 0.5);

// Draws a box around one input line and reads the answer inside it (see
// the comments in terminal.cpp for the measures). With `user_input` false
// the value (`initial_text`, else `default_value`) is only shown.
std::string framed_prompt(const std::string& prompt, const std::optional<std::string>& description = std::nullopt,
                          const std::optional<std::string>& default_value = std::nullopt,
                          const std::string& border_color = DEFAULT_PROMPT_COLOR,
                          const std::string& accent_color = "cyan",
                          const std::optional<std::string>& initial_text = std::nullopt, bool user_input = true);

// A terminal menu (arrow keys or j/k move, Enter chooses); returns the
// index of the chosen option. Ctrl-C, Ctrl-D, Escape or q leave it without
// a choice: the terminal is restored and cli::Abort is thrown.
size_t selector(const std::vector<std::string>& options, const std::string& title);

// Reads one line with the line editor (libedit), pre-filled with
// `initial_text`; `prompt` is shown before it (`prompt_width` cells wide,
// colour codes excluded). Falls back to a plain read when standard input
// is not a terminal. End of input or Ctrl-C throws cli::Abort.
std::string read_edited_line(const std::string& prompt, int prompt_width, const std::string& initial_text);

// Puts the terminal into raw mode for single keys; restores it when
// destroyed, and on SIGINT, SIGTERM or SIGHUP before the process ends.
class RawMode {
 public:
  RawMode();
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }
  // One byte of input; -1 at end of input.
  int read_byte();

 private:
  bool active_ = false;
  std::shared_ptr<void> saved_;  // the terminal settings to restore
  std::shared_ptr<void> guard_;  // the signal handlers, while raw
};

}  // namespace zelvorn::wizard
