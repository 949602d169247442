/*
 * Deploys a built element to a realm, either by serving the build output from this machine or by
 * pushing it to a configured repository first. `run_deploy` checks the build output, picks realm,
 * element and version, and makes sure the platform has a repository record pointing at the chosen
 * URL. Both routes end in `deploy_element`, which clears stale copies, refreshes the repository,
 * then installs or upgrades and waits until the element is active. The address helpers decide
 * whether a realm counts as local and which address of this machine it can fetch from.
 */
#include "deploy/deploy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "element/inventory.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/select.hpp"
#include "cli/signals.hpp"
#include "cli/yaml.hpp"
#include "commands/resources/family_commands.hpp"
#include "repo/push.hpp"
#include "repo/repositories.hpp"
#include "repo/serve.hpp"
#include "settings/settings.hpp"

namespace zelvorn::deploy {

namespace fs = std::filesystem;
using cli::Params;

namespace {

// A record that is no object, a missing key and a value that is no string all come back as "", so
// callers need a single test for absence.
std::string text_of(const json& record, const char* key) {
  auto it = record.is_object() ? record.find(key) : record.end();
  return record.is_object() && it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Takes its argument by value, so sorting leaves the caller's list in its order. {"b", "a"} gives
// "a, b", and an empty list gives "".
std::string joined(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

std::string green(const std::string& text) { return cli::paint(text, cli::Color::Green, cli::color_enabled(stdout)); }

// The realm's entry of the settings, or null.
json realm_entry(const json& settings, const std::optional<std::string>& realm) {
  // An explicit realm wins over "current-realm". If neither is there, or any level of the settings
  // has an unexpected type, the result is null instead of an exception.
  std::optional<std::string> name = realm;
  if (!name) {
    auto current = settings.is_object() ? settings.find("current-realm") : settings.end();
    if (settings.is_object() && current != settings.end() && current->is_string()) name = current->get<std::string>();
  }
  if (!name || !settings.is_object()) return json();
  auto realms = settings.find("realms");
  if (realms == settings.end() || !realms->is_object()) return json();
  auto entry = realms->find(*name);
  return entry == realms->end() ? json() : *entry;
}

std::optional<std::string> realm_cidr(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto meta = entry.find("meta");
  if (meta == entry.end() || !meta->is_object()) return std::nullopt;
  auto cidr = meta->find("cidr");
  if (cidr == meta->end() || cidr->is_null()) return std::nullopt;
  // A value of another type is passed on as its JSON text, for example 24 as "24". It then fails
  // in `parse_ipv4_network`, so a malformed cidr is not mistaken for a missing one, which
  // `is_local_realm` treats differently.
  return cidr->is_string() ? cidr->get<std::string>() : cidr->dump();
}

// The manifest of element `name` `version` as the build output holds it
// (its inventory's first manifest); null when it cannot be read.
json built_manifest(const std::string& element_dir, const json& inventory, const std::string& name,
                    const std::string& version) {
  // A null result does not stop the deployment. It just means that `deploy_element` cannot
  // recognise an existing copy as the same build.
  const json manifests = inventory.is_object() ? inventory.value("manifests", json()) : json();
  if (!manifests.is_array() || manifests.empty() || !manifests[0].is_string()) return json();
  try {
    return cli::load_yaml_file((fs::path(element_dir) / "zelvorn-elements" / name / version / "manifests" /
                                manifests[0].get<std::string>())
                                   .string());
  } catch (const std::exception&) {
    return json();
  }
}

// An interactive choice among `names` (sorted); nothing when cancelled.
std::optional<std::string> select_element(const std::vector<std::string>& names) {
  auto chosen = cli::select("Select element to deploy", names);
  if (!chosen) return std::nullopt;
  return names[*chosen];
}

void run_deploy(Params& p) {
  const std::string element_dir = p.str("element_dir", "output");
  const std::string inventory_path = (fs::path(element_dir) / "zelvorn-elements" / "inventory.json").string();
  std::error_code ec;
  if (!fs::is_regular_file(inventory_path, ec))
    throw CommandError(fmt::format("No build output found at '{}'. Run `zelvorn build` first.", element_dir));
  const json elements = build::load_repository_elements(inventory_path);

  const json& settings = p.ctx().cfg;
  const std::optional<std::string> realm = p.get("realm");
  cli::AuthData auth = p.ctx().auth_data;
  // Only a realm named on the command line is looked up here. Its name goes into a local copy of
  // the authentication data, which the client is then built from; the context keeps its own.
  if (realm) {
    const json realms = settings.is_object() ? settings.value("realms", json::object()) : json::object();
    if (!realms.is_object() || !realms.contains(*realm)) {
      std::vector<std::string> names;
      if (realms.is_object()) {
        for (const auto& [key, value] : realms.items()) names.push_back(key);
      }
      throw CommandError(fmt::format("Realm '{}' not found in configuration. Available: {}", *realm, joined(names)));
    }
    auth.realm = *realm;
  }
  auto client = api::get_user_api_client(auth);

  std::vector<std::string> names;
  for (const auto& [key, value] : elements.items()) names.push_back(key);
  std::sort(names.begin(), names.end());
  std::string name;
  // A requested name must be in the inventory; otherwise a single element is taken without asking
  // and several lead to a prompt. Cancelling the prompt ends the command normally, before anything
  // is changed.
  if (auto wanted = p.get("element")) {
    if (!elements.contains(*wanted))
      throw CommandError(
          fmt::format("Element '{}' not found in build inventory. Available: {}", *wanted, joined(names)));
    name = *wanted;
  } else if (names.size() > 1) {
    auto chosen = select_element(names);
    if (!chosen) {
      cli::echo("No element selected, aborting");
      return;
    }
    name = *chosen;
  } else if (names.size() == 1) {
    name = names[0];
  } else {
    throw CommandError(fmt::format("No elements found in the build output at '{}'.", element_dir));
  }
  const json& versions = elements[name];
  if (!versions.is_object() || versions.empty())
    throw CommandError(fmt::format("No version of element '{}' found in the build output at '{}'.", name, element_dir));
  // The first key in the inventory's order is taken, so if the build output holds several
  // versions, just that one is deployed.
  const std::string version = versions.begin().key();

  const double timeout = p.real("timeout").value_or(DEFAULT_TIMEOUT);
  const long long priority = p.integer("dev_repo_priority").value_or(DEFAULT_PRIORITY);
  const std::string project = p.str("project_id", "00000000-0000-0000-0000-000000000000");
  const bool force = p.flag("force");
  const std::optional<std::string> target = p.get("repository");

  // Local mode needs both conditions: no --repository and a realm that counts as local. Naming a
  // repository selects push mode even for a local realm.
  if (!target && is_local_realm(settings, realm)) {
    const auto cidr = realm_cidr(realm_entry(settings, realm));
    // `is_local_realm` accepts a realm without a cidr, but serving needs a concrete address the
    // realm can reach, so a missing cidr ends in the error below.
    const auto address = cidr ? local_address_in(*cidr) : std::nullopt;
    if (!address)
      throw CommandError(
          "Unable to determine a local IP address reachable from the realm. Ensure the current realm has a valid "
          "'meta.cidr' set and this machine has an interface in that network.");
    // Must stay in scope until `deploy_element` returns, because the platform fetches the element
    // from this URL while it synchronises.
    repo::ServedDirectory served = repo::serve_directory(element_dir, *address);
    const std::string url = served.url() + "zelvorn-elements/";
    // The record is created or brought in line with the current URL before the refresh in
    // `deploy_element` relies on it.
    json repository = repo::ensure_repository(client, p.str("dev_repo_name", DEFAULT_REPO_NAME),
                                              json{{"kind", "nginx"}, {"url", url}}, project, priority, "copy");
    deploy_element(client, repository, name, version, timeout, force,
                   built_manifest(element_dir, versions[version], name, version));
    return;
  }
  if (!target)
    throw CommandError("No repository specified and not a local realm. Cannot deploy without a repository.");

  const std::string settings_file = p.str("zelvornctl_cfg_file", settings::config_file());
  auto driver = repo::load_repo_driver_from_settings(settings_file, *target);
  // The push comes first, so that the files are in the repository by the time `deploy_element`
  // asks the platform to refresh it.
  repo::do_push(*driver, element_dir, force, false);
  // Trailing slashes are reduced to exactly one, so "/a//" and "/a" both become "/a/".
  std::string url = driver->elements_path();
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/";
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
    throw CommandError(fmt::format(
        "Push target '{}' isn't network-reachable ({}). `zelvorn deploy` push mode requires a driver that produces "
        "an HTTP(S) URL the target realm can fetch from.",
        *target, url));
  json repository =
      repo::ensure_repository(client, *target, json{{"kind", "nginx"}, {"url", url}}, project, priority, "lazy");
  deploy_element(client, repository, name, version, timeout, force,
                 built_manifest(element_dir, versions[version], name, version));
}

}  // namespace

// Returns the network as a host-order number with its prefix length, or nothing unless the text is
// a strict network address. The regex allows at most three digits per part, so std::stoi cannot
// overflow.
std::optional<std::pair<unsigned, int>> parse_ipv4_network(const std::string& cidr) {
  static const std::regex form(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})/(\d{1,2})$)");
  std::smatch m;
  if (!std::regex_match(cidr, m, form)) return std::nullopt;
  unsigned address = 0;
  for (int i = 1; i <= 4; ++i) {
    const std::string part = m[i].str();
    // Leading zeros are refused because some parsers read them as octal; a plain "0" is still
    // accepted.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int octet = std::stoi(part);
    if (octet > 255) return std::nullopt;
    // Each octet moves the earlier ones up by 8 bits: 10, 20, 0, 0 ends as 0x0A140000.
    address = (address << 8) | static_cast<unsigned>(octet);
  }
  const std::string prefix_text = m[5].str();
  if (prefix_text.size() > 1 && prefix_text[0] == '0') return std::nullopt;
  const int prefix = std::stoi(prefix_text);
  if (prefix > 32) return std::nullopt;
  // Prefix 22 shifts by 10 and gives 0xFFFFFC00. Prefix 0 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  const unsigned mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  // Host bits must be zero. With prefix 22 a last octet of 5 leaves 5 after masking, so the text
  // names a machine, not a network, and is refused.
  if ((address & ~mask) != 0) return std::nullopt;
  return std::make_pair(address, prefix);
}

// Asks the kernel which local address it would use to reach the network and returns it if it lies
// inside that network. An invalid cidr, a missing route or a failed socket call all give nullopt.
std::optional<std::string> local_address_in(const std::string& cidr) {
  auto network = parse_ipv4_network(cidr);
  if (!network) return std::nullopt;
  const auto [net, prefix] = *network;
  const unsigned mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  timeval limit{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // UDP connect sends no packet; it just selects a route and a source address. The port therefore
  // needs no listener.
  peer.sin_port = htons(1);
  peer.sin_addr.s_addr = htonl(net);
  std::optional<std::string> found;
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
    const unsigned address = ntohl(local.sin_addr.s_addr);
    // The kernel may choose an interface outside the network, for example through the default
    // route. With prefix 24, a source ending in 7 masks to the same network ending in 0 and
    // passes, while one from another network does not match.
    if ((address & mask) == net) {
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) found = text;
    }
  }
  ::close(fd);
  return found;
}

