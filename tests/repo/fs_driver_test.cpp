/*
 * Drives the file-system element repository against real scratch directories: set-up and deletion,
 * push, pull, list, remove, the `latest` copy, and the registry that builds drivers from settings.
 * The fixture gives each test a root and a separate source directory; make() writes source files
 * whose content names the file and the version, so a stored file shows where it came from. A
 * version exists once its inventory.json does, and the tests of interrupted pushes build on that
 * rule. The driver writes to the fixture's recording logger, whose lines the tests compare exactly
 * and clear between steps.
 */
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "build/build_support.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "element/errors.hpp"
#include "element/fs_driver.hpp"
#include "repo/repo_support.hpp"

#include "cli/signals.hpp"

#include <csignal>

namespace zelvorn::repo {
namespace {

namespace fs = std::filesystem;
using buildtest::read_file;
using buildtest::ScratchDir;
using buildtest::write_file;

using repotest::RecordingLogger;

// A repository in a scratch directory and a second directory with the files
// of the element versions to push.
class FsRepo : public ::testing::Test {
 protected:
  FsRepo() : log(std::make_shared<RecordingLogger>()), driver(root.path(), "fs_repo", log) {}

  // An inventory with absolute paths to freshly written files.
  ElementInventory make(const std::string& name, const std::string& version, build::CategoryPaths files) {
    build::CategoryPaths paths;
    // Writes the files of one category and collects their paths in the same order. The version is
    // part of the source path, so app.raw of 1.0.0 and of 2.0.0 do not overwrite each other; the
    // element name is not, so two elements with equal version and file name share one source file.
    auto place = [&](const std::vector<std::string>& in, std::vector<std::string>& out) {
      for (const auto& f : in) {
        std::string path = sources / (version + "/" + f);
        write_file(path, "content of " + f + " " + version);
        out.push_back(path);
      }
    };
    place(files.images, paths.images);
    place(files.manifests, paths.manifests);
    place(files.configs, paths.configs);
    place(files.templates, paths.templates);
    place(files.artifacts, paths.artifacts);
    return ElementInventory(name, version, std::move(paths));
  }

  // The empty case is separate because fs::path("x") / "" gives "x/", with a slash that would
  // break comparisons of the text.
  std::string elements(const std::string& rel = "") const {
    return rel.empty() ? driver.elements_path() : (fs::path(driver.elements_path()) / rel).string();
  }

