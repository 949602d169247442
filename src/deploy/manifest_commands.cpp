// `zelvorn em manifests`: the manifests the element manager knows, and the
// validation of a manifest file or of an element's manifest in an HTTP
// repository (no platform account needed for that).
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/endpoints.hpp"
#include "cli/yaml.hpp"
#include "targets/compute_targets.hpp"
#include "deploy/element_commands.hpp"
#include "element/manifest.hpp"
#include "element/schema.hpp"

namespace zelvorn::deploy {

using cli::Params;

namespace {

// The generated group commands and the hand-written show and uninstall share this one collection
// path, so a change here moves them together.
constexpr const char* MANIFESTS = "/v1/em/manifests/";

using cli::field_text;
std::string green(const std::string& s) { return cli::paint(s, cli::Color::Green, cli::color_enabled(stdout)); }
// Joins the two fields for messages: name "core" and version "1.2.0" give "core (1.2.0)", in green
// where colour is on.
std::string name_version(const json& manifest) {
  return green(fmt::format("{} ({})", field_text(manifest, "name"), field_text(manifest, "version")));
}

// Prints the manifest first, then its non-empty sections, then a table of resources read with a
// second request.
void show_cmd(Params& p) {
  auto client = api::get_user_api_client(p.ctx().auth_data);
  json manifest = api::get_entity(client, MANIFESTS, p.str("uuid"));
  cli::show_data(manifest);
  const std::pair<const char*, const char*> sections[] = {{"resources", "Resources json:"},
                                                          {"requirements", "Requirements json:"},
                                                          {"imports", "Imports json:"},
                                                          {"exports", "Exports json:"}};
  for (const auto& [key, title] : sections) {
    // The key is tested before it is read because operator[] on a non-const json object would
    // insert a null under a missing key.
    if (!manifest.contains(key) || !has_content(manifest[key])) continue;
    cli::logger().info(title);
    // By default dump throws on text that is not valid UTF-8; the replace handler substitutes the
    // bad bytes, so one broken string does not end the command.
    std::cout << manifest[key].dump(4, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  // The UUID comes from the fetched manifest, not from the argument, which may also be a name.
  json resources = api::list_entities(client, element_resources_collection(field_text(manifest, "uuid")));
  cli::logger().info("Resources:");
  // An answer that is not an array is shown as a table without rows.
  cli::print_table(cli::fill_table(resources.is_array() ? resources : json::array(),
                                   {{"UUID", "uuid"},
                                    {"Name", "name"},
                                    {"Kind", "kind"},
                                    {"Full hash", std::function<std::string(const json&)>(
                                                      [](const json& r) { return field_text(r, "full_hash"); })},
                                    {"Status", "status"},
                                    {"Created at", "created_at"},
                                    {"Updated at", "updated_at"}}));
}

// A regular file at the given path wins over an element of the same name; the repository is read
// only when there is no such file.
void validate_cmd(Params& p) {
  const std::string argument = p.str("path_or_name");
  const std::string repository = p.str("repository");
  std::error_code ec;
  json manifest;
  // With the error_code overload, a path that cannot be examined counts as "not a file" and is
  // then looked up as an element name instead of throwing.
  if (std::filesystem::is_regular_file(argument, ec)) {
    manifest = cli::load_yaml_file(argument);
    if (manifest.is_null()) throw SchemaValidationError(fmt::format("Manifest file {} is empty", argument));
  } else {
    repo::Repository reader(repository);
    manifest = reader.get_manifest(argument);
  }
  // Validation gets its own copy, so the name and version reported below are those of the manifest
  // as it was loaded.
  json copy = manifest;
  validate_manifest(copy, repository);
  cli::logger().info(fmt::format("Manifest {} validated successfully", name_version(manifest)));
}

// The lookup comes first for two reasons: the action is addressed by UUID while the user may give
// a name, and the message needs the name and version after the uninstall.
void uninstall_cmd(Params& p) {
  auto client = api::get_user_api_client(p.ctx().auth_data);
  json manifest = api::get_entity(client, MANIFESTS, p.str("uuid_or_name"));
  api::action_entity(client, MANIFESTS, "uninstall", field_text(manifest, "uuid"));
  cli::logger().info(fmt::format("Manifest {} was uninstalled successfully", name_version(manifest)));
}

}  // namespace

cli::CommandPtr make_manifests_group() {
  // The stock show command is switched off because show_cmd, added below under the same role, also
  // prints sections and resources.
  auto manifests = api::create_entity_group(
      {.entity_name = "manifest",
       .entity_collection = MANIFESTS,
       .fields_map = {{"UUID", "uuid"}, {"Name", "name"}, {"Version", "version"}, {"Status", "status"}},
       .add_show_command = false});
  auto show = cli::make_command("show", "Show manifest", show_cmd);
  show->arg(cli::argument("uuid", "manifest name or UUID"));
  auto validate = cli::make_command("validate", "Validate manifest", validate_cmd);
  validate->arg(cli::argument("path_or_name", "manifest file or element name"));
  validate->opt(cli::text_option("--repository", "-r", "Repository endpoint", cli::default_element_repository_url() + "/"));
  // This acts on the option added last, so it must directly follow the --repository line.
  validate->options.back().show_default = true;
  auto uninstall = cli::make_command("uninstall", "Uninstall manifest by UUID or name", uninstall_cmd);
  uninstall->arg(cli::argument("uuid_or_name", "manifest name or UUID"));
  manifests->add(show, {"get", "g"}).add(validate).add(uninstall);
  return manifests;
}

}  // namespace zelvorn::deploy
