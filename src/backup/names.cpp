/*
 * Applies one rule for plain path components to single names and to whole relative paths. The
 * check functions throw on a bad name and quote it through shown_name, so control characters in it
 * do not reach the message raw.
 */
#include "backup/names.hpp"

#include <fmt/format.h>

#include "cli/errors.hpp"

namespace zelvorn::backup {

bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and mistaken for control
  // characters.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string shown_name(std::string_view name) {
  std::string out = "'";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

void check_name(std::string_view what, std::string_view name) {
  if (is_safe_name(name)) return;
  throw ZelvornException(fmt::format("{} {} is not a plain name (one path component: no '/', no '..', no control "
                                     "character, no leading '-')",
                                     what, shown_name(name)));
}

void check_relative_path(std::string_view what, std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "/etc", "a//b" and "a/" each yield an empty component, so absolute paths and stray slashes
    // fail here.
    if (!is_safe_name(part)) {
      throw ZelvornException(fmt::format("{} {} is not a plain relative path (no '..', no control character, no "
                                         "empty or leading '-' component)",
                                         what, shown_name(path)));
    }
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

}  // namespace zelvorn::backup
