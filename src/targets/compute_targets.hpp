// Compute targets: the machines (single nodes or node sets) with their IPv4
// addresses behind an installed element, a service or the whole realm. The
// SSH, key and synchronisation commands act on them.
//
// A target is a mapping, members in this order:
//   "target":     {"kind": "node", "node": <uuid>} or
//                 {"kind": "node_set", "node_set": <uuid>}
//   "ips":        IPv4 addresses (null for a node without one)
//   "project_id": the node's or set's project
//   "name":       the node's or set's name
//   "uuid":       the node's or set's UUID (targets of an element only)
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "api/client.hpp"

namespace zelvorn::deploy {

using json = nlohmann::ordered_json;
using ComputeTargets = std::vector<json>;

inline constexpr const char* COMPUTE_NODES = "/v1/compute/nodes/";
inline constexpr const char* COMPUTE_SETS = "/v1/compute/sets/";
inline constexpr const char* ELEMENT_NODES_KIND = "em_core_compute_nodes";
inline constexpr const char* ELEMENT_SETS_KIND = "em_core_compute_sets";

// The element's node resources (in order), then its set resources, each read
// from the compute collections. CommandError "No nodes and sets found for
// element <name>" when the element has neither.
ComputeTargets get_compute_targets_from_element(api::CollectionBaseClient& client, const json& element);
// The node or node set of the service's `target`; none for another kind.
ComputeTargets get_compute_targets_from_service(api::CollectionBaseClient& client, const json& service);
// One node target per compute node of the realm.
ComputeTargets get_compute_targets_all(api::CollectionBaseClient& client);

// "/v1/em/elements/<uuid>/resources/": the resources of an installed element.
std::string element_resources_collection(const std::string& element_uuid);

}  // namespace zelvorn::deploy
