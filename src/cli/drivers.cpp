/*
 * Keeps one process-wide table of driver factories and builds drivers from YAML files. load_driver
 * takes the driver's name and parameters from the file, finds the factory under the caller's group
 * and calls it, so registration must come first.
 */
#include "cli/drivers.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/errors.hpp"
#include "cli/yaml.hpp"

namespace zelvorn::cli {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, DriverFactory> factories;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void register_driver(const std::string& group, const std::string& name, DriverFactory factory) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Registering the same pair again replaces the earlier factory.
  reg.factories[{group, name}] = std::move(factory);
}

const DriverFactory& load_from_entry_point(const std::string& group, const std::string& name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.factories.find({group, name});
  if (found == reg.factories.end()) {
    throw CommandError(fmt::format("No class '{}' found in entry points {}", name, group));
  }
  // Inserting into a std::map moves no existing entry, so later registrations under other keys
  // leave this reference valid.
  return found->second;
}

std::shared_ptr<void> load_driver(const std::string& path, const std::string& group) {
  std::error_code ec;
  // With ec, a failed check yields false instead of throwing, so it also ends in FileNotFound.
  if (!std::filesystem::exists(path, ec)) {
    throw FileNotFound(fmt::format("Configuration file {} not found", path));
  }
  auto config = load_yaml_file(path);
  if (!config.is_object() || !config.contains("driver") || !config["driver"].is_object() ||
      config["driver"].empty()) {
    throw InvalidValue("Driver not specified in the configuration file");
  }
  const auto& driver = config["driver"];
  // Only the first entry is used; further ones are ignored.
  const auto& name = driver.begin().key();
  nlohmann::ordered_json params = driver.begin().value();
  // A driver named without parameters has null here; its factory gets an empty object.
  if (params.is_null()) params = nlohmann::ordered_json::object();
  return load_from_entry_point(group, name)(params);
}

}  // namespace zelvorn::cli
