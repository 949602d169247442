/*
 * Checks where get_zelvorn_config looks for a project's configuration and what it reports when
 * that fails. The tests lay out YAML files in a scratch directory, call the function and compare
 * the parsed data, the path and the directory. Where several files compete, the value of `which`
 * tells which one was read. The failure cases expect FileNotFound when there is no file and
 * ConfigError when the file cannot be parsed.
 */
#include <gtest/gtest.h>

#include "build/config.hpp"
#include "build/errors.hpp"
#include "build_support.hpp"
#include "cli/errors.hpp"

namespace zelvorn::build {
namespace {

using buildtest::ScratchDir;
using buildtest::write_file;

TEST(GetZelvornConfig, RootFileWinsOverSubdirectory) {
  ScratchDir project;
  write_file(project / "zelvorn.yaml", "which: root\n");
  write_file(project / "zelvorn/zelvorn.yaml", "which: sub\n");
  write_file(project / "vintrel/vintrel.yaml", "which: vintrel\n");
  auto config = get_zelvorn_config(project.path());
  EXPECT_EQ(config.data["which"], "root");
  EXPECT_EQ(config.path, project / "zelvorn.yaml");
  EXPECT_EQ(config.dir(), project.path());
}

// The requested name custom.yaml is looked up inside zelvorn/ too, and is preferred to the
// vintrel/ layout.
TEST(GetZelvornConfig, SubdirectoryBeforeWizardLayout) {
  ScratchDir project;
  write_file(project / "zelvorn/custom.yaml", "which: sub\n");
  write_file(project / "vintrel/vintrel.yaml", "which: vintrel\n");
  auto config = get_zelvorn_config(project.path(), "custom.yaml");
  EXPECT_EQ(config.data["which"], "sub");
  EXPECT_EQ(config.dir(), project / "zelvorn");
}

TEST(GetZelvornConfig, WizardLayoutFoundWhateverFileNameIsAsked) {
  ScratchDir project;
  write_file(project / "vintrel/vintrel.yaml", "which: vintrel\n");
  // No other.yaml exists; the vintrel/ file is found under its own fixed name.
  auto config = get_zelvorn_config(project.path(), "other.yaml");
  EXPECT_EQ(config.data["which"], "vintrel");
  EXPECT_EQ(config.path, project / "vintrel/vintrel.yaml");
}

TEST(GetZelvornConfig, RelativeProjectDirectoryGivesRelativeConfigDirectory) {
  ScratchDir project;
  write_file(project / "vintrel/vintrel.yaml", "a: 1\n");
  // The working directory belongs to the whole process, so it is put back before the check; later
  // tests would otherwise start in a removed directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(project.path());
  auto config = get_zelvorn_config(".");
  std::filesystem::current_path(cwd);
  // The directory is built from "." as given and not made absolute.
  EXPECT_EQ(config.dir(), "./vintrel");
}

TEST(GetZelvornConfig, MissingEverywhere) {
  ScratchDir project;
  try {
    get_zelvorn_config(project.path());
    // Reached only if nothing was thrown; without it the test would pass silently.
    FAIL() << "expected FileNotFound";
  } catch (const FileNotFound& e) {
    EXPECT_STREQ(e.what(), "zelvorn configuration file not found");
  }
}

TEST(GetZelvornConfig, MalformedYamlIsAClearError) {
  ScratchDir project;
  write_file(project / "zelvorn.yaml", "build: [unclosed\n");
  EXPECT_THROW(get_zelvorn_config(project.path()), ConfigError);
}

}  // namespace
}  // namespace zelvorn::build
