// The interface every element repository driver provides, and the
// repository meta record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "element/inventory.hpp"

namespace zelvorn::repo {

using json = nlohmann::ordered_json;
using build::ElementInventory;

inline constexpr const char* REPO_META_FILE = "zelvorn-repo-meta.json";
inline constexpr const char* ELEMENTS_DIR = "zelvorn-elements";
inline constexpr const char* LATEST_DIR = "latest";

struct RepoMetaV1 {
  int schema_version = 1;
  std::string name = ELEMENTS_DIR;

  json to_dict() const { return json{{"schema_version", schema_version}, {"name", name}}; }
  // Both members are required; throws ZelvornException otherwise.
  static RepoMetaV1 from_dict(const json& mapping);
};

class AbstractRepoDriver {
 public:
  virtual ~AbstractRepoDriver() = default;

  // The driver's name.
  virtual std::string name() const = 0;
  // The elements directory: a directory path or a URL.
  virtual std::string elements_path() const = 0;
  // Creates an empty repository.
  virtual void init_repo() = 0;
  // Removes an empty repository.
  virtual void delete_repo() = 0;
  // Stores one element version; the inventory's paths are absolute. Throws
  // ElementAlreadyExistsError when the version exists.
  virtual void push(const ElementInventory& inventory, bool latest = false) = 0;
  // Copies one element version out of the repository into `destination`.
  virtual void pull(const ElementInventory& inventory, const std::string& destination) = 0;
  // Deletes one element version.
  virtual void remove(const ElementInventory& inventory) = 0;
  // {element name: [versions…]}.
  virtual json list() = 0;
  // The repository inventory's `elements` map.
  virtual json inventories() { return json::object(); }
};

// Registers the repository drivers of this program in the registry group
// EP_REPO_DRIVERS: "fs_repo" and "fs" (an FSRepoDriver made from `path` (or
// `root`) and an optional `name`) and "nginx" (a NginxRepoDriver made from
// `url`, an optional `auth` [user, password] and `name`). Safe to call more
// than once.
void register_repo_drivers();

}  // namespace zelvorn::repo
