/*
 * Builds the command group for repositories and their elements, plus the push command, which is
 * also used outside the group. Listing commands come from the generic entity group, while the
 * handwritten ones turn parsed options into a JSON body or hand them to the upload and push code.
 * Adding and updating share one option builder and one driver-spec builder, so a new repository
 * field usually touches both commands. Element listings pass through a filter that drops
 * development versions and sorts the rest before they are shown.
 */
#include "repo/commands.hpp"

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/utils.hpp"
#include "cli/version.hpp"
#include "commands/resources/family_commands.hpp"
#include "repo/push.hpp"
#include "repo/repositories.hpp"

namespace zelvorn::repo {

using cli::Params;

namespace {

// The add command defaults to "lazy", so that entry has to stay in this list.
const std::vector<std::string> SYNC_MODES{"copy", "lazy"};
const std::vector<std::string> REPOSITORY_STATUSES{"NEW", "ACTIVE", "IN_PROGRESS", "DISABLED", "ERROR"};

// Reads the address nested at driver_spec.url for the URI column. A missing or non-object spec,
// and a missing or null url, all give an empty cell instead of an exception.
std::string driver_url(const json& record) {
  auto spec = record.find("driver_spec");
  if (spec == record.end() || !spec->is_object()) return "";
  auto url = spec->find("url");
  return url == spec->end() || url->is_null() ? "" : cli::value_text(*url);
}

// Shortens a repository reference to its UUID by testing the last 36 characters, the length of a
// UUID in its usual dashed form. A path ending in /123e4567-e89b-12d3-a456-426614174000 becomes
// just that UUID; text with no UUID at its end is shown whole.
std::string repository_column(const json& record) {
  auto it = record.find("repository");
  if (it == record.end() || it->is_null()) return "";
  const std::string reference = cli::value_text(*it);
  // Without this check the unsigned subtraction would wrap for shorter text and substr would
  // throw.
  if (reference.size() >= 36) {
    if (auto uuid = cli::canonical_uuid(reference.substr(reference.size() - 36))) return *uuid;
  }
  return reference;
}

// Always writes kind and url, so callers make sure --repo-url is there: add requires it, update
// tests for it first. Credentials are written only when given, which leaves their keys out instead
// of storing empty ones.
json driver_spec_of(const Params& p) {
  json spec{{"kind", "nginx"}, {"url", p.str("repo_url")}};
  if (auto user = p.get("repo_user")) spec["username"] = *user;
  if (auto password = p.get("repo_password")) spec["password"] = *password;
  return spec;
}

// One list serves two commands. With with_defaults true, for add, unset options get a value and
// the URL is required; with false, for update, they stay unset, since a default would otherwise
// reset, say, a priority of 10 to 2048 when only the name is changed.
std::vector<cli::Option> repository_options(bool with_defaults) {
  // The empty default needs both flags, so --repo-user and --repo-password never get one and
  // driver_spec_of can tell that they were left out.
  auto text = [&](std::string long_name, std::string short_name, std::string help, bool empty_default = false) {
    return api::text_option(std::move(long_name), std::move(short_name), std::move(help),
                            with_defaults && empty_default ? std::optional<std::string>("") : std::nullopt);
  };
  auto project = api::uuid_option("--project-id", "-p", "UUID of the project in which to deploy the repository",
                                  with_defaults);
  auto url = api::text_option("--repo-url", "", "URL of the repository. Example: "
                                                "https://repo.example.com/zelvorn-elements/");
  url.required = with_defaults;
  return {project,
          text("--name", "-n", "Name of the repository", true),
          text("--description", "-D", "Description of the repository", true),
          resources::int_option("--priority", "", "Priority of the repository (0-4096)",
                                with_defaults ? std::optional<long long>(2048) : std::nullopt),
          resources::int_option("--refresh-rate", "", "Refresh rate of the repository in seconds",
                                with_defaults ? std::optional<long long>(3600) : std::nullopt),
          resources::choice_option("--sync-mode", "", "Sync mode of the repository", SYNC_MODES,
                                   with_defaults ? std::optional<std::string>("lazy") : std::nullopt),
          url,
          text("--repo-user", "", "Username for the repository"),
          text("--repo-password", "", "Password for the repository")};
}

cli::CommandPtr repo_add() {
  return resources::add_command(
      {.entity_collection = REPOSITORIES,
       .help = "Add a new repository",
       .options = repository_options(true),
       .body = [](Params& p) {
         // The fallbacks 2048, 3600 and "lazy" repeat the defaults in repository_options; change
         // them in both places.
         return json{{"project_id", p.str("project_id")},
                     {"name", p.str("name")},
                     {"description", p.str("description")},
                     {"priority", p.integer("priority").value_or(2048)},
                     {"refresh_rate", p.integer("refresh_rate").value_or(3600)},
                     {"sync_mode", p.str("sync_mode", "lazy")},
                     {"driver_spec", driver_spec_of(p)}};
       }},
      "UUID of the repository");
}

cli::CommandPtr repo_update() {
  auto options = repository_options(false);
  // Status can be set only on an existing repository; add does not offer it.
  options.push_back(resources::choice_option("--status", "", "Status of the repository", REPOSITORY_STATUSES));
  return resources::leaf("update", "Update repository", {api::argument("uuid", "UUID or name of the repository")},
                         options, [](Params& p) {
                           json body = json::object();
                           resources::put_text(body, "project_id", p, "project_id");
                           resources::put_text(body, "name", p, "name");
                           resources::put_text(body, "description", p, "description");
                           resources::put_text(body, "status", p, "status");
                           resources::put_int(body, "priority", p, "priority");
                           resources::put_int(body, "refresh_rate", p, "refresh_rate");
                           resources::put_text(body, "sync_mode", p, "sync_mode");
                           // The driver spec is sent as a whole object, so it is built only when a
                           // new URL comes with it.
                           if (p.has("repo_url")) body["driver_spec"] = driver_spec_of(p);
                           auto client = resources::client_of(p);
                           cli::show_data(api::update_entity(client, REPOSITORIES, p.str("uuid"), body));
                         });
}

// Looks up the UUID first, because the action is addressed by UUID while the user may type a name.
// The message repeats the reference as typed, and is printed last so that an exception from the
// lookup or the action prevents it.
cli::CommandPtr repo_refresh() {
  return resources::leaf("refresh", "Refresh repository", {api::argument("name_or_uuid", "Name or UUID of the repository")},
                         {}, [](Params& p) {
                           auto client = resources::client_of(p);
                           const std::string reference = p.str("name_or_uuid");
                           const std::string uuid = api::get_entity_uuid(client, REPOSITORIES, reference);
                           api::action_entity(client, REPOSITORIES, "refresh", uuid, true, json::object());
                           cli::echo(fmt::format("Repository {} was refreshed successfully",
                                                 cli::paint(reference, cli::Color::Green, cli::color_enabled(stdout))));
                         });
}

cli::CommandPtr repo_upload() {
  auto repository = api::text_option("--repository", "-r", "Repository name or UUID to upload element to");
  repository.required = true;
  return resources::leaf("upload", "Upload a manifest as an element to a repository",
                         {api::argument("manifest", "Manifest file to upload", cli::Kind::Path)}, {repository},
                         [](Params& p) {
                           auto client = resources::client_of(p);
                           do_upload(client, p.str("repository"), p.str("manifest"));
                         });
}

// Lists elements through the generic group, with deletion switched off. The fetched records go
// through filter_repo_elements before display, and an absent --dev counts as false.
cli::CommandPtr repo_elements() {
  auto group = api::create_entity_group(
      {.entity_name = "repo element",
       .entity_collection = REPO_ELEMENTS,
       .fields_map = {{"UUID", "uuid"},
                      {"Project", "project_id"},
                      {"Name", "name"},
                      {"Version", "version"},
                      {"Repository", cli::ColumnSource(std::function<std::string(const json&)>(repository_column))},
                      {"Status", "status"}},
       .group_name = "elements",
       .add_delete_command = false,
       .post_fetch_handler = [](json records,
                                const api::OptionValues& values) {
         return filter_repo_elements(std::move(records), values.value("dev", json(false)) == json(true));
       },
       .extra_options = {api::flag_option("--dev", "", "Show all versions including dev")}});
  group->help = "Manage repo elements";
  return group;
}

}  // namespace

// Anything but an array comes back unchanged. Otherwise the result is a new array, filtered unless
// dev is set, and sorted by name and then by ascending version in either case.
json filter_repo_elements(json records, bool dev) {
  if (!records.is_array()) return records;
  // Matches exactly three numeric parts: 1.2.3 passes, while 1.2, v1.2.3 and 1.2.3-dev do not.
  // Being static, it is compiled once.
  static const std::regex stable(R"(^\d+\.\d+\.\d+$)");
  json kept = json::array();
  for (auto& record : records) {
    // Entries that are not objects skip the filter and are kept, as value() would throw on them.
    if (!dev && record.is_object()) {
      const json version = record.value("version", json());
      const json status = record.value("status", json());
      const bool plain = version.is_string() && std::regex_match(version.get<std::string>(), stable);
      // A development version stays visible while its status is out of the ordinary: 1.2.3-dev is
      // dropped when NEW, AVAILABLE or without a status, but kept when ERROR.
      const bool busy = !status.is_null() && status != "NEW" && status != "AVAILABLE";
      if (!plain && !busy) continue;
    }
    kept.push_back(std::move(record));
  }
  // Versions are compared parsed, since as text 1.10.0 would sort before 1.9.0. Missing or
  // unparsable ones count as 0.
  auto version_of = [](const json& record) {
    const json version = record.is_object() ? record.value("version", json()) : json();
    std::optional<cli::Version> parsed;
    if (version.is_string()) parsed = cli::Version::parse(version.get<std::string>());
    return parsed ? *parsed : *cli::Version::parse("0");
  };
  auto name_of = [](const json& record) {
    const json name = record.is_object() ? record.value("name", json("")) : json("");
    return name.is_string() ? name.get<std::string>() : cli::value_text(name);
  };
  // The stable sort keeps records with equal name and version in the order they arrived.
  std::stable_sort(kept.begin(), kept.end(), [&](const json& a, const json& b) {
    const std::string name_a = name_of(a), name_b = name_of(b);
    if (name_a != name_b) return name_a < name_b;
    return version_of(a) < version_of(b);
  });
  return kept;
}

// Each call builds a separate command, as both the root table and the repo group register one.
cli::CommandPtr make_push_command() {
  auto params = resources::multi_option("--driver-params", "",
                                        "Additional params to pass to the driver. The format is 'key=value'. For "
                                        "example: --driver-params url=https://repo.example.com/ --driver-params "
                                        "auth='[\"user\",\"password\"]'");
  auto element_dir = api::option("--element-dir", "-e", "Directory where element artifacts are stored", cli::Kind::Path);
  element_dir.default_value = "output";
  auto force = api::flag_option("--force", "-f", "Force push even if the element already exists");
  force.default_value = "false";
  force.show_default = true;
  auto latest = api::flag_option("--latest", "-l", "Push the element too as the latest version (if stable version)");
  latest.default_value = "false";
  latest.show_default = true;
  auto project_dir = api::argument("project_dir", "", cli::Kind::Path);
  project_dir.required = false;
  auto push = resources::leaf(
      "push", "Push the element to the repository", {project_dir},
      {cli::path_valued(api::text_option("--zelvorn-cfg-file", "-c", "Name of the project configuration file", "zelvorn.yaml")),
       api::text_option("--driver", "-d", "Driver to use, nginx for example"), params,
       api::text_option("--target", "-t", "Target repository to push to"), element_dir, force, latest},
      [](Params& p) {
        auto target = p.get("target");
        // Target and driver are passed on as optionals, so load_repo_driver can see that they were
        // not given; the project directory falls back to the current one.
        auto driver = load_repo_driver(p.str("zelvorn_cfg_file", "zelvorn.yaml"), target, p.str("project_dir", "."),
                                       p.ctx().cfg_path, p.get("driver"), p.list("driver_params"));
        do_push(*driver, p.str("element_dir", "output"), p.flag("force"), p.flag("latest"));
      });
  return push;
}

cli::CommandPtr make_repo_group() {
  auto repo = cli::make_group("repo", "Manage Zelvorn repository");
  auto generated = api::create_entity_group({.entity_name = "repository",
                                             .entity_collection = REPOSITORIES,
                                             .fields_map = {{"UUID", "uuid"},
                                                            {"Project", "project_id"},
                                                            {"Name", "name"},
                                                            {"Priority", "priority"},
                                                            {"Refresh Rate", "refresh_rate"},
                                                            {"Sync mode", "sync_mode"},
                                                            {"URI", cli::ColumnSource(std::function<std::string(const json&)>(driver_url))},
                                                            {"Status", "status"}}});
  // Moves the generated commands, with their names and aliases, into the handwritten group; the
  // generated group itself is then discarded.
  for (const auto& child : generated->children) repo->add(child.command, child.aliases, child.name);
  repo->add(repo_add(), {"a"})
      .add(repo_update(), {"u"})
      .add(repo_refresh())
      .add(repo_upload())
      .add(repo_elements(), {"e"})
      .add(make_push_command());
  return repo;
}

}  // namespace zelvorn::repo
