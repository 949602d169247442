// The settings file ~/.zelvorn/zelvornctl.yaml: realms with contexts,
// repositories and top-level fallback values.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::settings {

using json = nlohmann::ordered_json;

// "~/.zelvorn/zelvornctl.yaml", expanded.
std::string config_file();

// Reads the settings mapping. A missing file gives an empty mapping and,
// unless `quiet`, a notice naming the path. Throws CommandError
// "Error reading settings: <reason>" on unreadable or malformed files.
json load_config(const std::string& path, bool quiet);
// Writes the whole mapping atomically with mode 0600; throws CommandError
// "Error writing settings: <reason>" and leaves the old file as it was.
void save_config(const json& cfg, const std::string& path = config_file());
// Read-change-write under the settings lock (an flock on "<path>.lock"):
// reads the file as it is on disk now, applies `change` and saves the
// result, which it returns. Concurrent runs cannot lose each other's
// changes. Failures of `change` propagate and leave the file alone. An
// empty path (--config '') fails: nothing was read, so nothing is written.
json update_config(const std::string& path, const std::function<void(json&)>& change);
// Writes the whole mapping under the settings lock.
void replace_config(const json& cfg, const std::string& path);

std::optional<std::string> get_current_realm(const json& cfg);
json get_realm(const json& cfg, const std::optional<std::string>& name = {});
json get_context(const json& realm, const std::optional<std::string>& name,
                 const std::string& realm_name = "");
json get_repo(const json& cfg, const std::string& name);

// The `settings` command group.
std::shared_ptr<cli::Command> make_settings_group();

}  // namespace zelvorn::settings
