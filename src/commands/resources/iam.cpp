/*
 * Builds the `iam` command tree for the platform's identity records. iam_groups() is a table that
 * pairs an entity's description with an alias and its own extra commands, and make_iam_group()
 * turns the rows into subgroups and hangs `introspect` beside them. The add commands hand the
 * shared api::make_add_command() a body function that turns parsed parameters into the JSON to
 * send. The actions on a single user go through user_action(). The reading commands fetch several
 * collections and join them here by UUID, taking the UUIDs out of reference fields with
 * api::last_segment().
 */
#include "commands/resources/iam.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"

namespace zelvorn::resources {

using api::json;
using cli::Kind;
using cli::Option;
using cli::Params;

namespace {

constexpr const char* ORGANIZATIONS = "/v1/iam/organizations/";
// The path holds a placeholder, so it can't be listed as it stands: user_info() fills in
// organization_uuid for one organization at a time, and the add command takes the same name as an
// option.
constexpr const char* MEMBERS = "/v1/iam/organizations/{organization_uuid}/members/";
constexpr const char* PROJECTS = "/v1/iam/projects/";
constexpr const char* CLIENTS = "/v1/iam/clients/";
constexpr const char* IDPS = "/v1/iam/idp/";
constexpr const char* PERMISSIONS = "/v1/iam/permissions/";
constexpr const char* ROLES = "/v1/iam/roles/";
constexpr const char* PERMISSION_BINDINGS = "/v1/iam/permission_bindings/";
constexpr const char* USERS = "/v1/iam/users/";
constexpr const char* ROLE_BINDINGS = "/v1/iam/role_bindings/";

// Built once, on the first call, and shared by the `permission` group and permissions_of_role(),
// so both print the same columns.
const cli::FieldsMap& permission_fields() {
  static const cli::FieldsMap fields{{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}};
  return fields;
}

// ---- options ---------------------------------------------------------------------

Option name_option(const char* default_name) { return api::text_option("--name", "-n", "Name", default_name); }
// Carries a default, which is why the add bodies read `description` with p.str() and without a
// check.
Option description_option() { return api::text_option("--description", "-D", "Description", ""); }
// Roles and role bindings may exist without a project, so their commands pass false and must test
// for the value; the other callers pass true and read it directly.
Option project_option(bool required) {
  return api::uuid_option("--project-id", "-p", "UUID of the project", required);
}
// Starts as a text option and is then switched to Kind::Choice with its list of values. Without a
// default the option may be absent, as with a member's --role, and the body has to test for it;
// with one, such as HS256 for a client, the body can read it straight away.
Option choice_option(std::string long_name, std::string short_name, std::string help,
                     std::vector<std::string> choices, std::optional<std::string> default_value = std::nullopt) {
  Option o = api::text_option(std::move(long_name), std::move(short_name), std::move(help), std::move(default_value));
  o.kind = Kind::Choice;
  o.choices = std::move(choices);
  return o;
}
// Shared by the commands that act on a single user. user_action() reads the value back under the
// name `uuid`, so the two must agree.
cli::Argument uuid_argument() { return api::argument("uuid", "UUID of the user", Kind::Uuid); }

// Sets `field` to the option's value when the option was given.
void put_if_given(json& body, const std::string& field, const Params& p, const std::string& key) {
  // An option that was not given leaves the key out of the body altogether instead of sending
  // null.
  if (auto v = p.get(key)) body[field] = *v;
}

// The entity name is inserted as written, so "idp" gives "Add a new idp to the Zelvorn
// installation".
std::string add_help(const std::string& entity) {
  return fmt::format("Add a new {} to the Zelvorn installation", entity);
}

// A hidden password question; nothing when it is cancelled.
std::optional<std::string> ask_password(const std::string& question) {
  try {
    return cli::prompt(question, std::nullopt, true);
  } catch (const Abort&) {
    // Only Abort becomes an empty result; other exceptions from the prompt pass on to the caller.
    return std::nullopt;
  }
}

// The option's value wins and no question is asked. Otherwise the user is prompted, and a
// cancelled prompt comes back as JSON null, not as an exception.
json password_value(const Params& p, const std::string& key, const std::string& question) {
  if (auto given = p.get(key)) return *given;
  auto answer = ask_password(question);
  // Both branches are wrapped in json because the conditional operator needs one common type,
  // which a string and nullptr don't have.
  return answer ? json(*answer) : json(nullptr);
}

// ---- add commands ------------------------------------------------------------------

cli::CommandPtr named_add(const char* collection, const std::string& entity, const char* default_name) {
  // Serves the collections whose new records need just a name and a description, here
  // organizations and permissions. `entity` is used for the help text alone; the collection path
  // decides where the record goes.
  return api::make_add_command({.entity_collection = collection,
                                .help = add_help(entity),
                                .options = {name_option(default_name), description_option()},
                                .body = [](Params& p) {
                                  return json{{"name", p.str("name")}, {"description", p.str("description")}};
                                }});
}

// The body holds the user and perhaps a role. The organization is not in it, because it belongs in
// the placeholder of the MEMBERS path.
cli::CommandPtr organization_member_add() {
  return api::make_add_command(
      {.entity_collection = MEMBERS,
       .help = add_help("organization_member"),
       .options = {api::uuid_option("--organization-uuid", "-o", "UUID of the organization", true),
                   api::uuid_option("--user", "", "UUID of the user", true),
                   choice_option("--role", "-r", "Role of the member", {"MEMBER", "OWNER"})},
       .body = [](Params& p) {
         // The option holds a bare UUID, while the field takes a reference built from the UUID and
         // the collection it belongs to.
         json body{{"user", api::reference(USERS, p.str("user"))}};
         if (auto role = p.get("role")) {
           // The role is sent in upper case however it was typed, so "owner" goes out as "OWNER".
           // Without the option the body has no `role` key.
           std::string upper = *role;
           std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
           body["role"] = upper;
         }
         return body;
       }});
}

// The organization is required, and is sent as a reference into ORGANIZATIONS.
cli::CommandPtr project_add() {
  return api::make_add_command({.entity_collection = PROJECTS,
                                .help = add_help("project"),
                                .options = {name_option("test-project"), description_option(),
                                            api::uuid_option("--organization", "-o", "UUID of the organization", true)},
                                .body = [](Params& p) {
                                  return json{{"name", p.str("name")},
                                              {"description", p.str("description")},
                                              {"organization", api::reference(ORGANIZATIONS, p.str("organization"))}};
                                }});
}

// --client-id and --secret are required and have no defaults, unlike the name and the signature
// algorithm.
cli::CommandPtr client_add() {
  return api::make_add_command(
      {.entity_collection = CLIENTS,
       .help = add_help("client"),
       .options = {name_option("test_client"), description_option(), project_option(true),
                   api::text_option("--client-id", "", "Client ID", std::nullopt, true),
                   api::text_option("--secret", "", "Client secret", std::nullopt, true),
                   choice_option("--signature-algorithm", "-s", "Signature algorithm", {"HS256", "RS256"}, "HS256")},
       .body = [](Params& p) {
         // The project goes in as a bare UUID under `project_id`, not as a reference. The doubled
         // braces around "kind" matter: they make an object such as {"kind": "HS256"}, where a
         // single pair would make the array ["kind", "HS256"].
         return json{{"name", p.str("name")},
                     {"description", p.str("description")},
                     {"project_id", p.str("project_id")},
                     {"client_id", p.str("client_id")},
                     {"secret", p.str("secret")},
                     {"signature_algorithm", {{"kind", p.str("signature_algorithm")}}}};
       }});
}

// The callback arrives as JSON text on the command line and is embedded as a parsed value, not as
// a string.
cli::CommandPtr idp_add() {
  return api::make_add_command(
      {.entity_collection = IDPS,
       .help = add_help("idp"),
       .options = {name_option("test_idp"), description_option(), project_option(true),
                   api::uuid_option("--iam-client", "-i", "UUID of the IAM client", true),
                   api::text_option("--scope", "", "Scope"),
                   api::flag_option("--nonce_required", "", "Nonce required", true),
                   api::text_option("--callback", "", "Callback as JSON", std::nullopt, true)},
       .body = [](Params& p) {
         const std::string text = p.str("callback");
         // With false as the last argument, parse() reports bad input through a discarded value
         // instead of throwing. It must be tested before use, and the test lets the error message
         // quote the text that was typed.
         json callback = json::parse(text, nullptr, false);
         if (callback.is_discarded()) throw CommandError(fmt::format("Invalid JSON string: '{}'", text));
         // Two ways of naming another record meet here: `project_id` is a bare UUID, `iam_client`
         // a reference into CLIENTS.
         json body{{"name", p.str("name")},
                   {"description", p.str("description")},
                   {"project_id", p.str("project_id")},
                   {"iam_client", api::reference(CLIENTS, p.str("iam_client"))},
                   {"nonce_required", p.flag("nonce_required")},
                   {"callback", std::move(callback)}};
         // Scope has neither a default nor a required mark, so it is added only when given.
         put_if_given(body, "scope", p, "scope");
         return body;
       }});
}

cli::CommandPtr role_add() {
  return api::make_add_command({.entity_collection = ROLES,
                                .help = add_help("role"),
                                .options = {project_option(false), name_option("test_role"), description_option()},
                                .body = [](Params& p) {
                                  json body{{"name", p.str("name")}, {"description", p.str("description")}};
                                  // Without --project-id the body holds just the name and the
                                  // description.
                                  put_if_given(body, "project_id", p, "project_id");
                                  return body;
                                }});
}

// Ties one permission to one role within a project. permissions_of_role() later follows these
// records from the role to its permissions.
cli::CommandPtr permission_binding_add() {
  return api::make_add_command({.entity_collection = PERMISSION_BINDINGS,
                                .help = add_help("permission_binding"),
                                .options = {project_option(true), api::uuid_option("--role", "", "UUID of the role", true),
                                            api::uuid_option("--permission", "", "UUID of the permission", true)},
                                .body = [](Params& p) {
                                  return json{{"project_id", p.str("project_id")},
                                              {"role", api::reference(ROLES, p.str("role"))},
                                              {"permission", api::reference(PERMISSIONS, p.str("permission"))}};
                                }});
}

// Ties a role to a user, optionally within one project. user_info() reads these records to find a
// user's roles.
cli::CommandPtr role_binding_add() {
  return api::make_add_command({.entity_collection = ROLE_BINDINGS,
                                .help = add_help("role_binding"),
                                .options = {project_option(false), api::uuid_option("--user", "", "UUID of the user", true),
                                            api::uuid_option("--role", "", "UUID of the role", true)},
                                .body = [](Params& p) {
                                  json body{{"role", api::reference(ROLES, p.str("role"))},
                                            {"user", api::reference(USERS, p.str("user"))}};
                                  // The project is a reference under `project` here, whereas
                                  // permission bindings and roles send a bare UUID under
                                  // `project_id`.
                                  if (auto project = p.get("project_id")) body["project"] = api::reference(PROJECTS, *project);
                                  return body;
                                }});
}

// Mandatory fields and the two flags are put in the body directly, and the optional texts are
// copied only when given. The value of --name is sent as `username`.
cli::CommandPtr user_add() {
  // Each entry serves as both parameter key and body field, so it must match an option pushed
  // below. The array is static because the body function uses it without capturing it and may run
  // after user_add() has returned.
  static const char* optional_texts[] = {"first_name", "last_name", "surname", "phone", "confirmation_code",
                                         "confirmation_code_made_at", "otp_secret"};
  std::vector<Option> options{name_option("test_user"),
                              api::text_option("--password", "-p", "Password (asked for when not given)"),
                              description_option()};
  options.push_back(api::text_option("--first_name", "", "First name"));
  options.push_back(api::text_option("--last_name", "", "Last name"));
  options.push_back(api::text_option("--surname", "", "Surname"));
  options.push_back(api::text_option("--phone", "", "Phone number"));
  options.push_back(api::text_option("--email", "", "E-mail address", std::nullopt, true));
  options.push_back(api::flag_option("--email_verified", "", "The e-mail address is verified"));
  options.push_back(api::text_option("--confirmation_code", "", "E-mail confirmation code"));
  options.push_back(api::text_option("--confirmation_code_made_at", "", "When the confirmation code was made"));
  options.push_back(api::text_option("--otp_secret", "", "Two-factor authentication secret"));
  options.push_back(api::flag_option("--otp_enabled", "", "Two-factor authentication is on"));
  return api::make_add_command(
      {.entity_collection = USERS, .help = "Add a new user", .options = std::move(options), .body = [](Params& p) {
         // Read first because the password question quotes it.
         const std::string name = p.str("name");
         json body{{"username", name},
                   {"password", password_value(p, "password", "Enter password for user " + name)},
                   {"description", p.str("description")},
                   {"email", p.str("email")},
                   {"email_verified", p.flag("email_verified")},
                   {"otp_enabled", p.flag("otp_enabled")}};
         // Texts that were not given stay out of the body, while email_verified and otp_enabled
         // are in it either way.
         for (const char* key : optional_texts) put_if_given(body, key, p, key);
         return body;
       }});
}

// ---- other commands ----------------------------------------------------------------

cli::CommandPtr permissions_of_role() {
  // Goes from the role to its bindings, and from each binding to its permission, which costs one
  // request per binding. A role without bindings gives an empty table, and two bindings to the
  // same permission give two rows.
  auto c = cli::make_command("role", "List permissions bound to a role", [](Params& p) {
    auto client = api::get_user_api_client(p.ctx().auth_data);
    json role = api::get_entity(client, ROLES, p.str("role"));
    // The argument may be a name, so the filter uses the UUID from the fetched record and not the
    // text that was typed.
    json bindings = api::list_entities(client, PERMISSION_BINDINGS, json{{"role", role.value("uuid", json(""))}});
    json permissions = json::array();
    for (const auto& binding : bindings) {
      // A binding stores its permission as a reference; the last path segment is the UUID that the
      // request needs.
      permissions.push_back(client.get(PERMISSIONS, api::last_segment(binding.value("permission", ""))));
    }
    // Sorted by name as plain text, so upper-case letters come before lower-case ones. Permissions
    // with equal names keep the order of their bindings. The json default lets value() return a
    // name of whatever type, which value_text() then turns into text.
    std::stable_sort(permissions.begin(), permissions.end(), [](const json& a, const json& b) {
      return cli::value_text(a.value("name", json(""))) < cli::value_text(b.value("name", json("")));
    });
    cli::print_table(cli::fill_table(permissions, permission_fields()), p.str("output"));
  });
  c->arg(api::argument("role", "UUID or name of the role")).opt(api::output_option());
  return c;
}

// Each entry pairs an option with the record field it changes. The options are spelled out instead
// of reusing name_option() and description_option(), because those carry defaults, and a default
// could not be told from a value the user really gave.
cli::CommandPtr role_update() {
  return api::make_update_command({.entity_collection = ROLES,
                                   .help = "Update role",
                                   .fields = {{project_option(false), "project_id"},
                                              {api::text_option("--name", "-n", "Name"), "name"},
                                              {api::text_option("--description", "-D", "Description"), "description"}}});
}

// --name changes `username`, as in user_add(). As in role_update(), no option has a default.
cli::CommandPtr user_update() {
  std::vector<api::UpdateField> fields{{api::text_option("--name", "-n", "User name"), "username"},
                                       {api::text_option("--description", "-D", "Description"), "description"}};
  // Naming std::pair in the first entry fixes the element type of the list; the plain braces that
  // follow are converted to it.
  for (auto [option, help] : {std::pair{"first-name", "First name"}, {"last-name", "Last name"},
                               {"surname", "Surname"}, {"phone", "Phone number"}, {"email", "E-mail address"}}) {
    std::string field = option;
    // Option names use dashes and record fields underscores: "first-name" becomes the option
    // --first-name and the field `first_name`.
    std::replace(field.begin(), field.end(), '-', '_');
    fields.push_back({api::text_option(std::string("--") + option, "", help), field});
  }
  return api::make_update_command({.entity_collection = USERS,
                                   .help = "Update user",
                                   .fields = std::move(fields),
                                   .nothing_to_send = "No data to update"});
}

// Runs a named action on the user given by the `uuid` argument, so it suits only commands that
// declare uuid_argument(). `arguments` is the JSON object passed along with the action.
void user_action(Params& p, const std::string& action, const json& arguments) {
  auto client = api::get_user_api_client(p.ctx().auth_data);
  api::action_entity(client, USERS, action, p.str("uuid"), true, arguments);
}

// Takes the password from the option or else from a hidden prompt, and adds the reset code only
// when one was given.
cli::CommandPtr reset_password() {
  auto c = cli::make_command("reset_password", "Reset password of the user", [](Params& p) {
    const std::string uuid = p.str("uuid");
    auto password = p.get("new_password");
    if (!password) password = ask_password("Enter new password for user " + uuid);
    // Reached with no value only when the prompt was cancelled. The command then ends normally
    // with a message, and no request has been made.
    if (!password) {
      cli::echo("Password not provided");
      return;
    }
    json arguments{{"new_password", *password}};
    put_if_given(arguments, "code", p, "code");
    user_action(p, "reset_password", arguments);
    // Printed only if the action returned; an exception from user_action() skips it.
    cli::echo("Password reset for user " + uuid);
  });
  c->arg(uuid_argument())
      .opt(api::text_option("--code", "-c", "Reset code"))
      .opt(api::text_option("--new-password", "-n", "New password (asked for when not given)"));
  return c;
}

// The current password has to come as an option, while a missing new one is asked for through
// password_value().
cli::CommandPtr change_password() {
  auto c = cli::make_command("change_password", "Change password of the user", [](Params& p) {
    const std::string uuid = p.str("uuid");
    json arguments{{"old_password", p.str("old_password")},
                   {"new_password", password_value(p, "new_password", "Enter new_password for user " + uuid)}};
    user_action(p, "change_password", arguments);
    cli::echo("Password changed for user " + uuid);
  });
  c->arg(uuid_argument())
      .opt(api::text_option("--old-password", "-o", "Current password", std::nullopt, true))
      .opt(api::text_option("--new-password", "-n", "New password (asked for when not given)"));
  return c;
}

cli::CommandPtr confirm_email() {
  auto c = cli::make_command("confirm_email", "Confirm email of the user", [](Params& p) {
    const bool force = p.flag("force");
    // --force selects a different action by name; the arguments are an empty object in both cases.
    user_action(p, force ? "force_confirm_email" : "confirm_email", json::object());
    cli::echo(fmt::format("Email {} confirmed for user {}", force ? "force" : "", p.str("uuid")));
  });
  c->arg(uuid_argument()).opt(api::flag_option("--force", "-f", "Confirm without the confirmation code"));
  return c;
}

// The record's fields named in `keys`, in the record's own order.
json pick(const json& record, const std::set<std::string>& keys) {
  // A value that is not an object gives an empty object instead of an error. A key the record
  // lacks is simply missing from the result, not set to null.
  json out = json::object();
  if (!record.is_object()) return out;
  for (const auto& [key, value] : record.items()) {
    if (keys.count(key)) out[key] = value;
  }
  return out;
}

// Gives one result per record, in the same order, so the array's length doesn't change.
json pick_all(const json& records, const std::set<std::string>& keys) {
  json out = json::array();
  for (const auto& record : records) out.push_back(pick(record, keys));
  return out;
}

// Collects what is linked to one user: role bindings, the organizations they are a member of,
// those organizations' projects, and the roles that the bindings name. The order matters, since
// projects need the organizations and roles need the bindings.
cli::CommandPtr user_info() {
  auto c = cli::make_command("info", "Show detailed information about the user", [](Params& p) {
    auto client = api::get_user_api_client(p.ctx().auth_data);
    json user = api::get_entity(client, USERS, p.str("user"));
    // The argument may be a name, so the later filters use the UUID from the record.
    const json uuid = user.value("uuid", json(""));
    json role_bindings = api::list_entities(client, ROLE_BINDINGS, json{{"user", uuid}});

    json orgs = json::array(), members = json::array(), projects = json::array();
    // Members are listed per organization, so finding the user's memberships takes one request for
    // every organization listed, on top of the listing itself.
    for (const auto& org : api::list_entities(client, ORGANIZATIONS)) {
      const json org_uuid = org.value("uuid", json(""));
      json found = api::list_entities(client, api::fill_collection(MEMBERS, json{{"organization_uuid", org_uuid}}),
                                      json{{"user", uuid}});
      // No membership here means the organization is left out, and so are its projects further
      // down.
      if (found.empty()) continue;
      orgs.push_back(org);
      for (auto& member : found) members.push_back(std::move(member));
    }
    // Lists projects only for the organizations kept above. They are chosen by organization, not
    // by role binding, so a project can appear without the user having a role in it.
    for (const auto& org : orgs) {
      for (auto& project : api::list_entities(client, PROJECTS, json{{"organization", org.value("uuid", json(""))}}))
        projects.push_back(std::move(project));
    }
    // A set, so several bindings to the same role, say in different projects, count once.
    std::set<std::string> bound_roles;
    for (const auto& binding : role_bindings) bound_roles.insert(api::last_segment(binding.value("role", "")));
    json roles = json::array();
    // One listing filtered against the set replaces a request per role. Roles therefore come in
    // the listing's order and without repeats, and a bound role that the listing doesn't hold is
    // left out.
    for (const auto& role : api::list_entities(client, ROLES)) {
      if (bound_roles.count(cli::value_text(role.value("uuid", json(""))))) roles.push_back(role);
    }

    // The records are cut down to the fields named here, except the roles, which are shown whole.
    json info{{"user", pick(user, {"uuid", "username", "email", "first_name", "last_name", "status"})},
              {"orgs", pick_all(orgs, {"uuid", "name"})},
              {"projects", pick_all(projects, {"uuid", "name", "organization"})},
              {"role_bindings", pick_all(role_bindings, {"uuid", "role", "project", "user"})},
              {"roles", roles},
              {"org_members", pick_all(members, {"uuid", "user", "organization", "role"})}};
    cli::show_data(info, p.str("output"));
  });
  c->arg(api::argument("user", "UUID or name of the user")).opt(api::output_option());
  return c;
}

// Shows what the server reports about the current login: its project, then its permissions as a
// numbered list.
cli::CommandPtr introspect() {
  return cli::make_command("introspect", "Print introspect information", [](Params& p) {
    auto client = api::get_user_api_client(p.ctx().auth_data);
    json info = client.introspect();
    cli::echo("Project: " + cli::value_text(info.value("project_id", json())));
    // Raised before it is printed, so the list starts at 1. With no `permissions` in the reply,
    // only the project line appears.
    int position = 0;
    for (const auto& permission : info.value("permissions", json::array()))
      cli::echo(fmt::format("{}: {}", ++position, cli::value_text(permission)));
  });
}

// ---- the table of groups -------------------------------------------------------------

struct Extra {
  // A command added to a group next to the ones create_entity_group() provides.
  cli::CommandPtr command;
  // Empty by default, so a row can list a command such as reset_password() without a short name.
  std::vector<std::string> aliases = {};
};

// One row of the table: the entity's description, the short name of its group under `iam`, and the
// extra commands.
struct IamGroup {
  api::EntityGroupSpec spec;
  std::string alias;
  std::vector<Extra> extras;
};

// Returns a fresh table on each call, which lets the caller move parts out of it. Group aliases
// share one namespace under `iam` and must differ: `p` is taken by permission, so project uses
// `pr`. Command aliases need to differ only within their group, which is why `a` and `u` recur.
// Organization members name `organization` as parent because their path depends on one.
std::vector<IamGroup> iam_groups() {
  return {
      {{.entity_name = "organization",
        .entity_collection = ORGANIZATIONS,
        .fields_map = {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}},
       "o",
       {{named_add(ORGANIZATIONS, "organization", "test_name"), {"a"}}}},
      {{.entity_name = "organization_member",
        .entity_collection = MEMBERS,
        .fields_map = {{"UUID", "uuid"}, {"Organization", "organization"}, {"User", "user"}, {"Role", "role"}},
        .parents = {"organization"}},
       "om",
       {{organization_member_add(), {"a"}}}},
      {{.entity_name = "project",
        .entity_collection = PROJECTS,
        .fields_map = {{"UUID", "uuid"}, {"Name", "name"}, {"Organization", "organization"}, {"Status", "status"}}},
       "pr",
       {{project_add()}}},
      {{.entity_name = "client",
        .entity_collection = CLIENTS,
        .fields_map = {{"UUID", "uuid"}, {"Name", "name"}, {"Client ID", "client_id"}, {"Status", "status"}}},
       "c",
       {{client_add(), {"a"}}}},
      {{.entity_name = "idp",
        .entity_collection = IDPS,
        .fields_map = {{"UUID", "uuid"},
                       {"Name", "name"},
                       {"Scope", "scope"},
                       {"Iam_client", "iam_client"},
                       {"Status", "status"}}},
       "i",
       {{idp_add(), {"a"}}}},
      {{.entity_name = "permission", .entity_collection = PERMISSIONS, .fields_map = permission_fields()},
       "p",
       {{named_add(PERMISSIONS, "permission", "test_permission"), {"a"}}, {permissions_of_role(), {"r"}}}},
      {{.entity_name = "role",
        .entity_collection = ROLES,
        .fields_map = {{"UUID", "uuid"}, {"Name", "name"}, {"Status", "status"}}},
       "r",
       {{role_add(), {"a"}}, {role_update(), {"u"}}}},
      {{.entity_name = "permission_binding",
        .entity_collection = PERMISSION_BINDINGS,
        .fields_map = {{"UUID", "uuid"}, {"Role", "role"}, {"Permission", "permission"}}},
       "pb",
       {{permission_binding_add(), {"a"}}}},
      {{.entity_name = "user",
        .entity_collection = USERS,
        .fields_map = {{"UUID", "uuid"},
                       {"Username", "username"},
                       {"First Name", api::text_or_empty("first_name")},
                       {"Last Name", api::text_or_empty("last_name")},
                       {"Email", "email"},
                       {"Status", "status"}}},
       "u",
       {{user_add(), {"a"}},
        {user_update(), {"u"}},
        {reset_password()},
        {change_password()},
        {user_info()},
        {confirm_email()}}},
      {{.entity_name = "role_binding",
        .entity_collection = ROLE_BINDINGS,
        .fields_map = {{"UUID", "uuid"}, {"Role", "role"}, {"User", "user"}, {"Status", "status"}}},
       "rb",
       {{role_binding_add()}}},
  };
}

}  // namespace

// Groups are added in table order, with `introspect` last.
cli::CommandPtr make_iam_group() {
  auto iam = cli::make_group("iam", "iam group in the Zelvorn installation");
  // The loop keeps the returned table alive until it ends, so its rows can be changed and moved
  // from.
  for (auto& g : iam_groups()) {
    // The spec is moved out, so g.spec must not be read after this; the alias and the extras are
    // separate members and stay intact.
    auto group = api::create_entity_group(std::move(g.spec));
    for (auto& extra : g.extras) group->add(extra.command, extra.aliases);
    iam->add(group, {g.alias});
  }
  // Belongs to no single entity, so it sits directly under `iam`.
  iam->add(introspect(), {"intro"});
  return iam;
}

}  // namespace zelvorn::resources
