// The settings accessors and the atomic writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/errors.hpp"
#include "settings/settings.hpp"
#include "support/process.hpp"

using namespace zelvorn;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

TEST(SettingsFile, FailedSaveKeepsTheOldStateAndLeavesNoTemporaryFile) {
  zelvorn::testing::TempDir dir;
  // The target is a non-empty directory, so the final rename fails.
  fs::create_directories(dir.file("settings.yaml/keep"));
  try {
    settings::save_config(json{{"a", 1}}, dir.file("settings.yaml"));
    FAIL() << "save should fail";
  } catch (const CommandError& e) {
    // rfind with position 0 matches only at the start, so this means "begins with". The rest of
    // the message is left open and printed if the check fails.
    EXPECT_EQ(std::string(e.what()).rfind("Error writing settings: ", 0), 0u) << e.what();
  }
  // The content of the old target must survive the failed save.
  EXPECT_TRUE(fs::is_directory(dir.file("settings.yaml/keep")));
  for (auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
  // A missing directory is created.
  settings::save_config(json{{"b", 2}}, dir.file("new/sub/s.yaml"));
  EXPECT_EQ(zelvorn::testing::read_file(dir.file("new/sub/s.yaml")), "b: 2\n");
}

TEST(SettingsFile, Accessors) {
  json cfg = json::parse(R"({"current-realm": "dev", "realms": {"dev": {"contexts": {}, "endpoint": "e"}},
                             "repositories": {"r": {"url": "u"}}})");
  // The name comes from "current-realm"; get_realm without a name follows the same entry.
  EXPECT_EQ(settings::get_current_realm(cfg), "dev");
  EXPECT_EQ(settings::get_realm(cfg)["endpoint"], "e");
  // An unknown realm gives an empty value rather than an exception, and so does a configuration
  // with no current realm at all.
  EXPECT_TRUE(settings::get_realm(cfg, "nope").empty());
  EXPECT_TRUE(settings::get_realm(json::object()).empty());
  // An empty contexts mapping gives an empty context, whatever name is passed.
  EXPECT_TRUE(settings::get_context(cfg["realms"]["dev"], "any", "dev").empty());
  EXPECT_EQ(settings::get_repo(cfg, "r")["url"], "u");
  EXPECT_TRUE(settings::get_repo(cfg, "x").empty());
}
