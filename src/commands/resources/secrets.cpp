// `zelvorn secret`: certificates, passwords, RSA keys and SSH keys. The
// platform makes and holds the secret material; the commands describe what
// is wanted. `ssh_keys add` fans one public key out to compute targets.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"
#include "commands/resources/family_commands.hpp"
#include "commands/resources/platform.hpp"
#include "targets/compute_targets.hpp"

namespace zelvorn::resources {

using cli::Params;

namespace {

// The same constant serves the table row below, the create call in ssh_key_add and the test in
// make_secret_group that picks out the SSH kind, so the three cannot drift apart.
constexpr const char* SSH_KEYS = "/v1/secret/ssh_keys/";
constexpr const char* EM_ELEMENTS = "/v1/em/elements/";

// One row of the table that drives the whole command group. The pointers own nothing and must
// refer to string literals or constants. The singular entity goes into help texts, and columns
// maps a table heading to the record field shown under it.
struct SecretKind {
  const char* group;
  const char* alias;
  const char* entity;
  const char* collection;
  cli::FieldsMap columns;
};

// Builds the table anew on each call. A new row gets its add, update and listing setup from
// make_secret_group without further code, as long as its records take only a project, a name and a
// description when they are created.
std::vector<SecretKind> kinds() {
  return {
      {"certificates", "c", "certificate", "/v1/secret/certificates/",
       {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Email", "email"},
        {"Certificate", "certificate"}, {"Status", "status"}}},
      {"passwords", "p", "password", "/v1/secret/passwords/",
       {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Method", "method"}, {"Status", "status"}}},
      {"rsa_keys", "r", "rsa_key", "/v1/secret/rsa_keys/",
       {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Status", "status"}}},
      {"ssh_keys", "s", "ssh_key", SSH_KEYS,
       {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Target", "target"}, {"User", "user"},
        {"Status", "status"}}},
  };
}

std::string project_help(const std::string& entity) {
  return "Name of the project in which to deploy the " + entity;
}

// Serves every kind but SSH keys. The name defaults to "test_" plus the entity, so a password
// added without --name is called "test_password"; the project has no default and is required.
cli::CommandPtr secret_add(const SecretKind& kind) {
  const std::string e = kind.entity;
  return add_command({.entity_collection = kind.collection,
                      .help = fmt::format("Add a new {} to the Zelvorn installation", e),
                      .options = {api::uuid_option("--project-id", "-p", project_help(e), true),
                                  api::text_option("--name", "-n", "Name of the " + e, "test_" + e),
                                  api::text_option("--description", "-D", "Description of the " + e, "")},
                      .body =
                          [](Params& p) {
                            // The lambda captures nothing, so it stays valid after the kind passed
                            // in is gone; all it needs comes from the run's parameters.
                            return json{{"project_id", p.str("project_id")},
                                        {"name", p.str("name")},
                                        {"description", p.str("description")}};
                          }},
                     "UUID of the " + e);
}

// Pairs each option with the record field it changes. Unlike in secret_add, no option has a
// default here: a default would count as a wish to change the field, and would overwrite a stored
// name or description.
cli::CommandPtr secret_update(const SecretKind& kind) {
  const std::string e = kind.entity;
  return api::make_update_command(
      {.entity_collection = kind.collection,
       .help = "Update " + e,
       .fields = {{api::uuid_option("--project-id", "-p", project_help(e)), "project_id"},
                  {api::text_option("--name", "-n", "Name of the " + e), "name"},
                  {api::text_option("--description", "-D", "Description of the " + e), "description"}}});
}

// ---- ssh_keys add ------------------------------------------------------------------

// The key text: the content of the file the option names (after "~"
// expansion), else the option's text itself; trimmed.
std::string public_key_text(const std::string& option) {
  // The expanded path is kept apart from the option's text, so a text that turns out not to name a
  // file is used exactly as it was typed.
  std::string path = option;
  if (!path.empty() && path[0] == '~') {
    // With HOME set to /home/ann, "~/.ssh/id_rsa.pub" becomes "/home/ann/.ssh/id_rsa.pub". An
    // unset HOME counts as empty, since building a string from a null pointer is undefined.
    const char* home = std::getenv("HOME");
    path = std::string(home ? home : "") + path.substr(1);
  }
  std::string key = option;
  std::error_code ec;
  // The overload with an error code returns false instead of throwing. That matters because a
  // pasted key is tested as a path too, and may be too long for one.
  if (std::filesystem::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    key = content.str();
  }
  const auto first = key.find_first_not_of(" \t\r\n\f\v");
  // Text of blanks alone has no first character to keep, and substr would throw on npos.
  if (first == std::string::npos) return "";
  // For "  ab\n" first is 2 and the last kept position is 3, so the length is 3 - 2 + 1 = 2 and
  // "ab" remains.
  return key.substr(first, key.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Targets keyed "<kind>_<uuid>"; a later entry replaces an earlier one in place.
class TargetMap {
 public:
  void put(json target) {
    // This reference points into the target, so the key has to be complete before the target is
    // moved into the list.
    const json& ref = target["target"];
    const std::string kind = cli::value_text(ref.value("kind", json("")));
    // The kind also names the field that holds the UUID: {"kind": "node", "node": "17"} gives the
    // key "node_17".
    const std::string key = kind + "_" + cli::value_text(ref.value(kind, json("")));
    // A linear search over a vector keeps the order of first insertion, which a sorted map would
    // lose. Putting A, B and then a new A yields the new A followed by B.
    for (auto& [existing, value] : entries_) {
      if (existing == key) {
        value = std::move(target);
        return;
      }
    }
    entries_.emplace_back(key, std::move(target));
  }
  std::vector<json> values() const {
    std::vector<json> out;
    for (const auto& [key, value] : entries_) out.push_back(value);
    return out;
  }

 private:
  std::vector<std::pair<std::string, json>> entries_;
};

// Gives a named node or set the shape that ssh_key_add reads from its targets. The UUID comes from
// the record found, not from the reference, so a node given once by name and once by UUID ends up
// under one key in TargetMap.
json looked_up_target(api::CollectionBaseClient& client, const char* collection, const char* kind,
                      const std::string& reference) {
  json entity = api::get_entity(client, collection, reference);
  const json uuid = entity.value("uuid", json());
  return json{{"target", {{"kind", kind}, {kind, uuid}}},
              {"name", entity.value("name", json())},
              {"project_id", entity.value("project_id", json())}};
}

// Works in three stages: the fields common to all keys, the list of targets, then one create call
// per target. The argument and target checks come before the first create, so a run they reject
// leaves no key behind.
void ssh_key_add(Params& p) {
  json body{{"description", p.str("description")}, {"user", p.str("user", "ubuntu")}};
  // UUID and name enter the shared body only when given; their absence tells the loop at the end
  // to make them up for each target.
  put_text(body, "uuid", p, "uuid");
  put_text(body, "name", p, "name");
  if (auto key = p.get("target_public_key")) body["target_public_key"] = public_key_text(*key);

  const auto nodes = p.list("node");
  const auto sets = p.list("node_set");
  const auto element = p.get("element");
  const bool realm = p.flag("current_realm");
  if (nodes.empty() && sets.empty() && !element && !realm) {
    throw CommandError("Either node or node-set or element or current-realm must be specified");
  }
  auto client = client_of(p);
  std::vector<json> targets;
  // The realm flag takes precedence: nodes, sets and an element given beside it are not looked up.
  if (realm) {
    targets = deploy::get_compute_targets_all(client);
  } else {
    TargetMap collected;
    // The element's targets go in first. A node that is also named by --node then replaces its
    // entry but keeps the earlier place.
    if (element) {
      json record = api::get_entity(client, EM_ELEMENTS, *element);
      for (auto& target : deploy::get_compute_targets_from_element(client, record)) collected.put(std::move(target));
    }
    for (const auto& node : nodes) collected.put(looked_up_target(client, deploy::COMPUTE_NODES, "node", node));
    for (const auto& set : sets) collected.put(looked_up_target(client, deploy::COMPUTE_SETS, "node_set", set));
    targets = collected.values();
  }
  // An element or a realm may turn out to hold no targets. The check also guards the front() call
  // that follows, which needs a non-empty list.
  if (targets.empty()) throw CommandError("No nodes and node_sets found");
  // Without --project-id the first target decides the project for all keys of the run, which is
  // why the order kept by TargetMap matters.
  body["project_id"] = p.has("project_id") ? json(p.str("project_id")) : targets.front().value("project_id", json());

  for (const auto& target : targets) {
    const std::string target_name = cli::value_text(target.value("name", json("")));
    // Each target gets its own copy. Writing the generated UUID and name into the shared body
    // would make the next target look as if they had been given by the user.
    json key = body;
    if (!key.contains("uuid")) key["uuid"] = cli::new_uuid4();
    if (!key.contains("name")) key["name"] = "ssh_key_to_" + target_name;
    key["target"] = target["target"];
    json created = api::add_entity(client, SSH_KEYS, key);
    cli::logger().info(fmt::format("ssh_key {} to target {} created", cli::value_text(key["uuid"]), target_name));
    cli::show_data(created);
  }
}

cli::CommandPtr ssh_key_add_command() {
  const std::string e = "ssh_key";
  return leaf(
      "add",
      "Add a new ssh_key to the Zelvorn installation, examples: `zelvorn secret ssh_keys add --node "
      "2cc70850-3df7-4234-b9c1-0e20ed3672c7 --user ubuntu --target_public_key ~/.ssh/id_rsa.pub` or `zelvorn secret "
      "ssh_keys add --element dbaas --user ubuntu --target_public_key ~/.ssh/id_rsa.pub`",
      {},
      {api::uuid_option("--uuid", "-u", "UUID of the ssh_key"), api::uuid_option("--project-id", "-p", project_help(e)),
       api::text_option("--name", "-n", "Name of the ssh_key"),
       api::text_option("--description", "-D", "Description of the ssh_key", ""),
       api::flag_option("--current-realm", "",
                        "add ssh keys to all current realm nodes and sets. If you want to use another realm, "
                        "additionally change it by global cli option --realm"),
       api::text_option("--element", "", "element uuid or name"), multi_option("--node", "", "node uuids or names"),
       multi_option("--node-set", "", "node_set uuids or names"),
       api::text_option("--user", "", "user name of the ssh_key", "ubuntu"),
       cli::path_valued(api::text_option("--target_public_key", "", "key or path to it, for example: /home/user/.ssh/id_rsa.pub"))},
      ssh_key_add);
}

}  // namespace

cli::CommandPtr make_secret_group() {
  auto secret = cli::make_group("secret", "Secret group in the Zelvorn installation");
  for (const auto& kind : kinds()) {
    // The conversion to std::string makes this a comparison of text; two plain pointers would be
    // compared by address.
    const bool ssh = std::string(kind.collection) == SSH_KEYS;
    auto group = api::create_entity_group({.entity_name = kind.entity,
                                           .entity_collection = kind.collection,
                                           .fields_map = kind.columns,
                                           .group_name = kind.group,
                                           .add_clear_command = ssh});
    // SSH keys differ from the other kinds in their add command and the extra clear command;
    // update is built the same way for all.
    group->add(ssh ? ssh_key_add_command() : secret_add(kind), {"a"}).add(secret_update(kind), {"u"});
    secret->add(group, {kind.alias});
  }
  return secret;
}

}  // namespace zelvorn::resources
