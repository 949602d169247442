// Questions on the terminal. End of input or an interrupt throws Abort.
#pragma once

#include <optional>
#include <string>

namespace zelvorn::cli {

// Asks "<text> [<default>]: "; an empty answer takes the default. With
// `hide_input` the answer is not echoed. Without a default an empty answer
// asks again.
std::string prompt(const std::string& text, const std::optional<std::string>& default_value = {},
                   bool hide_input = false);
// Asks once; an empty answer gives the default, or the empty text.
std::string ask(const std::string& text, const std::optional<std::string>& default_value = {},
                bool hide_input = false);
// Asks "<text> [y/N]: " (or "[Y/n]"); an empty answer takes the default.
bool confirm(const std::string& text, bool default_value = false);
// Asks "<text> [y/n]: " until the answer is yes or no (no default).
bool confirm_required(const std::string& text);
// Reads one line from standard input (no prompt); Abort on end of input.
std::string read_line(bool hide_input);

}  // namespace zelvorn::cli
