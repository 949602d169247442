// Choosing one of several texts on the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::cli {

// Asks the user to choose one of `choices` under the question `title` and
// returns its index, or nothing when the question was cancelled.
//
// On a terminal the choices are a list with a cursor: arrow keys (or j/k)
// move it, Enter chooses, Escape, q or Ctrl-C cancel. Otherwise the choices
// are numbered and one line holding a number is read; an empty line or the
// end of input cancels. No choices: nothing, without a question.
std::optional<std::size_t> select(const std::string& title, const std::vector<std::string>& choices);

}  // namespace zelvorn::cli
