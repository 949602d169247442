// SSH access to compute targets: access key records registered with the
// secret service, and the argument lists of the ssh client. Addresses and
// user names come from the platform, so nothing from it may become an option
// of ssh or a command of the remote shell by accident.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"

namespace zelvorn::deploy {

using json = nlohmann::ordered_json;

inline constexpr const char* SSH_KEYS = "/v1/secret/ssh_keys/";
inline constexpr const char* BOOTSTRAP_USER = "ubuntu";

// Creates the access key record {"user", "target_public_key", "name":
// "<key_pair_name>_for_<target name>", "uuid" (new), "target", "project_id"}
// for the compute target and returns it as created.
json register_access_key(api::CollectionBaseClient& client, const json& target, const std::string& key_pair_name,
                         const std::string& public_key, const std::string& user);

// Seconds between two reads while waiting for access keys to become
// active: 1, or ZELVORN_SSH_KEY_INTERVAL when set (tests use a short one).
double ssh_key_check_interval();

// The content of a key file without surrounding white space.
std::string read_key_file(const std::string& path);

// Deletes the access key records by UUID; failures are only warned about.
void remove_access_keys(api::CollectionBaseClient& client, const std::vector<json>& records);

// The address in its canonical form when `text` is an IPv4 or IPv6 address,
// else nothing.
std::optional<std::string> valid_ip(const json& address);

// The warning, the same in every command, for an address of a compute target
// that valid_ip() refuses: "Skipping <address>: not an IP address", and
// "Skipping an empty address: not an IP address" for a null or empty one.
std::string skipped_address_warning(const json& address);

// The text quoted for a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_quote(const std::string& text);

// "ssh [-t] [-i <key>] -- <user>@<ip> [<remote command>]": the destination
// after "--", so that it can never be read as an option.
std::vector<std::string> ssh_argv(const std::string& user, const std::string& ip,
                                  const std::optional<std::string>& private_key, bool terminal,
                                  const std::optional<std::string>& remote_command = std::nullopt);

}  // namespace zelvorn::deploy
