/*
 * Checks how a build configuration is found and how bad build sections are refused. The search
 * tests lay out YAML files in a scratch project and compare the file, data and directory that
 * get_zelvorn_config returns. Together they fix the order: the project root, its zelvorn
 * subdirectory, then vintrel/vintrel.yaml. The last test passes parsed YAML to check_build_config
 * and compares the text of the ConfigError.
 */
#include <gtest/gtest.h>

#include "build/config.hpp"
#include "build/errors.hpp"
#include "build_support.hpp"
#include "cli/errors.hpp"
#include "cli/yaml.hpp"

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
  // Each file carries its own value of "which", so the data shows which one was read.
  EXPECT_EQ(config.data["which"], "root");
  EXPECT_EQ(config.path, project / "zelvorn.yaml");
  EXPECT_EQ(config.dir(), project.path());
}

TEST(GetZelvornConfig, SubdirectoryBeforeWizardLayout) {
  ScratchDir project;
  write_file(project / "zelvorn/custom.yaml", "which: sub\n");
  write_file(project / "vintrel/vintrel.yaml", "which: vintrel\n");
  auto config = get_zelvorn_config(project.path(), "custom.yaml");
  EXPECT_EQ(config.data["which"], "sub");
  EXPECT_EQ(config.dir(), project / "zelvorn");
}

// The requested name counts for the root and the zelvorn subdirectory; the file in vintrel is
// found under its fixed name.
TEST(GetZelvornConfig, WizardLayoutFoundWhateverFileNameIsAsked) {
  ScratchDir project;
  write_file(project / "vintrel/vintrel.yaml", "which: vintrel\n");
  auto config = get_zelvorn_config(project.path(), "other.yaml");
  EXPECT_EQ(config.data["which"], "vintrel");
  EXPECT_EQ(config.path, project / "vintrel/vintrel.yaml");
}

TEST(GetZelvornConfig, RelativeProjectDirectoryGivesRelativeConfigDirectory) {
  ScratchDir project;
  write_file(project / "vintrel/vintrel.yaml", "a: 1\n");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked and before the scratch directory goes away.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(project.path());
  auto config = get_zelvorn_config(".");
  std::filesystem::current_path(cwd);
  // The relative form is kept: "." joined with "vintrel", neither made absolute nor shortened to
  // "vintrel".
  EXPECT_EQ(config.dir(), "./vintrel");
}

TEST(GetZelvornConfig, MissingEverywhere) {
  ScratchDir project;
  try {
    get_zelvorn_config(project.path());
    FAIL() << "expected FileNotFound";
  } catch (const FileNotFound& e) {
    EXPECT_STREQ(e.what(), "zelvorn configuration file not found");
  }
}

TEST(GetZelvornConfig, MalformedYamlIsAClearError) {
  ScratchDir project;
  // The open bracket is a syntax error, which must arrive as a ConfigError and not as an exception
  // of the YAML parser.
  write_file(project / "zelvorn.yaml", "build: [unclosed\n");
  EXPECT_THROW(get_zelvorn_config(project.path()), ConfigError);
}

// The checks that run before the schema give the configuration's own
// messages; whatever they do not cover is left to the schema.
TEST(CheckBuildConfig, OwnMessagesBeforeTheSchema) {
  // A format may list several names separated by commas, and the message names just the bad one:
  // 'raw, vmdk' complains about vmdk. A null path beside a script still counts as having both,
  // while a null script counts as no script.
  struct Case {
    const char* element;
    const char* message;  // "" = passes
  } cases[] = {
      {"{images: [{script: s, format: 5}]}", "Invalid image format: 5, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      {"{images: [{script: s, format: true}]}", "Invalid image format: True, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      {"{images: [{script: s, format: 'raw, vmdk'}]}", "Invalid image format: vmdk, expected one of ('raw', 'qcow2', 'gz', 'zst')"},
      {"{images: [{script: s, format: 'qcow2, gz'}]}", ""},
      {"{images: [{script: s, format: VTR_IMG_FORMAT_UNSET_IN_TESTS}]}", ""},  // resolved when the image is read
      {"{images: [{script: s, format: [raw]}]}", ""},                         // the schema's to report
      {"{images: [{script: s, format: null}]}", ""},
      {"{artifacts: [{path: a, script: s, artifacts: [x]}]}", "Artifact configuration cannot have both 'path' and 'script'"},
      {"{artifacts: [{path: null, script: s, artifacts: [x]}]}", "Artifact configuration cannot have both 'path' and 'script'"},
      {"{artifacts: [{script: s, artifacts: []}]}", "'artifacts' patterns are required for a script artifact"},
      {"{artifacts: [{script: s}]}", "'artifacts' patterns are required for a script artifact"},
      {"{artifacts: [{script: s, artifacts: null}]}", "'artifacts' patterns are required for a script artifact"},
      {"{artifacts: [{script: s, artifacts: [x]}, a.txt, {path: b}]}", ""},
      {"{artifacts: [{script: null, path: a}]}", ""},  // a file artifact, for the schema to judge
      {"{artifacts: [{script: s, artifacts: x}]}", ""},
  };
  for (const auto& c : cases) {
    // Wraps the element in a section whose name starts with "build", as the check at the end shows
    // that a section called "other" is not read.
    auto config = cli::parse_yaml(std::string("build-x:\n  elements: [") + c.element + "]\n");
    // Stays empty when nothing is thrown, which is how the cases that pass are matched.
    std::string message;
    try {
      check_build_config(config);
    } catch (const ConfigError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, c.message) << c.element;
  }
  // Only build sections are read.
  EXPECT_NO_THROW(check_build_config(cli::parse_yaml("other:\n  elements: [{images: [{script: s, format: 5}]}]\n")));
}

}  // namespace
}  // namespace zelvorn::build
