// The file-system repository driver: a repository kept in a local directory.
//
//   <root>/zelvorn-repo-meta.json                      meta record
//   <root>/zelvorn-elements/inventory.json             repository inventory
//   <root>/zelvorn-elements/<name>/<version>/inventory.json
//   <root>/zelvorn-elements/<name>/<version>/<category>/<file>
//   <root>/zelvorn-elements/<name>/latest/             copy of the newest stable push
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cli/console.hpp"
#include "element/driver.hpp"

namespace zelvorn::repo {

class FSRepoDriver : public AbstractRepoDriver {
 public:
  // Without a logger, messages go to the process-wide console logger.
  explicit FSRepoDriver(std::string root, std::string name = "fs_repo",
                        std::shared_ptr<cli::AbstractLogger> logger = nullptr);

  std::string name() const override { return name_; }
  std::string elements_path() const override;
  const std::string& root() const { return root_; }
  std::string meta_path() const;

  void init_repo() override;
  void delete_repo() override;
  void push(const ElementInventory& inventory, bool latest = false) override;
  void pull(const ElementInventory& inventory, const std::string& destination) override;
  void remove(const ElementInventory& inventory) override;
  json list() override;
  json inventories() override;

  std::string elements_inventory_path(const ElementInventory& inventory) const;
  std::string elements_inventory_path_latest(const ElementInventory& inventory) const;
  // One element version of the repository inventory with absolute paths;
  // without a version, the first one listed.
  ElementInventory inventory(const std::string& element,
                             const std::optional<std::string>& version = std::nullopt);

 private:
  cli::AbstractLogger& log() const;
  // "<elements_path>/<element>/<version>", refusing names that would leave
  // the repository.
  std::string version_dir(const std::string& element, const std::string& version) const;
  void copy_categories(const ElementInventory& inventory, const std::string& target_dir);

  std::string root_;
  std::string name_;
  std::shared_ptr<cli::AbstractLogger> logger_;
  // Files of the last push that the target already held whole.
  std::size_t skipped_files_ = 0;
  std::uintmax_t skipped_bytes_ = 0;
};

// Refuses an element name or version that is not one plain path component
// (empty, ".", "..", or containing "/" or a NUL byte). `what` names it in the
// message ("element name", "version").
void check_path_component(const std::string& value, const std::string& what);

}  // namespace zelvorn::repo
