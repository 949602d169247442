// DNS and network, compute nodes and sets, value store and quotas: the
// command groups of these families and the small languages they parse.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"

namespace zelvorn::resources {

// `zelvorn dns`: domains and records.
cli::CommandPtr make_dns_group();
// `zelvorn network`: load balancers, backend pools, vhosts, routes, borders.
cli::CommandPtr make_network_group();
// `zelvorn compute`: nodes (`cn`) and sets.
cli::CommandPtr make_compute_group();
// `zelvorn cn`: the node group on its own.
cli::CommandPtr make_cn_group();
// `zelvorn vs`: profiles, values and variables.
cli::CommandPtr make_vs_group();
// `zelvorn vv`: variables.
cli::CommandPtr make_vv_group();
// `zelvorn limits`: project quotas.
cli::CommandPtr make_limits_group();

// ---- border rule languages (CommandError on malformed input) -------------------

// "<source_cidr>" (masquerade) or "<source_cidr>=<snat_to>".
nlohmann::ordered_json parse_snat_spec(const std::string& spec);
// "<tcp|udp>:<listen_port>:<to_host>:<to_port>[@<public_ip>][+nat]".
nlohmann::ordered_json parse_forward_spec(const std::string& spec);
// "<tcp|udp>:<listen_port>" -> (proto, port).
std::pair<std::string, long long> parse_forward_key(const std::string& key);

// ---- compute columns -----------------------------------------------------------

// Root disk size, all disk sizes joined by ",", or "Unknown".
std::string extract_disks_from_entity(const nlohmann::ordered_json& entity);
// The (first) disk's image, or "Unknown".
std::string extract_image_from_entity(const nlohmann::ordered_json& entity);

}  // namespace zelvorn::resources
