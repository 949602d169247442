// The contract of build dependencies: files or directories fetched on the
// build host before a section's images are built, then copied into every
// image. The kinds themselves register with register_dependency_kind().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::build {

class AbstractDependency {
 public:
  virtual ~AbstractDependency() = default;

  // Absolute path inside the image where the dependency ends up.
  virtual std::string img_dest() const = 0;
  // Where fetch() put the dependency on the build host; nullopt before.
  virtual std::optional<std::string> local_path() const { return std::nullopt; }
  // Fetches the dependency into the directory `output_dir`.
  virtual void fetch(const std::string& output_dir) = 0;
  // Text form used in the build log.
  virtual std::string str() const = 0;
};

// A kind's class-level constructor: makes the dependency from one `deps`
// entry, or throws for every entry that is not of its kind.
using DependencyFromConfig = std::function<std::shared_ptr<AbstractDependency>(
    const nlohmann::ordered_json& entry, const std::string& config_dir)>;

struct DependencyKind {
  std::string name;
  DependencyFromConfig from_config;
};

// The registered kinds, in the order of registration.
std::vector<DependencyKind>& dependencies_store();
// Appends a kind; registering a name again replaces that kind in its place.
void register_dependency_kind(std::string name, DependencyFromConfig from_config);

// Tries every registered kind in order and returns the first dependency made
// without failure; nullptr when no kind accepts the entry.
std::shared_ptr<AbstractDependency> find_dependency(const nlohmann::ordered_json& entry,
                                                    const std::string& config_dir);

}  // namespace zelvorn::build
