/*
 * Checks how get_element_inventory_from_url fills a cache directory from an HTTP repository and
 * answers later calls out of it. The InventoryCache fixture writes a small repository into a
 * temporary directory and serves it through nginx with a request counter, which lets a test tell a
 * cache hit from a download. Its cases change the served or the cached files between calls and
 * then look at the tree under zelvorn-elements: the version directory and the inventory.json
 * shared by the elements. The tests outside the fixture use servers that cut or resume a transfer,
 * and follow partial data through the .partial directory.
 */
#include "stand/cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "api/http.hpp"
#include "api/resumable.hpp"
#include "cli/errors.hpp"
#include "stand/file_servers.hpp"
#include "support/process.hpp"
#include "support/range_server.hpp"

namespace zelvorn::stand {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zelvorn::testing::TempDir;

std::string read_file(const fs::path& p) { return zelvorn::testing::read_file(p.string()); }

// Creates the parents first, so a test can name a nested path in one call, and replaces an
// existing file. The stream is a temporary, so the data is flushed and the file closed before the
// function returns and a server or the cache reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A served repository: core/0.0.6 with a large image, a raw image that is
// not fetched, a manifest and an artifact listed with a directory part.
class InventoryCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path v = fs::path(served_.path()) / "core" / "0.0.6";
    // The artifact is listed as nested/dir/tool.bin but stored below as artifacts/tool.bin: only
    // the last component of a listed name counts for the URL and for the cached file.
    write(v / "inventory.json", json{{"name", "core"},
                                     {"version", "0.0.6"},
                                     {"images", {"core.qcow2", "core.raw"}},
                                     {"manifests", {"core.yaml"}},
                                     {"artifacts", {"nested/dir/tool.bin"}}}
                                    .dump());
    // An ofstream does not create directories, so this has to come before the image is opened.
    fs::create_directories(v / "images");
    {
      std::ofstream image(v / "images" / "core.qcow2", std::ios::binary);
      // Writes 48 blocks of 1 MiB whose first byte is the block's index, 0 to 47, so a lost,
      // repeated or swapped block shows up when the files are compared.
      std::string block(1 << 20, '\0');
      for (int i = 0; i < 48; ++i) {
        block[0] = static_cast<char>(i);
        image << block;
      }
    }
    write(v / "images" / "core.raw", "raw");
    write(v / "manifests" / "core.yaml", "kind: core\n");
    write(v / "artifacts" / "tool.bin", "tool");
    nginx_ = std::make_unique<testing::Nginx>(zelvorn::testing::NginxOptions{.root = served_.path(), .count_requests = true});
    // This subdirectory does not exist yet, so the first call in a test also has to create the
    // cache root.
    cache_root_ = cache_.path() + "/zelvorn";
  }
  fs::path version_dir(const std::string& name, const std::string& version) const {
    return fs::path(cache_root_) / "zelvorn-elements" / name / version;
  }
  // Members are destroyed in reverse order, so nginx_ goes before the directory it serves is
  // removed; keep served_ declared ahead of it.
  TempDir served_, cache_;
  std::unique_ptr<testing::Nginx> nginx_;
  std::string cache_root_;
};

