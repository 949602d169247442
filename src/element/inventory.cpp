/*
 * Builds element inventories from paths or JSON, derives an index key for their files, and gathers
 * inventories into one repository document. Loading runs from load through from_dict, which takes
 * over name, version and path lists but not a stored index; index works that out on first use and
 * to_dict writes it with the rest. Loops over the lists take their names from categories and the
 * lists themselves from category_list, so a new category must be added to both.
 */
#include "element/inventory.hpp"

#include <filesystem>
#include <stdexcept>

#include "element/errors.hpp"
#include "element/json_file.hpp"
#include "element/uuid.hpp"
#include "cli/errors.hpp"

namespace fs = std::filesystem;

namespace zelvorn::build {

namespace {

// Index keys are derived in steps from this UUID: base, category, then file text. Changing either
// string changes every key, so inventories already written would no longer agree with a fresh
// index.
const Uuid& base_namespace() {
  static const Uuid ns = uuid5(Uuid::parse("3b621be9-1acf-42db-a686-6f3bede48527"), "zelvorn");
  return ns;
}

template <typename Paths>
auto& category_list(Paths& paths, const std::string& category) {
  if (category == "images") return paths.images;
  if (category == "manifests") return paths.manifests;
  if (category == "configs") return paths.configs;
  if (category == "templates") return paths.templates;
  if (category == "artifacts") return paths.artifacts;
  throw std::out_of_range("Unknown inventory category: " + category);
}

std::string text_member(const json& mapping, const char* key) {
  auto it = mapping.find(key);
  // A null counts as missing, not as a wrong type; an empty string passes.
  if (it == mapping.end() || it->is_null())
    throw InventoryError(std::string("Invalid inventory: '") + key + "' is missing");
  if (!it->is_string())
    throw InventoryError(std::string("Invalid inventory: '") + key + "' must be a string");
  return it->get<std::string>();
}

}  // namespace

// Trailing slashes go first, so "out/app/" gives "app". The loop leaves at least one character, so
// "/" reaches the cut after the slash and becomes empty. A last component "." also gives an empty
// name, while ".." is kept.
std::string path_file_name(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return name == "." ? "" : name;
}

ElementInventory::ElementInventory(std::string name, std::string version, CategoryPaths paths)
    : name_(std::move(name)), version_(std::move(version)), paths_(std::move(paths)) {}

const json& ElementInventory::index() const {
  // The constructor sets name_, version_ and paths_ and no method changes them, so the stored
  // index cannot go stale. A new method that changes one must also reset index_.
  if (!index_) index_ = compute_index();
  return *index_;
}

const std::vector<std::string>& ElementInventory::categories() {
  static const std::vector<std::string> names{"images", "manifests", "configs", "templates",
                                              "artifacts"};
  return names;
}

std::string ElementInventory::index_namespace() { return base_namespace().str(); }

std::string ElementInventory::category_namespace(const std::string& category) {
  return uuid5(base_namespace(), category).str();
}

std::string ElementInventory::compute_index_entry(const std::string& category, const std::string& name,
                                                  const std::string& version, const std::string& path) {
  // Must hash the same text as compute_index, or the keys stop matching. Name "app", version "1.0"
  // and path "out/app.raw" give "app-1.0-app.raw"; the directory plays no part.
  Uuid ns = uuid5(base_namespace(), category);
  return uuid5(ns, name + "-" + version + "-" + path_file_name(path)).str();
}

const std::vector<std::string>& ElementInventory::paths(const std::string& category) const {
  return category_list(paths_, category);
}

json ElementInventory::compute_index() const {
  json index = json::object();
  for (const auto& category : categories()) {
    Uuid ns = uuid5(base_namespace(), category);
    json entries = json::object();
    for (const auto& path : paths(category)) {
      std::string file = path_file_name(path);
      // Paths of one category with the same file name, such as "a/app.raw" and "b/app.raw", share
      // one key and so one entry. The same name in two categories gets two keys, because the
      // namespace differs.
      entries[uuid5(ns, name_ + "-" + version_ + "-" + file).str()] = file;
    }
    index[category] = std::move(entries);
  }
  return index;
}

json ElementInventory::to_dict() const {
  json out = json::object();
  out["name"] = name_;
  out["version"] = version_;
  out["index"] = index();
  for (const auto& category : categories()) out[category] = paths(category);
  return out;
}

ElementInventory ElementInventory::replace_with_abspath(const std::string& directory) const {
  CategoryPaths resolved;
  for (const auto& category : categories()) {
    auto& out = category_list(resolved, category);
    for (const auto& path : paths(category)) {
      if (fs::path(path).is_absolute()) {
        out.push_back(path);
      } else {
        // Directory "/r", category "images" and path "../app.raw" give "/r/app.raw" when no links
        // are involved. weakly_canonical also accepts a file that does not exist, where canonical
        // would fail.
        fs::path joined = fs::absolute(fs::path(directory) / category / path);
        out.push_back(fs::weakly_canonical(joined).string());
      }
    }
  }
  // The copy starts without a cached index and works out its own: a symbolic link can resolve to
  // another file name, and the key follows that name.
  return ElementInventory(name_, version_, std::move(resolved));
}

std::string ElementInventory::save(const std::string& directory) const {
  std::string path = (fs::path(directory) / file_name).string();
  write_json_file(path, to_dict(), true);
  return path;
}

ElementInventory ElementInventory::from_dict(const json& mapping) {
  if (!mapping.is_object()) throw InventoryError("Invalid inventory: expected a JSON object");
  std::string name = text_member(mapping, "name");
  std::string version = text_member(mapping, "version");
  CategoryPaths paths;
  for (const auto& category : categories()) {
    auto it = mapping.find(category);
    if (it == mapping.end() || it->is_null()) continue;
    if (!it->is_array())
      throw InventoryError("Invalid inventory: '" + category + "' must be a list of paths");
    auto& out = category_list(paths, category);
    for (const auto& item : *it) {
      if (!item.is_string())
        throw InventoryError("Invalid inventory: '" + category + "' must be a list of paths");
      out.push_back(item.get<std::string>());
    }
  }
  return ElementInventory(std::move(name), std::move(version), std::move(paths));
}

ElementInventory ElementInventory::load(const std::string& path, long long index) {
  std::error_code ec;
  std::string file = fs::is_directory(path, ec) ? (fs::path(path) / file_name).string() : path;
  json document = read_json_file(file, "Inventory file");
  if (document.is_array()) {
    long long count = static_cast<long long>(document.size());
    // Compared while signed, since a negative index cast to size_t would become a huge position.
    // An empty array fails even for index 0.
    if (index < 0 || index >= count)
      throw InventoryError("Inventory index " + std::to_string(index) + " not found in list of " +
                           std::to_string(count) + " inventories");
    // The assignment takes its argument by value, so the entry is copied before the array holding
    // it is released. from_dict checks that it is an object.
    document = document[static_cast<size_t>(index)];
  } else if (!document.is_object()) {
    throw InventoryError("Inventory file " + file + " must hold a JSON object or a list of them");
  }
  try {
    return from_dict(document);
  } catch (const InventoryError& e) {
    throw InventoryError(std::string(e.what()) + " (in " + file + ")");
  }
}

// ---- repository inventory ---------------------------------------------------

json repository_inventory(const std::vector<ElementInventory>& inventories) {
  json elements = json::object();
  for (const auto& inventory : inventories) {
    json& versions = elements[inventory.name()];
    // A new name starts as null and gets an empty object; a known name keeps its versions. When
    // name and version both repeat, the later inventory wins.
    if (versions.is_null()) versions = json::object();
    versions[inventory.version()] = inventory.to_dict();
  }
  return json{{"elements", std::move(elements)}};
}

std::string save_repository_inventory(const std::string& elements_dir, const json& inventory) {
  std::string path = (fs::path(elements_dir) / ElementInventory::file_name).string();
  write_json_file(path, inventory, true);
  return path;
}

json load_repository_elements(const std::string& path) {
  json document = read_json_file(path, "Repository inventory");
  auto bad = [&](const std::string& why) {
    return InventoryError("Invalid repository inventory " + path + ": " + why);
  };
  if (!document.is_object()) throw bad("expected a JSON object");
  auto elements = document.find("elements");
  if (elements == document.end() || !elements->is_object()) throw bad("'elements' must be an object");
  // The checks stop at the version mappings, whose own members are not looked at. An empty
  // elements object passes.
  for (const auto& element : elements->items()) {
    if (!element.value().is_object())
      throw bad("the versions of '" + element.key() + "' must be an object");
    for (const auto& version : element.value().items())
      if (!version.value().is_object())
        throw bad("version '" + version.key() + "' of '" + element.key() + "' must be an object");
  }
  return *elements;
}

}  // namespace zelvorn::build
