/*
 * Turns a program name into advice on installing it, and checks the text printed by Packer against
 * the minimum release. The advice comes from a table built by including programs.def between a
 * define and an undef, and both the not-found failure and the version failures reuse it.
 */
#include "cli/programs.hpp"

#include <array>
#include <cstdio>
#include <regex>
#include <tuple>

#include <fmt/format.h>

#include "cli/pyrepr.hpp"

namespace zelvorn::cli {

namespace {

struct Program {
  const char* name;
  const char* package;
};

constexpr Program PROGRAMS[] = {
#define ZELVORN_PROGRAM(name, package) {name, package},
#include "cli/programs.def"
#undef ZELVORN_PROGRAM
};

std::string base_name(const std::string& program) {
  const auto slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

std::string packer_ways() {
  return fmt::format(
      "install Packer {} or later with `zelvorn compute hypervisors init --packer` or from Packer's own "
      "releases (https://releases.hashicorp.com/packer/); Debian's packer package is too old",
      PACKER_MINIMUM_VERSION);
}

// Parts that sscanf cannot read stay 0. Comparing the tuples compares numbers from left to right,
// so 1.10.0 is newer than 1.7.0, which a comparison of the strings would get wrong.
std::tuple<int, int, int> numbers(const std::string& version) {
  std::tuple<int, int, int> out{0, 0, 0};
  std::sscanf(version.c_str(), "%d.%d.%d", &std::get<0>(out), &std::get<1>(out), &std::get<2>(out));
  return out;
}

}  // namespace

std::string how_to_get(const std::string& program) {
  const std::string name = base_name(program);
  for (const auto& row : PROGRAMS) {
    if (name != row.name) continue;
    // An empty package in the table selects the Packer advice.
    if (!*row.package) return packer_ways();
    return fmt::format("it is in the Debian package {0}: sudo apt install {0}", row.package);
  }
  return "";
}

FileNotFound program_not_found(const std::string& program) {
  const std::string hint = how_to_get(program);
  const std::string what = fmt::format("Program {} not found", py_repr(program));
  return FileNotFound(hint.empty() ? what : what + ": " + hint);
}

std::optional<std::string> packer_version_of(const std::string& output) {
  // The character before the version may be neither a digit nor a dot, so a match cannot start
  // inside a longer number. "Packer v1.9.2" gives "1.9.2"; of several versions the first one wins.
  static const std::regex release(R"((?:^|[^0-9.])v?([0-9]+\.[0-9]+\.[0-9]+))");
  std::smatch m;
  if (!std::regex_search(output, m, release)) return std::nullopt;
  return m[1].str();
}

void require_packer_version(const std::string& version_output) {
  const auto version = packer_version_of(version_output);
  if (!version)
    throw RunException(fmt::format("Cannot tell the release of packer from `packer --version` ({}): {}",
                                   py_repr(version_output), packer_ways()));
  if (numbers(*version) < numbers(PACKER_MINIMUM_VERSION))
    throw RunException(fmt::format("packer {} is too old: the image build needs Packer {} or later; {}", *version,
                                   PACKER_MINIMUM_VERSION, packer_ways()));
}

}  // namespace zelvorn::cli