TEST_F(InventoryCache, DownloadsOnceAndServesFromTheCache) {
  const auto inv = get_element_inventory_from_url(nginx_->url() + "/core/0.0.6/", cache_root_);
  const fs::path dir = version_dir("core", "0.0.6");
  EXPECT_EQ(inv.name(), "core");
  EXPECT_EQ(inv.version(), "0.0.6");
  // Comparing the whole vector also proves that core.raw, though listed, is left out of the
  // result.
  ASSERT_EQ(inv.paths("images"), std::vector<std::string>{(dir / "images" / "core.qcow2").string()});
  EXPECT_EQ(inv.paths("artifacts"), std::vector<std::string>{(dir / "artifacts" / "tool.bin").string()});
  EXPECT_EQ(fs::file_size(dir / "images" / "core.qcow2"), 48u << 20);
  EXPECT_EQ(read_file(dir / "images" / "core.qcow2"),
            read_file(fs::path(served_.path()) / "core/0.0.6/images/core.qcow2"));
  EXPECT_FALSE(fs::exists(dir / "images" / "core.raw"));
  EXPECT_FALSE(fs::exists(dir / "images" / "core.tmp"));
  const auto stored = json::parse(read_file(dir / "inventory.json"));
  // The stored copy is rewritten: where the served inventory has bare file names, this one holds
  // full local paths, which is what paths() returns.
  EXPECT_EQ(stored["images"], json::array({(dir / "images" / "core.qcow2").string()}));
  const auto repo = json::parse(read_file(fs::path(cache_root_) / "zelvorn-elements" / "inventory.json"));
  EXPECT_EQ(repo["elements"]["core"]["0.0.6"]["manifests"], json::array({(dir / "manifests" / "core.yaml").string()}));
  const int served = nginx_->requests();
  EXPECT_EQ(served, 4);  // inventory.json, the image, the manifest, the artifact

  // The same entry under three spellings, with no request at all.
  nginx_->stop();
  // With the server down, any request would end in an exception, so the trailing slashes and the
  // explicit inventory.json must lead to the same cached core/0.0.6.
  for (const char* suffix : {"/core/0.0.6", "/core/0.0.6/inventory.json", "/core/0.0.6//"}) {
    const auto again = get_element_inventory_from_url(nginx_->url() + suffix, cache_root_);
    EXPECT_EQ(again.paths("images"), inv.paths("images")) << suffix;
  }
}

TEST_F(InventoryCache, PresentFilesAreNotFetchedAgain) {
  const fs::path dir = version_dir("core", "0.0.6");
  get_element_inventory_from_url(nginx_->url() + "/core/0.0.6", cache_root_);  // initialises the cache
  // Both the directory and, below, the repository entry are reset, so the next call sees a version
  // that is not cached and goes through its file list again.
  fs::remove_all(dir);
  // What an interrupted earlier run left: a complete file under its final name.
  write(dir / "images" / "core.qcow2", "kept");
  auto& repo = cache_root_;
  const fs::path repo_inventory = fs::path(repo) / "zelvorn-elements" / "inventory.json";
  write(repo_inventory, json{{"elements", json::object()}}.dump());
  // The counter runs on from the first download, so only the difference belongs to the second
  // call.
  const int before = nginx_->requests();
  get_element_inventory_from_url(nginx_->url() + "/core/0.0.6", cache_root_);
  // The served image is 48 MiB and this one is 4 bytes, yet it stays: a file under its final name
  // is accepted for being there, without comparing size or content. That is why a download may get
  // its final name only once it is complete.
  EXPECT_EQ(read_file(dir / "images" / "core.qcow2"), "kept");
  EXPECT_EQ(nginx_->requests() - before, 3);  // inventory.json, manifest, artifact
}

TEST_F(InventoryCache, NameAndVersionRule) {
  EXPECT_EQ(cache_name_and_version("http://h/a/b/core/0.0.6"), (std::pair<std::string, std::string>{"core", "0.0.6"}));
  // The ".." is skipped and does not cancel the segment before it: ordinary path resolution would
  // leave just 0.0.6, while here core still becomes the name.
  EXPECT_EQ(cache_name_and_version("http://h/core/../0.0.6"), (std::pair<std::string, std::string>{"core", "0.0.6"}));
  // One path segment is too few for a name and a version, so the version becomes 16 hex digits
  // that depend on the URL. Two such URLs then do not share a directory under "unknown".
  const auto single = cache_name_and_version("http://h/0.0.6");
  EXPECT_EQ(single.first, "unknown");
  EXPECT_TRUE(std::regex_match(single.second, std::regex("[0-9a-f]{16}")));
  EXPECT_NE(single.second, cache_name_and_version("http://h/0.0.7").second);
}

