// `zelvorn deploy`: installs an element of a build output in a realm, either
// served from this machine (local mode) or pushed to a repository first
// (push mode), and waits until it is stably active.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cli/command.hpp"

namespace zelvorn::deploy {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_REPO_NAME = "zelvorn-dev-repo";
inline constexpr long long DEFAULT_PRIORITY = 4096;
inline constexpr double DEFAULT_TIMEOUT = 600.0;

cli::CommandPtr make_deploy_command();

// An IPv4 network in CIDR notation with its host bits zero, as
// (network address, prefix length) in host byte order; nothing otherwise.
std::optional<std::pair<unsigned, int>> parse_ipv4_network(const std::string& cidr);

// The address this machine would use towards the network (a connected UDP
// socket, nothing sent) when it lies inside the network; nothing otherwise.
std::optional<std::string> local_address_in(const std::string& cidr);

// Whether the realm (`realm`, else the settings' current realm) is local:
// `local: true` and, with `meta.cidr`, an address of this machine in it.
bool is_local_realm(const json& settings, const std::optional<std::string>& realm);

// Installs or upgrades one element from the platform repository `repository`
// and waits for it (the steps after the repository is in place). A version
// the repository already holds is refused without `force`, unless it is
// AVAILABLE (not installed) with the same manifest as `built_manifest`, the
// build output's own (as when an earlier deploy of the same output
// synchronised it): that one is installed as it is.
void deploy_element(api::CollectionBaseClient& client, const json& repository, const std::string& name,
                    const std::string& version, double timeout, bool force, const json& built_manifest = json());

}  // namespace zelvorn::deploy
