#include "targets/compute_targets.hpp"

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"

namespace zelvorn::deploy {

namespace {

constexpr const char* EM_ELEMENTS = "/v1/em/elements/";

json member(const json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  auto found = record.find(key);
  return found == record.end() ? json(nullptr) : *found;
}

std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : cli::value_text(value); }

// The IPv4 address of a node record, null when it has none.
json node_ipv4(const json& node) { return member(member(node, "default_network"), "ipv4"); }

// The addresses of a set's nodes, in the order of its `nodes` map.
json set_ipv4s(const json& set) {
  json ips = json::array();
  const json nodes = member(set, "nodes");
  if (nodes.is_object()) {
    for (const auto& [key, entry] : nodes.items()) ips.push_back(member(entry, "ipv4"));
  } else if (nodes.is_array()) {
    for (const auto& entry : nodes) ips.push_back(member(entry, "ipv4"));
  }
  return ips;
}

json node_target(const json& node) {
  return json{{"target", {{"kind", "node"}, {"node", member(node, "uuid")}}},
              {"ips", json::array({node_ipv4(node)})},
              {"project_id", member(node, "project_id")},
              {"name", member(node, "name")}};
}

json set_target(const json& set) {
  return json{{"target", {{"kind", "node_set"}, {"node_set", member(set, "uuid")}}},
              {"ips", set_ipv4s(set)},
              {"project_id", member(set, "project_id")},
              {"name", member(set, "name")}};
}

// A UUID, or a reference ("/v1/compute/nodes/<uuid>") to one.
std::string uuid_of(const json& value) { return api::last_segment(text(value)); }

json resources_of_kind(api::CollectionBaseClient& client, const std::string& collection, const char* kind) {
  json listed = api::list_entities(client, collection, json{{"kind", kind}});
  return listed.is_array() ? listed : json::array();
}

}  // namespace

std::string element_resources_collection(const std::string& element_uuid) {
  return std::string(EM_ELEMENTS) + api::encode_path_segment(element_uuid) + "/resources/";
}

ComputeTargets get_compute_targets_from_element(api::CollectionBaseClient& client, const json& element) {
  const std::string resources = element_resources_collection(text(member(element, "uuid")));
  const json nodes = resources_of_kind(client, resources, ELEMENT_NODES_KIND);
  const json sets = resources_of_kind(client, resources, ELEMENT_SETS_KIND);
  if (nodes.empty() && sets.empty()) {
    throw CommandError(fmt::format("No nodes and sets found for element {}", text(member(element, "name"))));
  }
  ComputeTargets targets;
  for (const auto& resource : nodes) {
    json node = client.get(COMPUTE_NODES, text(member(resource, "uuid")));
    json target = node_target(node);
    target["uuid"] = member(node, "uuid");
    targets.push_back(std::move(target));
  }
  for (const auto& resource : sets) {
    json set = client.get(COMPUTE_SETS, text(member(resource, "uuid")));
    json target = set_target(set);
    target["uuid"] = member(set, "uuid");
    targets.push_back(std::move(target));
  }
  return targets;
}

ComputeTargets get_compute_targets_from_service(api::CollectionBaseClient& client, const json& service) {
  const json target = member(service, "target");
  const json kind = member(target, "kind");
  if (kind == "node") return {node_target(client.get(COMPUTE_NODES, uuid_of(member(target, "node"))))};
  if (kind == "node_set") return {set_target(client.get(COMPUTE_SETS, uuid_of(member(target, "node_set"))))};
  return {};
}

ComputeTargets get_compute_targets_all(api::CollectionBaseClient& client) {
  ComputeTargets targets;
  for (const auto& node : api::list_entities(client, COMPUTE_NODES)) targets.push_back(node_target(node));
  return targets;
}

}  // namespace zelvorn::deploy