TEST_F(InventoryCache, BadRemoteFileNamesAreRefusedBeforeAnythingIsWritten) {
  // None of these has a usable last component: "x/.." ends in ".." and "/" in an empty name. A
  // directory part alone is no reason to refuse, as nested/dir/tool.bin in the fixture shows.
  for (const char* bad : {"", ".", "..", "x/..", "/"}) {
    // The bad name cannot serve as a directory name itself, so a number from its hash makes a
    // legal version for the round.
    const std::string version = std::string("bad") + std::to_string(std::hash<std::string>{}(bad) % 100000);
    write(fs::path(served_.path()) / "core" / version / "inventory.json",
          json{{"name", "core"}, {"version", version}, {"manifests", {bad}}}.dump());
    EXPECT_THROW(get_element_inventory_from_url(nginx_->url() + "/core/" + version, cache_root_), InvalidValue) << bad;
    EXPECT_FALSE(fs::exists(version_dir("core", version))) << bad;
  }
}

TEST_F(InventoryCache, FailuresLeaveNothingBehind) {
  write(fs::path(served_.path()) / "core" / "notjson" / "inventory.json", "{not json");
  write(fs::path(served_.path()) / "core" / "missing" / "inventory.json",
        json{{"name", "core"}, {"version", "missing"}, {"manifests", {"gone.yaml"}}}.dump());
  // The four cases fail at different stages: parsing the inventory, fetching it, fetching a file
  // it lists, and connecting at all. The last one relies on nothing listening on local port 9.
  struct Case {
    std::string url, version;
  } cases[] = {
      {nginx_->url() + "/core/notjson", "notjson"},
      {nginx_->url() + "/core/absent", "absent"},    // 404 for inventory.json
      {nginx_->url() + "/core/missing", "missing"},  // 404 for a listed file
      {"http://127.0.0.1:9/core/refused", "refused"},
  };
  for (const auto& c : cases) {
    EXPECT_ANY_THROW(get_element_inventory_from_url(c.url, cache_root_)) << c.url;
    EXPECT_FALSE(fs::exists(version_dir("core", c.version))) << c.url;
  }
  // The loop above already required an exception for this URL; here its status is checked, and an
  // exception of another type would escape and fail the test.
  try {
    get_element_inventory_from_url(nginx_->url() + "/core/absent", cache_root_);
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 404);
  }
  const auto repo = json::parse(read_file(fs::path(cache_root_) / "zelvorn-elements" / "inventory.json"));
  // The repository inventory exists although no download succeeded, so it is set up independently
  // of the result; the failures must add no entry to it, not even an empty "core".
  EXPECT_EQ(repo, (json{{"elements", json::object()}}));
}

