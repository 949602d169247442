// The element inventory: everything one element version consists of, with a
// deterministic index that gives every file a stable UUID; and the
// repository inventory that lists the element inventories of a repository.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::build {

using json = nlohmann::ordered_json;

// The paths of each category: absolute, or relative to
// "<inventory directory>/<category>/".
struct CategoryPaths {
  std::vector<std::string> images;
  std::vector<std::string> manifests;
  std::vector<std::string> configs;
  std::vector<std::string> templates;
  std::vector<std::string> artifacts;
};

class ElementInventory {
 public:
  static constexpr const char* file_name = "inventory.json";

  ElementInventory(std::string name, std::string version, CategoryPaths paths = {});

  // "images", "manifests", "configs", "templates", "artifacts": this order everywhere.
  static const std::vector<std::string>& categories();
  // The version-5 UUID of "<name>-<version>-<file name of path>" in the
  // namespace of `category`.
  static std::string compute_index_entry(const std::string& category, const std::string& name,
                                         const std::string& version, const std::string& path);
  // The base namespace and the namespace of one category, as text.
  static std::string index_namespace();
  static std::string category_namespace(const std::string& category);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const CategoryPaths& all_paths() const { return paths_; }
  // The list of one category; throws std::out_of_range for an unknown name.
  const std::vector<std::string>& paths(const std::string& category) const;
  // {category: {index key: file name}} for all five categories, computed on
  // first use (the UUIDs need SHA-1, and a run that only reads inventories
  // need not load libcrypto for them).
  const json& index() const;
  json compute_index() const;

  // The element inventory file's mapping: name, version, index, then the
  // five categories in order.
  json to_dict() const;
  // A copy whose relative paths are made absolute under
  // "<directory>/<category>/", with symbolic links and ".." resolved.
  ElementInventory replace_with_abspath(const std::string& directory) const;
  // Writes "<directory>/inventory.json" (sorted keys, two-space indentation)
  // and returns its path.
  std::string save(const std::string& directory) const;

  // Reads "<path>/inventory.json" when `path` is a directory, else the file;
  // a JSON array gives its entry at `index`.
  static ElementInventory load(const std::string& path, long long index = 0);
  // Reads `name`, `version` and the categories (a missing one is empty); a
  // stored `index` is ignored and computed again.
  static ElementInventory from_dict(const json& mapping);

 private:
  std::string name_;
  std::string version_;
  CategoryPaths paths_;
  mutable std::optional<json> index_;
};

// The last component of a path ("dir/app.raw" -> "app.raw").
std::string path_file_name(const std::string& path);

// ---- repository inventory ---------------------------------------------------

// {"elements": {<name>: {<version>: <element inventory mapping>}}}.
json repository_inventory(const std::vector<ElementInventory>& inventories);
// Writes "<elements directory>/inventory.json" with sorted keys and
// two-space indentation; returns its path.
std::string save_repository_inventory(const std::string& elements_dir, const json& inventory);
// Reads a repository inventory file and returns its `elements` member after
// checking its shape (an object of elements, each an object of versions,
// each an object).
json load_repository_elements(const std::string& path);

}  // namespace zelvorn::build
