/*
 * Checks how an element's files are listed by category and indexed by stable keys, from the key
 * computation up to the JSON on disk. The tests build inventories in memory or write JSON into a
 * scratch directory, then save, load or resolve them and compare the result with literal values.
 * Keys depend on the file name and not on its directory, so the index stays the same when paths
 * are made absolute. The last test joins several inventories into one repository file and reads it
 * back.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "build/errors.hpp"
#include "element/inventory.hpp"
#include "element/uuid.hpp"
#include "build_support.hpp"
#include "cli/errors.hpp"

namespace zelvorn::build {
namespace {

namespace fs = std::filesystem;
using buildtest::read_file;
using buildtest::ScratchDir;
using buildtest::write_file;

// Keys computed independently with a standard version-5 UUID implementation.
TEST(IndexKeys, MatchStandardUuid5) {
  EXPECT_EQ(uuid5(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "python.org").str(),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // The namespaces are checked apart from the keys below, so a failure narrows down which step
  // changed. A change to one of these values would give files in saved inventories other keys.
  EXPECT_EQ(ElementInventory::index_namespace(), "243b4ed5-c978-5a8b-bb0d-d69a843d0f7f");

  struct Case {
    const char* category;
    const char* ns;
  } namespaces[] = {
      {"images", "a5cdbaad-74ba-5b60-af74-826a1a4e8a2d"},    {"manifests", "df61f34a-646d-5aea-ba89-576270143c04"},
      {"configs", "aaf1dd2a-e3c4-52c9-8f27-da2a0de114ed"},   {"templates", "e27a46fb-7a3d-58ba-81ac-19e55cf61e64"},
      {"artifacts", "8f38b783-2f2c-516b-8846-3f76f1fb1f7e"},
  };
  for (const auto& c : namespaces) EXPECT_EQ(ElementInventory::category_namespace(c.category), c.ns) << c.category;

  // The first two rows share a key although one path is absolute: only the file name counts. The
  // third differs from the first in its category alone and gets another key. The last name holds
  // UTF-8 written as escapes, so the test doesn't depend on the encoding of the source.
  struct Key {
    const char* category;
    const char* name;
    const char* version;
    const char* path;
    const char* key;
  } keys[] = {
      {"images", "app", "1.0.0", "app.raw", "8b3272f4-473e-5d6c-a51d-4f7f0905fc78"},
      {"images", "app", "1.0.0", "/abs/dir/app.raw", "8b3272f4-473e-5d6c-a51d-4f7f0905fc78"},
      {"artifacts", "app", "1.0.0", "app.raw", "53e283c1-c206-590d-801e-ea30e0fc281f"},
      {"manifests", "app", "1.0.0", "app.yaml", "76f27d9e-a76c-5a23-8d10-3e90af3ab357"},
      {"images", "my-app", "1.2.1-rc+20250301093000.a1b2c3d4", "my-app.raw.zst", "96322343-0f7a-527a-8d26-628a11888008"},
      {"configs", "\xc3\xa9l\xc3\xa9ment", "2.0", "conf.yaml", "763019c0-6456-53a5-8420-53f116749197"},
  };
  for (const auto& k : keys)
    EXPECT_EQ(ElementInventory::compute_index_entry(k.category, k.name, k.version, k.path), k.key) << k.path;
}

TEST(ElementInventory, IndexHasEveryCategoryInOrder) {
  ElementInventory inv("app", "1.0.0", {.images = {"app.raw", "/tmp/x/app.qcow2"}, .artifacts = {"app.raw"}});
  std::vector<std::string> keys;
  // The index iterates in the order of categories(), which isn't alphabetical.
  for (const auto& item : inv.index().items()) keys.push_back(item.key());
  EXPECT_EQ(keys, ElementInventory::categories());
  EXPECT_EQ(ElementInventory::categories(),
            (std::vector<std::string>{"images", "manifests", "configs", "templates", "artifacts"}));
  // The same key as in the table above, reached through an inventory this time.
  EXPECT_EQ(inv.index()["images"]["8b3272f4-473e-5d6c-a51d-4f7f0905fc78"], "app.raw");
  EXPECT_EQ(inv.index()["images"].size(), 2u);
  EXPECT_EQ(inv.index()["artifacts"]["53e283c1-c206-590d-801e-ea30e0fc281f"], "app.raw");
  // A category without files is an empty object, not null and not left out.
  EXPECT_TRUE(inv.index()["templates"].is_object());
  EXPECT_TRUE(inv.index()["templates"].empty());
}

TEST(ElementInventory, SaveWritesSortedKeysWithTwoSpaces) {
  ScratchDir dir;
  ElementInventory inv("app", "1.0.0", {.images = {"app.raw"}});
  std::string path = inv.save(dir.path());
  EXPECT_EQ(path, dir / "inventory.json");
  // Unlike index(), the saved file sorts its keys at every level, so the order of categories() is
  // lost here. Empty categories are written as [] and {}, and the text ends without a newline.
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"artifacts\": [],\n"
            "  \"configs\": [],\n"
            "  \"images\": [\n"
            "    \"app.raw\"\n"
            "  ],\n"
            "  \"index\": {\n"
            "    \"artifacts\": {},\n"
            "    \"configs\": {},\n"
            "    \"images\": {\n"
            "      \"8b3272f4-473e-5d6c-a51d-4f7f0905fc78\": \"app.raw\"\n"
            "    },\n"
            "    \"manifests\": {},\n"
            "    \"templates\": {}\n"
            "  },\n"
            "  \"manifests\": [],\n"
            "  \"name\": \"app\",\n"
            "  \"templates\": [],\n"
            "  \"version\": \"1.0.0\"\n"
            "}");
}

TEST(ElementInventory, SaveThenLoadRoundTrips) {
  ScratchDir dir;
  ElementInventory inv("app", "1.2.3", {.images = {"a.raw"}, .manifests = {"m.yaml"}, .configs = {"c.conf"},
                                        .templates = {"t.j2"}, .artifacts = {"x.tar", "y.tar"}});
  inv.save(dir.path());
  // load() takes the directory that holds inventory.json or the path of the file itself.
  for (const auto& source : {dir.path(), dir / "inventory.json"}) {
    auto loaded = ElementInventory::load(source);
    EXPECT_EQ(loaded.name(), "app");
    EXPECT_EQ(loaded.version(), "1.2.3");
    EXPECT_EQ(loaded.to_dict(), inv.to_dict());
  }
}

TEST(ElementInventory, LoadIgnoresStoredIndexAndMissingCategories) {
  ScratchDir dir;
  // The stored index has a made-up key and most categories are absent. The index must be computed
  // again from the paths, giving one entry for app.raw, and the absent categories must read as
  // empty.
  write_file(dir / "inventory.json",
             R"({"name": "app", "version": "1.0.0", "images": ["app.raw"], "index": {"images": {"bogus": "x"}}})");
  auto inv = ElementInventory::load(dir.path());
  EXPECT_TRUE(inv.paths("templates").empty());
  EXPECT_TRUE(inv.index()["templates"].empty());
  EXPECT_EQ(inv.index()["images"].size(), 1u);
  EXPECT_FALSE(inv.index()["images"].contains("bogus"));
}

TEST(ElementInventory, LoadFromArrayByPosition) {
  ScratchDir dir;
  write_file(dir / "list.json", R"([{"name": "a", "version": "1"}, {"name": "b", "version": "2"}])");
  // Without a position the first inventory of the list is taken.
  EXPECT_EQ(ElementInventory::load(dir / "list.json").name(), "a");
  EXPECT_EQ(ElementInventory::load(dir / "list.json", 1).name(), "b");
  try {
    ElementInventory::load(dir / "list.json", 2);
    // Reached only if load() returned. The last valid position in a list of two is 1.
    FAIL();
  } catch (const InventoryError& e) {
    EXPECT_STREQ(e.what(), "Inventory index 2 not found in list of 2 inventories");
  }
  // A negative position is an error and doesn't count from the end.
  EXPECT_THROW(ElementInventory::load(dir / "list.json", -1), InventoryError);
}

TEST(ElementInventory, BadFilesAreClearErrors) {
  ScratchDir dir;
  // Each row pairs a file's content with a part of the message it must cause. The number 1.0 as a
  // version is refused rather than turned into text, and the paths in a list are checked one by
  // one.
  struct Case {
    const char* content;
    const char* message_part;
  } cases[] = {
      {"", "is not valid JSON"},
      {R"({"name": "app", "version": "1.0", "images": ["a.r)", "is not valid JSON"},
      {"name: app", "is not valid JSON"},
      {"42", "must hold a JSON object or a list of them"},
      {R"({"version": "1"})", "'name' is missing"},
      {R"({"name": "a", "version": 1.0})", "'version' must be a string"},
      {R"({"name": "a", "version": "1", "images": "a.raw"})", "'images' must be a list of paths"},
      {R"({"name": "a", "version": "1", "configs": [1]})", "'configs' must be a list of paths"},
      {R"([1])", "expected a JSON object"},
  };
  for (const auto& c : cases) {
    write_file(dir / "inventory.json", c.content);
    try {
      ElementInventory::load(dir.path());
      // Records the failure and goes on, so one wrong row doesn't hide the others.
      ADD_FAILURE() << "no error for " << c.content;
    } catch (const InventoryError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
  // A file that doesn't exist is told apart from one with bad content by the type of the
  // exception.
  EXPECT_THROW(ElementInventory::load(dir / "missing.json"), FileNotFound);
}

TEST(ElementInventory, ReplaceWithAbspath) {
  ScratchDir dir;
  fs::create_directories(dir / "real/images");
  // The base directory is passed as a symbolic link to show that the results hold the real path.
  fs::create_symlink(dir / "real", dir / "link");
  ElementInventory inv("app", "1.0.0", {.images = {"app.raw", "/abs/other.raw"}, .configs = {"../shared/c.conf"}});
  auto resolved = inv.replace_with_abspath(dir / "link");
  // Canonical because the scratch directory may itself lie behind a link.
  const fs::path real = fs::canonical(dir / "real");
  // A relative path is taken from the directory of its category, here images under the base. An
  // absolute one stays as it is.
  EXPECT_EQ(resolved.paths("images")[0], (real / "images/app.raw").string());
  EXPECT_EQ(resolved.paths("images")[1], "/abs/other.raw");
  // From configs, `../shared/c.conf` leads to shared/c.conf under the base. Neither directory
  // exists, so resolving must not require the files to be there.
  EXPECT_EQ(resolved.paths("configs")[0], (real / "shared/c.conf").string());
  // Making paths absolute changes neither the keys nor the values of the index.
  EXPECT_EQ(resolved.index(), inv.index());
  EXPECT_EQ(resolved.name(), "app");
  EXPECT_EQ(resolved.version(), "1.0.0");
}

TEST(RepositoryInventory, BuildSaveAndLoad) {
  ScratchDir dir;
  // Given out of order on purpose: the checks on the text below expect names and versions sorted.
  std::vector<ElementInventory> invs{ElementInventory("b", "1.0", {.images = {"b.raw"}}), ElementInventory("a", "2.0"),
                                     ElementInventory("a", "1.0")};
  auto repo = repository_inventory(invs);
  save_repository_inventory(dir.path(), repo);
  std::string text = read_file(dir / "inventory.json");
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  EXPECT_LT(text.find("\"1.0\""), text.find("\"2.0\""));
  auto elements = load_repository_elements(dir / "inventory.json");
  EXPECT_EQ(elements["b"]["1.0"]["images"][0], "b.raw");
  EXPECT_EQ(elements["a"].size(), 2u);

  // Versions must be an object keyed by version. A list is refused, and so is a file without
  // `elements`.
  write_file(dir / "bad.json", R"({"elements": {"a": ["1.0"]}})");
  EXPECT_THROW(load_repository_elements(dir / "bad.json"), InventoryError);
  write_file(dir / "bad.json", R"({"items": {}})");
  EXPECT_THROW(load_repository_elements(dir / "bad.json"), InventoryError);
}

}  // namespace
}  // namespace zelvorn::build