  // The order of these members matters: the constructor passes root.path() and log to the driver,
  // so both must be declared, and thus built, before it.
  ScratchDir root;
  ScratchDir sources;
  std::shared_ptr<RecordingLogger> log;
  FSRepoDriver driver;
};

TEST_F(FsRepo, InitCreatesLayoutOnceAndDeleteRemovesIt) {
  driver.init_repo();
  EXPECT_TRUE(fs::is_directory(root / "zelvorn-elements"));
  // Compared byte for byte: two spaces of indentation, this order of keys, and no line feed at the
  // end.
  EXPECT_EQ(read_file(root / "zelvorn-repo-meta.json"),
            "{\n  \"schema_version\": 1,\n  \"name\": \"zelvorn-elements\"\n}");
  // try with FAIL() instead of EXPECT_THROW, because the text of the message is checked too.
  try {
    driver.init_repo();
    FAIL();
  } catch (const RepoAlreadyExistsError& e) {
    EXPECT_EQ(std::string(e.what()), "Repo " + root.path() + " already initialized.");
  }
  driver.delete_repo();
  EXPECT_FALSE(fs::exists(root / "zelvorn-elements"));
  EXPECT_FALSE(fs::exists(root / "zelvorn-repo-meta.json"));
}

TEST_F(FsRepo, DeleteRefusesANonEmptyRepository) {
  driver.init_repo();
  driver.push(make("app", "1.0.0", {.images = {"app.raw"}}));
  // The refusal has to come before anything is removed: both the stored file and the repository's
  // metadata are still there afterwards.
  EXPECT_THROW(driver.delete_repo(), ZelvornException);
  EXPECT_TRUE(fs::exists(elements("app/1.0.0/images/app.raw")));
  EXPECT_TRUE(fs::exists(root / "zelvorn-repo-meta.json"));
}

TEST_F(FsRepo, PushWritesFilesAndInventoryInOrder) {
  auto inv = make("app", "1.2.0", {.images = {"app.raw"}, .manifests = {"app.yaml"}, .artifacts = {"a.tar", "b.tar"}});
  driver.push(inv);
  const std::string dir = elements("app/1.2.0");
  EXPECT_EQ(read_file(dir + "/images/app.raw"), "content of app.raw 1.2.0");
  EXPECT_EQ(read_file(dir + "/artifacts/b.tar"), "content of b.tar 1.2.0");
  // Empty categories get no directory, yet the inventory below still lists them as empty arrays.
  EXPECT_FALSE(fs::exists(dir + "/configs"));
  EXPECT_FALSE(fs::exists(dir + "/templates"));

  // ordered_json keeps the keys in the order of the file; plain nlohmann::json would sort them and
  // hide a wrong order.
  auto stored = nlohmann::ordered_json::parse(read_file(dir + "/inventory.json"));
  std::vector<std::string> members;
  for (const auto& item : stored.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"name", "version", "index", "images", "manifests", "configs",
                                               "templates", "artifacts"}));
  EXPECT_EQ(stored["images"], nlohmann::ordered_json::array({"app.raw"}));
  EXPECT_EQ(stored["configs"], nlohmann::ordered_json::array());
  EXPECT_TRUE(stored["index"]["configs"].empty());
  EXPECT_EQ(stored["index"], inv.index());
  EXPECT_EQ(driver.elements_inventory_path(inv), dir + "/inventory.json");
  EXPECT_EQ(driver.elements_inventory_path_latest(inv), elements("app/latest/inventory.json"));

  // The whole log is compared, so configs and templates, which have no files, must not produce a
  // "Finished pushing" line. Categories follow the order of the inventory, and files their order
  // within the category.
  EXPECT_EQ(log->lines, (std::vector<std::string>{
                            "Pushed app.raw to " + dir, "Finished pushing images", "Pushed app.yaml to " + dir,
                            "Finished pushing manifests", "Pushed a.tar to " + dir, "Pushed b.tar to " + dir,
                            "Finished pushing artifacts"}));
}

TEST_F(FsRepo, ExistingVersionIsRefusedAndLeftAlone) {
  driver.push(make("app", "1.0.0", {.images = {"app.raw"}}));
  // Same version with another file name, so a partly done push would show up as other.raw in the
  // stored version.
  auto again = make("app", "1.0.0", {.images = {"other.raw"}});
  try {
    driver.push(again);
    FAIL();
  } catch (const ElementAlreadyExistsError& e) {
    EXPECT_STREQ(e.what(), "Element app version 1.0.0 already exists.");
  }
  EXPECT_FALSE(fs::exists(elements("app/1.0.0/images/other.raw")));

  // remove, then the same version can be pushed again
  log->lines.clear();
  // The stored version holds app.raw while `again` lists other.raw. The directory is gone all the
  // same, so removal goes by name and version, not by the files in the inventory given.
  driver.remove(again);
  EXPECT_EQ(log->lines, std::vector<std::string>{"Removed app version 1.0.0"});
  EXPECT_FALSE(fs::exists(elements("app/1.0.0")));
  driver.push(again);
  EXPECT_TRUE(fs::exists(elements("app/1.0.0/images/other.raw")));
  driver.remove(ElementInventory("app", "9.9.9"));  // missing: only logged
  EXPECT_EQ(log->lines.back(), "Removed app version 9.9.9");
}

