// Questions to the user. They are written to the controlling terminal (to
// standard error when there is none), never to standard output, so that a
// command piped into another program keeps its output clean; the answer is
// read from standard input.
//
// Ctrl-C, or Ctrl-D on a terminal, throws Abort. When standard input is not
// a terminal and ends before an answer, the question cannot be asked at all:
// NoAnswer (an Abort) says what is missing and how to give it (`missing`, or
// a generic text naming the question); a run it ends prints that message.
#pragma once

#include <optional>
#include <string>

namespace zelvorn::cli {

// Asks "<text> [<default>]: "; an empty answer takes the default. With
// `hide_input` the answer is not echoed. Without a default an empty answer
// asks again.
std::string prompt(const std::string& text, const std::optional<std::string>& default_value = {},
                   bool hide_input = false, const std::string& missing = {});
// Asks once; an empty answer gives the default, or the empty text.
std::string ask(const std::string& text, const std::optional<std::string>& default_value = {},
                bool hide_input = false, const std::string& missing = {});
// Asks "<text> [y/N]: " (or "[Y/n]"); an empty answer takes the default.
bool confirm(const std::string& text, bool default_value = false, const std::string& missing = {});
// Asks "<text> [y/n]: " until the answer is yes or no (no default).
bool confirm_required(const std::string& text, const std::string& missing = {});
// Reads one line from standard input (no prompt); Abort on end of input.
std::string read_line(bool hide_input);

// Writes `text` where questions go (the controlling terminal, else standard
// error) and flushes it.
void prompt_write(const std::string& text);
// Whether questions go to the controlling terminal (else to standard error).
bool prompts_on_terminal();
// Sends questions to `fd` instead (a test's capture); -1 restores the choice
// above.
void set_prompt_stream(int fd);

// The message when `text` cannot be asked: `missing` when given, else a
// generic one naming the question.
std::string missing_answer(const std::string& text, const std::string& missing);

}  // namespace zelvorn::cli
