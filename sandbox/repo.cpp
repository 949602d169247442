/*
 * Plays the repository and element manager side of the platform: it reads element repositories
 * over HTTP, records their versions, and installs, upgrades, edits and removes elements. Actions
 * are reached through a table filled by install_repo_actions. A refresh answers at once and does
 * its reading on a worker, and the other actions finish within the call but may leave a status in
 * progress. repo_on_read then moves such statuses on, one step per read. Records are tied together
 * by references whose last segment is a UUID, so changing how a reference is written affects the
 * lookups as well.
 */
#include "sandbox/repo.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <tuple>
#include <regex>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace zelvorn::sandbox {

namespace {

constexpr const char* REPOSITORIES = "/v1/repo/repositories/";
constexpr const char* REPO_ELEMENTS = "/v1/repo/elements/";
constexpr const char* EM_ELEMENTS = "/v1/em/elements/";
constexpr const char* EM_MANIFESTS = "/v1/em/manifests/";

Reply fail(int status, const std::string& type, const std::string& message) {
  return {status, json{{"code", status}, {"type", type}, {"message", message}}};
}

// An absent key, a value that is not a string and a record that is not an object all give empty
// text, so callers need no type checks of their own.
std::string text(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Accepts a bare id as well as a path: "/v1/repo/elements/abc/", "/v1/repo/elements/abc" and "abc"
// all give "abc".
std::string last_segment(std::string reference) {
  if (!reference.empty() && reference.back() == '/') reference.pop_back();
  auto slash = reference.rfind('/');
  return slash == std::string::npos ? reference : reference.substr(slash + 1);
}

std::string percent_decode(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Both hex digits must be present: "a%20b" becomes "a b", while a cut-off "%2" at the end is
    // kept as it stands.
    if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// A reader of one repository URL ("http://host:port/path/").
class Fetcher {
 public:
  Fetcher(const json& spec, double timeout) {
    std::string url = text(spec, "url");
    static const std::regex form(R"(^(http://[^/?#]+)(/[^?#]*)?$)");
    std::smatch m;
    if (!std::regex_match(url, m, form)) throw std::runtime_error(fmt::format("Unsupported repository URL '{}'", url));
    client_.emplace(m[1].str());
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(timeout));
    // Connecting is capped at five seconds: a timeout of 30 gives 5 to connect and 30 to read, a
    // timeout of 2 gives 2 for both.
    client_->set_connection_timeout(std::min<std::chrono::microseconds>(limit, std::chrono::seconds(5)));
    client_->set_read_timeout(limit);
    base_ = m[2].matched ? m[2].str() : "/";
    // Paths are appended to the base directly, so it has to end in a slash.
    if (base_.back() != '/') base_ += '/';
    if (!text(spec, "username").empty()) client_->set_basic_auth(text(spec, "username"), text(spec, "password"));
  }

  // The body of `<base><path>`; nothing on 404; runtime_error otherwise.
  std::optional<std::string> get(const std::string& path) {
    auto result = client_->Get(base_ + path);
    if (!result) throw std::runtime_error(fmt::format("GET {}{}: {}", base_, path, httplib::to_string(result.error())));
    // A missing file is an ordinary answer here, since callers use it to tell which layout a
    // repository has and which versions are complete.
    if (result->status == 404) return std::nullopt;
    if (result->status >= 400) throw std::runtime_error(fmt::format("GET {}{}: HTTP {}", base_, path, result->status));
    return result->body;
  }

  // Directory entries of a listing ("name/" links), decoded.
  std::vector<std::string> directories(const std::string& path) {
    std::vector<std::string> names;
    auto body = get(path);
    if (!body) return names;
    // Matches a single segment followed by a slash, so files, absolute links and links with a
    // query are passed over: "1.0.0/" gives "1.0.0", "inventory.json" gives nothing.
    static const std::regex href(R"re([hH][rR][eE][fF]\s*=\s*["']([^"'/?#]+)/["'])re");
    for (std::sregex_iterator it(body->begin(), body->end(), href), end; it != end; ++it) {
      std::string name = percent_decode((*it)[1].str());
      // The check follows the decoding because an encoded "%2F" or "%2E%2E" would otherwise turn
      // into a slash or a parent directory unnoticed.
      if (name != "." && name != ".." && name.find('/') == std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Takes one segment at a time: a slash inside it is encoded too, so callers add the separators
  // themselves.
  static std::string encode(const std::string& segment) {
    return httplib::detail::encode_query_param(segment);
  }

 private:
  // Optional because the client can be built only after the constructor has taken the server out
  // of the URL.
  std::optional<httplib::Client> client_;
  std::string base_;
};

// A YAML node as JSON: plain scalars that read as null, booleans or numbers
// become those, every other scalar text.
json yaml_to_json(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      // A key that is itself a map or a list cannot be read as text and throws a YAML exception,
      // which read_manifest turns into a null manifest.
      for (const auto& item : node) out[item.first.as<std::string>()] = yaml_to_json(item.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) out.push_back(yaml_to_json(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string value = node.Scalar();
      // The parser tags quoted scalars with "!", so "1" in quotes stays text while a plain 1
      // becomes a number.
      if (node.Tag() == "!") return value;  // quoted
      // The whole scalar has to match: 10 is an integer, 1.5 a real, and a version such as 1.5.2
      // matches neither and stays text.
      static const std::regex integer(R"([-+]?[0-9]+)"), real(R"([-+]?([0-9]+\.[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?)");
      if (value == "null" || value == "~" || value.empty()) return nullptr;
      if (value == "true" || value == "True") return true;
      if (value == "false" || value == "False") return false;
      if (std::regex_match(value, integer)) return std::stoll(value);
      if (std::regex_match(value, real)) return std::stod(value);
      return value;
    }
    default:
      return nullptr;
  }
}

// The manifest document of a version (its inventory's first manifest), as
// the element manager keeps it; null when there is none.
json read_manifest(Fetcher& fetch, const std::string& name, const std::string& version, const json& inventory) {
  const json manifests = inventory.is_object() ? inventory.value("manifests", json()) : json();
  // A version without a usable manifest entry is still a version; it gets a null manifest rather
  // than an error.
  if (!manifests.is_array() || manifests.empty() || !manifests[0].is_string()) return nullptr;
  auto text = fetch.get(Fetcher::encode(name) + "/" + Fetcher::encode(version) + "/manifests/" +
                        Fetcher::encode(manifests[0].get<std::string>()));
  // A 404 for the manifest is tolerated, but any other failed request throws out of here and ends
  // the whole repository read.
  if (!text) return nullptr;
  try {
    return yaml_to_json(YAML::Load(*text));
  } catch (const YAML::Exception&) {
    return nullptr;
  }
}

// (name, version, manifest) of every complete version.
std::vector<std::tuple<std::string, std::string, json>> read_repository(const json& spec, double timeout) {
  // Uses one of two layouts. An inventory.json at the root settles the content; when that file is
  // absent, the name and version directories are walked through their listings instead.
  Fetcher fetch(spec, timeout);
  std::vector<std::tuple<std::string, std::string, json>> found;
  if (auto inventory = fetch.get("inventory.json")) {
    json document = json::parse(*inventory, nullptr, false);
    // A damaged root inventory is an error and does not fall back to the walk, so the repository
    // is marked as failed instead of looking empty.
    if (document.is_discarded() || !document.contains("elements") || !document["elements"].is_object())
      throw std::runtime_error("The repository inventory is not valid");
    for (const auto& [name, versions] : document["elements"].items()) {
      if (!versions.is_object()) continue;
      for (const auto& [version, element] : versions.items())
        found.emplace_back(name, version, read_manifest(fetch, name, version, element));
    }
    return found;
  }
  for (const auto& name : fetch.directories("")) {
    for (const auto& version : fetch.directories(Fetcher::encode(name) + "/")) {
      // The "latest" directory is not recorded as a version of its own.
      if (version == "latest") continue;
      auto inventory = fetch.get(Fetcher::encode(name) + "/" + Fetcher::encode(version) + "/inventory.json");
      if (!inventory) continue;  // a version without its inventory is not there yet
      json element = json::parse(*inventory, nullptr, false);
      // A version whose inventory cannot be parsed is skipped, and the others are still found.
      if (!element.is_discarded()) found.emplace_back(name, version, read_manifest(fetch, name, version, element));
    }
  }
  return found;
}

// Looks an element up by repository, name and version together, since the same name recurs across
// versions and repositories.
std::optional<json> repo_element(Server& server, const std::string& repository, const std::string& name,
                                 const std::string& version) {
  for (const auto& element : server.list(REPO_ELEMENTS)) {
    if (last_segment(text(element, "repository")) == repository && text(element, "name") == name &&
        text(element, "version") == version)
      return element;
  }
  return std::nullopt;
}

// The installed element made from repository element `uuid`.
std::optional<json> installed_from(Server& server, const std::string& uuid) {
  // An installed element's "manifest" field holds a reference to the repository element, not the
  // document itself.
  for (const auto& element : server.list(EM_ELEMENTS)) {
    if (last_segment(text(element, "manifest")) == uuid) return element;
  }
  return std::nullopt;
}

// The answer comes at once; the repository is read afterwards on a worker,
// as the platform does, so a server that does not answer holds up nothing
// and only marks the repository ERROR later.
Reply refresh(Server& server, ActionCall& call) {
  if (!call.record) return fail(404, "NotFound", fmt::format("Resource {}{} not found", call.collection, call.id));
  const json spec = call.record->value("driver_spec", json::object());
  // A repository of this kind has no URL to read, so it is left with its status untouched.
  if (text(spec, "kind") == "database") return Reply{};
  (*call.record)["status"] = "IN_PROGRESS";
  // The worker may run after this call has ended, so it gets copies of all it needs from the
  // record. The server itself is captured by reference and has to outlive the worker.
  const std::string id = call.id;
  const json project = call.record->value("project_id", json());
  const double timeout = server.options().repository_timeout;
  server.run_later([&server, id, spec, project, timeout] {
    // Success is assumed first, with a null reason to overwrite the text of an earlier failure.
    json outcome{{"status", "ACTIVE"}, {"status_reason", nullptr}};
    std::vector<std::tuple<std::string, std::string, json>> found;
    try {
      // All reading is done before anything is inserted, so a failure halfway leaves the list
      // empty and adds no elements.
      found = read_repository(spec, timeout);
    } catch (const std::exception& e) {
      outcome = json{{"status", "ERROR"}, {"status_reason", e.what()}};
    }
    if (!server.get(REPOSITORIES, id)) return;  // deleted meanwhile
    for (auto& [name, version, manifest] : found) {
      // Versions already known are left alone, which keeps their status and lets a refresh be
      // repeated without duplicates.
      if (repo_element(server, id, name, version)) continue;
      server.insert(REPO_ELEMENTS, json{{"project_id", project},
                                        {"name", name},
                                        {"version", version},
                                        {"repository", std::string(REPOSITORIES) + id},
                                        {"status", "NEW"},
                                        {"installation_state", "NOT_INSTALLED"},
                                        {"manifest", manifest}});
    }
    // The status is written last, so whoever sees ACTIVE finds the new elements in place.
    server.update(REPOSITORIES, id, outcome);
  });
  return Reply{};
}

Reply upload(Server& server, ActionCall& call) {
  if (!call.record) return fail(404, "NotFound", fmt::format("Resource {}{} not found", call.collection, call.id));
  const std::string name = text(call.args, "element_name"), version = text(call.args, "element_version");
  // Arguments that are not an object also end here, because text() gives empty strings for them;
  // the value() calls below rely on that.
  if (name.empty() || version.empty()) return fail(400, "BadRequest", "element_name and element_version are required");
  if (repo_element(server, call.id, name, version))
    return fail(409, "Conflict", fmt::format("Element {} {} already exists", name, version));
  // An uploaded element is AVAILABLE from the start, unlike a synchronised one, which begins as
  // NEW and settles on a later read.
  json element = server.insert(REPO_ELEMENTS, json{{"project_id", call.record->value("project_id", json())},
                                                   {"name", name},
                                                   {"version", version},
                                                   {"description", call.args.value("description", json(""))},
                                                   {"repository", std::string(REPOSITORIES) + call.id},
                                                   {"status", "AVAILABLE"},
                                                   {"installation_state", "NOT_INSTALLED"},
                                                   {"manifest", call.args.value("manifest", json::object())}});
  return {200, element};
}

ActionHandler on_element(std::function<Reply(Server&, ActionCall&)> body) {
  return [body](Server& server, ActionCall& call) -> Reply {
    if (!call.record) return fail(404, "NotFound", fmt::format("Resource {}{} not found", call.collection, call.id));
    if (!call.args.is_object()) return fail(400, "BadRequest", "The arguments must be a JSON object");
    return body(server, call);
  };
}

// The manifest record of an element installed from `repo_element` (UUID
// `from`): name, version and the sections of its manifest.
json manifest_record(const json& repo_element, const std::string& uuid, const std::string& from) {
  // The UUID is passed in rather than generated, because this record has to share the one of the
  // installed element.
  json record{{"uuid", uuid},
              {"project_id", repo_element.value("project_id", json())},
              {"name", text(repo_element, "name")},
              {"version", text(repo_element, "version")},
              {"status", "ACTIVE"},
              {"repo_element", std::string(REPO_ELEMENTS) + from}};
  const json manifest = repo_element.value("manifest", json());
  // Sections the manifest lacks are left out of the record instead of being set to null, and a
  // null manifest adds none.
  for (const char* section : {"resources", "requirements", "imports", "exports"})
    if (manifest.is_object() && manifest.contains(section)) record[section] = manifest[section];
  return record;
}

Reply install(Server& server, ActionCall& call) {
  json& element = *call.record;
  const std::string name = text(element, "name");
  // One element per name may be installed, whatever its version or repository; moving to another
  // version is the work of upgrade.
  for (const auto& installed : server.list(EM_ELEMENTS)) {
    if (text(installed, "name") == name) return fail(409, "Conflict", fmt::format("Element {} is already installed", name));
  }
  // The installed element starts in progress and becomes ACTIVE or ERROR on a later read, while
  // the repository element is marked as installed right away.
  json installed = server.insert(EM_ELEMENTS, json{{"project_id", element.value("project_id", json())},
                                                   {"name", name},
                                                   {"version", text(element, "version")},
                                                   {"manifest", std::string(REPO_ELEMENTS) + call.id},
                                                   {"status", "IN_PROGRESS"}});
  // The element manager's manifest record shares the installed element's UUID.
  server.insert(EM_MANIFESTS, manifest_record(element, text(installed, "uuid"), call.id));
  element["status"] = "ACTIVE";
  element["installation_state"] = "INSTALLED";
  return {200, installed};
}

// The action is called on the element installed now, and "target" names the repository element to
// move to. The installed record keeps its UUID and changes its version and reference.
Reply upgrade(Server& server, ActionCall& call) {
  const std::string target_uuid = text(call.args, "target");
  auto target = server.get(REPO_ELEMENTS, target_uuid);
  if (!target) return fail(404, "NotFound", fmt::format("Resource {}{} not found", REPO_ELEMENTS, target_uuid));
  auto installed = installed_from(server, call.id);
  if (!installed) return fail(409, "Conflict", "The element is not installed");
  json updated = *server.update(EM_ELEMENTS, text(*installed, "uuid"),
                                json{{"version", text(*target, "version")},
                                     {"manifest", std::string(REPO_ELEMENTS) + target_uuid},
                                     {"status", "IN_PROGRESS"}});
  // The old manifest record goes first because the new one is inserted under the same UUID.
  server.remove(EM_MANIFESTS, text(*installed, "uuid"));
  server.insert(EM_MANIFESTS, manifest_record(*target, text(*installed, "uuid"), target_uuid));
  (*call.record)["status"] = "AVAILABLE";
  (*call.record)["installation_state"] = "NOT_INSTALLED";
  // The two repository elements trade places: the one left behind can be installed again, and the
  // target is now the installed one.
  server.update(REPO_ELEMENTS, target_uuid, json{{"status", "ACTIVE"}, {"installation_state", "INSTALLED"}});
  return {200, updated};
}

Reply uninstall(Server& server, ActionCall& call) {
  // Uninstalling an element that is not installed is no error. The lookup returns a copy, so its
  // UUID can still be read after the first removal.
  if (auto installed = installed_from(server, call.id)) {
    server.remove(EM_ELEMENTS, text(*installed, "uuid"));
    server.remove(EM_MANIFESTS, text(*installed, "uuid"));
  }
  (*call.record)["status"] = "IN_PROGRESS";
  (*call.record)["installation_state"] = "NOT_INSTALLED";
  return Reply{};
}

Reply edit(Server& server, ActionCall& call) {
  auto installed = installed_from(server, call.id);
  if (!installed) return fail(409, "Conflict", "The element is not installed");
  json fields = call.args;
  // The UUID identifies the record and links it to its manifest record, so a sent one is dropped.
  fields.erase("uuid");
  // The manifest belongs to the repository element the installed one was
  // made from; the rest to the installed element.
  if (fields.contains("manifest")) {
    (*call.record)["manifest"] = fields["manifest"];
    // Left in, it would overwrite the installed element's "manifest" reference, and installed_from
    // could no longer find the element.
    fields.erase("manifest");
  }
  return {200, *server.update(EM_ELEMENTS, text(*installed, "uuid"), fields)};
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// One step on; true when the status changed.
bool advance(const std::string& collection, json& record) {
  // Lives as long as the process and is keyed by UUID, so the counts are shared by all callers.
  static std::map<std::string, int> reads;  // installed element -> reads so far
  const std::string status = text(record, "status");
  if (collection == REPO_ELEMENTS) {
    // A synchronised element becomes available, and so does one whose
    // uninstallation is under way; an installation in progress stays so.
    const bool settles = status == "NEW" || (status == "IN_PROGRESS" && text(record, "installation_state") == "NOT_INSTALLED");
    if (!settles) return false;
    record["status"] = "AVAILABLE";
    return true;
  }
  const std::string name = text(record, "name");
  // Every read counts, including those that change nothing, and a listing counts once for each
  // element in it.
  const int read = ++reads[text(record, "uuid")];
  std::string next = status;
  // An element whose name starts with "broken" fails instead of becoming active.
  if (status == "IN_PROGRESS") next = starts_with(name, "broken") ? "ERROR" : "ACTIVE";
  // For the first twelve reads such an element swings: reads 1 and 2 give ACTIVE, read 3
  // IN_PROGRESS, and so on up to read 12. Read 13 falls back to the rule above and settles it as
  // ACTIVE.
  if (starts_with(name, "flappy") && status != "ERROR" && read <= 12) next = read % 3 == 0 ? "IN_PROGRESS" : "ACTIVE";
  if (next == status) return false;
  record["status"] = next;
  return true;
}

}  // namespace

// Keys are the collection and the action joined by a newline. The two repository actions check the
// record themselves and need no wrapper.
void install_repo_actions(std::map<std::string, ActionHandler>& table) {
  table[std::string(REPOSITORIES) + "\nrefresh"] = refresh;
  table[std::string(REPOSITORIES) + "\nupload"] = upload;
  table[std::string(REPO_ELEMENTS) + "\ninstall"] = on_element(install);
  table[std::string(REPO_ELEMENTS) + "\nupgrade"] = on_element(upgrade);
  table[std::string(REPO_ELEMENTS) + "\nuninstall"] = on_element(uninstall);
  table[std::string(REPO_ELEMENTS) + "\nedit"] = on_element(edit);
}

// Moves one record on when an id is given, or each record of the collection when it is empty;
// other collections are ignored.
void repo_on_read(Store& store, const std::string& collection, const std::string& id) {
  if (collection != REPO_ELEMENTS && collection != EM_ELEMENTS) return;
  bool changed = false;
  if (!id.empty()) {
    if (json* record = store.find(collection, id)) changed = advance(collection, *record);
  } else {
    for (const auto& listed : store.records(collection)) {
      const std::string uuid = text(listed, "uuid");
      // The record is looked up by UUID so that the stored one is changed, and advance runs first
      // so that an earlier change does not skip it.
      if (json* record = uuid.empty() ? nullptr : store.find(collection, uuid))
        changed = advance(collection, *record) || changed;
    }
  }
  // The store is told once, after the whole pass, and not at all when nothing moved.
  if (changed) store.changed(collection);
}

}  // namespace zelvorn::sandbox