// What a push killed mid-copy leaves (files, a part under a temporary name,
// no inventory) is no version: not listed, not pulled, and the next push
// replaces it.
TEST_F(FsRepo, AVersionWithoutItsInventoryCountsAsAbsent) {
  driver.init_repo();
  write_file(elements("app/1.0.0/images/app.raw"), "trunc");
  write_file(elements("app/1.0.0/images/.other.raw.part-4242"), "tr");
  // The element's directory exists, so its name is listed, but with no versions.
  EXPECT_EQ(driver.list(), (nlohmann::ordered_json{{"app", nlohmann::ordered_json::array()}}));
  ScratchDir pulled;
  EXPECT_THROW(driver.pull(ElementInventory("app", "1.0.0"), pulled.path()), FileNotFound);

  auto inv = make("app", "1.0.0", {.images = {"app.raw"}});
  driver.push(inv);
  EXPECT_EQ(read_file(elements("app/1.0.0/images/app.raw")), "content of app.raw 1.0.0");
  EXPECT_FALSE(fs::exists(elements("app/1.0.0/images/.other.raw.part-4242")));
  EXPECT_EQ(driver.list(), (nlohmann::ordered_json{{"app", {"1.0.0"}}}));
  std::vector<std::string> names;
  // Walks the whole version directory, so anything left over from the killed push would appear as
  // an extra name.
  for (const auto& entry : fs::recursive_directory_iterator(elements("app/1.0.0")))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.raw", "images", "inventory.json"}));
  // Now that the inventory is written the version is complete, and the same push is refused.
  EXPECT_THROW(driver.push(inv), ElementAlreadyExistsError);
}

// A push stopped by a signal keeps the files it had copied whole (the
// version has no inventory yet, so it is no version); the next push sends
// only what is missing or differs, and says how much it skipped.
TEST_F(FsRepo, ARepeatedPushSkipsFilesTheTargetHoldsWhole) {
  driver.init_repo();
  // Must come before the raise() below; with the default action SIGTERM would end the test
  // program.
  cli::install_stop_handlers();
  auto inv = make("app", "2.0.0", {.images = {"a.raw", "b.raw", "c.raw"}, .manifests = {"app.yaml"}});
  // Left by a killed push: a.raw whole, b.raw of the same size but other
  // content, a part of c.raw.
  write_file(elements("app/2.0.0/images/a.raw"), "content of a.raw 2.0.0");
  // Both texts are 22 bytes long, so a comparison of sizes alone would keep the wrong content.
  write_file(elements("app/2.0.0/images/b.raw"), "CONTENT OF B.RAW 2.0.0");
  write_file(elements("app/2.0.0/images/.c.raw.part-4242"), "cont");
  // Stopped again: nothing more is copied, nothing is removed but the part.
  std::raise(SIGTERM);
  // raise() returns after the handler has run, so the stop is already pending when push() starts.
  EXPECT_THROW(driver.push(inv), Abort);
  // The pending stop would otherwise abort the next push as well, and those of later tests in this
  // process.
  cli::clear_stop_for_testing();
  EXPECT_EQ(read_file(elements("app/2.0.0/images/a.raw")), "content of a.raw 2.0.0");
  EXPECT_FALSE(fs::exists(elements("app/2.0.0/inventory.json")));
  EXPECT_FALSE(fs::exists(elements("app/2.0.0/images/.c.raw.part-4242")));

  log->lines.clear();
  driver.push(inv);
  for (const auto& f : {"a.raw", "b.raw", "c.raw"})
    EXPECT_EQ(read_file(elements(std::string("app/2.0.0/images/") + f)), std::string("content of ") + f + " 2.0.0");
  const auto& lines = log->lines;
  // Only a.raw is taken over as it is: "content of a.raw 2.0.0" has 22 characters, which gives the
  // 22.00 B in the summary line. b.raw and c.raw are each copied once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pushed a.raw to " + elements("app/2.0.0")), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pushed b.raw to " + elements("app/2.0.0")), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pushed c.raw to " + elements("app/2.0.0")), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Skipped 1 file(s) (22.00 B) already in the repository"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(driver.list(), (nlohmann::ordered_json{{"app", {"2.0.0"}}}));
}

