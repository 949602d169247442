// `zelvorn vs` (profiles, values, variables), `zelvorn vv` (variables, with
// `vv set`) and `zelvorn limits` (project quotas).
#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"
#include "commands/resources/families.hpp"
#include "commands/resources/family_commands.hpp"

namespace zelvorn::resources {

using cli::Params;

namespace {

constexpr const char* PROFILES = "/v1/vs/profiles/";
constexpr const char* VALUES = "/v1/vs/values/";
constexpr const char* VARIABLES = "/v1/vs/variables/";
constexpr const char* LIMITS = "/v1/quota/limits/";

// Marked as required, so it suits the add commands only. The update commands and `set` declare
// their own optional project option.
cli::Option project_option(const std::string& entity) {
  return api::uuid_option("--project-id", "-p", "Name of the project in which to deploy the " + entity, true);
}
// The default lets named_body find a name even when the user gives none.
cli::Option name_option(const std::string& entity, const char* default_name) {
  return api::text_option("--name", "-n", "Name of the " + entity, default_name);
}
cli::Option description_option(const std::string& entity) {
  return api::text_option("--description", "-D", "Description of the " + entity, "");
}
std::string add_help(const std::string& entity) { return fmt::format("Add a new {} to the Zelvorn installation", entity); }

// Holds the fields that profiles, values and variables have in common; each caller adds its own on
// top. A command that uses it must declare all three options, which is why limits, having no name
// or description, build their body themselves.
json named_body(const Params& p) {
  return json{{"project_id", p.str("project_id")}, {"name", p.str("name")}, {"description", p.str("description")}};
}

// An absent key reads as empty text instead of raising an error. The record itself must be a JSON
// object, since value() throws on other types.
std::string value_of(const json& record, const char* key) { return cli::value_text(record.value(key, json(""))); }

// A UUID given as is; a name resolved to the first record that has it.
std::string uuid_by_first_name(api::CollectionBaseClient& client, const char* collection, const std::string& reference,
                               const char* entity) {
  // A UUID is returned without asking the platform, so one that matches no record shows up only in
  // the caller's next request.
  if (cli::is_valid_uuid(reference)) return reference;
  // When several records share the name, the first in the platform's answer is taken.
  // find_variable is stricter and refuses such a name.
  json found = api::list_entities(client, collection, json{{"name", reference}});
  // The test for an array with at least one item has to come before found[0] is read. The entity
  // word serves only this message.
  if (!found.is_array() || found.empty()) throw CommandError(fmt::format("{} with name {} not found", entity, reference));
  return value_of(found[0], "uuid");
}

// ---- profiles ----------------------------------------------------------------------

cli::CommandPtr profile_add() {
  return add_command({.entity_collection = PROFILES,
                      .help = add_help("profile"),
                      .options = {project_option("profile"), name_option("profile", "profile"),
                                  description_option("profile"),
                                  api::text_option("--profile_type", "-t", "Profile_type (ELEMENT, GLOBAL)", "GLOBAL")},
                      .body = [](Params& p) {
                        // The type is sent as typed; the two values in the option's help are not
                        // checked here.
                        json body = named_body(p);
                        body["profile_type"] = p.str("profile_type");
                        return body;
                      }},
                     "UUID of the profile");
}

// Accepts a name as well as a UUID, although the argument is called "uuid": the reference is
// resolved first, because the action is addressed by UUID.
cli::CommandPtr profile_activate() {
  return leaf("activate", "Activate profile", {api::argument("uuid", "UUID or name of the profile")}, {},
              [](Params& p) {
                auto client = client_of(p);
                std::string uuid = uuid_by_first_name(client, PROFILES, p.str("uuid"), "Profile");
                api::action_entity(client, PROFILES, "activate", uuid);
              });
}

// ---- values --------------------------------------------------------------------------

cli::CommandPtr value_add() {
  return add_command(
      {.entity_collection = VALUES,
       .help = add_help("value"),
       .options = {project_option("value"), name_option("value", "test_value"), description_option("value"),
                   api::text_option("--var", "", "UUID of a variable the value belongs to"),
                   api::text_option("--value", "-V", "value", "")},
       .body = [](Params& p) {
         json body = named_body(p);
         // The command line delivers text, and this conversion settles the JSON type that is
         // stored. `values update` and `vv set` use the same call, so the same text gets the same
         // type by each route.
         body["value"] = cli::convert_to_nearest_type(p.str("value"));
         // A value may be created without a variable; the field is then left out of the body.
         if (auto var = p.get("var")) {
           // Only a UUID will do here, as it goes straight into the reference to the variable
           // record. Names are not resolved, and the error is raised before the body is returned.
           if (!cli::is_valid_uuid(*var)) throw CommandError(fmt::format("Variable {} is not a valid UUID", *var));
           body["variable"] = api::reference(VARIABLES, *var);
         }
         return body;
       }},
      "UUID of the value");
}

// None of the options has a default, so the body carries just the fields that were named on the
// command line.
cli::CommandPtr value_update() {
  return leaf("update", "Update value", {api::argument("uuid", "UUID or name of the value")},
              {api::text_option("--project-id", "-p", "Project of the value"),
               api::text_option("--name", "-n", "Name of the value"),
               api::text_option("--description", "-D", "Description of the value"),
               api::text_option("--value", "-V", "value"), api::text_option("--variable", "-v", "uuid of the variable")},
              [](Params& p) {
                // Starts as an empty object because a default json is null; the request body is
                // thus an object even when no option was given.
                json body = json::object();
                put_text(body, "project_id", p, "project_id");
                put_text(body, "name", p, "name");
                put_text(body, "description", p, "description");
                // Presence is tested instead of content, so a value left out is not mistaken for
                // one to be converted and stored.
                if (auto value = p.get("value")) body["value"] = cli::convert_to_nearest_type(*value);
                put_text(body, "variable", p, "variable");
                auto client = client_of(p);
                cli::show_data(api::update_entity(client, VALUES, p.str("uuid"), body));
              });
}

// ---- variables -----------------------------------------------------------------------

cli::CommandPtr variable_add() {
  return add_command({.entity_collection = VARIABLES,
                      .help = add_help("variable"),
                      .options = {project_option("variable"), name_option("variable", "example_variable"),
                                  description_option("variable")},
                      .body = [](Params& p) {
                        json body = named_body(p);
                        // A variable made here starts with a profile setter that lists no profiles
                        // and no element. One made by `vv set` gets a selector setter instead, see
                        // create_variable.
                        body["setter"] = json{{"kind", "profile"},
                                              {"fallback_strategy", "ignore"},
                                              {"profiles", json::array()},
                                              {"element", nullptr}};
                        return body;
                      }},
                     "UUID of the variable");
}

// The project of the run: "--project-id", else the one in the run's scope.
std::optional<std::string> run_project(const Params& p) {
  // An explicit option wins over the scope, so a single command can work in another project than
  // the one the run is scoped to.
  if (auto given = p.get("project_id")) return given;
  const auto& scope = p.ctx().auth_data.scope;
  const std::string prefix = "project:";
  // rfind with position 0 matches at the start only. For "project:1234" the prefix has 8
  // characters and substr(8) gives "1234"; a bare "project:" or a scope of another kind falls
  // through to no project.
  if (scope && scope->rfind(prefix, 0) == 0 && scope->size() > prefix.size()) return scope->substr(prefix.size());
  return std::nullopt;
}

// An empty result means that the variable does not exist, which variable_set takes as the signal
// to create it. Every other trouble has to surface as an exception, or a variable could be created
// by mistake.
std::optional<json> find_variable(api::CollectionBaseClient& client, const std::string& reference) {
  if (cli::is_valid_uuid(reference)) {
    // Only NotFound is turned into an empty result. A failed connection or a refused request
    // passes through to the caller.
    try {
      return client.get(VARIABLES, reference);
    } catch (const NotFound&) {
      return std::nullopt;
    }
  }
  json found = api::list_entities(client, VARIABLES, json{{"name", reference}});
  // `set` is about to write, so it does not pick one of several variables with the same name; the
  // user has to name one by UUID.
  if (found.size() > 1) throw CommandError(fmt::format("Multiple variables with name {} found; use UUID", reference));
  if (found.empty()) return std::nullopt;
  return found[0];
}

// Called only after find_variable has come back empty. The project is needed just for this step,
// so setting a variable that exists works without one.
json create_variable(api::CollectionBaseClient& client, const Params& p, const std::string& reference) {
  auto project = run_project(p);
  if (!project) {
    throw CommandError(
        "Unable to create variable: project id is not set. Provide it via '--project-id' (or set 'project_id' in "
        "config).");
  }
  // The reference is carried into the new record: a UUID becomes its UUID, while a name gets a
  // fresh UUID and serves as the name unless --name is given. `vv set db_port 5432` thus creates
  // "db_port", and a later run with the same reference finds it again.
  json body{{"uuid", cli::is_valid_uuid(reference) ? reference : cli::new_uuid4()},
            {"project_id", *project},
            {"name", p.str("name", reference)},
            {"description", p.str("description")},
            {"setter", {{"kind", "selector"}, {"selector_strategy", "latest"}}}};
  return api::add_entity(client, VARIABLES, body);
}

// Runs in a fixed order: find or create the variable, delete the old values if asked, add the new
// value, show the variable. Values are added as records of their own, so without --rotate the
// earlier ones remain.
cli::CommandPtr variable_set() {
  return leaf(
      "set", "Create variable if missing and set its value by creating a new value record",
      {api::argument("var_uuid_or_name", "UUID or name of the variable"), api::argument("value", "The value")},
      {api::uuid_option("--project-id", "-p", "UUID of the project in which to deploy the variable"),
       api::text_option("--name", "", "Name of the variable to create if it does not exist"),
       api::text_option("--description", "", "Description of the variable to create if it does not exist"),
       api::flag_option("--rotate", "", "Delete all existing values for the variable before creating the new one")},
      [](Params& p) {
        const std::string reference = p.str("var_uuid_or_name");
        auto client = client_of(p);
        auto variable = find_variable(client, reference);
        if (!variable) variable = create_variable(client, p, reference);
        const std::string uuid = value_of(*variable, "uuid");
        // The same reference filters the old values and marks the new one, so a later --rotate
        // finds the records written here.
        const std::string link = api::reference(VARIABLES, uuid);
        // The list is read before the new value exists, so the new record cannot be among those
        // deleted.
        if (p.flag("rotate")) {
          for (const auto& value : api::list_entities(client, VALUES, json{{"variable", link}}))
            client.delete_(VALUES, value_of(value, "uuid"));
        }
        // The project comes from the variable's record, which keeps the value in the same project
        // whatever --project-id says. The name follows the variable, as in "db_port_value", so
        // repeated runs create values of equal name that differ by UUID.
        api::add_entity(client, VALUES,
                        json{{"uuid", cli::new_uuid4()},
                             {"project_id", variable->value("project_id", json())},
                             {"name", value_of(*variable, "name") + "_value"},
                             {"description", ""},
                             {"value", cli::convert_to_nearest_type(p.str("value"))},
                             {"variable", link}});
        // Fetched again because the copy in hand dates from before the new value was added.
        cli::show_data(client.get(VARIABLES, uuid));
      });
}

// The variable may be given by name, but the value must be a UUID. A name shared by several
// variables resolves to the first one listed.
cli::CommandPtr variable_select() {
  return leaf("select", "Select variable", {api::argument("uuid", "UUID or name of the variable")},
              {api::uuid_option("--value", "-v", "Uuid of the value to select as the value of the variable", true)},
              [](Params& p) {
                auto client = client_of(p);
                std::string uuid = uuid_by_first_name(client, VARIABLES, p.str("uuid"), "variable");
                api::action_entity(client, VARIABLES, "select_value", uuid, true, json{{"value", p.str("value")}});
              });
}

// Builds a new group on each call, so the top-level `vv` and the one under `vs` are separate
// objects with the same commands.
cli::CommandPtr variables_group() {
  auto vv = api::create_entity_group({.entity_name = "variable",
                                      .entity_collection = VARIABLES,
                                      .fields_map = {{"UUID", "uuid"},
                                                     {"Project", "project_id"},
                                                     {"Name", "name"},
                                                     {"Value", api::text_or_empty("value")},
                                                     {"Status", "status"}},
                                      .group_name = "vv"});
  vv->add(variable_add(), {"a"}).add(variable_set()).add(variable_select());
  return vv;
}

// ---- limits --------------------------------------------------------------------------

cli::CommandPtr limit_add() {
  return add_command({.entity_collection = LIMITS,
                      .help = "Add a new limit",
                      .options = {project_option("limit"),
                                  api::text_option("--resource-name", "-r", "Resource name of the limit", std::nullopt, true),
                                  api::text_option("--field-name", "-f", "Resource field name of the limit"),
                                  int_option("--limit", "-l", "Limit", std::nullopt, true)},
                      .body = [](Params& p) {
                        json body{{"project_id", p.str("project_id")},
                                  {"resource_name", p.str("resource_name")},
                                  {"limit", p.integer("limit").value_or(0)}};
                        // The field name is optional, and without it the body has no such key at
                        // all instead of an empty one.
                        put_text(body, "field_name", p, "field_name");
                        return body;
                      }},
                     "UUID of the limit");
}

// The argument is of kind Uuid, since limits have no name to look up. There is no option for the
// field name, so this command leaves it as it is.
cli::CommandPtr limit_update() {
  return leaf("update", "Update limit", {api::argument("uuid", "UUID of the limit", cli::Kind::Uuid)},
              {api::text_option("--project-id", "-p", "Uuid of the project"),
               api::text_option("--resource-name", "-r", "Resource name of the limit"),
               int_option("--limit", "-l", "Limit")},
              [](Params& p) {
                json body = json::object();
                put_text(body, "project_id", p, "project_id");
                put_text(body, "resource_name", p, "resource_name");
                put_int(body, "limit", p, "limit");
                // Checked before a client is made, so a call without options ends as a usage error
                // and sends no request.
                if (body.empty()) throw UsageError("At least one option to update must be provided.");
                auto client = client_of(p);
                cli::show_data(api::update_entity(client, LIMITS, p.str("uuid"), body));
              });
}

}  // namespace

cli::CommandPtr make_vv_group() { return variables_group(); }

cli::CommandPtr make_vs_group() {
  auto vs = cli::make_group("vs", "vs group in the Zelvorn installation");
  auto profiles = api::create_entity_group({.entity_name = "profile",
                                            .entity_collection = PROFILES,
                                            .fields_map = {{"UUID", "uuid"},
                                                           {"Project", "project_id"},
                                                           {"Name", "name"},
                                                           {"ProfileType", "profile_type"},
                                                           {"Active", "active"},
                                                           {"Status", "status"}}});
  profiles->add(profile_add(), {"a"}).add(profile_activate());
  auto values = api::create_entity_group({.entity_name = "value",
                                          .entity_collection = VALUES,
                                          .fields_map = {{"UUID", "uuid"},
                                                         {"Project", "project_id"},
                                                         {"Name", "name"},
                                                         {"Variable", "variable_id"},
                                                         {"Value", "value"},
                                                         {"ReadOnly", "read_only"},
                                                         {"Status", "status"}}});
  values->add(value_add(), {"a"}).add(value_update(), {"u"});
  // The group keeps its own name "vv" here and gets the longer words as aliases, so `vs vv` and
  // `vs variables` lead to the same commands.
  vs->add(profiles).add(values).add(variables_group(), {"v", "variables", "vars"});
  return vs;
}

// The clear command is switched on here, as it is not for profiles, values and variables.
cli::CommandPtr make_limits_group() {
  auto limits = api::create_entity_group({.entity_name = "limit",
                                          .entity_collection = LIMITS,
                                          .fields_map = {{"UUID", "uuid"},
                                                         {"Project", "project_id"},
                                                         {"Resource Name", "resource_name"},
                                                         {"Field Name", "field_name"},
                                                         {"Limit", "limit"},},
                                          .add_clear_command = true});
  limits->add(limit_add(), {"a"}).add(limit_update(), {"u"});
  return limits;
}

}  // namespace zelvorn::resources
