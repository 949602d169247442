// `zelvorn ee` (also `zelvorn em ee`): installed elements: listing with
// resources, imports and exports, node addresses, install, update and
// uninstall by name, UUID or manifest file, editing the manifest, adding a
// resource from the platform's manifest schema, clearing all but the base
// elements, and SSH sessions on the element's nodes.
#include "deploy/element_commands.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "api/ssh_keys.hpp"
#include "element/version.hpp"
#include "cli/signals.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"
#include "cli/prompt.hpp"
#include "cli/select.hpp"
#include "cli/utils.hpp"
#include "cli/version.hpp"
#include "cli/yaml.hpp"
#include "targets/compute_targets.hpp"
#include "deploy/editor.hpp"
#include "targets/ssh_access.hpp"
#include "repo/push.hpp"
#include "repo/repositories.hpp"

namespace zelvorn::deploy {

using cli::Params;

namespace {

// The two collections hold different records of an element: the installed one here, whose
// `manifest` field refers to the one under REPO_ELEMENTS. Install, upgrade, uninstall and edit
// actions go to the repository record, while show, ips and ssh start from the installed one.
constexpr const char* EM_ELEMENTS = "/v1/em/elements/";
constexpr const char* REPO_ELEMENTS = "/v1/repo/elements/";
constexpr const char* REPOSITORIES = "/v1/repo/repositories/";
constexpr const char* MANIFEST_SCHEMA = "/v1/em/manifests/schema/";
// Matched by exact name in remaining_elements, so a clear leaves these installed; a further
// element that must survive a clear has to be added here.
const std::set<std::string> BASE_ELEMENTS{"core", "ecosystem_realm"};
constexpr const char* NULL_PROJECT = "00000000-0000-0000-0000-000000000000";

using cli::field_text;
std::string green(const std::string& s) { return cli::paint(s, cli::Color::Green, cli::color_enabled(stdout)); }
void say(const std::string& line) { cli::logger().info(line); }

api::CollectionBaseClient client_of(const Params& p) { return api::get_user_api_client(p.ctx().auth_data); }

// Anything but an array, such as null, becomes an empty list, so loops over a response run zero
// times instead of walking an object's values. The result is a value of its own, which lets
// callers move elements out of it.
json as_list(json value) { return value.is_array() ? value : json::array(); }

// ---- choosing repository elements ------------------------------------------------------

std::map<std::string, long long> repository_priorities(api::CollectionBaseClient& client) {
  std::map<std::string, long long> out;
  try {
    for (const auto& repository : as_list(api::list_entities(client, REPOSITORIES))) {
      // A missing, null or non-numeric priority counts as 0, the same rank that
      // select_element_by_name gives to an unknown repository.
      const json priority = repository.value("priority", json());
      out[field_text(repository, "uuid")] = priority.is_number() ? priority.get<long long>() : 0;
    }
  } catch (const std::exception&) {
    // A failed listing does not stop the caller. Entries gathered before the failure are dropped,
    // so all candidates rank 0 and the version alone decides, instead of a half-filled map
    // favouring some repositories.
    out.clear();
  }
  return out;
}

// Orders versions under the version rules; texts that are no version come first.
bool version_less(const std::string& a, const std::string& b) {
  auto va = cli::Version::parse(a), vb = cli::Version::parse(b);
  // True only when `a` alone fails to parse; two unparsable texts count as equal. The sort that
  // uses this needs a strict order, in which no value is less than itself.
  if (!va || !vb) return !va && vb;
  return *va < *vb;
}

}  // namespace

// Picks the repository element to install or upgrade to. Candidates of this name lose the excluded
// one, then are narrowed to the exact version asked for, or to stable versions when none is given.
// The rest are ranked by repository priority and then by version, highest first. Running out of
// candidates at either step is a CommandError, so front() at the end has an element to return.
json select_element_by_name(api::CollectionBaseClient& client, const std::string& name,
                            const std::optional<std::string>& version, const std::optional<std::string>& excluded_uuid) {
  std::vector<json> elements;
  for (auto& element : as_list(api::list_entities(client, REPO_ELEMENTS, json{{"name", name}}))) {
    // update_cmd passes the installed element here, so that it cannot be chosen as its own target.
    if (excluded_uuid && field_text(element, "uuid") == *excluded_uuid) continue;
    elements.push_back(std::move(element));
  }
  if (elements.empty()) throw CommandError(fmt::format("No elements found with name '{}'", name));
  const auto priorities = repository_priorities(client);
  if (!version) {
    // Filtering comes before ranking, so a high-priority repository that offers only development
    // versions does not hide a stable version in another one.
    std::erase_if(elements, [](const json& e) { return !build::is_stable_version(field_text(e, "version")); });
    if (elements.empty()) {
      throw CommandError(fmt::format(
          "No stable versions found for element '{}'. Use --version to install a development version.", name));
    }
  } else {
    // This compares text, so "1.0" does not match "1.0.0". Stability is not tested here, which is
    // how a development version can be chosen.
    std::erase_if(elements, [&](const json& e) { return field_text(e, "version") != *version; });
    if (elements.empty()) {
      throw CommandError(fmt::format("No elements found with name '{}' and version '{}'", name, *version));
    }
  }
  // An element without a valid repository UUID, or from a repository absent from the map, ranks 0
  // and so loses to those with a positive priority.
  auto priority_of = [&](const json& element) -> long long {
    const std::string repository = repo::extract_repository_uuid(element);
    if (!cli::is_valid_uuid(repository)) return 0;
    auto found = priorities.find(repository);
    return found == priorities.end() ? 0 : found->second;
  };
  // Priority outweighs version: 1.2.0 from a repository with priority 10 comes before 2.0.0 from
  // one with priority 5. The version arguments are swapped to put the newest first, and the stable
  // sort leaves full ties in the order they were listed.
  std::stable_sort(elements.begin(), elements.end(), [&](const json& a, const json& b) {
    const long long pa = priority_of(a), pb = priority_of(b);
    if (pa != pb) return pa > pb;
    return version_less(field_text(b, "version"), field_text(a, "version"));
  });
  return elements.front();
}

// Finds the installed element of a name among the repository elements, where one name can appear
// in several versions. Exactly one must qualify: none or several is an error, since acting on a
// guess could change the wrong element.
json select_current_element_by_name(api::CollectionBaseClient& client, const std::string& name) {
  std::vector<json> installed;
  for (auto& element : as_list(api::list_entities(client, REPO_ELEMENTS, json{{"name", name}}))) {
    const std::string status = field_text(element, "status");
    // One of the three signs is enough, so an element with another status still counts when its
    // installation state is INSTALLED.
    if (status == "ACTIVE" || status == "IN_PROGRESS" || field_text(element, "installation_state") == "INSTALLED") {
      installed.push_back(std::move(element));
    }
  }
  if (installed.empty()) {
    throw CommandError(fmt::format(
        "No installed element found with name '{}'. Use install command to install the element first.", name));
  }
  if (installed.size() > 1) {
    throw CommandError(fmt::format(
        "Multiple installed elements found with name '{}'. Please specify the UUID of the element to update.", name));
  }
  return installed.front();
}

namespace {

// ---- show and ips ------------------------------------------------------------------------

void print_titled(const std::string& title, const json& records, const cli::FieldsMap& columns) {
  say(title);
  cli::print_table(cli::fill_table(as_list(records), columns));
}

void show_cmd(Params& p) {
  auto client = client_of(p);
  json element = api::get_entity(client, EM_ELEMENTS, p.str("name"));
  cli::show_data(element);
  // Built from the UUID in the fetched record, because the user may have given a name. EM_ELEMENTS
  // already ends in a slash, and the sub-collection names are appended to this base.
  const std::string base = std::string(EM_ELEMENTS) + api::encode_path_segment(field_text(element, "uuid")) + "/";
  const cli::FieldsMap links{{"UUID", "uuid"}, {"Name", "name"}, {"Kind", "kind"}, {"Link", "link"}};
  print_titled("Resources:", api::list_entities(client, base + "resources/"),
               {{"UUID", "uuid"}, {"Name", "name"}, {"Kind", "kind"}, {"Full hash", "full_hash"}, {"Status", "status"}});
  print_titled("Imports:", api::list_entities(client, base + "imports/"), links);
  print_titled("Exports:", api::list_entities(client, base + "exports/"), links);
}

// Gives "-" when the node is not an object, has no network object or has no address. The type
// checks come first because value() throws on anything but an object.
std::string ipv4_of(const json& node) {
  const json network = node.is_object() ? node.value("default_network", json()) : json();
  const std::string ip = network.is_object() ? field_text(network, "ipv4") : "";
  return ip.empty() ? "-" : ip;
}

void ips_cmd(Params& p) {
  auto client = client_of(p);
  const std::string name = p.str("name");
  json element = api::get_entity(client, EM_ELEMENTS, name);
  // Narrows the element's resources to its nodes. These records serve only for their UUIDs; the
  // address comes from a further request for each node.
  json nodes = as_list(api::list_entities(client, element_resources_collection(field_text(element, "uuid")),
                                          json{{"kind", ELEMENT_NODES_KIND}}));
  if (nodes.empty()) throw CommandError(fmt::format("No nodes found for element {}", name));
  // One node prints its bare address without a label, while two or more print a name with each
  // address.
  if (nodes.size() == 1) {
    cli::echo(ipv4_of(client.get(COMPUTE_NODES, field_text(nodes[0], "uuid"))));
    return;
  }
  for (const auto& resource : nodes) {
    json node = client.get(COMPUTE_NODES, field_text(resource, "uuid"));
    cli::echo(fmt::format("Name: {}, IP: {}", field_text(node, "name"), ipv4_of(node)));
  }
}

// ---- install, update, uninstall --------------------------------------------------------------

// The element name chosen from all repository elements; nothing when cancelled.
std::optional<std::string> choose_element_name(api::CollectionBaseClient& client, const std::string& question) {
  // The set sorts the names and drops repeats, since one element may be offered in several
  // versions. The vector gives them positions, because select answers with an index.
  std::set<std::string> names;
  for (const auto& element : as_list(api::list_entities(client, REPO_ELEMENTS))) names.insert(field_text(element, "name"));
  std::vector<std::string> choices(names.begin(), names.end());
  auto chosen = cli::select(question, choices);
  if (!chosen) {
    say("No element selected, aborting");
    return std::nullopt;
  }
  return choices[*chosen];
}

struct ManifestFile {
  std::string name, version;
};

// Reads the two fields by which upload_and_wait later recognises the uploaded element. A YAML list
// or scalar is rejected here, before anything is uploaded.
ManifestFile read_manifest_file(const std::string& path) {
  json manifest = cli::load_yaml_file(path);
  if (!manifest.is_object()) throw CommandError("Manifest file must be a valid YAML dictionary");
  return {field_text(manifest, "name"), field_text(manifest, "version")};
}

// False for a missing path, a directory or a path that cannot be examined, without throwing;
// callers then try the text as a UUID or a name.
bool is_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Uploads the manifest to the upload repository and waits until the
// platform offers it; returns the new repository element.
json upload_and_wait(api::CollectionBaseClient& client, const Params& p, const std::string& path,
                     const ManifestFile& manifest) {
  // Has to come first, because both the upload and the wait need the repository's UUID.
  json repository = repo::ensure_repository(client, DEFAULT_UPLOAD_REPO_NAME, json{{"kind", "database"}},
                                            p.str("project_id", NULL_PROJECT), DEFAULT_PRIORITY, "copy");
  const std::string repository_uuid = field_text(repository, "uuid");
  repo::do_upload(client, repository_uuid, path);
  say(fmt::format("Waiting for {} ({}) to become AVAILABLE...", manifest.name, manifest.version));
  // Searches this repository by name and version, so both have to match what the uploaded manifest
  // declares. The element returned carries the UUID that the install and upgrade actions need.
  return repo::wait_for_repo_element(client, repository_uuid, manifest.name, manifest.version, {"AVAILABLE"},
                                     p.real("timeout").value_or(DEFAULT_TIMEOUT));
}

// Resolves the argument to one repository element, then runs the install action on it. A file is
// tried first, then a UUID, then a name, so a file called `core` in the working directory wins
// over the element of that name. `--version` takes part only in the name case.
void install_cmd(Params& p) {
  auto client = client_of(p);
  std::string argument = p.str("uuid_or_name_or_path");
  if (argument.empty()) {
    auto name = choose_element_name(client, "Select element to install");
    if (!name) return;
    argument = *name;
  }
  json element;
  if (is_file(argument)) {
    element = upload_and_wait(client, p, argument, read_manifest_file(argument));
  } else if (cli::is_valid_uuid(argument)) {
    element = client.get(REPO_ELEMENTS, argument);
  } else {
    element = select_element_by_name(client, argument, p.get("version"));
  }
  api::action_entity(client, REPO_ELEMENTS, "install", field_text(element, "uuid"));
  say(fmt::format("Element {} was installed successfully",
                  green(fmt::format("{} ({})", field_text(element, "name"), field_text(element, "version")))));
}

// Works on two elements: `current`, the installed one, and `target`, the one to move to. Both must
// be known before the upgrade action, which runs on `current` and carries the UUID of `target`.
void update_cmd(Params& p) {
  auto client = client_of(p);
  std::string argument = p.str("uuid_or_name_or_path");
  if (argument.empty()) {
    auto name = choose_element_name(client, "Select element to update");
    if (!name) return;
    argument = *name;
  }
  const bool yes = p.flag("yes");
  auto confirmed = [&](const std::string& name, const std::string& from, const std::string& to) {
    return yes || cli::confirm(fmt::format("Update {} ({} -> {})?", name, from, to), true);
  };
  json current, target;
  if (is_file(argument)) {
    ManifestFile manifest = read_manifest_file(argument);
    current = select_current_element_by_name(client, manifest.name);
    // Asked before the upload, so declining leaves the repository as it was. This is possible
    // because the new version is already known from the file.
    if (!confirmed(manifest.name, field_text(current, "version"), manifest.version)) return;
    target = upload_and_wait(client, p, argument, manifest);
  } else {
    current = cli::is_valid_uuid(argument) ? client.get(REPO_ELEMENTS, argument)
                                           : select_current_element_by_name(client, argument);
    // Searches by the name of `current`, not by the argument, which may be a UUID. The target has
    // to be found before the question, since the question shows its version.
    target = select_element_by_name(client, field_text(current, "name"), p.get("version"), field_text(current, "uuid"));
    if (!confirmed(field_text(current, "name"), field_text(current, "version"), field_text(target, "version"))) return;
  }
  api::action_entity(client, REPO_ELEMENTS, "upgrade", field_text(current, "uuid"), true,
                     json{{"target", field_text(target, "uuid")}});
  say(fmt::format("Element {} was updated successfully",
                  green(fmt::format("{} ({} -> {})", field_text(current, "name"), field_text(current, "version"),
                                    field_text(target, "version")))));
}

void uninstall_cmd(Params& p) {
  const std::string argument = p.str("uuid_or_name");
  // Asked before the client is made, so declining sends no uninstall request; the question shows
  // the argument as typed, not a name that was looked up.
  if (!p.flag("yes") && !cli::confirm(fmt::format("Delete element {}?", argument), true)) return;
  auto client = client_of(p);
  json element = cli::is_valid_uuid(argument) ? client.get(REPO_ELEMENTS, argument)
                                              : select_current_element_by_name(client, argument);
  api::action_entity(client, REPO_ELEMENTS, "uninstall", field_text(element, "uuid"));
  say(fmt::format("Element {} was uninstalled successfully", green(field_text(element, "name"))));
}

// ---- edit and define -----------------------------------------------------------------------

struct EditedElement {
  json element;       // installed
  json repo_element;  // what it was installed from
  // element_manifest turns a missing or null manifest into an empty object, so define_cmd can add
  // keys to it.
  json manifest;
};

// Follows the chain from an installed element to its manifest: the installed record holds a
// reference, the last segment of which is the UUID of the repository element, and that record
// holds the manifest. Both records are returned, because messages name the installed one while the
// edit is sent to the other.
EditedElement element_manifest(api::CollectionBaseClient& client, const std::string& reference) {
  EditedElement out;
  out.element = api::get_entity(client, EM_ELEMENTS, reference);
  const std::string manifest_ref = field_text(out.element, "manifest");
  if (manifest_ref.empty()) {
    throw CommandError(fmt::format("Element {} has no manifest reference", field_text(out.element, "name")));
  }
  out.repo_element = client.get(REPO_ELEMENTS, api::last_segment(manifest_ref));
  out.manifest = out.repo_element.value("manifest", json::object());
  // value() falls back only when the key is missing; a key present with null comes through as null
  // and is replaced here.
  if (out.manifest.is_null()) out.manifest = json::object();
  return out;
}

std::string editor_of(const Params& p) {
  std::string editor = p.str("editor", "nano");
  // Lower case matters because the text becomes the program name looked up on PATH: `Vim` turns
  // into `vim`.
  std::transform(editor.begin(), editor.end(), editor.begin(), [](unsigned char c) { return std::tolower(c); });
  return editor;
}

// Keeps text the user wrote that could not be used: a new private file
// under ~/.zelvorn; returns its path.
std::string save_unused_edit(const std::string& element_name, const std::string& text) {
  std::string name;
  // Other bytes become underscores, so "shop/eu 1" gives "shop_eu_1" and a slash cannot lead into
  // another directory. The loop variable is unsigned because isalnum is undefined for negative
  // values other than EOF.
  for (unsigned char c : element_name) name += std::isalnum(c) || c == '-' || c == '_' || c == '.' ? char(c) : '_';
  const std::string dir = cli::config_dir();
  cli::create_private_dir(dir);
  std::string path = (std::filesystem::path(dir) / ("edit-" + (name.empty() ? "manifest" : name) + "-XXXXXX.yaml")).string();
  // Creating the file reserves a new name, so text saved earlier is not overwritten. mkstemps
  // fills in the X's within `path` itself, and 5 is the length of ".yaml".
  const int fd = ::mkstemps(path.data(), 5);  // mode 0600
  if (fd < 0) throw ZelvornException("Cannot keep the edited manifest under " + dir + ": " + std::strerror(errno));
  ::close(fd);
  cli::write_file_atomically(path, text, 0600);
  return path;
}

// The lines put at the top of the file when the editor left text that is
// not a manifest.
std::string error_header(const std::string& error) {
  std::string header = "# The manifest below could not be read; fix it and save, or quit without saving to cancel.\n";
  std::size_t start = 0;
  // Prefixes each line of the error, since a line break would otherwise put the rest outside the
  // comment and spoil the YAML: an error of two lines, a and b, becomes "# a" and "# b". The `<=`
  // lets an empty error still yield one line.
  while (start <= error.size()) {
    auto end = error.find('\n', start);
    header += "# " + error.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return header + "#\n";
}

// Runs the editor on the manifest and sends what it leaves as the element's
// manifest. Text that is not a manifest is reopened with the error as a
// comment at the top; when the user then quits without a change, or the same
// error comes back after three reopenings, it is kept in a file under
// ~/.zelvorn. The temporary file is removed on every way out (a stop signal
// stops the editor with the command, see cli/runner.hpp).
constexpr int MAX_REOPENINGS = 3;

void edit_in_editor(api::CollectionBaseClient& client, const EditedElement& edited, const std::string& editor,
                    std::optional<std::string> search) {
  TempYamlFile file;
  const std::string yaml = cli::dump_yaml(edited.manifest);
  std::vector<std::string> argv{editor};
  if (search) {
    std::size_t line = 0, number = 0, start = 0;
    while (start < yaml.size()) {
      ++number;
      auto end = yaml.find('\n', start);
      std::string current = yaml.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line && current.find(*search) != std::string::npos) line = number;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    argv.push_back("+" + std::to_string(line ? line : number));
  }
  argv.push_back(file.path());
  const std::string element_name = field_text(edited.element, "name");
  std::string given = yaml;   // what the editor is opened on
  std::string header;         // the error comment at its top, if any
  std::string last_error;     // the parse error of the last reopening
  int same_error = 0;         // reopenings in a row on that error
  json manifest;
  while (true) {
    file.write(given);
    const int code = run_attached(argv);
    const std::string text = file.read();
    const std::string user_text = text.rfind(header, 0) == 0 ? text.substr(header.size()) : text;
    if (code != 0) {
      if (user_text == yaml) throw CommandError(fmt::format("Editor {} ended with exit code {}; nothing was changed", editor, code));
      throw ZelvornException(fmt::format("Editor {} ended with exit code {}; nothing was changed. Your text was saved to {}",
                                         editor, code, save_unused_edit(element_name, user_text)));
    }
    std::string error;
    try {
      manifest = cli::parse_yaml(text, "the edited manifest");
      if (!manifest.is_object()) error = "The edited manifest is not a mapping";
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    if (error.empty()) break;
    // Reopened three times on the same error: an editor (or a user) that
    // keeps writing the same broken text is not asked again.
    same_error = error == last_error ? same_error + 1 : 0;
    last_error = error;
    if ((!header.empty() && text == given) || same_error >= MAX_REOPENINGS)  // quit without a change
      throw ZelvornException(fmt::format("{}; nothing was changed. Your text was saved to {}", error,
                                         save_unused_edit(element_name, user_text)));
    header = error_header(error);
    given = header + user_text;
    // The line numbers of `argv` no longer hold once a header is added.
    if (search) argv.erase(argv.begin() + 1);
    search.reset();
  }
  api::action_entity(client, REPO_ELEMENTS, "edit", field_text(edited.repo_element, "uuid"), true,
                     json{{"manifest", manifest}});
  say(fmt::format("Element {} was successfully edited", green(element_name)));
}

void edit_cmd(Params& p) {
  auto client = client_of(p);
  edit_in_editor(client, element_manifest(client, p.str("uuid_name")), editor_of(p), std::nullopt);
}

std::string last_part(const std::string& ref) {
  // "#/components/schemas/Node_Create" gives "Node_Create"; text without a slash comes back whole.
  auto slash = ref.rfind('/');
  return slash == std::string::npos ? ref : ref.substr(slash + 1);
}

void define_cmd(Params& p) {
  auto client = client_of(p);
  json schema = client.filter(MANIFEST_SCHEMA);
  const json types = schema.is_object() ? schema.value("properties", json::object()).value("resources", json::object())
                                                .value("properties", json::object())
                                        : json::object();
  std::string type;
  if (auto given = p.get("resource_type")) {
    type = *given;
  } else {
    std::vector<std::string> choices;
    for (const auto& [key, value] : types.items()) choices.push_back(key);
    auto chosen = cli::select("Select resource to define", choices);
    if (!chosen) return say("No resource type selected, aborting");
    type = choices[*chosen];
  }
  if (!types.is_object() || !types.contains(type)) return say(fmt::format("Resource type {} not found", type));

  const json type_schema = types[type];
  const std::string model_name = last_part(field_text(type_schema.value("additionalProperties", json::object()), "$ref"));
  const json model = schema.value("components", json::object()).value("schemas", json::object()).value(model_name, json::object());
  json body = json::object();
  const json properties = model.value("properties", json::object());
  for (const auto& [property, definition] : properties.items()) {
    if (definition.is_object() && definition.value("readOnly", false)) continue;
    body[property] = definition.is_object() && definition.contains("example") ? definition["example"] : json("");
  }

  EditedElement edited = element_manifest(client, p.str("uuid_name"));
  if (!edited.manifest.contains("resources") || !edited.manifest["resources"].is_object()) {
    edited.manifest["resources"] = json::object();
  }
  json& resources = edited.manifest["resources"];
  if (!resources.contains(type) || !resources[type].is_object()) resources[type] = json::object();

  std::string name;
  if (auto given = p.get("resource_name")) {
    name = *given;
  } else {
    std::string prefix = field_text(edited.manifest, "name");
    if (prefix.empty()) prefix = field_text(edited.element, "name");
    std::string model_word = model_name.substr(0, model_name.find('_'));
    std::transform(model_word.begin(), model_word.end(), model_word.begin(), [](unsigned char c) { return std::tolower(c); });
    name = cli::ask("Enter resource name", prefix + "_" + model_word);
  }
  // A name of blanks only is no name, given or typed.
  if (cli::trim(name).empty()) return say("No resource name selected, aborting");
  if (resources[type].contains(name)) return say(fmt::format("Resource {} with type {} already exists", name, type));
  if (body.contains("name")) body["name"] = name;
  if (body.contains("description")) body["description"] = "";
  resources[type][name] = body;
  edit_in_editor(client, edited, editor_of(p), name);
}

// ---- clear ---------------------------------------------------------------------------------

std::vector<json> remaining_elements(api::CollectionBaseClient& client) {
  std::vector<json> out;
  for (auto& element : as_list(api::list_entities(client, REPO_ELEMENTS))) {
    const std::string status = field_text(element, "status");
    // IN_PROGRESS counts as remaining, so clear_elements does not report success while an element
    // is in that state. Unlike select_current_element_by_name, this does not look at the
    // installation state.
    if ((status == "IN_PROGRESS" || status == "ACTIVE") && !BASE_ELEMENTS.count(field_text(element, "name"))) {
      out.push_back(std::move(element));
    }
  }
  return out;
}

void clear_cmd(Params& p) {
  // The question belongs to the command; clear_elements asks nothing, so other callers have to
  // settle consent before calling it.
  if (!p.flag("y") && !cli::confirm("Do you want to uninstall all non-base elements?", false)) return;
  auto client = client_of(p);
  clear_elements(client);
}

}  // namespace

std::size_t clear_elements(api::CollectionBaseClient& client) {
  auto remaining = remaining_elements(client);
  const std::size_t found = remaining.size();
  const std::size_t attempts = remaining.size() + 1;
  for (std::size_t attempt = 1; attempt <= attempts && !remaining.empty(); ++attempt) {
    say(fmt::format("Uninstall attempt {}/{}: {} element(s) remaining", attempt, attempts, remaining.size()));
    for (const auto& element : remaining) {
      say("  Uninstalling element " + green(fmt::format("{} ({})", field_text(element, "name"), field_text(element, "version"))));
      try {
        api::action_entity(client, REPO_ELEMENTS, "uninstall", field_text(element, "uuid"));
      } catch (const std::exception& e) {
        spdlog::debug("uninstall of {} failed: {}", field_text(element, "uuid"), e.what());
      }
    }
    cli::StopSignals stop;
    stop.sleep(std::chrono::milliseconds(200));
    stop.check();
    remaining = remaining_elements(client);
  }
  if (!remaining.empty()) {
    std::string names;
    for (const auto& element : remaining) names += (names.empty() ? "" : ", ") + field_text(element, "name");
    throw CommandError("Failed to uninstall all elements. Remaining: " + names);
  }
  say("All non-base elements were successfully uninstalled");
  return found;
}

namespace {

// ---- ssh -------------------------------------------------------------------------------------

void ssh_cmd(Params& p) {
  // Key files are checked before the first request.
  for (const auto& [key, option] : {std::pair{"public_key", "'-i' / '--public-key'"}, std::pair{"private_key", "'-p' / '--private-key'"}}) {
    auto path = p.get(key);
    std::error_code ec;
    if (path && !std::filesystem::exists(*path, ec))
      throw UsageError(fmt::format("Invalid value for {}: Path '{}' does not exist.", option, *path));
  }
  auto client = client_of(p);
  json element = api::get_entity(client, EM_ELEMENTS, p.str("name"));
  auto targets = get_compute_targets_from_element(client, element);
  json target = targets.front();
  if (targets.size() > 1) {
    std::vector<std::string> uuids;
    for (const auto& t : targets) uuids.push_back(field_text(t, "uuid"));
    auto chosen = cli::select("Select target uuid for ssh", uuids);
    if (!chosen) return;
    target = targets[*chosen];
  }

  std::string key_pair_name, public_key_path;
  std::optional<std::string> private_key = p.get("private_key");
  std::optional<api::KeyPair> generated;
  if (auto given = p.get("public_key")) {
    public_key_path = *given;
    const std::string file = std::filesystem::path(*given).filename().string();
    key_pair_name = file.substr(0, file.find('.'));
    if (!private_key && given->size() > 4 && given->compare(given->size() - 4, 4, ".pub") == 0 &&
        is_file(given->substr(0, given->size() - 4))) {
      private_key = given->substr(0, given->size() - 4);
    }
  } else {
    key_pair_name = api::generate_random_ssh_key_name();
    generated.emplace(api::generate_keys(key_pair_name, true));
    public_key_path = generated->public_key.string();
    private_key = generated->private_key.string();
  }
  const std::string user = p.str("user", BOOTSTRAP_USER);
  json record = register_access_key(client, target, key_pair_name, read_key_file(public_key_path), user);
  api::wait_for_ssh_keys(client, {record}, ssh_key_check_interval());

  for (const auto& address : target.value("ips", json::array())) {
    auto ip = valid_ip(address);
    if (!ip) {
      cli::logger().warning(skipped_address_warning(address));
      continue;
    }
    if (!p.flag("y") && !cli::confirm_required(fmt::format("Do you want ssh to {}?", *ip))) continue;
    if (private_key) {
      say("Your private key is " + green(*private_key));
      say("Your public key is " + green(public_key_path));
    }
    run_attached(ssh_argv(user, *ip, private_key, true));
  }
}

cli::Option editor_option() {
  cli::Option o = cli::option("--editor", "-e", "Editor (nano or vim)", cli::Kind::Choice);
  o.choices = {"nano", "vim"};
  o.default_value = "nano";
  o.show_default = true;
  return o;
}

// Shared by install and update, so both take the same version, project and timeout; update adds
// its yes option to its own list.
std::vector<cli::Option> install_options() {
  cli::Option project = cli::uuid_option("--project-id", "-p",
                                         "Project UUID, required only if the upload repository doesn't exist yet");
  project.default_value = NULL_PROJECT;
  cli::Option timeout = cli::option("--timeout", "", "Seconds to wait for repository upload and element sync to complete",
                                    cli::Kind::Real);
  // Has to agree with DEFAULT_TIMEOUT, which upload_and_wait falls back on when the option has no
  // value.
  timeout.default_value = "600.0";
  timeout.show_default = true;
  return {cli::text_option("--version", "-v", "version of the element"), project, timeout};
}

cli::CommandPtr command(std::string name, std::string help, std::vector<cli::Argument> arguments,
                        std::vector<cli::Option> options, cli::Handler handler) {
  auto c = cli::make_command(std::move(name), std::move(help), std::move(handler));
  for (auto& a : arguments) c->arg(std::move(a));
  for (auto& o : options) c->opt(std::move(o));
  return c;
}

// Leaving such an argument out gives empty text, which install_cmd and update_cmd take as the sign
// to offer a list of names.
cli::Argument optional_argument(std::string name, std::string help) {
  cli::Argument a = cli::argument(std::move(name), std::move(help));
  a.required = false;
  return a;
}

cli::Option existing_path(std::string long_name, std::string short_name) {
  return cli::option(std::move(long_name), std::move(short_name), "key or path to it, for example: /home/user/.ssh/id_rsa.pub",
                     cli::Kind::Path);
}

}  // namespace

// Starts from the generic entity group over the installed elements with its show and delete
// commands turned off, because their names are taken here: `show` also lists resources, imports
// and exports, and `delete` is an alias of `uninstall`. The braces after a command hold its
// aliases.
cli::CommandPtr make_ee_group() {
  auto ee = api::create_entity_group({.entity_name = "element",
                                      .entity_collection = EM_ELEMENTS,
                                      .fields_map = {{"UUID", "uuid"},
                                                     {"Name", "name"},
                                                     {"Version", "version"},
                                                     {"Manifest",
                                                      std::function<std::string(const json&)>([](const json& record) {
                                                        // Shows only the last segment of the manifest
                                                        // reference, which is the UUID of the repository
                                                        // element, and leaves the cell empty when there is
                                                        // no reference.
                                                        const std::string ref = field_text(record, "manifest");
                                                        return ref.empty() ? std::string() : api::last_segment(ref);
                                                      })},
                                                     {"Status", "status"}},
                                      .group_name = "ee",
                                      .add_show_command = false,
                                      .add_delete_command = false});
  ee->help = "Manage elements in the Zelvorn installation";
  auto update_options = install_options();
  update_options.push_back(api::yes_option());
  ee->add(command("show", "Show element general information", {cli::argument("name", "element name or UUID")}, {}, show_cmd),
          {"get", "g"})
      .add(command("ips", "Show element ips", {cli::argument("name", "element name or UUID")}, {}, ips_cmd))
      .add(command("install", "Install element", {optional_argument("uuid_or_name_or_path", "")}, install_options(),
                   install_cmd),
           {"i", "add"})
      .add(command("update", "Update element", {optional_argument("uuid_or_name_or_path", "")}, update_options,
                   update_cmd),
           {"u"})
      .add(command("uninstall", "Uninstall element by UUID or name", {cli::argument("uuid_or_name", "")},
                   {api::yes_option()}, uninstall_cmd),
           {"d", "delete"})
      .add(command("edit", "Edit manifest", {cli::argument("uuid_name", "")}, {editor_option()}, edit_cmd))
      .add(command("define", "Add resource to manifest", {cli::argument("uuid_name", "")},
                   {editor_option(), cli::text_option("--resource-type", "", "Type of resource to define"),
                    cli::text_option("--resource-name", "", "Name of resource to define")},
                   define_cmd))
      .add(command("clear", "Uninstall all elements, except base", {},
                   {cli::flag_option("--y", "-y", "Automatically answer yes for all questions")}, clear_cmd))
      .add(command("ssh", "copy zelvorn element from local git repo to element nodes, example cmd: zelvorn e e ssh empty",
                   {cli::argument("name", "")},
                   {cli::text_option("--user", "", "ssh user name"), existing_path("--public-key", "-i"),
                    existing_path("--private-key", "-p"),
                    cli::flag_option("--y", "-y", "Automatically answer yes for all questions")},
                   ssh_cmd));
  return ee;
}

}  // namespace zelvorn::deploy