TEST_F(FsRepo, LatestFollowsStableVersionsOnly) {
  // The second argument of push() asks for `latest` to be updated too. The copy keeps the real
  // number in its inventory: "version" reads 1.2.0 there, not "latest".
  driver.push(make("app", "1.2.0", {.images = {"old.raw"}}), true);
  EXPECT_EQ(read_file(elements("app/latest/inventory.json")), read_file(elements("app/1.2.0/inventory.json")));
  EXPECT_EQ(nlohmann::json::parse(read_file(elements("app/latest/inventory.json")))["version"], "1.2.0");
  EXPECT_EQ(read_file(elements("app/latest/images/old.raw")), "content of old.raw 1.2.0");

  // Asks for `latest` as well, but a development version leaves it at 1.2.0 without an error.
  driver.push(make("app", "1.3.0-dev+20250301093000.a1b2c3d4", {.images = {"dev.raw"}}), true);
  EXPECT_EQ(nlohmann::json::parse(read_file(elements("app/latest/inventory.json")))["version"], "1.2.0");

  driver.push(make("app", "1.3.0", {.images = {"new.raw"}}), true);
  EXPECT_EQ(nlohmann::json::parse(read_file(elements("app/latest/inventory.json")))["version"], "1.3.0");
  EXPECT_TRUE(fs::exists(elements("app/latest/images/new.raw")));
  // `latest` is replaced, not merged: files that only the previous version had must go.
  EXPECT_FALSE(fs::exists(elements("app/latest/images/old.raw")));

  // `latest` is not a link to the version directory, so it outlives the removal of the version it
  // was made from.
  driver.remove(ElementInventory("app", "1.3.0"));
  EXPECT_TRUE(fs::exists(elements("app/latest/images/new.raw")));
}

TEST_F(FsRepo, LatestOfANonVersionFailsAfterTheVersionIsWritten) {
  // "nightly" cannot be compared as a version. That matters only for `latest`, so the exception
  // comes when the version itself is already complete with its inventory; a caller that catches it
  // must not assume that nothing was stored.
  EXPECT_THROW(driver.push(make("app", "nightly", {.images = {"app.raw"}}), true), InvalidValue);
  EXPECT_TRUE(fs::exists(elements("app/nightly/inventory.json")));
  EXPECT_FALSE(fs::exists(elements("app/latest")));
}

TEST_F(FsRepo, MissingSourceFileWritesNothing) {
  auto inv = make("app", "1.0.0", {.images = {"app.raw"}, .artifacts = {"a.tar"}});
  // The missing file belongs to the last category. Copying in order without looking ahead would
  // have stored app.raw before the failure, so the version directory must not exist afterwards.
  fs::remove(inv.paths("artifacts")[0]);
  EXPECT_THROW(driver.push(inv), FileNotFound);
  EXPECT_FALSE(fs::exists(elements("app/1.0.0")));
  driver.push(make("app", "1.0.0", {.images = {"app.raw"}}));  // not blocked afterwards
}

TEST_F(FsRepo, NamesThatLeaveTheRepositoryAreRefused) {
  driver.init_repo();
  const std::string outside = root / "escaped";
  // The cases cover parent segments, absolute paths (fs::path's / drops its left side when the
  // right one is absolute), a separator within a name, and empty or "." parts. With version "."
  // the path would be the element's own directory, so remove() would take all its versions.
  for (auto [name, version] : std::vector<std::pair<std::string, std::string>>{
           {"..", "1.0.0"}, {"app", ".."}, {"../escaped", "1.0.0"}, {"app", "../../../escaped"},
           {outside, "1.0.0"}, {"app", outside}, {"a/b", "1.0.0"}, {"", "1.0.0"}, {"app", ""}, {"app", "."}}) {
    // The sources are written under the plain version 1.0.0 and do exist, so the refusal can only
    // come from the name or version put into `bad`.
    auto inv = make(name, "1.0.0", {.images = {"app.raw"}});
    ElementInventory bad(name, version, inv.all_paths());
    EXPECT_THROW(driver.push(bad, true), InvalidValue) << name << " " << version;
    EXPECT_THROW(driver.remove(bad), InvalidValue) << name << " " << version;
    EXPECT_THROW(driver.pull(bad, sources / "pulled"), InvalidValue) << name << " " << version;
  }
  EXPECT_FALSE(fs::exists(outside));
  // Not even the element directory `app` may be created before a bad version is refused.
  EXPECT_TRUE(fs::is_empty(elements()));
}

