// A logger that keeps its lines ("E …", "W …", "I …") for the tests to read.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "cli/console.hpp"

namespace zelvorn::backup {

struct RecordingLogger : cli::AbstractLogger {
  std::vector<std::string> lines;
  void error(const std::string& m) override { lines.push_back("E " + m); }
  void warning(const std::string& m) override { lines.push_back("W " + m); }
  void info(const std::string& m) override { lines.push_back("I " + m); }
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

}  // namespace zelvorn::backup