// The "local" setting must be the JSON value true; the string "true" does not count. Without a
// cidr the flag alone decides. With one, this machine must also have an address in that network,
// so an unparsable cidr makes the realm non-local.
bool is_local_realm(const json& settings, const std::optional<std::string>& realm) {
  const json entry = realm_entry(settings, realm);
  if (!entry.is_object() || entry.value("local", json(false)) != json(true)) return false;
  const auto cidr = realm_cidr(entry);
  if (!cidr) return true;
  return parse_ipv4_network(*cidr) && local_address_in(*cidr);
}

// Expects the repository record to exist and its URL to serve the build already. The order is
// fixed: old copies go first, then the refresh, then the wait for the new copy, and its uuid is
// what the install or upgrade needs.
void deploy_element(api::CollectionBaseClient& client, const json& repository, const std::string& name,
                    const std::string& version, double timeout, bool force, const json& built_manifest) {
  // Ctrl-C from here on ends the run at the next wait, as an abort: also one
  // pressed while a spinner is already up but its wait has not yet begun.
  cli::StopSignals stop;
  const std::string repository_uuid = text_of(repository, "uuid");
  const json existing = api::list_entities(client, repo::REPO_ELEMENTS,
                                           json{{"name", name}, {"version", version}, {"repository", repository_uuid}});
  // Equal name and version do not prove equal content, so the manifests are compared too. A null
  // or empty built manifest gives false, which keeps an unreadable build from passing as already
  // synchronised.
  const auto same_build = [&](const json& element) {
    return text_of(element, "status") == "AVAILABLE" && built_manifest.is_object() && !built_manifest.empty() &&
           element.is_object() && element.value("manifest", json()) == built_manifest;
  };
  // std::all_of is true for an empty list, hence the separate emptiness test. With --force even an
  // identical copy is replaced.
  if (existing.is_array() && !existing.empty() && !force && std::all_of(existing.begin(), existing.end(), same_build)) {
    // Already synchronised from this very build: nothing to replace.
  } else if (existing.is_array() && !existing.empty()) {
    if (!force)
      throw CommandError(
          fmt::format("Element '{}' ({}) already exists in repository. Use --force to reinstall.", name, version));
    for (const auto& element : existing) {
      const std::string uuid = text_of(element, "uuid");
      // A copy in any other state is uninstalled and awaited first, so that deletion happens from
      // AVAILABLE. For example, an ACTIVE copy goes through uninstall, while an AVAILABLE one is
      // deleted directly.
      if (text_of(element, "status") != "AVAILABLE") {
        api::action_entity(client, repo::REPO_ELEMENTS, "uninstall", uuid, true, json::object());
        cli::status_done(fmt::format("Cleaning up {} ({}), waiting to become AVAILABLE...", name, version), [&] {
          repo::wait_for_repo_element(client, repository_uuid, name, version, {"AVAILABLE"}, timeout);
        });
      }
      client.delete_(repo::REPO_ELEMENTS, uuid);
      // Lets Ctrl-C end the run between two deletions instead of after the whole list.
      stop.check();
    }
  }

  // Runs in every case that gets here, after the deletions, so the platform reads the repository
  // again and can pick up the new build.
  api::action_entity(client, repo::REPOSITORIES, "refresh", repository_uuid, true, json::object());
  const json element = cli::status_done_value(fmt::format("Waiting for {} ({}) to sync...", name, version), [&] {
    return repo::wait_for_repo_element(client, repository_uuid, name, version, {"AVAILABLE"}, timeout, true);
  });
  const std::string element_uuid = text_of(element, "uuid");
  stop.check();  // a Ctrl-C the wait did not see: nothing installed yet

  const json installed = api::list_entities(client, repo::EM_ELEMENTS, json{{"name", name}});
  // An element already installed under this name is upgraded, whatever its version. The action
  // goes to the repository element its manifest reference points to, with the newly synchronised
  // one as target. With nothing installed, the new one is installed directly.
  if (installed.is_array() && !installed.empty()) {
    const std::string reference = text_of(installed[0], "manifest");
    // Without the reference there is no way to tell which repository element to upgrade, so the
    // run stops before sending an action.
    if (reference.empty()) throw CommandError(fmt::format("Element {} has no manifest reference", name));
    api::action_entity(client, repo::REPO_ELEMENTS, "upgrade", repo::extract_repository_uuid(json{{"repository", reference}}),
                       true, json{{"target", element_uuid}});
  } else {
    api::action_entity(client, repo::REPO_ELEMENTS, "install", element_uuid, true, json::object());
  }

  // The actions above only start the work, so success is reported after this wait has seen the
  // element active.
  cli::status_done(fmt::format("Waiting for {} to become ACTIVE...", name), [&] {
    repo::wait_for_element_active(client, name, version, timeout, repo::STABLE_CHECKS);
  });
  cli::echo(fmt::format("Element {} was deployed successfully", green(fmt::format("{} ({})", name, version))));
}