TEST_F(InventoryCache, InvalidInventoryThenAValidOneAtTheSameUrl) {
  const fs::path v = fs::path(served_.path()) / "core" / "0.2.0";
  const fs::path repo_inventory = fs::path(cache_root_) / "zelvorn-elements" / "inventory.json";
  // An inventory missing its members is refused before anything is kept.
  write(v / "inventory.json", json{{"manifests", {"m.yaml"}}}.dump());
  write(v / "manifests" / "m.yaml", "kind: core\n");
  // ADD_FAILURE records the failure and lets the test go on, so the checks on the cache below
  // still run.
  try {
    get_element_inventory_from_url(nginx_->url() + "/core/0.2.0", cache_root_);
    ADD_FAILURE() << "accepted";
  } catch (const ZelvornException& e) {
    EXPECT_NE(std::string(e.what()).find("is not a valid element inventory"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(version_dir("core", "0.2.0")));
  // A rejected inventory that left an entry or a directory behind could be taken for a cached
  // version and hide the mended one.
  EXPECT_EQ(json::parse(read_file(repo_inventory)), (json{{"elements", json::object()}}));
  // Mended at the same URL, the next call downloads it.
  write(v / "inventory.json", json{{"name", "core"}, {"version", "0.2.0"}, {"manifests", {"m.yaml"}}}.dump());
  const auto inv = get_element_inventory_from_url(nginx_->url() + "/core/0.2.0", cache_root_);
  EXPECT_EQ(inv.version(), "0.2.0");
  EXPECT_EQ(read_file(inv.paths("manifests").at(0)), "kind: core\n");
}

TEST_F(InventoryCache, InconsistentCacheIsRepairedByDownloadingAgain) {
  const std::string url = nginx_->url() + "/core/0.0.6";
  const fs::path elements = fs::path(cache_root_) / "zelvorn-elements";
  get_element_inventory_from_url(url, cache_root_);
  const int first = nginx_->requests();
  // A version directory whose repository entry is gone (an older run stopped
  // between the two): downloaded again instead of failing for ever.
  write(elements / "inventory.json", json{{"elements", json::object()}}.dump());
  auto inv = get_element_inventory_from_url(url, cache_root_);
  EXPECT_EQ(inv.name(), "core");
  // Only a rise is required, since files still present under their final names need no new
  // request.
  EXPECT_GT(nginx_->requests(), first);
  EXPECT_TRUE(json::parse(read_file(elements / "inventory.json"))["elements"]["core"].contains("0.0.6"));
  // A half-deleted root: the repository inventory is gone, the meta file too.
  fs::remove(elements / "inventory.json");
  fs::remove(fs::path(cache_root_) / "zelvorn-repo-meta.json");
  // The version directory survives while both bookkeeping files are gone, so the call has to
  // rebuild them around existing content.
  inv = get_element_inventory_from_url(url, cache_root_);
  EXPECT_EQ(inv.version(), "0.0.6");
  EXPECT_TRUE(fs::exists(fs::path(cache_root_) / "zelvorn-repo-meta.json"));
  EXPECT_TRUE(json::parse(read_file(elements / "inventory.json"))["elements"]["core"].contains("0.0.6"));
}

TEST_F(InventoryCache, FileNamesAreEscapedInUrls) {
  const fs::path v = fs::path(served_.path()) / "core" / "0.3.0";
  write(v / "inventory.json",
        json{{"name", "core"}, {"version", "0.3.0"}, {"manifests", {"my core#1?.yaml", "50%.yaml"}}}.dump());
  // In a URL a raw "#" would start the fragment and "?" the query, and "%.y" is no valid escape.
  // The request has to carry my%20core%231%3F.yaml and 50%25.yaml for the server to find these
  // files.
  write(v / "manifests" / "my core#1?.yaml", "a: 1\n");
  write(v / "manifests" / "50%.yaml", "b: 2\n");
  const auto inv = get_element_inventory_from_url(nginx_->url() + "/core/0.3.0", cache_root_);
  // An assertion, because the lines below index the vector. The different contents show that the
  // result keeps the listed order.
  ASSERT_EQ(inv.paths("manifests").size(), 2u);
  EXPECT_EQ(read_file(inv.paths("manifests")[0]), "a: 1\n");
  EXPECT_EQ(read_file(inv.paths("manifests")[1]), "b: 2\n");
}

TEST(InventoryCacheCut, ShortDownloadsAreNeverRenamedIntoPlace) {
  const std::string inventory =
      json{{"name", "core"}, {"version", "0.0.9"}, {"images", {"core.qcow2"}}}.dump();
  for (bool reset : {false, true}) {
    // The error must name the announced size, 1 << 20 = 1048576. The received count is left open
    // in the pattern, because a reset can discard data that was already on its way.
    testing::CuttingServer server(inventory, 1 << 20, 100 << 10, reset);
    // A new cache for each round, so that what the closed connection left behind cannot affect the
    // reset one.
    TempDir cache;
    try {
      get_element_inventory_from_url(server.url() + "/core/0.0.9", cache.path());
      ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
      // What happened, not an HTTP status.
      EXPECT_TRUE(std::regex_search(std::string(e.what()), std::regex(" ended after \\d+ of 1048576 bytes \\(")))
          << (reset ? "reset: " : "closed: ") << e.what();
    }
    const fs::path dir = fs::path(cache.path()) / "zelvorn-elements" / "core" / "0.0.9";
    EXPECT_FALSE(fs::exists(dir)) << (reset ? "reset" : "closed");
  }
}

// Byte i is seed + (i * 7) % 251, cut to a char. The pattern repeats every 251 bytes, which does
// not divide the half size, so data joined at the wrong offset shows: with seed 'a', byte 0 is 97
// but byte 524288 is 97 + 145 = 242. Bodies with seeds 'a' and 'b' differ at every position.
std::string pattern_body(std::size_t size, char seed) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(seed + i * 7 % 251);
  return body;
}

// A download cut at half continues with a Range request for the rest only,
// guarded by the first answer's ETag; when the file changed meanwhile or the
// server cannot resume, it starts again, and the result is the server's file.
TEST(InventoryCacheResume, CutDownloadContinuesWhereItStopped) {
  const std::string inventory = json{{"name", "core"}, {"version", "1.0.0"}, {"images", {"core.qcow2"}}}.dump();
  const std::size_t size = 1 << 20;
  struct Case {
    const char* name;
    bool ranges;
    bool changed;
    int range_requests;        // on the second run
    std::size_t second_bytes;  // body bytes the second run received
  };
  // A Range request is expected even from the server that cannot resume: the client learns that
  // only from the answer, and then takes the full 1048576 bytes instead of 524288.
  for (const auto& c : {Case{"resumed", true, false, 1, size / 2}, Case{"file changed", true, true, 1, size},
                        Case{"server cannot resume", false, false, 1, size}}) {
    SCOPED_TRACE(c.name);
    zelvorn::testing::RangeServer server({inventory, pattern_body(size, 'a'), size / 2, c.ranges});
    TempDir cache;
    const std::string url = server.url() + "/core/1.0.0";
    EXPECT_THROW(get_element_inventory_from_url(url, cache.path()), TransportError);
    const fs::path parts = fs::path(cache.path()) / ".partial";
    // The part's name is derived from the file's full URL, which is how a later call finds it.
    // Without a part of exactly half the size, the second run would be an ordinary download and
    // prove nothing.
    ASSERT_EQ(fs::file_size(parts / api::part_name(url + "/images/core.qcow2")), size / 2);
    std::string expected = pattern_body(size, 'a');
    if (c.changed) {
      // The new body has the same length, so size cannot reveal the change. Adding its second half
      // to the stored first half would give a file of the right size with wrong content.
      expected = pattern_body(size, 'b');
      server.change(expected, "\"v2\"");
    }
    const std::size_t before = server.body_bytes_sent();
    const auto inv = get_element_inventory_from_url(url, cache.path());
    EXPECT_EQ(server.range_requests(), c.range_requests);
    // Offsets count from zero, so after 1048576 / 2 stored bytes the first missing one is 524288;
    // the open end asks for the rest.
    EXPECT_EQ(server.ranges().back(), "bytes=524288-");
    EXPECT_EQ(server.body_bytes_sent() - before, c.second_bytes);
    ASSERT_EQ(inv.paths("images").size(), 1u);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 1 MiB.
    EXPECT_TRUE(read_file(inv.paths("images")[0]) == expected);
    // is_empty throws for a missing path, so the directory itself must remain after its parts are
    // gone.
    EXPECT_TRUE(fs::is_empty(parts));
  }
}

// Parts that no live download holds and this run does not need are removed;
// so are the stray files of older releases' downloads.
TEST(InventoryCacheResume, LeftoversOfKilledDownloadsAreRemoved) {
  const std::string inventory = json{{"name", "core"}, {"version", "1.0.1"}, {"manifests", {"core.yaml"}}}.dump();
  zelvorn::testing::RangeServer server({inventory, "name: core\n"});
  TempDir cache;
  const fs::path parts = fs::path(cache.path()) / ".partial";
  write(parts / "0123456789abcdef0123456789abcdef.part", "stale");
  write(parts / "0123456789abcdef0123456789abcdef.part.json", "{}");
  const fs::path version = fs::path(cache.path()) / "zelvorn-elements" / "core" / "1.0.1";
  // This also makes the version directory exist without a repository entry, and the call must
  // still download instead of taking it for a cached version.
  write(version / "manifests" / "core.tmp.1983c2b66879.part", "old");
  const auto inv = get_element_inventory_from_url(server.url() + "/core/1.0.1", cache.path());
  EXPECT_EQ(read_file(inv.paths("manifests")[0]), "name: core\n");
  EXPECT_TRUE(fs::is_empty(parts));
  EXPECT_FALSE(fs::exists(version / "manifests" / "core.tmp.1983c2b66879.part"));
}

}  // namespace
}  // namespace zelvorn::stand
