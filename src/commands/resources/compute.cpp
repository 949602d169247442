// `zelvorn compute`: nodes (`cn`) and node sets, with their disk
// specs and the wait for a running status.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"
#include "commands/resources/families.hpp"
#include "commands/resources/family_commands.hpp"

namespace zelvorn::resources {

using cli::Params;

namespace {

// add_options and update_command compare collection with this constant by address, not by text, so
// NODE must be built from this very pointer.
constexpr const char* NODES = "/v1/compute/nodes/";
constexpr const char* SETS = "/v1/compute/sets/";
constexpr auto POLL_INTERVAL = std::chrono::seconds(2);

// What differs between nodes and sets.
struct Resource {
  const char* collection;
  const char* word;   // "node"
  const char* title;  // "Node"
};
// These two must live as long as the program: update_command captures its Resource by reference
// and the command runs later.
const Resource NODE{NODES, "node", "Node"};
const Resource SET{SETS, "set", "Set"};

// Returns a pointer into the entity, valid only while that entity lives and is unchanged. It is
// nullptr when the entity is no object or its disk_spec is missing or no object.
const json* disk_spec_of(const json& entity) {
  if (!entity.is_object()) return nullptr;
  auto found = entity.find("disk_spec");
  return found == entity.end() || !found->is_object() ? nullptr : &*found;
}

// The first disk of a "disks" disk spec, or nullptr.
const json* first_disk(const json& spec) {
  auto disks = spec.find("disks");
  if (disks == spec.end() || !disks->is_array() || disks->empty()) return nullptr;
  return &(*disks)[0];
}

// "Unknown" stands for a missing key or a record that is no object; a key that is present is
// formatted whatever its value.
std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "Unknown";
  return cli::value_text(record[key]);
}

// Reads default_network.ipv4 and falls back to "unknown" when either level is missing.
std::string node_ip(const json& entity) {
  if (!entity.is_object()) return "unknown";
  auto network = entity.find("default_network");
  if (network == entity.end() || !network->is_object() || !network->contains("ipv4")) return "unknown";
  return cli::value_text((*network)["ipv4"]);
}

// Polls the entity every two seconds until its status is "ACTIVE".
json wait_until_active(api::CollectionBaseClient& client, const Resource& kind, const std::string& reference,
                       json entity) {
  cli::StopSignals signals;  // Ctrl-C ends the wait as an abort
  // A missing status reads as empty and so counts as not ready. There is no time limit: the loop
  // ends with "ACTIVE", a stop signal or an error from the request.
  while (cli::value_text(entity.value("status", json(""))) != "ACTIVE") {
    cli::logger().info(
        fmt::format("Waiting for {} to be ready. Status: {}", kind.word, cli::value_text(entity.value("status", json()))));
    signals.sleep(POLL_INTERVAL);
    // Checked after the sleep and again after the request, so that a signal arriving during either
    // is noticed before the next step.
    signals.check();
    entity = api::get_entity(client, kind.collection, reference);
    signals.check();
  }
  return entity;
}

void show_or_wait(api::CollectionBaseClient& client, const Resource& kind, const std::string& reference, json entity,
                  bool wait) {
  // With waiting on, the entity shown is the last one polled, not the answer to the add or update.
  if (wait) entity = wait_until_active(client, kind, reference, std::move(entity));
  cli::show_data(entity);
}

json root_disk(const Params& p) {
  return json{{"kind", "root_disk"}, {"size", p.integer("root_disk").value_or(10)}, {"image", p.str("image")}};
}

// The sizing fields every add sends, after "uuid" and "project_id".
json sizing(const Params& p, const char* default_name) {
  // The fallbacks 1 and 1024 here and 10 in root_disk repeat the defaults declared in add_options;
  // change them together. The name falls back to the word for the kind, "node" or "set".
  return json{{"cores", p.integer("cores").value_or(1)},
              {"ram", p.integer("ram").value_or(1024)},
              {"name", p.str("name", default_name)},
              {"description", p.str("description")},
              {"disk_spec", root_disk(p)}};
}

// The caller picks the UUID before the request, so the same value can be used afterwards to poll
// the new entity.
void add_entity_cmd(Params& p, const Resource& kind, const std::string& uuid) {
  json body{{"uuid", uuid}, {"project_id", p.str("project_id")}};
  json fields = sizing(p, kind.word);
  for (auto& [key, value] : fields.items()) body[key] = value;
  // Of the commands that end up here, only the one from set_add declares --replicas.
  if (auto replicas = p.integer("replicas")) body["replicas"] = *replicas;
  auto client = client_of(p);
  json created = api::add_entity(client, kind.collection, body);
  show_or_wait(client, kind, uuid, std::move(created), p.flag("wait"));
}

// Options shared by the add commands. `of_each` only changes the help wording, because for a set
// the sizes apply to each of its nodes.
std::vector<cli::Option> add_options(const Resource& kind, const std::string& of_each) {
  const std::string w = kind.word;
  std::vector<cli::Option> options{
      api::uuid_option("--uuid", "-u", "UUID of the " + w),
      api::uuid_option("--project-id", "-p",
                       (kind.collection == NODES ? "Name" : "UUID") + std::string(" of the project in which to deploy the ") + w,
                       true),
      int_option("--cores", "-c", "Number of cores to allocate for " + of_each, 1),
      int_option("--ram", "-r", "Amount of RAM in Mb to allocate for " + of_each, 1024),
      int_option("--root-disk", "-d", "Number of GiB of root disk to allocate for " + of_each, 10),
      api::text_option("--image", "-i", "Name of the image to deploy", std::nullopt, true),
      api::text_option("--name", "-n", "Name of the " + w, w),
      api::text_option("--description", "-D", "Description of the " + w, "")};
  return options;
}

// Builds both "add" and "add-or-update", which differ only in what happens when a UUID is given.
// Without one, both create a node under a fresh UUID.
cli::CommandPtr node_add(const char* name, const char* help) {
  auto options = add_options(NODE, "the node");
  options.push_back(api::flag_option("--wait", "", "Wait until the node is running"));
  const bool or_update = std::string(name) == "add-or-update";
  return leaf(name, help, {}, options, [or_update](Params& p) {
    auto uuid = p.get("uuid");
    if (!uuid) return add_entity_cmd(p, NODE, cli::new_uuid4());
    if (!or_update) return add_entity_cmd(p, NODE, *uuid);
    auto client = client_of(p);
    try {
      // Only asks whether the node exists; the answer itself is dropped. NotFound leads to
      // creation, while any other error leaves the command.
      client.get(NODES, *uuid);
    } catch (const NotFound&) {
      return add_entity_cmd(p, NODE, *uuid);
    }
    // Sends the full set of sizing fields, so options left out go back to their defaults instead
    // of keeping the node's current values. The project is not part of this body and does not
    // change.
    json updated = api::update_entity(client, NODES, *uuid, sizing(p, NODE.word));
    show_or_wait(client, NODE, *uuid, std::move(updated), p.flag("wait"));
  });
}

// Unlike add-or-update for nodes, a given UUID is used for creation without looking it up first.
cli::CommandPtr set_add() {
  auto options = add_options(SET, "each node in the set");
  options.push_back(int_option("--replicas", "", "Number of replicas (nodes) in the set", 1));
  options.push_back(api::flag_option("--wait", "", "Wait until the set is active"));
  return leaf("add", "Add a new set to the Zelvorn installation", {}, options,
              [](Params& p) { add_entity_cmd(p, SET, p.get("uuid").value_or(cli::new_uuid4())); });
}

// The entity's disk spec with the given root disk size and image.
json changed_disk_spec(const json& entity, const Params& p) {
  const json* current = disk_spec_of(entity);
  // Works on a copy of the current spec, so fields other than size and image are sent back as they
  // were.
  json spec = current ? *current : json::object();
  const std::string kind = cli::value_text(spec.value("kind", json("")));
  json* target = nullptr;
  // A root_disk spec holds size and image itself; a disks spec holds them per disk, and only the
  // first disk is changed. An entity without a spec, or with an empty disk list, ends in the error
  // below.
  if (kind == "root_disk") {
    target = &spec;
  } else if (kind == "disks" && first_disk(spec)) {
    target = &spec["disks"][0];
  } else {
    throw CommandError("Unsupported disk spec kind: " + kind);
  }
  // A size of 0 or an empty image counts as not given: a root disk of 0 together with an image
  // changes the image only.
  if (auto size = p.integer("root_disk"); size && *size != 0) (*target)["size"] = *size;
  if (auto image = p.get("image"); image && !image->empty()) (*target)["image"] = *image;
  return spec;
}

void update_entity_cmd(Params& p, const Resource& kind, bool wait) {
  const std::string reference = p.str("uuid_or_name");
  auto client = client_of(p);
  json entity;
  try {
    // Fetched before the update for two reasons: an unknown reference gets a readable message, and
    // changed_disk_spec needs the current spec.
    entity = api::get_entity(client, kind.collection, reference);
  } catch (const NotFound&) {
    throw CommandError(fmt::format("{} with UUID or name {} not found", kind.title, reference));
  }
  json body = json::object();
  put_int(body, "cores", p, "cores");
  put_int(body, "ram", p, "ram");
  put_text(body, "name", p, "name");
  put_text(body, "description", p, "description");
  if (p.has("root_disk") || p.has("image")) body["disk_spec"] = changed_disk_spec(entity, p);
  // This check relies on put_int and put_text adding nothing for options that were left out.
  if (body.empty()) throw CommandError("No updates provided");
  json updated = api::update_entity(client, kind.collection, reference, body);
  show_or_wait(client, kind, reference, std::move(updated), wait);
}

// Unlike in add_options, the sizing options have no defaults here; a default would look like a
// change the user asked for.
cli::CommandPtr update_command(const Resource& kind, const std::string& help, const std::string& of) {
  const std::string w = kind.word;
  std::vector<cli::Option> options{
      api::text_option("--uuid_or_name", "-u", "UUID or name of the " + w + " to update", std::nullopt, true),
      int_option("--cores", "-c", "Number of cores to allocate for " + of),
      int_option("--ram", "-r", "Amount of RAM in Mb to allocate for " + of),
      int_option("--root-disk", "-d", "Number of GiB of root disk to allocate for " + of),
      api::text_option("--image", "-i", "Name of the image to deploy"),
      api::text_option("--name", "-n", "Name of the " + w),
      api::text_option("--description", "-D", "Description of the " + w)};
  const bool node = kind.collection == NODES;
  if (node) options.push_back(api::flag_option("--wait", "", "Wait until the node is running"));
  return leaf("update", help, {}, options,
              [&kind, node](Params& p) { update_entity_cmd(p, kind, node && p.flag("wait")); });
}

// Starts from the generic entity group and adds the two commands particular to sets. In the field
// map a string names a key of the entity, while a function computes the column from the whole
// entity.
cli::CommandPtr sets_group() {
  auto sets = api::create_entity_group({.entity_name = "set",
                                        .entity_collection = SETS,
                                        .fields_map = {{"UUID", "uuid"},
                                                       {"Project", "project_id"},
                                                       {"Name", "name"},
                                                       {"Cores", "cores"},
                                                       {"RAM", "ram"},
                                                       {"Disks", extract_disks_from_entity},
                                                       {"Image", extract_image_from_entity},
                                                       {"NodeType", "node_type"},
                                                       {"Status", "status"}}});
  sets->add(set_add(), {"a"}).add(update_command(SET, "Update an existing set", "the set"), {"u"});
  return sets;
}

}  // namespace

