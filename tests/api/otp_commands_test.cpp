// The QR drawing of the two-factor enrolment URI.
#include "api/otp_commands.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace zelvorn::api {
namespace {

const char* const LIGHT = "\033[0;37;47m  ";
const char* const DARK = "\033[0;37;40m  ";
const char* const RESET = "\033[0m";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One row of the coloured drawing as modules: true for dark.
std::vector<bool> modules(const std::string& line) {
  std::vector<bool> out;
  for (std::size_t at = 0; at < line.size();) {
    if (line.compare(at, std::strlen(DARK), DARK) == 0) {
      out.push_back(true);
      at += std::strlen(DARK);
    } else if (line.compare(at, std::strlen(LIGHT), LIGHT) == 0) {
      out.push_back(false);
      at += std::strlen(LIGHT);
    } else {
      break;
    }
  }
  return out;
}

// 40 bytes: too long for a version-2 symbol at level L (32), so version 3 (29 modules).
const std::string URI = "otpauth://totp/Z:ann?secret=ABCDEFGHIJKL";

TEST(QrDrawing, TwoCellsPerModuleWithAQuietZone) {
  ASSERT_EQ(URI.size(), 40u);
  auto lines = lines_of(qr_drawing(URI, true));
  ASSERT_EQ(lines.size(), 31u);
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), std::strlen(RESET));
    EXPECT_EQ(line.substr(line.size() - std::strlen(RESET)), RESET);
    auto row = modules(line);
    ASSERT_EQ(row.size(), 31u);
    EXPECT_FALSE(row.front());
    EXPECT_FALSE(row.back());
  }
  EXPECT_EQ(modules(lines.front()), std::vector<bool>(31, false));
  EXPECT_EQ(modules(lines.back()), std::vector<bool>(31, false));
  // The finder patterns: a dark 7-module edge at the top left and top right.
  auto top = modules(lines[1]);
  for (int x = 1; x <= 7; ++x) EXPECT_TRUE(top[x]) << x;
  EXPECT_FALSE(top[8]);
  for (int x = 23; x <= 29; ++x) EXPECT_TRUE(top[x]) << x;
  // The finder's inner light ring and dark core.
  auto second = modules(lines[2]);
  EXPECT_TRUE(second[1]);
  EXPECT_FALSE(second[2]);
  EXPECT_TRUE(modules(lines[3])[3]);
}

TEST(QrDrawing, WithoutColourOnlyBlanks) {
  auto lines = lines_of(qr_drawing(URI, false));
  ASSERT_EQ(lines.size(), 31u);
  for (const auto& line : lines) EXPECT_EQ(line, std::string(62, ' '));
}

TEST(QrDrawing, SmallestVersionForShortTexts) {
  EXPECT_EQ(lines_of(qr_drawing("otpauth://totp/x", false)).size(), 21u + 2);  // version 1
}

}  // namespace
}  // namespace zelvorn::api
