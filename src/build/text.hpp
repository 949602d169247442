// Small text helpers of the build.
#pragma once

#include <string>

namespace zelvorn::build {

// The text without surrounding white space.
inline std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  size_t first = text.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

inline bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace zelvorn::build