// Shows one size for a root_disk spec and a comma-separated list for a disks spec, so disks of 10
// and 20 give "10,20". An empty list gives an empty string, an unknown kind "Unknown".
std::string extract_disks_from_entity(const json& entity) {
  const json* spec = disk_spec_of(entity);
  if (!spec) return "Unknown";
  const std::string kind = cli::value_text(spec->value("kind", json("")));
  if (kind == "root_disk") return text_of(*spec, "size");
  if (kind != "disks") return "Unknown";
  std::string out;
  for (const auto& disk : spec->value("disks", json::array())) {
    if (!out.empty()) out += ",";
    out += text_of(disk, "size");
  }
  return out;
}

// For several disks only the first one's image is shown, the same disk that changed_disk_spec
// writes to.
std::string extract_image_from_entity(const json& entity) {
  const json* spec = disk_spec_of(entity);
  if (!spec) return "Unknown";
  const std::string kind = cli::value_text(spec->value("kind", json("")));
  if (kind == "root_disk") return text_of(*spec, "image");
  if (kind == "disks") {
    const json* disk = first_disk(*spec);
    return disk ? text_of(*disk, "image") : "Unknown";
  }
  return "Unknown";
}

cli::CommandPtr make_cn_group() {
  auto nodes = api::create_entity_group({.entity_name = "node",
                                         .entity_collection = NODES,
                                         .fields_map = {{"UUID", "uuid"},
                                                        {"Project", "project_id"},
                                                        {"Name", "name"},
                                                        {"Cores", "cores"},
                                                        {"RAM", "ram"},
                                                        {"IP", node_ip},
                                                        {"Disks", extract_disks_from_entity},
                                                        {"Image", extract_image_from_entity},
                                                        {"Status", "status"}},
                                         .group_name = "cn"});
  // The two node_add commands share one builder, which tells them apart by the exact name
  // "add-or-update"; renaming that command here means changing the comparison there.
  nodes->add(node_add("add", "Add a new node to the Zelvorn installation"), {"a"})
      .add(update_command(NODE, "Update an existing node", "the node"), {"u"})
      .add(node_add("add-or-update", "Add a new node or update an existing one"));
  return nodes;
}

cli::CommandPtr make_compute_group() {
  auto compute = cli::make_group("compute", "Compute group in the Zelvorn installation");
  // The second argument lists aliases, so the node group answers to "cn", "n" and "nodes".
  compute->add(make_cn_group(), {"n", "nodes"}).add(sets_group(), {"s"});
  return compute;
}

}  // namespace zelvorn::resources
