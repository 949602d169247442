// `make demo` (scripts/demo.sh) on a terminal: the tour runs to its end,
// builds and deploys its sample element, and shows no red line (its release
// feed answers at loopback).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "support/process.hpp"

namespace {

TEST(Demo, RunsWithoutARedLine) {
  if (std::system("command -v git >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  const auto r = zelvorn::testing::run_program(
      {"bash", std::string(ZELVORN_SOURCE_DIR) + "/scripts/demo.sh", ZELVORN_BINARY_DIR},
      {.env = {{"PATH", std::getenv("PATH")}, {"TERM", "xterm-256color"}}, .tty = true, .timeout_seconds = 300});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("was deployed successfully"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\x1b[31m"), std::string::npos) << r.out;  // red
  EXPECT_EQ(r.out.find("Failed to check for the latest version"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Error:"), std::string::npos) << r.out;
}

// The paths the README names (build tree and source tree) exist.
TEST(Readme, ThePathsItNamesExist) {
  const std::string text = zelvorn::testing::read_file(std::string(ZELVORN_SOURCE_DIR) + "/README.md");
  static const std::regex path(R"((^|[\s`(])((build|src|data|docs|scripts|sandbox|tests|bench)/[A-Za-z0-9_./-]*[A-Za-z0-9_]))");
  int checked = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), path), end; it != end; ++it) {
    const std::string named = (*it)[2].str();
    const std::string on_disk = named.rfind("build/", 0) == 0
                                    ? std::string(ZELVORN_BINARY_DIR) + named.substr(5)
                                    : std::string(ZELVORN_SOURCE_DIR) + "/" + named;
    EXPECT_TRUE(std::filesystem::exists(on_disk)) << named << " (" << on_disk << ")";
    // At the start of a line it is run: a program, not its directory.
    const auto at = static_cast<std::size_t>(it->position(2));
    if (at == 0 || text[at - 1] == '\n') {
      EXPECT_TRUE(std::filesystem::is_regular_file(on_disk) && ::access(on_disk.c_str(), X_OK) == 0) << named;
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
