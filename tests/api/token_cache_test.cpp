#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/auth.hpp"
#include "helpers.hpp"

namespace zelvorn::api {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::TempDir;
using testing::TempHome;

mode_t file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<std::string> dir_entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TokenCache, SaveLoadAndClear) {
  TempDir dir;
  TokenCache cache(dir.str());
  EXPECT_FALSE(cache.load_tokens("admin", "dev", ""));
  cache.save_tokens("admin", "dev", "", "A1", "R1");
  cache.save_tokens("admin", "dev", "project:p", "A2", std::nullopt);

  auto plain = cache.load_tokens("admin", "dev", "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->access_token, "A1");
  EXPECT_EQ(plain->refresh_token, "R1");
  auto scoped = cache.load_tokens("admin", "dev", "project:p");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->access_token, "A2");
  EXPECT_FALSE(scoped->refresh_token);

  auto path = dir.path() / "zelvorn_tokens.json";
  EXPECT_EQ(file_mode(path), 0600u);
  auto content = json::parse(read_file(path));
  EXPECT_EQ(content.size(), 2u);
  EXPECT_EQ(read_file(path), content.dump(2));  // two-space indentation

  cache.clear_tokens("admin", "dev", "project:p");
  EXPECT_FALSE(cache.load_tokens("admin", "dev", "project:p"));
  EXPECT_TRUE(cache.load_tokens("admin", "dev", ""));
  // clearing the last entry removes the file
  cache.clear_tokens("admin", "dev", "");
  EXPECT_FALSE(fs::exists(path));
  // no temporary files are left behind
  EXPECT_TRUE(dir_entries(dir.path()).empty());
}

TEST(TokenCache, KeysNeverCollide) {
  TempDir dir;
  TokenCache cache(dir.str());
  // Joined with "_" these would all be "a_b_c_".
  cache.save_tokens("c", "a_b", "", "realm-a_b", "r1");
  cache.save_tokens("b_c", "a", "", "realm-a", "r2");
  cache.save_tokens("c_", "a_b", "", "other", "r3");
  EXPECT_EQ(cache.load_tokens("c", "a_b", "")->access_token, "realm-a_b");
  EXPECT_EQ(cache.load_tokens("b_c", "a", "")->access_token, "realm-a");
  EXPECT_EQ(cache.load_tokens("c_", "a_b", "")->access_token, "other");
  EXPECT_NE(TokenCache::key("c", "a_b", ""), TokenCache::key("b_c", "a", ""));
  // an entry is bound to the endpoint that issued it
  cache.save_tokens("admin", "dev", "", "A-one", "R", "http://one:11010");
  EXPECT_EQ(cache.load_tokens("admin", "dev", "", "http://one:11010")->access_token, "A-one");
  EXPECT_FALSE(cache.load_tokens("admin", "dev", "", "http://two:11010"));
  cache.clear_tokens("c", "a_b", "");
  EXPECT_FALSE(cache.load_tokens("c", "a_b", ""));
  EXPECT_TRUE(cache.load_tokens("b_c", "a", ""));
}

TEST(TokenCache, DefaultsToTheSettingsDirectory) {
  TempHome home;
  TokenCache cache;
  EXPECT_EQ(fs::path(cache.path()), home.cache_file());
  cache.save_tokens("admin", "dev", "", "A", "R");  // creates ~/.zelvorn
  EXPECT_TRUE(fs::exists(home.cache_file()));
  EXPECT_EQ(file_mode(home.cache_file()), 0600u);
}

TEST(TokenCache, UnusableFilesAreSkipped) {
  TempDir dir;
  auto path = dir.path() / "zelvorn_tokens.json";
  TokenCache cache(dir.str());
  for (const char* content : {"not json", "[1, 2]", R"({"[\"dev\",\"admin\",\"\"]": "text"})"}) {
    std::ofstream(path) << content;
    EXPECT_FALSE(cache.load_tokens("admin", "dev", "")) << content;
  }
  // a broken file is replaced by a fresh object when saving
  std::ofstream(path) << "not json";
  cache.save_tokens("admin", "dev", "", "A", "R");
  EXPECT_EQ(cache.load_tokens("admin", "dev", "")->access_token, "A");
  EXPECT_EQ(json::parse(read_file(path)).size(), 1u);
}

// A cache directory that cannot be created (a file is in the way).
TEST(TokenCache, UnwritableCacheFailsSilently) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  TokenCache cache((dir.path() / "file").string());
  EXPECT_NO_THROW(cache.save_tokens("admin", "dev", "", "A", "R"));
  EXPECT_FALSE(cache.load_tokens("admin", "dev", ""));
}

}  // namespace
}  // namespace zelvorn::api