// --repository, --realm and --element have no default on purpose of `run_deploy`, which reads
// their absence as local mode, the current realm and automatic selection. Giving one of them a
// default would change that choice.
cli::CommandPtr make_deploy_command() {
  auto element_dir = api::option("--element-dir", "-e",
                                 "Directory where element artifacts are stored (output of `zelvorn build`)",
                                 cli::Kind::Path);
  element_dir.default_value = "output";
  auto project = api::uuid_option("--project-id", "-p",
                                  "Project UUID, required only if the dev repository doesn't exist yet");
  project.default_value = "00000000-0000-0000-0000-000000000000";
  auto repo_name = api::text_option("--dev-repo-name", "",
                                    "Name of the local dev repository used to publish deployed elements",
                                    DEFAULT_REPO_NAME);
  repo_name.show_default = true;
  auto timeout = api::option("--timeout", "", "Seconds to wait for repository sync and element install to complete",
                             cli::Kind::Real);
  timeout.default_value = "600.0";
  timeout.show_default = true;
  auto settings_file = api::option("--zelvornctl-cfg-file", "-c", "Name of the zelvornctl configuration file",
                                   cli::Kind::Path);
  // Evaluated while the command is being built, not when it runs; `run_deploy` names the same file
  // as its fallback.
  settings_file.default_value = settings::config_file();
  return resources::leaf(
      "deploy",
      "Deploy a built element to a realm. The element must already be built (`zelvorn build`). With no "
      "--repository, the local build output is served in-process and installed directly -- no push needed. With "
      "--repository, the build is pushed first, exactly like `zelvorn push`, then installed.",
      {},
      {element_dir,
       api::text_option("--repository", "-t",
                        "Repository name (key from the `repositories` section in ~/.zelvorn/zelvornctl.yaml). "
                        "Selects push mode: push the build to this repository first, then install. If omitted, "
                        "local mode is used instead (no push)."),
       project, repo_name,
       resources::int_option("--dev-repo-priority", "", "Priority of the local dev repository (0-4096)",
                             DEFAULT_PRIORITY),
       api::flag_option("--force", "-f", "Force push even if the element already exists (push mode only)"), timeout,
       api::text_option("--element", "",
                        "Name of the element to deploy from the build inventory. If omitted and multiple elements "
                        "are available, an interactive prompt is shown. If only one element exists, it is selected "
                        "automatically."),
       api::text_option("--realm", "-r",
                        "Name of the realm to deploy to. If omitted, the current realm from the configuration is used."),
       settings_file},
      run_deploy);
}

}  // namespace zelvorn::deploy
