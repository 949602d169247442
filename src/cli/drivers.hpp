// Driver registries: (group, name) -> a factory that constructs a driver
// from keyword parameters. Groups: "zelvorn.repo.drivers" and
// "zelvorn.backup.drivers". Subsystems register their drivers explicitly at
// start-up of the command that needs them (see register_*_drivers()).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {

inline constexpr const char* EP_REPO_DRIVERS = "zelvorn.repo.drivers";
inline constexpr const char* EP_BACKUP_DRIVERS = "zelvorn.backup.drivers";

// A factory returns the driver as shared_ptr<Abstract…Driver> converted to
// shared_ptr<void>, so load_driver_as<Abstract…Driver> gets it back intact.
using DriverFactory = std::function<std::shared_ptr<void>(const nlohmann::ordered_json& params)>;

void register_driver(const std::string& group, const std::string& name, DriverFactory factory);
// The registered factory; throws CommandError
// "No class '<name>' found in entry points <group>" when none matches.
const DriverFactory& load_from_entry_point(const std::string& group, const std::string& name);

// Reads a YAML driver file ({driver: {<name>: {params}}}) and constructs the
// driver. Throws FileNotFound "Configuration file <path> not found" and
// InvalidValue "Driver not specified in the configuration file".
std::shared_ptr<void> load_driver(const std::string& path, const std::string& group = EP_BACKUP_DRIVERS);

template <typename T>
std::shared_ptr<T> load_driver_as(const std::string& path, const std::string& group) {
  return std::static_pointer_cast<T>(load_driver(path, group));
}

}  // namespace zelvorn::cli
