// `zelvorn realms`: realms known to the ecosystem, the stands on the local
// libvirt host and the realms of the settings file, listed together; realms
// created, shown and deleted through the ecosystem's API; local stands
// deleted; an interactive SSH session on a local realm's core machine.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "stand/model.hpp"

namespace zelvorn::stand {

inline constexpr const char* ECOSYSTEM_REALMS = "/v1/realms/";
// The scope of the ecosystem login when the run names none.
inline constexpr const char* ECOSYSTEM_SCOPE = "openid email profile project:default";
// How long a settings realm's endpoint has to answer to count as connected.
inline constexpr double REALM_PROBE_TIMEOUT = 1.0;

// The `realms` group.
cli::CommandPtr make_realms_group();

// The ecosystem API of the run: its `ecosystem_endpoint` when set, else the
// scheme, host and port of the realm endpoint followed by "/api/ecosystem/".
std::string ecosystem_endpoint(const cli::AuthData& auth_data);

// A client of the ecosystem API, logged in at once through the realm's IAM
// (the run's scope, else ECOSYSTEM_SCOPE; the user name as login).
api::CollectionBaseClient get_ecosystem_client(const cli::AuthData& auth_data);

// The address of a local stand's core machine: with DHCP on its main network
// the leased address of its first bootstrap domain (none when there is no
// lease), otherwise the address at index 2 of that network.
std::optional<std::string> core_address(const Stand& stand);

// One row of `realms list`.
struct Realm {
  std::string name;
  std::string ip;
  std::string provider;  // "ecosystem", "local" or "remote"
  std::string status;
};

// Rows under their keys: the realm name for ecosystem rows, the address for
// local and settings rows.
using KeyedRows = std::vector<std::pair<std::string, Realm>>;

// The ecosystem rows; the local rows added (a row under the same key is
// replaced in place); then for each settings row, a row under the same key
// takes the settings realm's name, otherwise the settings row is added.
std::vector<Realm> merge_realm_rows(const KeyedRows& ecosystem, const KeyedRows& local, const KeyedRows& settings);

}  // namespace zelvorn::stand
