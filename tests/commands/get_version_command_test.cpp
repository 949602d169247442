/*
 * Runs the get-version command in process against throw-away git projects and compares its status
 * and output. The helper builds a root with that one command, swaps the buffer of std::cout for a
 * string stream and forces colour on or off, then undoes both. Error messages are expected in the
 * same captured text as the version.
 */
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "build/build_support.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "commands/get_version.hpp"

namespace zelvorn::commands {
namespace {

struct Run {
  int status;
  std::string out;
};

// Runs `zelvorn get-version <args>` in process with standard output captured.
Run get_version(const std::vector<std::string>& args, bool color) {
  auto root = cli::make_group("zelvorn", "test root");
  root->add(make_get_version_command());
  std::vector<std::string> argv{"get-version"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::stringstream captured;
  // The swap catches what goes through std::cout, not what is written straight to the descriptor.
  auto* old = std::cout.rdbuf(captured.rdbuf());
  cli::force_color(color);
  int status = cli::run(*root, argv);
  cli::force_color(std::nullopt);
  std::cout.rdbuf(old);
  return {status, captured.str()};
}

TEST(GetVersionCommand, PrintsTheProjectVersionInGreen) {
  buildtest::GitProject project;
  project.commit("one");
  project.tag("1.2.0");
  EXPECT_EQ(get_version({project.path()}, false).out, "1.2.0\n");
  auto colored = get_version({project.path()}, true);
  EXPECT_EQ(colored.status, 0);
  EXPECT_EQ(colored.out, "\033[32m1.2.0\033[0m\n");

  std::string head = project.commit("two", "2025-03-01T09:30:00+00:00");
  // One commit after tag 1.2.0 raises the last number to 1.2.1, followed by the commit time as
  // digits and the first eight characters of its hash.
  EXPECT_EQ(get_version({project.path()}, false).out, "1.2.1-rc+20250301093000." + head.substr(0, 8) + "\n");
}

TEST(GetVersionCommand, Failures) {
  buildtest::ScratchDir dir;
  buildtest::write_file(dir / "file", "x");
  auto missing = get_version({dir / "missing"}, false);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Error: File " + (dir / "missing") + " not found\n");
  EXPECT_EQ(get_version({dir / "file"}, false).out, "Error: Path " + (dir / "file") + " is not a directory\n");
  auto not_git = get_version({dir.path()}, false);
  EXPECT_EQ(not_git.status, 1);
  // Only the start is compared, leaving the details after it free.
  EXPECT_EQ(not_git.out.rfind("Error: Unable to open the git repository", 0), 0u) << not_git.out;
}

}  // namespace
}  // namespace zelvorn::commands
