// `zelvorn configs` (with configs built from environment variables for CI
// pipelines), `zelvorn rules` and `zelvorn ua`.
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/crypto.hpp"
#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"
#include "commands/resources/family_commands.hpp"
#include "commands/resources/platform.hpp"

// Supplies three command groups: configs, rules and the agent views under ua. The custom part is
// mainly the configs path, where environment variables are filtered by prefix, turned into file
// contents and posted as configs aimed at one node. Variables under one prefix are merged into a
// single env file, while those under the other are paired by name into separate files, each
// needing a text and a path. Configs are sent one at a time as they are processed, so an error
// part way leaves the earlier ones in place. The remaining groups are mostly column descriptions
// passed to create_entity_group.
extern char** environ;

namespace zelvorn::resources {

using cli::Params;

namespace {

constexpr const char* CONFIGS = "/v1/config/configs/";
constexpr const char* RULES = "/v1/security/rules/";

// ---- configs ---------------------------------------------------------------------

// The process environment's variables whose names begin with `prefix`, in
// the environment's order, as (name without the prefix, value).
std::vector<std::pair<std::string, std::string>> variables_with_prefix(const std::string& prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  // environ is a null-terminated array of "NAME=value" strings and may itself be null, for
  // instance after clearenv, hence both tests.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item(*entry);
    // Splits at the first '=', so the value may contain more of them: with prefix "QRM_ENV_", the
    // entry "QRM_ENV_A=x=y" gives ("A", "x=y").
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string name = item.substr(0, eq);
    // The match is case-sensitive. A name equal to the prefix passes and yields an empty name, and
    // an empty prefix selects all variables.
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    out.emplace_back(name.substr(prefix.size()), item.substr(eq + 1));
  }
  return out;
}

json node_target(const std::string& node) { return json{{"kind", "node"}, {"node", node}}; }

json text_body(const std::string& content) { return json{{"content", content}, {"kind", "text"}}; }

// Renders the variables as one file. Any format other than "json" gives NAME=value lines with the
// values written as they are.
std::string env_file_content(const std::vector<std::pair<std::string, std::string>>& envs, const std::string& format) {
  if (format == "json") {
    json object = json::object();
    // A repeated name keeps its last value here, whereas the line format below writes both.
    for (const auto& [key, value] : envs) object[key] = value;
    // Indents by two spaces and escapes non-ASCII characters. The replace handler substitutes
    // invalid UTF-8, which an environment value may contain, where the default handler would
    // throw.
    return object.dump(2, ' ', true, json::error_handler_t::replace);
  }
  std::string content;
  for (const auto& [key, value] : envs) {
    // Puts newlines between entries and none after the last. Testing for empty content works
    // because each entry contributes at least its "=".
    if (!content.empty()) content += "\n";
    content += key + "=" + value;
  }
  return content;
}

// Collects the two halves of a config, which may turn up in either order in the environment. Being
// optional, they tell a variable that is set but empty, which is accepted, from one that is
// missing.
struct ConfigFile {
  std::optional<std::string> text, path;
};

// Relies on the JSON library's strict default: dump() throws when a string holds invalid UTF-8.
// The dumped text itself is discarded.
bool valid_utf8(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Runs in two independent passes, first the merged env file and then the separate configs. Finding
// no variables for a pass is not an error; that pass just sends nothing.
void add_from_env(Params& p) {
  const std::string node = p.str("node");
  const std::string project = p.str("project_id");
  const std::string env_path = p.str("env_path");
  auto client = client_of(p);

  auto envs = variables_with_prefix(p.str("env_prefix"));
  // Only the names are logged, which keeps the values out of the output.
  for (const auto& [key, value] : envs) cli::logger().info("Found env " + key);
  if (!envs.empty()) {
    api::add_entity(client, CONFIGS,
                    json{{"uuid", p.get("uuid").value_or(cli::new_uuid4())},
                         {"name", "envs"},
                         {"target", node_target(node)},
                         {"path", env_path},
                         {"body", text_body(env_file_content(envs, p.str("env_format")))},
                         {"project_id", project}});
    cli::logger().info("Saved envs to " + env_path);
  }

  // The map would iterate in name order, so this vector remembers the order in which the names
  // first appeared in the environment.
  std::vector<std::string> order;
  std::map<std::string, ConfigFile> configs;
  // Reads the whole set before sending anything from it, so an unknown kind stops the command
  // before any of these configs is added. The env file has already been sent by then.
  for (const auto& [rest, value] : variables_with_prefix(p.str("cfg_prefix"))) {
    const bool text = rest.rfind("TEXT_", 0) == 0;
    if (!text && rest.rfind("PATH_", 0) != 0) throw InvalidValue("Unknown kind " + rest);
    // Both markers are five characters long, so one offset serves for either. With the default
    // prefix, QRM_CFG_TEXT_app and QRM_CFG_PATH_app both reduce to the name "app" and fill the two
    // halves of one entry.
    const std::string name = rest.substr(5);
    // This test has to precede the assignment below, because operator[] creates the entry and the
    // name would then never be recorded in the order.
    if (!configs.count(name)) order.push_back(name);
    (text ? configs[name].text : configs[name].path) = value;
  }
  for (const auto& name : order) {
    const ConfigFile& config = configs[name];
    // Checked inside the sending loop, so configs earlier in the order have already been added
    // when an incomplete one throws.
    if (!config.text || !config.path) throw InvalidValue(fmt::format("Config {} doesn't have text or path", name));
    cli::logger().info("Found config " + name);
    std::string content = *config.text;
    // The flag covers the texts only; paths are taken literally. Decoded bytes can be anything, so
    // they are checked for UTF-8 before they go into a JSON string.
    if (p.flag("base64")) {
      content = api::base64_decode(content);
      if (!valid_utf8(content)) throw InvalidValue(fmt::format("Config {} is not UTF-8 text", name));
    }
    api::add_entity(client, CONFIGS,
                    json{{"name", name},
                         {"target", node_target(node)},
                         {"path", *config.path},
                         {"body", text_body(content)},
                         {"project_id", project}});
    cli::logger().info("Saved config to " + *config.path);
  }
}

cli::CommandPtr add_from_env_command() {
  return leaf("add-from-env", "Add configuration from environment variables",
              {api::argument("node", "UUID of the node", cli::Kind::Uuid)},
              {api::uuid_option("--project-id", "-p", "Project ID ofthe config", true),
               api::text_option("--env-prefix", "", "Prefix used to filter environment variables for envs", "QRM_ENV_"),
               api::text_option("--env-path", "", "Path to the env file will be saved on the node",
                                "/var/lib/zelvorn/app.env"),
               [] {
                 // An immediately invoked lambda, used so that show_default can be set on the
                 // option inside the initializer list.
                 auto o = choice_option("--env-format", "", "Format of the env file", {"json", "env"}, "env");
                 o.show_default = true;
                 return o;
               }(),
               api::text_option("--cfg-prefix", "", "Prefix used to filter environment variables for configs",
                                "QRM_CFG_"),
               api::flag_option("--base64", "", "Base64 encode is enabled for configs"),
               api::uuid_option("--uuid", "-u", "Config UUID")},
              add_from_env);
}

// Whether a config's target names the node (compared as text).
bool targets_node(const json& config, const std::string& node) {
  const json target = config.value("target", json());
  if (!target.is_object()) return false;
  // A null node is ruled out before the text comparison, so a target without a node never matches.
  const json named = target.value("node", json());
  return !named.is_null() && cli::value_text(named) == node;
}

// Deletes one config by UUID or all those aimed at a node. When both options are given the UUID
// wins and the node is ignored.
cli::CommandPtr config_delete_command() {
  return leaf("delete", "Delete configuration from environment variables", {},
              {api::uuid_option("--uuid", "-u", "Config UUID"),
               api::uuid_option("--node", "-n", "Delete all configs for the node")},
              [](Params& p) {
                auto uuid = p.get("uuid");
                auto node = p.get("node");
                // Neither option is marked as required, since either will do, so the check is made
                // here before a client is created.
                if (!uuid && !node) throw UsageError("Either uuid or node must be provided");
                auto client = client_of(p);
                if (uuid) return api::delete_entity(client, CONFIGS, *uuid);
                // The filter runs on this side over the full listing. A node without configs
                // results in no deletions and no error.
                for (const auto& config : api::list_entities(client, CONFIGS)) {
                  if (targets_node(config, *node)) client.delete_(CONFIGS, cli::value_text(config.value("uuid", json(""))));
                }
              });
}

// ---- rules -----------------------------------------------------------------------

cli::CommandPtr rule_add_command() {
  return leaf("add", "Add a new rule", {},
              {api::uuid_option("--uuid", "-u", "UUID of the rule"),
               api::uuid_option("--project-id", "-p", "UUID of the project"),
               api::text_option("--name", "-n", "Name of the rule"),
               api::text_option("--description", "-D", "Description of the rule", ""),
               choice_option("--operator", "-o", "", {"OR", "AND"}), multi_option("--action", "", ""),
               multi_option("--condition", "", "")},
              [](Params& p) {
                // The UUID is settled before the request so that the log line below can name the
                // rule, whether the user chose it or it was generated.
                const std::string uuid = p.get("uuid").value_or(cli::new_uuid4());
                json body{{"uuid", uuid},
                          {"name", p.has("name") ? json(p.str("name")) : json(nullptr)},
                          {"description", p.str("description")},
                          {"action", cli::convert_input_multiply(p.list("action"))},
                          {"condition", cli::convert_input_multiply(p.list("condition"))}};
                put_text(body, "operator", p, "operator");
                put_text(body, "project_id", p, "project_id");
                auto client = client_of(p);
                json created = api::add_entity(client, RULES, body);
                cli::logger().info(fmt::format("rule {} created", uuid));
                cli::show_data(created);
              });
}

}  // namespace

// add_delete_command is switched off because this group brings its own delete, which can also work
// by node.
cli::CommandPtr make_configs_group() {
  auto configs = api::create_entity_group({.entity_name = "config",
                                           .entity_collection = CONFIGS,
                                           .fields_map = {{"UUID", "uuid"},
                                                          {"Name", "name"},
                                                          {"Path", "path"},
                                                          {"Mode", "mode"},
                                                          {"Owner", "owner"},
                                                          {"Group", "group"},
                                                          {"Status", "status"}},
                                           .add_delete_command = false});
  configs->add(add_from_env_command()).add(config_delete_command(), {"d"});
  return configs;
}

cli::CommandPtr make_rules_group() {
  auto rules = api::create_entity_group({.entity_name = "rule",
                                         .entity_collection = RULES,
                                         .fields_map = {{"UUID", "uuid"},
                                                        {"Name", "name"},
                                                        {"Condition", "condition"},
                                                        {"Action", "action"},
                                                        {"Operator", "operator"}}});
  rules->add(rule_add_command(), {"a"});
  return rules;
}

// Builds three sub-groups, agents, resources and target resources, none of which gets the delete
// command or any extra commands here.
cli::CommandPtr make_ua_group() {
  auto ua = cli::make_group("ua", "ua group in the Zelvorn installation");
  // These columns are shared by the two resource tables and appended after their own, so a change
  // here shows up in both. The agents table does not use them.
  const std::vector<std::pair<std::string, cli::ColumnSource>> hashes{
      {"Res_UUID", "res_uuid"}, {"Hash", "hash"}, {"Full_Hash", "full_hash"}, {"Status", "status"}};
  auto agents = api::create_entity_group({.entity_name = "agent",
                                          .entity_collection = "/v1/ua/agents/",
                                          .fields_map = {{"UUID", "uuid"},
                                                         {"Name", "name"},
                                                         {"Node", "node"},
                                                         {"Capabilities", "capabilities"},
                                                         {"Facts", "facts"},
                                                         {"Status", "status"}},
                                          .add_delete_command = false});
  cli::FieldsMap resource_fields{{"UUID", "uuid"}, {"Kind", "kind"}, {"Node", "node"}};
  resource_fields.insert(resource_fields.end(), hashes.begin(), hashes.end());
  auto resources = api::create_entity_group({.entity_name = "resource",
                                             .entity_collection = "/v1/ua/resources/",
                                             .fields_map = resource_fields,
                                             .add_delete_command = false});
  // Node and Agent go through text_or_empty here, whereas the resources table above names its node
  // field directly.
  cli::FieldsMap target_fields{
      {"UUID", "uuid"}, {"Kind", "kind"}, {"Node", api::text_or_empty("node")}, {"Agent", api::text_or_empty("agent")}};
  target_fields.insert(target_fields.end(), hashes.begin(), hashes.end());
  auto targets = api::create_entity_group({.entity_name = "target_resource",
                                           .entity_collection = "/v1/ua/target_resources/",
                                           .fields_map = target_fields,
                                           .add_delete_command = false});
  ua->add(agents, {"a"}).add(resources, {"r"}).add(targets, {"t"});
  return ua;
}

}  // namespace zelvorn::resources
