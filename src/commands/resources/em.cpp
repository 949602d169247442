// `zelvorn em`: the element manager's groups. Elements and manifests are
// made by the deploy subsystem; exports, imports, resources and services
// are here, with `services restart` over SSH.
#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "api/ssh_keys.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"
#include "commands/resources/family_commands.hpp"
#include "commands/resources/platform.hpp"
#include "targets/compute_targets.hpp"
#include "targets/ssh_access.hpp"

namespace zelvorn::resources {

using cli::Params;

namespace {

// restart_service looks the service up in the same collection that the group's own commands use.
constexpr const char* SERVICES = "/v1/em/services/";

// Exports and imports show the same columns, so one builder serves both and differs only in name
// and path. The delete command is switched off, and make_em_group attaches no add or update to
// either.
cli::CommandPtr link_group(const char* entity, const char* collection) {
  return api::create_entity_group({.entity_name = entity,
                                   .entity_collection = collection,
                                   .fields_map = {{"UUID", "uuid"},
                                                  {"Name", "name"},
                                                  {"Kind", "kind"},
                                                  {"Link", "link"},
                                                  {"Element", "element"}},
                                   .add_delete_command = false});
}

// A JSON string gives its bare content; other kinds go through value_text, because
// get<std::string>() throws on them.
std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : cli::value_text(value); }

// Strips line ends from the tail only, so "done\r\n" becomes "done" while inner breaks stay. The
// empty check comes first because back() on an empty string is undefined.
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void restart_on(const std::string& service_name, const std::string& user, const std::string& private_key,
                const std::vector<json>& targets, bool yes) {
  const std::string remote = "echo " + deploy::shell_quote("restarting service " + service_name);
  for (const auto& target : targets) {
    for (const auto& address : target.value("ips", json::array())) {
      auto ip = deploy::valid_ip(address);
      if (!ip) {
        cli::logger().warning(deploy::skipped_address_warning(address));
        continue;
      }
      cli::logger().info("Restarting service on " + *ip);
      if (!yes && !cli::confirm(fmt::format("Restart service {} on {}?", service_name, *ip), true)) continue;
      auto result = cli::run_command(deploy::ssh_argv(user, *ip, private_key, false, remote), false);
      if (result.exit_code != 0) throw CommandError(trim_end(result.err));
      cli::logger().info(fmt::format("Service {} restarted on {}: {}", service_name, *ip, trim_end(result.out)));
    }
  }
}

// Gives the run its own SSH key: the public half is registered for each target, the commands run
// with the private half, and the registrations are removed again whether the run succeeds or
// fails.
void restart_service(Params& p) {
  auto client = client_of(p);
  json service = api::get_entity(client, SERVICES, p.str("name"));
  // A missing name becomes an empty string, and one that is not a string is still turned into
  // text.
  const std::string service_name = text(service.value("name", json("")));
  auto targets = deploy::get_compute_targets_from_service(client, service);
  const std::string user = p.str("user", deploy::BOOTSTRAP_USER);

  // A random name makes it unlikely that two runs register a key under the same one.
  const std::string key_name = api::generate_random_ssh_key_name();
  auto keys = api::generate_keys(key_name);
  // Registration needs the key's text, so the public file is read; the private key stays a file
  // and ssh gets its path.
  const std::string public_key = deploy::read_key_file(keys.public_key.string());
  // Declared outside the try so that the handler can see it. If the third of three registrations
  // fails, it holds the first two, and those are what gets removed.
  std::vector<json> records;
  try {
    for (const auto& target : targets) {
      records.push_back(deploy::register_access_key(client, target, key_name, public_key, user));
    }
    // Must come before the first ssh call, since a host that does not have the key yet would
    // refuse the login.
    api::wait_for_ssh_keys(client, records, deploy::ssh_key_check_interval());
    restart_on(service_name, user, keys.private_key.string(), targets, p.flag("y"));
  } catch (...) {
    // Catches everything, so the keys also go when a remote command fails; the bare throw then
    // passes the original exception on unchanged.
    deploy::remove_access_keys(client, records);
    throw;
  }
  // The removal for the normal path. It stands after the try, so an error here does not start a
  // second removal.
  deploy::remove_access_keys(client, records);
}

cli::CommandPtr services_group() {
  auto services = api::create_entity_group(
      {.entity_name = "service",
       .entity_collection = SERVICES,
       .fields_map = {{"UUID", "uuid"}, {"Project", "project_id"}, {"Name", "name"}, {"Status", "status"}}});
  auto add = add_command({.entity_collection = SERVICES,
                          .help = "Add a new service to the Zelvorn installation",
                          .options = {api::uuid_option("--project-id", "-p",
                                                       "Name of the project in which to deploy the service", true),
                                      api::text_option("--name", "-n", "Name of the service", "test_service"),
                                      api::text_option("--description", "-D", "Description of the service", "")},
                          .body =
                              [](Params& p) {
                                // The description is sent even when not given, as an empty string.
                                return json{{"project_id", p.str("project_id")},
                                            {"name", p.str("name")},
                                            {"description", p.str("description")}};
                              }},
                         "UUID of the service");
  // Needs no handler: each option is paired with the body field it sets.
  auto update = api::make_update_command(
      {.entity_collection = SERVICES,
       .help = "Update service",
       .fields = {{api::uuid_option("--project-id", "-p", "Name of the project in which to deploy the service"),
                   "project_id"},
                  {api::text_option("--name", "-n", "Name of the service"), "name"},
                  {api::text_option("--description", "-D", "Description of the service"), "description"}}});
  // restart_service reads these by key: the argument as "name" and --y as "y". Renaming one here
  // means renaming it there too.
  auto restart = leaf("restart", "Restart service on its nodes", {api::argument("name", "UUID or name of the service")},
                      {api::text_option("--user", "", "ssh user name", deploy::BOOTSTRAP_USER),
                       api::flag_option("--y", "-y", "Automatically answer yes for all questions")},
                      restart_service);
  restart->hidden = true;
  services->add(add, {"a"}).add(update, {"u"}).add(restart);
  return services;
}

}  // namespace

cli::CommandPtr make_em_group(cli::CommandPtr elements, cli::CommandPtr manifests) {
  auto em = cli::make_group("em", "em group in the Zelvorn installation");
  em->add(std::move(elements), {"e", "elements"})
      .add(link_group("export", "/v1/em/exports/"))
      .add(link_group("import", "/v1/em/imports/"), {"i"})
      .add(std::move(manifests), {"m"})
      .add(api::create_entity_group({.entity_name = "resource",
                                     .entity_collection = "/v1/em/resources/",
                                     .fields_map = {{"UUID", "uuid"},
                                                    {"Name", "name"},
                                                    {"Kind", "kind"},
                                                    {"Full hash", "full_hash"},
                                                    {"Status", "status"},
                                                    {"Created at", "created_at"},
                                                    {"Updated at", "updated_at"}},
                                     .add_delete_command = false}),
           {"r"})
      .add(services_group(), {"s"});
  return em;
}

}  // namespace zelvorn::resources
