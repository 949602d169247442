// The settings accessors, the atomic writer and the whole-file reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "settings/settings.hpp"
#include "support/process.hpp"

using namespace zelvorn;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// save_config has to clean up when its last step fails: the error comes out as CommandError, what
// stood at the target stays, and the half-finished copy beside it goes away.
TEST(SettingsFile, FailedSaveKeepsTheOldStateAndLeavesNoTemporaryFile) {
  zelvorn::testing::TempDir dir;
  // The target is a non-empty directory, so the final rename fails.
  fs::create_directories(dir.file("settings.yaml/keep"));
  try {
    settings::save_config(json{{"a", 1}}, dir.file("settings.yaml"));
    FAIL() << "save should fail";
  } catch (const CommandError& e) {
    // rfind with start 0 can match only at the front, so this is a prefix test; the reason that
    // follows the prefix is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Error writing settings: ", 0), 0u) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(dir.file("settings.yaml/keep")));
  // The scan covers the directory that holds the target and does not descend into it.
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
  EXPECT_EQ(settings::get_current_realm(cfg), "dev");
  // Without a name get_realm follows current-realm. An unknown name, or a config with no
  // current-realm at all, gives an empty value and no exception.
  EXPECT_EQ(settings::get_realm(cfg)["endpoint"], "e");
  EXPECT_TRUE(settings::get_realm(cfg, "nope").empty());
  EXPECT_TRUE(settings::get_realm(json::object()).empty());
  // An empty contexts mapping gives an empty context, whatever name is passed.
  EXPECT_TRUE(settings::get_context(cfg["realms"]["dev"], "any", "dev").empty());
  EXPECT_EQ(settings::get_repo(cfg, "r")["url"], "u");
  EXPECT_TRUE(settings::get_repo(cfg, "x").empty());
}

TEST(ReadFile, ReadsWholeFilesToTheirEndWithinTheLimit) {
  zelvorn::testing::TempDir dir;
  // 200003 bytes in all; the different ending shows that the tail arrived too.
  const std::string data = std::string(200000, 'x') + "end";
  { std::ofstream(dir.file("data"), std::ios::binary) << data; }
  EXPECT_EQ(cli::read_file(dir.file("data")), data);
  // The limit is inclusive: 200003 passes here, while 200002 further down throws InvalidValue.
  EXPECT_EQ(cli::read_file(dir.file("data"), {}, data.size()), data);
  EXPECT_EQ(cli::try_read_file(dir.file("data")), data);
  // Files of /proc say their size is 0.
  EXPECT_EQ(cli::read_file("/proc/self/stat").rfind(std::to_string(::getpid()) + " (", 0), 0u);
  try {
    cli::read_file(dir.file("data"), {}, data.size() - 1);
    FAIL() << "a file over the limit must fail";
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()),
              "File too large: '" + dir.file("data") + "' (more than " + std::to_string(data.size() - 1) + " bytes)");
  }
}

TEST(ReadFile, UnreadableFilesFailWithFileNotFound) {
  zelvorn::testing::TempDir dir;
  fs::create_directories(dir.file("folder"));
  // An empty failure text leaves the message to read_file, which builds it from the errno and the
  // path; a text that is given replaces that message whole.
  struct Case {
    std::string path, failure, message;
  };
  const Case cases[] = {
      {dir.file("missing"), "", "[Errno 2] No such file or directory: '" + dir.file("missing") + "'"},
      {dir.file("missing"), "Cannot read key file x", "Cannot read key file x"},
      {dir.file("folder"), "", "[Errno 21] Is a directory: '" + dir.file("folder") + "'"},
  };
  for (const Case& c : cases) {
    try {
      cli::read_file(c.path, c.failure);
      ADD_FAILURE() << c.path << " must fail";
    } catch (const FileNotFound& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The same paths through try_read_file give nullopt where read_file throws.
    EXPECT_EQ(cli::try_read_file(c.path), std::nullopt) << c.path;
  }
}
