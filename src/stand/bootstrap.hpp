// `zelvorn bootstrap`: installs the platform on the local libvirt host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::stand {

struct Profile {
  const char* name;
  int memory;  // MiB
  int cores;
};
// develop, small, medium, large, legacy
const Profile* find_profile(const std::string& name);

// The realm spec file, checked; UsageError / ZelvornException as documented.
nlohmann::ordered_json load_realm_spec(const std::string& path);

// The core set's first disk image URI of a core manifest; nullopt when a
// member on the way is missing. UsageError when the file does not exist.
std::optional<std::string> core_image_uri(const std::string& manifest_path);

// Writes the password to a new file (exclusive, 0600); logs and returns
// whether it was saved.
bool save_admin_password_file(const std::string& path, const std::string& password);

// Updates the settings file's realm entry of a bootstrapped installation.
void update_realm_entry(const std::string& cfg_path, const std::string& realm_name, const std::string& address,
                        const std::string& cidr, const std::string& admin_password);

std::shared_ptr<cli::Command> make_bootstrap_command();

}  // namespace zelvorn::stand