TEST_F(FsRepo, PullMergesIntoTheDestination) {
  auto inv = make("app", "1.0.0", {.images = {"app.raw"}, .configs = {"c.conf"}});
  driver.push(inv);
  const std::string dest = sources / "pulled";
  // A file the version also has is overwritten; keep.txt, which it does not have, stays.
  write_file(dest + "/images/app.raw", "stale");
  write_file(dest + "/keep.txt", "mine");
  log->lines.clear();
  driver.pull(inv, dest);
  EXPECT_EQ(read_file(dest + "/images/app.raw"), "content of app.raw 1.0.0");
  EXPECT_EQ(read_file(dest + "/configs/c.conf"), "content of c.conf 1.0.0");
  EXPECT_EQ(read_file(dest + "/keep.txt"), "mine");
  EXPECT_EQ(read_file(dest + "/inventory.json"), read_file(elements("app/1.0.0/inventory.json")));
  EXPECT_EQ(log->lines, std::vector<std::string>{"Pulled app version 1.0.0"});
  EXPECT_THROW(driver.pull(ElementInventory("app", "2.0.0"), dest), FileNotFound);
}

TEST_F(FsRepo, ListAndInventoriesOfABuildOutput) {
  try {
    driver.list();
    FAIL();
  } catch (const RepoNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Repo " + root.path() + " not found.");
  }
  driver.init_repo();
  auto a1 = make("app", "1.0.0", {.images = {"app.raw"}, .manifests = {"app.yaml"}});
  auto a2 = make("app", "2.0.0", {.images = {"app.raw"}});
  auto db = make("db", "0.1.0", {.configs = {"db.conf"}});
  driver.push(a1, true);
  driver.push(a2);
  driver.push(db);
  // As the build writes it: the element inventories with bare file names.
  std::vector<ElementInventory> written;
  // a1, a2 and db hold absolute source paths, so the inventories are read back from the
  // repository, where push() stored bare file names.
  for (const auto& inv : {a1, a2, db}) written.push_back(ElementInventory::load(driver.elements_inventory_path(inv)));
  build::save_repository_inventory(elements(), build::repository_inventory(written));

  auto listed = driver.list();
  EXPECT_EQ(listed.size(), 2u);  // the repository inventory file is not an element
  // Sorted because the order in which a directory is read is not fixed. `latest` counts as a
  // version here, as it is a directory with an inventory.
  std::vector<std::string> versions = listed["app"].get<std::vector<std::string>>();
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"1.0.0", "2.0.0", "latest"}));
  EXPECT_EQ(listed["db"], nlohmann::ordered_json::array({"0.1.0"}));

  EXPECT_EQ(driver.inventories()["db"]["0.1.0"]["configs"].size(), 1u);

  // Without a version this returns 1.0.0, the first one put into the repository inventory, and not
  // the greatest.
  auto first = driver.inventory("app");
  EXPECT_EQ(first.version(), "1.0.0");
  // The returned paths are canonical. The scratch directory may lie behind a symbolic link, so the
  // expected text has to be resolved in the same way.
  const std::string base = fs::weakly_canonical(elements("app/1.0.0")).string();
  EXPECT_EQ(first.paths("images"), std::vector<std::string>{base + "/images/app.raw"});
  EXPECT_EQ(first.paths("manifests"), std::vector<std::string>{base + "/manifests/app.yaml"});
  EXPECT_EQ(driver.inventory("app", std::string("2.0.0")).version(), "2.0.0");

  auto message = [&](const std::function<void()>& body) {
    try {
      body();
    } catch (const ZelvornException& e) {
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  EXPECT_EQ(message([&] { driver.inventory("web"); }), "No `web` element found");
  EXPECT_EQ(message([&] { driver.inventory("app", std::string("3.0.0")); }),
            "No `app` element with version `3.0.0` found");
}

TEST_F(FsRepo, RepositoryInventoryProblems) {
  driver.init_repo();
  // init_repo() does not write the repository inventory, so reading it before a build has saved
  // one fails.
  EXPECT_THROW(driver.inventories(), FileNotFound);
  write_file(elements("inventory.json"), R"({"elements": {"app": {"../../x": {"name": "app", "version": "1"}}}})");
  // The entry's own name and version are harmless; the key "../../x" is what must be refused,
  // since it would lead out of the element's directory.
  EXPECT_THROW(driver.inventory("app"), InvalidValue);
  write_file(elements("inventory.json"), R"({"elements": {"app": {}}})");
  // An element without versions leaves nothing to choose from, which is an error and not an empty
  // inventory.
  EXPECT_THROW(driver.inventory("app"), ZelvornException);
  write_file(elements("inventory.json"), R"({"elements": )");
  EXPECT_THROW(driver.inventories(), ZelvornException);
}

TEST(RepoDriverRegistry, FsRepoFromPathSetting) {
  ScratchDir root;
  register_repo_drivers();
  // The second call checks that registering again is harmless.
  register_repo_drivers();
  const auto& factory = cli::load_from_entry_point(cli::EP_REPO_DRIVERS, "fs_repo");
  // static_pointer_cast checks nothing at run time, so these casts rely on the factory having made
  // an AbstractRepoDriver.
  auto driver = std::static_pointer_cast<AbstractRepoDriver>(factory({{"path", root.path()}, {"name", "local"}}));
  EXPECT_EQ(driver->name(), "local");
  EXPECT_EQ(driver->elements_path(), root / "zelvorn-elements");
  driver->init_repo();
  EXPECT_TRUE(fs::exists(root / "zelvorn-repo-meta.json"));

  // `root` is accepted in place of `path`, and the name falls back to the kind of driver.
  auto unnamed = std::static_pointer_cast<AbstractRepoDriver>(factory({{"root", root.path()}}));
  EXPECT_EQ(unnamed->name(), "fs_repo");
  EXPECT_THROW(factory(nlohmann::ordered_json::object()), InvalidValue);

  // `url`, as `settings repo add` writes it: a file:// URL or a plain path.
  const auto& fs_kind = cli::load_from_entry_point(cli::EP_REPO_DRIVERS, "fs");
  for (const std::string& url : {"file://" + root.path(), "file://localhost" + root.path(), root.path()}) {
    SCOPED_TRACE(url);
    auto from_url = std::static_pointer_cast<AbstractRepoDriver>(fs_kind({{"url", url}}));
    EXPECT_EQ(from_url->elements_path(), root / "zelvorn-elements");
  }
  // %20 is decoded to a space. The directory need not exist, because building a driver and asking
  // for its path creates nothing.
  auto spaced = std::static_pointer_cast<AbstractRepoDriver>(fs_kind({{"url", "file:///srv/my%20repo"}}));
  EXPECT_EQ(spaced->elements_path(), "/srv/my repo/zelvorn-elements");
  EXPECT_THROW(fs_kind({{"url", "file://otherhost/srv"}}), InvalidValue);
  EXPECT_THROW(factory({{"path", 5}}), InvalidValue);
}

}  // namespace
}  // namespace zelvorn::repo
