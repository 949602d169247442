/*
 * Creates a local installation as libvirt machines from an element inventory. bootstrap_cmd turns
 * the options into a Launch, plans a Stand from it and hands both to core_bootstrap or
 * element_launch, which create it through LibvirtInfraDriver. Options, inventories and the plan
 * are checked first; then the journal lock is taken and the host inspected, and only after that
 * are a realm registered, keys generated or machines made. Rollback and RunJournal travel with the
 * creation, so a failed run can undo its work and a killed one can be cleared by the next run.
 * Core mode also records the realm in the settings file and prints a summary.
 */
#include "stand/bootstrap.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "api/crypto.hpp"
#include "api/ssh_keys.hpp"
#include "element/version.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/endpoints.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/runner.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"
#include "cli/yaml.hpp"
#include "element/fs_driver.hpp"
#include "settings/settings.hpp"
#include "stand/cache.hpp"
#include "stand/driver.hpp"
#include "stand/journal.hpp"
#include "stand/libvirt.hpp"
#include "stand/model.hpp"
#include "stand/registration.hpp"
#include "stand/rollback.hpp"

extern char** environ;

namespace zelvorn::stand {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Each row holds the name, the memory and the cores. find_profile hands out pointers into this
// table and the --profile choices are built from it, so a new row is at once selectable.
constexpr Profile PROFILES[] = {
    {"develop", 1024, 1}, {"small", 2048, 2}, {"medium", 8192, 4}, {"large", 16384, 8}, {"legacy", 4096, 2},
};

// Returns the random bytes as base64 with '-' and '_' for '+' and '/', and without padding. 16
// bytes give 24 characters ending in "==", so 22 remain; 32 bytes give 43.
std::string url_safe_token(std::size_t bytes) {
  std::string text = api::base64_encode(api::random_bytes(bytes));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string read_text(const std::string& path) { return cli::read_file(path, fmt::format("Cannot read {}", path)); }

// A command that could not be started or was ended by a signal gives -1, so callers need just one
// comparison with 0.
int run_interactive(const std::vector<std::string>& argv) {
  const cli::ForegroundExit run = cli::run_foreground(argv, {.terminal = true});
  return run.spawn_error || run.signal ? -1 : run.exit_code;
}

// First probes with "sudo -n", which fails instead of asking for a password. Only then does "sudo
// -v" ask on the terminal. An exception from the probe counts as no privileges and leads to the
// same prompt.
void ensure_sudo() {
  bool ok = false;
  try {
    ok = cli::run_command({"sudo", "-n", "true"}, false).exit_code == 0;
  } catch (const std::exception&) {
  }
  if (ok) return;
  cli::echo("Sudo privileges are required to proceed.", cli::Color::Yellow);
  if (run_interactive({"sudo", "-v"}) != 0) throw ZelvornException("Failed to obtain sudo privileges. Aborting.");
}

// A panel with a bold green title and a green border around a two-column table.
void print_summary(const std::vector<std::pair<std::string, std::pair<std::string, bool>>>& rows) {
  const bool color = cli::color_enabled(stdout);
  // Widths are taken from the unpainted text. Measuring after paint would count color codes and
  // push the right border out of line.
  std::size_t key_width = 0, value_width = 0;
  for (const auto& [k, v] : rows) {
    key_width = std::max(key_width, k.size());
    value_width = std::max(value_width, v.first.size());
  }
  const std::string title = "Zelvorn Bootstrap Summary";
  // The inner width is the wider of the longest row and the title with a space on both sides, plus
  // one space at each border. With keys up to 15 and values up to 30 it is max(47, 27) + 2 = 49.
  std::size_t inner = std::max(key_width + 2 + value_width, title.size() + 2) + 2;
  const auto border = [&](const std::string& s) { return cli::paint(s, cli::Color::Green, color); };
  const char* dash = cli::glyph("─", "-");
  // The dash is appended as a string because the box character takes several bytes in UTF-8 and
  // cannot be repeated as one char.
  std::string horizontal;
  for (std::size_t i = 0; i < inner; ++i) horizontal += dash;
  const std::size_t left = (inner - title.size() - 2) / 2;
  std::string top = cli::glyph("╭", "+");
  for (std::size_t i = 0; i < left; ++i) top += dash;
  std::cout << border(top) << " " << cli::paint(cli::paint(title, cli::Color::Bold, color), cli::Color::Green, color)
            << " ";
  std::string rest;
  // The right part takes what is left over, so an odd remainder lands there. For an inner width of
  // 50 and the 25-character title, left is 11 and this part is 12.
  for (std::size_t i = 0; i < inner - left - title.size() - 2; ++i) rest += dash;
  std::cout << border(rest + cli::glyph("╮", "+")) << "\n";
  for (const auto& [k, v] : rows) {
    std::string key = cli::paint(cli::paint(k, cli::Color::Bold, color), cli::Color::Cyan, color);
    std::string value = v.second ? cli::paint(v.first, cli::Color::Green, color) : v.first;
    // This cannot wrap below zero, because inner was made at least as wide as the longest key and
    // value with their gaps. If the title set the width, the padding fills the difference.
    const std::size_t pad = inner - 2 - key_width - 2 - v.first.size();
    std::cout << border(cli::glyph("│", "|")) << " " << key << std::string(key_width - k.size() + 2, ' ') << value
              << std::string(pad, ' ') << " " << border(cli::glyph("│", "|")) << "\n";
  }
  std::cout << border(cli::glyph("╰", "+") + horizontal + cli::glyph("╯", "+")) << std::endl;
}

// The command's options after defaults are applied. The optional fields keep "not given" apart
// from a value: without a bridge, for example, the command names a network of its own, and without
// a password it generates one.
struct Options {
  std::string name;
  std::string profile;
  std::string launch_mode;
  std::optional<std::string> stand_spec;
  Ipv4Network cidr, boot_cidr;
  std::optional<std::string> core_ip_option;
  std::optional<std::string> bridge, boot_bridge;
  bool force = false, no_wait = false, no_start = false, no_registration = false, disable_telemetry = false;
  std::vector<std::string> repositories;
  std::optional<std::string> admin_password;
  std::optional<std::string> password_file;
  std::string hyper_uri, hyper_pool, hyper_prefix, hyper_rom;
  std::optional<std::string> org_token;
  std::string ecosystem_endpoint;
  std::optional<std::string> realm_spec;
  bool download_only = false, settings = false, no_update_realm = false;
  std::vector<std::string> ssh_public_keys;
  std::vector<std::string> elements;
  std::int64_t root_disk = 10, data_disk = 10;
};

// Turns the parser's InvalidValue into a usage error that names the option, so the two CIDR
// options can be told apart.
Ipv4Network parse_cidr_option(const std::string& text, const char* option) {
  try {
    return Ipv4Network::parse(text);
  } catch (const InvalidValue& e) {
    throw UsageError(fmt::format("Invalid value for '{}': {}", option, e.what()));
  }
}

std::pair<build::ElementInventory, build::ElementInventory> resolve_inventories(std::string inventory,
                                                                              const Options& o) {
  if (inventory.starts_with("http://") || inventory.starts_with("https://")) {
    if (inventory.ends_with("/")) inventory.pop_back();
    inventory = inventory.substr(inventory.rfind('/') + 1);
  }
  if (build::is_version(cli::trim(inventory))) {
    const std::string version = cli::trim(inventory);
    // Only the first repository serves this download; the full list goes to the new stand in
    // core_bootstrap. Trailing slashes are dropped because the formats below add their own.
    std::string base = o.repositories.empty() ? cli::default_element_repository_url() : o.repositories.front();
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto core = get_element_inventory_from_url(fmt::format("{}/core/{}/", base, version));
    auto eco = get_element_inventory_from_url(fmt::format("{}/ecosystem_realm/{}/", base, version));
    return {core, eco};
  }
  repo::FSRepoDriver local(inventory, "local");
  return {local.inventory("core"), local.inventory("ecosystem_realm")};
}

// What the launch functions need, filled in stages by bootstrap_cmd. Image, manifests, networks
// and hypervisor must be set before core_stand or element_stand reads them; identity and
// public_key follow once the host has been inspected. core_bootstrap sets password_saved, which
// decides whether the summary shows the password.
struct Launch {
  Options o;
  std::string image;
  std::optional<std::string> image_uri;
  std::string manifest, eco_manifest;
  std::string core_ip;
  std::string admin_password;
  bool disable_telemetry = false;
  std::string ecosystem_endpoint;
  RealmRegistration identity;
  std::string public_key;
  Network network, boot_network;
  Hypervisor hypervisor;
  const Profile* profile = nullptr;
  bool password_saved = false;
};

// The stand that core mode creates: the single-bootstrap stand of the
// command's options, or the stand spec with the command's networks and image
// filled in where it leaves them out. Refused (status 1) when it cannot be
// created, before anything is registered or made.
Stand core_stand(const Launch& l, const std::optional<Stand>& spec) {
  Stand stand;
  if (!spec) {
    // The disk list is ordered: root disk first, then data disk.
    stand = Stand::single_bootstrap_stand(l.image, l.image_uri, l.core_ip, l.network, l.boot_network,
                                          l.profile->cores, l.profile->memory,
                                          std::vector<std::int64_t>{l.o.root_disk, l.o.data_disk}, l.o.name,
                                          cli::installation_bootstrap_name(l.o.name), {l.hypervisor});
  } else {
    // A spec keeps its own values, and the command's networks and image fill the gaps only. The
    // hypervisor record is not filled in, so a spec has to bring at least one hypervisor to pass
    // the check below.
    stand = *spec;
    if (stand.network.is_dummy()) stand.network = l.network;
    if (stand.boot_network.is_dummy()) stand.boot_network = l.boot_network;
    for (auto& b : stand.bootstraps)
      if (!b.image) b.image = l.image;
  }
  if (stand.hypervisors.empty()) throw ZelvornException("No hypervisors provided");
  if (!stand.is_valid())
    throw ZelvornException(
        fmt::format("Invalid stand {} from spec {}", stand.str(), l.o.stand_spec.value_or("None")));
  check_stand(stand);
  return stand;
}

// The element launch: one bootstrap node on a managed NAT network with
// DHCP, no boot network (the dummy network gives no interface), the core
// inventory's manifests for the config drive and the hypervisor record of
// the command.
Stand element_stand(const Launch& l) {
  Network net{cli::installation_net_name(l.o.name), l.o.cidr, true, true};
  Stand stand = Stand::single_bootstrap_stand(l.image, l.image_uri, l.core_ip, net, Network::dummy(),
                                              l.profile->cores, l.profile->memory, std::nullopt, l.o.name,
                                              cli::installation_bootstrap_name(l.o.name), {l.hypervisor});
  // Leaves just the first port of the node.
  stand.bootstraps[0].ports.resize(1);
  stand.bootstraps[0].ports[0].ip.reset();  // the address comes from DHCP
  if (!stand.is_valid()) throw ZelvornException("Invalid stand for element");
  check_stand(stand);
  return stand;
}

// What to do about a stand of the same name on the host, decided from its
// real state before anything is registered or made.
enum class Existing { None, Running, Replace };

// Decides among four cases. No stand gives None; any stand with force gives Replace, even a
// complete one; a complete stand gives a warning and Running; a partial one without force throws.
// The out parameter presence is filled in every case that returns, and replace_old_stand later
// uses it to know what to remove.
Existing existing_stand(const LibvirtInfraDriver& driver, const Stand& stand, bool force, StandPresence& presence,
                        const char* running_warning) {
  presence = driver.find_stand(stand);
  if (!presence.exists()) return Existing::None;
  if (force) return Existing::Replace;
  if (presence.complete()) {
    // The caller picks the text at run time, so fmt cannot check it while compiling. It must be a
    // valid format string, and its placeholder receives the stand name.
    cli::logger().warning(fmt::format(fmt::runtime(running_warning), stand.name));
    return Existing::Running;
  }
  std::string missing;
  if (!presence.listed) {
    missing = "it has no domain";
  } else {
    // Two missing objects a and b come out as "a, b missing".
    for (std::size_t i = 0; i < presence.missing.size(); ++i) missing += (i ? ", " : "") + presence.missing[i];
    missing += " missing";
  }
  throw ZelvornException(fmt::format(
      "Zelvorn installation {} is incomplete ({}). Use '--force' flag to remove what is left of it and rebuild it.",
      stand.name, missing));
}

// --force: removes the previous stand, only objects that carry its tag.
void replace_old_stand(const LibvirtInfraDriver& driver, const StandPresence& presence, const std::string& name,
                       const char* destroyed_info) {
  // The listed stand goes first and its networks after it. Each network is looked up again before
  // removal, so one that is already gone by then is skipped.
  if (presence.listed) driver.delete_stand(*presence.listed);
  for (const auto& net : presence.networks)
    if (has_net(net)) destroy_net(net);
  cli::logger().info(fmt::format(fmt::runtime(destroyed_info), name));
}

// The address of a started stand's core: the bootstrap's own address on the
// main network when it has one, else the address at index 2 of that network.
std::string core_address_of(const Stand& stand) {
  for (const auto& port : stand.bootstraps.front().ports)
    if (port.ip) return *port.ip;
  return stand.network.cidr.at(2);
}

// Removes an old stand if there is one, creates the new one and saves the password if asked. It
// catches nothing: the rollback and the journal belong to bootstrap_cmd, which unwinds them when
// this throws. The result is the core's address, or nullopt when the stand was not started.
std::optional<std::string> core_bootstrap(Launch& l, const Stand& stand, const StandPresence& presence,
                                          Rollback& undo, RunJournal& journal) {
  auto& log = cli::logger();
  log.info("Starting zelvorn bootstrap in 'core' mode");
  LibvirtInfraDriver driver;
  if (presence.exists()) replace_old_stand(driver, presence, stand.name, "Destroyed old Zelvorn installation: {}");
  const std::string client_secret = url_safe_token(32);
  // These values are handed to the new stand beside the manifests. The admin password appears
  // twice, at the top level and under "iam", and both must be the same. When no elements were
  // chosen, "elements" is null and not an empty list.
  nlohmann::json extra{
      {"repository", l.o.repositories},
      {"admin_password", l.admin_password},
      {"profile", l.profile->name},
      {"ecosystem_endpoint", l.ecosystem_endpoint},
      {"disable_telemetry", l.disable_telemetry},
      {"realm_uuid", l.identity.realm_uuid},
      {"realm_secret", l.identity.realm_secret},
      {"realm_tokens", nlohmann::json::parse(l.identity.tokens.dump())},
      {"developer_keys", l.public_key},
      {"iam", {{"default_client_uuid", "00000000-0000-0000-0000-000000000000"},
               {"default_client_id", "Zelvorn"},
               {"default_client_secret", client_secret},
               {"admin_password", l.admin_password}}},
      {"elements", l.o.elements.empty() ? nlohmann::json(nullptr) : nlohmann::json(l.o.elements)},
  };
  driver.create_stand(stand, l.manifest, l.eco_manifest, l.o.no_start, extra, &undo, &journal);
  log.info(fmt::format("Launched Zelvorn installation in `{}` profile", l.profile->name));
  if (l.o.password_file) {
    l.password_saved = save_admin_password_file(*l.o.password_file, l.admin_password);
    // The removal step is registered only if this run created the file. A file that was there
    // before makes the save return false, so a later rollback leaves it alone. The path is
    // captured by value because the step can run after this function has returned.
    if (l.password_saved) {
      const std::string path = *l.o.password_file;
      undo.push("password file " + path, [path] { fs::remove(path); });
    }
  }
  // A stand that was not started has no address to report. The caller then writes the planned core
  // IP to the settings and leaves the connection row out of the summary.
  if (l.o.no_start) return std::nullopt;
  return core_address_of(stand);
}

// The element counterpart of core_bootstrap, but with a rollback of its own, so it handles its
// failures itself. It stores no realm entry and prints no summary table.
void element_launch(Launch& l, const Stand& stand, const StandPresence& presence, RunJournal& journal) {
  auto& log = cli::logger();
  LibvirtInfraDriver driver;
  Rollback undo;
  try {
    if (presence.exists()) replace_old_stand(driver, presence, stand.name, "Destroyed old zelvorn element: {}");
    driver.create_stand(stand, l.manifest, l.eco_manifest, l.o.no_start,
                        {{"developer_keys", l.public_key}, {"admin_password", l.admin_password}}, &undo,
                        &journal);
  } catch (...) {
    // Unwinding comes before finishing the journal, so that a run killed during the removal still
    // has a journal for clear_interrupted_run to work from.
    undo.unwind();
    journal.finish();
    cli::echo(fmt::format("Failed to launch zelvorn element {}", stand.name), cli::Color::Red);
    throw;
  }
  // From here on the element is kept: an error while waiting for its address below no longer
  // removes it.
  undo.commit();
  journal.finish();
  log.info(fmt::format("Launched zelvorn element {}", stand.name));
  if (l.o.no_wait || l.o.no_start) return;
  const std::string domain = node_domain_name(l.hypervisor.machine_prefix, stand.bootstraps[0]);
  std::optional<std::string> ip;
  // The lambda both tests for the address and stores it. The message below dereferences ip, so it
  // relies on wait_for returning normally only after the lambda has given true.
  cli::wait_for([&] { return (ip = get_domain_ip(domain)).has_value(); }, 120.0, 0.5,
                fmt::format("Waiting for element {}", stand.name));
  cli::echo(fmt::format("The element {} is ready at:\nssh ubuntu@{}", stand.name, *ip), cli::Color::Green);
}

// libvirt refuses "/" in names, virsh takes a leading "-" for an option, and
// the name becomes part of file names: letters, digits, "-", "_" and ".",
// beginning with a letter or digit, and no "..".
void check_installation_name(const std::string& name) {
  // The parameter is unsigned char because isalnum is undefined for negative char values, which
  // bytes outside ASCII can be.
  const auto ok = [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; };
  // The empty test has to come before name[0] is looked at. "zelvorn-core" passes; "-x", "a/b" and
  // "a..b" do not.
  const bool valid = !name.empty() && name.size() <= 64 && std::isalnum(static_cast<unsigned char>(name[0])) &&
                     std::all_of(name.begin(), name.end(), ok) && name.find("..") == std::string::npos;
  if (!valid)
    throw UsageError(fmt::format(
        "Invalid value for '--name': '{}' (use letters, digits, '-', '_' and '.', beginning with a letter or a "
        "digit, at most 64 characters, no '..')",
        name));
}

// The stand spec file, read and checked as a stand before anything happens.
Stand load_stand_spec(const std::string& path) {
  // Reading and interpreting are tried separately so that the message tells broken YAML from YAML
  // that does not describe a stand.
  json spec;
  try {
    spec = cli::load_yaml_file(path);
  } catch (const std::exception& e) {
    throw UsageError(fmt::format("Stand spec {} is not a valid YAML file: {}", path, e.what()));
  }
  try {
    return Stand::from_spec(spec);
  } catch (const std::exception& e) {
    throw UsageError(fmt::format("Stand spec {} is not a valid stand: {}", path, e.what()));
  }
}

// Runs the whole command. The order of the steps is the main thing to keep: whatever can be
// refused from the options and inventories is refused before the lock, sudo comes before the host
// is inspected, and registration happens only when there is really something to create. Moving a
// check further down could leave a registered realm without a stand.
void bootstrap_cmd(cli::Params& p) {
  Options o;
  const std::string inventory_option = p.str("inventory");
  o.name = p.str("name", "zelvorn-core");
  o.profile = p.str("profile", "small");
  o.launch_mode = p.str("launch_mode", "element");
  o.stand_spec = p.get("stand_spec");
  o.core_ip_option = p.get("core_ip");
  o.bridge = p.get("bridge");
  o.boot_bridge = p.get("boot_bridge");
  o.force = p.flag("force");
  o.no_wait = p.flag("no_wait");
  o.no_start = p.flag("no_start");
  o.no_registration = p.flag("no_registration");
  o.disable_telemetry = p.flag("disable_telemetry");
  o.repositories = p.list("repository");
  if (o.repositories.empty()) o.repositories = {cli::default_element_repository_url() + "/"};
  o.admin_password = p.get("admin_password");
  o.password_file = p.get("save_admin_password_file");
  o.hyper_uri = p.str("hyper_connection_uri");
  o.hyper_pool = p.str("hyper_storage_pool", "default");
  o.hyper_prefix = p.str("hyper_machine_prefix", "vm-");
  o.hyper_rom = p.str("hyper_iface_rom_file", "/usr/share/qemu/1af41041.rom");
  o.org_token = p.get("org_token");
  // An empty token counts as none, so it neither clashes with --realm-spec below nor is sent when
  // registering.
  if (o.org_token && o.org_token->empty()) o.org_token.reset();
  o.ecosystem_endpoint = p.str("ecosystem_endpoint");
  if (o.ecosystem_endpoint.empty()) o.ecosystem_endpoint = cli::default_ecosystem_endpoint();
  o.realm_spec = p.get("realm_spec");
  o.download_only = p.flag("download_only");
  o.settings = p.flag("settings");
  o.no_update_realm = p.flag("no_update_realm");
  o.ssh_public_keys = p.list("ssh_public_key");
  o.elements = p.list("elements");
  o.root_disk = p.integer("root_disk_size").value_or(10);
  o.data_disk = p.integer("data_disk_size").value_or(10);
  o.cidr = parse_cidr_option(p.str("cidr", "10.20.0.0/22"), "--cidr");
  o.boot_cidr = parse_cidr_option(p.str("boot_cidr", "10.30.0.0/24"), "--boot-cidr");

  // A directory is refused with the same message, since only regular files pass.
  const auto must_exist = [](const std::optional<std::string>& path, const char* option) {
    if (path && !fs::is_regular_file(*path))
      throw UsageError(fmt::format("Invalid value for '{}': File '{}' does not exist.", option, *path));
  };
  must_exist(o.stand_spec, "--stand-spec");
  must_exist(o.realm_spec, "--realm-spec");
  for (const auto& key : o.ssh_public_keys) must_exist(key, "--ssh-public-key");
  check_installation_name(o.name);
  // The stand spec is read and checked before anything is downloaded, registered or made.
  std::optional<Stand> spec_stand;
  // In element mode the spec is not read at all; giving one there is refused further down.
  if (o.stand_spec && o.launch_mode == "core") spec_stand = load_stand_spec(*o.stand_spec);

  // 1-3: the inventories.
  if (cli::trim(inventory_option).empty()) throw UsageError("No inventory specified");
  // Both inventories are fetched here, ahead of the --download-only exit, which relies on this to
  // fill the cache.
  auto [core, eco] = resolve_inventories(inventory_option, o);
  // 4.
  const auto& eco_manifests = eco.paths("manifests");
  if (eco_manifests.empty()) throw UsageError("No manifests found in the inventory");
  // 5.
  if (o.download_only) {
    cli::echo("Element inventories are downloaded and cached. Exiting (--download-only).", cli::Color::Green);
    return;
  }
  Launch l;
  l.o = o;
  l.eco_manifest = eco_manifests.front();
  l.ecosystem_endpoint = o.ecosystem_endpoint;
  l.disable_telemetry = o.disable_telemetry;
  std::optional<json> realm_spec;
  // 6.
  if (o.realm_spec) {
    if (p.has("org_token") && o.org_token) throw UsageError("--realm-spec cannot be combined with --org-token or --no-registration");
    if (o.no_registration) throw UsageError("--realm-spec cannot be combined with --org-token or --no-registration");
    if (o.launch_mode != "core") throw UsageError("--realm-spec is only supported in 'core' launch mode");
    // load_realm_spec has already made sure that the keys read here are non-empty texts, so the
    // conversions below cannot fail on a missing key or wrong type.
    realm_spec = load_realm_spec(*o.realm_spec);
    l.admin_password = (*realm_spec)["admin_password"].get<std::string>();
    o.admin_password = l.admin_password;
    // The realm spec's endpoint replaces the one from the option or its default.
    l.ecosystem_endpoint = (*realm_spec)["ecosystem_endpoint"].get<std::string>();
    const auto dt = realm_spec->find("disable_telemetry");
    // The value may have any JSON type and is reduced to a yes or no: a number is true unless it
    // is 0, a text or a list is true unless it is empty. A text such as "no" therefore counts as
    // true.
    l.disable_telemetry = dt != realm_spec->end() && !dt->is_null() &&
                          (dt->is_boolean() ? dt->get<bool>() : dt->is_number() ? dt->get<double>() != 0
                                                               : dt->is_string() ? !dt->get<std::string>().empty()
                                                                                  : !dt->empty());
  }
  // 7.
  l.profile = find_profile(o.profile);
  if (!l.profile) throw UsageError(fmt::format("Unknown profile {}", o.profile));
  // 8.
  l.core_ip = o.core_ip_option ? *o.core_ip_option : o.cidr.at(2);
  const auto core_ip = parse_ipv4(l.core_ip);
  if (!core_ip) throw UsageError(fmt::format("Invalid value for '--core-ip': '{}' is not an IPv4 address", l.core_ip));
  if (!o.cidr.contains(*core_ip)) throw UsageError("Core IP is not in the main network");
  // 9.
  if (!realm_spec) l.admin_password = o.admin_password ? *o.admin_password : url_safe_token(16);
  // 10.
  if (core.paths("images").empty()) throw UsageError("No images found in the inventory");
  if (core.paths("manifests").empty()) throw UsageError("No manifests found in the inventory");
  // Only the first image and the first manifest of the inventory are used.
  l.image = core.paths("images").front();
  l.manifest = core.paths("manifests").front();
  // 11.
  l.image_uri = core_image_uri(l.manifest);
  if (!l.image_uri) throw ZelvornException("Failed to get image URI from manifest");
  // 12.
  if (o.launch_mode != "element" && o.launch_mode != "core")
    throw UsageError(fmt::format("Unknown launch mode {}", o.launch_mode));
  // 13.
  l.image = fs::absolute(l.image).string();
  if (o.launch_mode == "element" && o.stand_spec) throw UsageError("Stand spec is not supported in 'element' mode");
  // 15.
  if (o.no_registration) o.org_token.reset();
  // 17.
  l.network = o.bridge ? Network{*o.bridge, o.cidr, false, false}
                       : Network{cli::installation_net_name(o.name), o.cidr, false, true};
  // As with the main network, the last flag is false for a bridge the user named and true for a
  // network that the command names after the installation.
  l.boot_network = o.boot_bridge ? Network{*o.boot_bridge, o.boot_cidr, false, false}
                                 : Network{cli::installation_boot_net_name(o.name), o.boot_cidr, false, true};
  // 18.
  l.hypervisor.network = l.network.name;
  l.hypervisor.network_type = o.bridge ? "bridge" : "network";
  l.hypervisor.connection_uri =
      o.hyper_uri.empty() ? fmt::format("qemu+tcp://{}/system", o.cidr.at(1)) : o.hyper_uri;
  l.hypervisor.storage_pool = o.hyper_pool;
  l.hypervisor.machine_prefix = o.hyper_prefix;
  l.hypervisor.iface_rom_file = o.hyper_rom;
  // Copied again because o has changed since the first copy: a realm spec may have set the
  // password, and --no-registration drops the token. The stand builders and launch functions read
  // l.o, not o.
  l.o = o;
  const bool core_mode = o.launch_mode == "core";
  // Planning the stand also validates it, so a bad plan ends the command before the lock is taken
  // or sudo asked for.
  const Stand stand = core_mode ? core_stand(l, spec_stand) : element_stand(l);

  // One run per stand name: the lock on its journal is held while it lives.
  RunJournal journal("bootstrap", stand.name);
  // The lock goes by the stand's name, which comes from the stand spec when one is given and not
  // from --name. Two runs that would build the same stand thus exclude each other.
  if (!journal.try_lock())
    throw ZelvornException(fmt::format("A bootstrap of {} is running already (it holds {})", stand.name,
                                       journal.path()));
  // 21, before anything is registered or made, since the host's real state
  // decides whether there is anything to do; what a killed run of this name
  // left is removed first.
  ensure_sudo();
  // Leftovers have to go before the host is inspected. Otherwise existing_stand could take them
  // for an incomplete installation and demand --force.
  clear_interrupted_run(journal);
  StandPresence presence;
  const Existing existing = existing_stand(
      LibvirtInfraDriver(), stand, o.force, presence,
      core_mode ? "Zelvorn installation {} is already running. Use '--force' flag to force rerun Zelvorn "
                  "installation."
                : "Zelvorn element {} is already running. Use '--force' flag to force rerun zelvorn element.");
  // Nothing has been registered or generated up to here, so an installation that is already
  // running is left as it is.
  if (existing == Existing::Running) return;

  // 19: the realm identity (core mode; the element launch has none).
  if (o.launch_mode == "core") {
    // The identity has three possible sources: the realm spec, a locally made one that is sent
    // nowhere, or a registration with the ecosystem endpoint.
    if (realm_spec) {
      l.identity.realm_uuid = (*realm_spec)["realm_uuid"].get<std::string>();
      l.identity.realm_secret = (*realm_spec)["realm_secret"].get<std::string>();
      l.identity.tokens = (*realm_spec)["realm_tokens"];
      cli::echo("Using pre-assigned realm identity from the realm spec", cli::Color::Cyan);
    } else if (o.no_registration) {
      // "Don't register": the identity stays local and nothing is sent.
      l.identity = new_realm_identity();
    } else {
      l.identity = cli::status_done_value("Registering realm in ecosystem...", [&] {
        cli::logger().info("Registering realm in ecosystem...");
        auto r = register_realm(l.ecosystem_endpoint, o.org_token);
        // Empty tokens in the answer are what marks an anonymous registration.
        cli::logger().info(r.tokens.empty() ? "Realm registered successfully in anonymous mode"
                                            : "Realm registered successfully");
        return r;
      });
    }
  }
  // 20: the public key.
  std::string shown_key_path;
  std::optional<std::string> private_key_path;
  std::optional<api::KeyPair> pair;
  // Key files given as options come first, then the key in the realm spec, then a newly generated
  // pair.
  if (!o.ssh_public_keys.empty()) {
    // Each key is trimmed and given one newline, so two files give "A\nB\n" however they end.
    for (const auto& path : o.ssh_public_keys) l.public_key += cli::trim(read_text(path)) + "\n";
    for (std::size_t i = 0; i < o.ssh_public_keys.size(); ++i)
      shown_key_path += (i ? ", " : "") + o.ssh_public_keys[i];
  } else if (realm_spec && realm_spec->contains("ssh_public_key") && (*realm_spec)["ssh_public_key"].is_string() &&
             !(*realm_spec)["ssh_public_key"].get<std::string>().empty()) {
    // The realm spec holds the key itself and not a path, so the summary shows the key text in
    // this case.
    l.public_key = shown_key_path = (*realm_spec)["ssh_public_key"].get<std::string>();
  } else {
    // Dashes become underscores in the key name: "zelvorn-core" gives "zelvorn_core".
    std::string key_name = o.name;
    for (char& c : key_name)
      if (c == '-') c = '_';
    pair.emplace(api::generate_keys(key_name, true));
    l.public_key = cli::trim(read_text(pair->public_key.string()));
    shown_key_path = pair->public_key.string();
    // Set only for a generated pair; the summary has a private key row just in that case.
    private_key_path = pair->private_key.string();
  }
  if (!core_mode) {
    element_launch(l, stand, presence, journal);
    return;
  }
  // 22 and 23: a failure on the way removes what this run made, and so
  // does SIGINT or SIGTERM (checked after each object is made).
  cli::StopSignals stop;
  // Declared after stop on purpose. Its checkpoint refers to stop, and locals are destroyed in
  // reverse order, so stop outlives it.
  Rollback undo;
  undo.set_checkpoint([&stop] { stop.check(); });
  std::optional<std::string> address;
  bool updated = false;
  try {
    address = cli::status_done_value(fmt::format("Launching Zelvorn installation '{}'... ", o.name),
                                     [&] { return core_bootstrap(l, stand, presence, undo, journal); });
    const std::string cfg_path = p.ctx().cfg_path.empty() ? settings::config_file() : p.ctx().cfg_path;
    if (!o.no_update_realm) {
      // This is inside the try block, so a settings file that cannot be written also takes the new
      // stand down again. An unstarted stand has no address, and the planned core IP is stored for
      // it.
      update_realm_entry(cfg_path, o.name, address.value_or(l.core_ip), o.cidr.str(), l.admin_password);
      updated = true;
    }
  } catch (...) {
    undo.unwind();
    journal.finish();
    cli::echo(fmt::format("Failed to launch Zelvorn installation {}", o.name), cli::Color::Red);
    throw;
  }
  // Committed only after the settings are written; from this point the stand stays, whatever
  // happens below.
  undo.commit();
  journal.finish();
  // 24.
  std::vector<std::pair<std::string, std::pair<std::string, bool>>> rows{{"Realm", {o.name, false}},
                                                                         {"Username", {"admin", false}}};
  // The password is shown unless this run wrote it to a file. If the save failed or the file
  // already existed, this row still gives it to the user.
  if (!l.password_saved) rows.push_back({"Password", {l.admin_password, false}});
  if (address) rows.push_back({"Connection", {"ssh ubuntu@" + *address, true}});
  if (private_key_path) rows.push_back({"SSH private key", {*private_key_path, true}});
  rows.push_back({"SSH public key", {shown_key_path, true}});
  if (updated)
    rows.push_back({"Settings", {fmt::format("Realm '{}' saved to ~/.zelvorn/zelvornctl.yaml", o.name), true}});
  print_summary(rows);
  // 25.
  if (o.settings) {
    auto group = settings::make_settings_group();
    group->ensure_populated();
    // The init handler of the settings group gets this command's own parameters.
    if (const auto* init = group->find("init")) init->command->handler(p);
  }
}

}  // namespace

// Matches the exact name and gives nullptr for an unknown one. The pointer leads into the static
// table, so it stays valid and must not be freed.
const Profile* find_profile(const std::string& name) {
  for (const auto& profile : PROFILES)
    if (name == profile.name) return &profile;
  return nullptr;
}

// Returns a spec whose required keys are all there and, apart from realm_tokens, are non-empty
// texts; bootstrap_cmd reads them without further checks. A file that cannot be read raises
// ZelvornException, while bad content raises UsageError.
json load_realm_spec(const std::string& path) {
  std::string text;
  try {
    text = read_text(path);
  } catch (const std::exception& e) {
    throw ZelvornException(fmt::format("Failed to read realm spec {}: {}", path, e.what()));
  }
  json spec;
  try {
    spec = json::parse(text);
  } catch (const json::parse_error& e) {
    throw UsageError(fmt::format("Realm spec {} is not a valid JSON file: {}", path, e.what()));
  }
  if (!spec.is_object()) throw UsageError(fmt::format("Realm spec {} must be a JSON object", path));
  // A spec without a version counts as version 1. Only the integer 1 is accepted: 1.0 and "1" are
  // both refused.
  const json version = spec.contains("version") ? spec["version"] : json(1);
  if (!(version.is_number_integer() && version.get<long long>() == 1))
    throw UsageError(fmt::format("Unsupported realm spec version: {}", version.dump()));
  std::vector<std::string> missing;
  // All missing keys are gathered first, so that one run reports them together, as in
  // "realm_secret, admin_password".
  for (const char* key : {"realm_uuid", "realm_secret", "realm_tokens", "ecosystem_endpoint", "admin_password"}) {
    const auto it = spec.find(key);
    bool absent = it == spec.end() || it->is_null();
    // Empty texts, false and empty lists or objects count as missing. realm_tokens is exempt from
    // this: it may be empty, but not null.
    if (!absent && std::string(key) != "realm_tokens")
      absent = (it->is_string() && it->get<std::string>().empty()) || (it->is_boolean() && !it->get<bool>()) ||
               ((it->is_object() || it->is_array()) && it->empty());
    if (absent) missing.push_back(key);
  }
  if (!missing.empty()) {
    std::string keys;
    for (std::size_t i = 0; i < missing.size(); ++i) keys += (i ? ", " : "") + missing[i];
    throw UsageError(fmt::format("Realm spec {} misses required keys: {}", path, keys));
  }
  // Catches values that are present but of another type, such as a number, which the test above
  // lets through.
  for (const char* key : {"realm_uuid", "realm_secret", "ecosystem_endpoint", "admin_password"})
    if (!spec[key].is_string()) throw UsageError(fmt::format("Realm spec {}: '{}' must be a text", path, key));
  return spec;
}

// Follows a fixed path of keys through the manifest to the image of the first disk. A step that is
// missing or has the wrong type gives nullopt, which bootstrap_cmd turns into an error; a missing
// file throws here.
std::optional<std::string> core_image_uri(const std::string& manifest_path) {
  if (!fs::exists(manifest_path)) throw UsageError(fmt::format("Manifest file {} does not exist", manifest_path));
  const json manifest = cli::load_yaml_file(manifest_path);
  // A pointer walks down the tree so that no subtree is copied. It points into manifest, which has
  // to stay alive until the end.
  const json* node = &manifest;
  for (const char* key : {"resources", "$core.compute.sets", "core_set", "disk_spec", "disks"}) {
    // The key is tested first because operator[] on a const object is undefined for a key that is
    // not there.
    if (!node->is_object() || !node->contains(key)) return std::nullopt;
    node = &(*node)[key];
  }
  if (!node->is_array() || node->empty() || !(*node)[0].is_object() || !(*node)[0].contains("image") ||
      !(*node)[0]["image"].is_string())
    return std::nullopt;
  return (*node)[0]["image"].get<std::string>();
}

// Returns true only when this call created the file and wrote the whole password. Failures are
// logged and not thrown, so a launch goes on without the file and the password is printed instead.
bool save_admin_password_file(const std::string& path, const std::string& password) {
  auto& log = cli::logger();
  // The path is compared part by part: "a/../b" is refused, while a name such as "a..b" is fine.
  for (const auto& part : fs::path(path))
    if (part == "..") {
      log.error("Invalid password file path (contains '..'). Skipping save.");
      return false;
    }
  try {
    const auto parent = fs::path(path).parent_path();
    // A bare file name has no parent, and an empty path cannot be created as a directory.
    if (!parent.empty()) fs::create_directories(parent);
    // O_EXCL makes the open fail if the name exists, so an older password file is not overwritten.
    // The mode is given at creation, which leaves no moment when others could read the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        log.warning(fmt::format("Admin password file {} already exists. Skipping saving the password.", path));
        return false;
      }
      throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    }
    const ssize_t n = ::write(fd, password.data(), password.size());
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(fd);
    // A short write counts as a failure too. The partial file is removed so that a truncated
    // password is not left behind.
    if (n != static_cast<ssize_t>(password.size())) {
      fs::remove(path);
      throw fs::filesystem_error("write", path, std::error_code(err, std::generic_category()));
    }
    log.info(fmt::format("Admin password saved to {}", path));
    return true;
  } catch (const std::exception& e) {
    log.error(fmt::format("Failed to save admin password to {}: {}", path, e.what()));
    return false;
  }
}

// Builds the realm's entry anew instead of patching it. From an earlier entry it carries over
// check_updates, skip_tls_verify, the meta mapping and the contexts; other fields are dropped. The
// endpoint, the local flag and the CIDR are those of the new stand.
void update_realm_entry(const std::string& cfg_path, const std::string& realm_name, const std::string& address,
                        const std::string& cidr, const std::string& admin_password) {
  // Read, change and write under the settings lock, so a concurrent run's
  // change to the file is not lost.
  settings::update_config(cfg_path, [&](json& cfg) {
    if (!cfg.contains("realms") || !cfg["realms"].is_object()) cfg["realms"] = json::object();
    // This must be a copy, because the entry it is taken from is overwritten at the end.
    const json existing = cfg["realms"].contains(realm_name) && cfg["realms"][realm_name].is_object()
                              ? cfg["realms"][realm_name]
                              : json::object();
    json entry = json::object();
    entry["endpoint"] = fmt::format("http://{}/api/core", address);
    entry["check_updates"] = existing.contains("check_updates") ? existing["check_updates"] : json(true);
    entry["skip_tls_verify"] = existing.contains("skip_tls_verify") ? existing["skip_tls_verify"] : json(true);
    entry["local"] = true;
    // Other keys under meta survive; only the CIDR is replaced.
    json meta = existing.contains("meta") && existing["meta"].is_object() ? existing["meta"] : json::object();
    meta["cidr"] = cidr;
    entry["meta"] = meta;
    const bool has_contexts = existing.contains("contexts") && existing["contexts"].is_object() &&
                              !existing["contexts"].empty();
    if (has_contexts) {
      entry["contexts"] = existing["contexts"];
      // Without a current context null is stored, and get_context then asks for an explicit choice
      // by failing with "No current context".
      entry["current-context"] = existing.contains("current-context") ? existing["current-context"] : json(nullptr);
      // The admin context made for an earlier stand of this name gets the
      // password of the stand now there.
      const auto admin = entry["contexts"].find("admin");
      // Only a context named admin whose user is also admin gets the new password; one renamed or
      // set up for another user keeps its own. The type test goes first because value() throws on
      // anything but an object.
      if (admin != entry["contexts"].end() && admin->is_object() && admin->value("user", json()) == "admin")
        (*admin)["password"] = admin_password;
    } else {
      // A realm with no contexts gets a single admin context and has it selected.
      entry["contexts"] = json{{"admin", {{"user", "admin"}, {"password", admin_password}}}};
      entry["current-context"] = "admin";
    }
    cfg["realms"][realm_name] = entry;
    // The new realm becomes the current one only if none is selected. An existing choice is left
    // alone, even when it names another realm.
    if (!cfg.contains("current-realm") || cfg["current-realm"].is_null() ||
        (cfg["current-realm"].is_string() && cfg["current-realm"].get<std::string>().empty()))
      cfg["current-realm"] = realm_name;
  });
  cli::logger().info(fmt::format("Realm '{}' configuration updated in {}", realm_name, cfg_path));
}

std::shared_ptr<cli::Command> make_bootstrap_command() {
  using cli::Kind;
  auto cmd = cli::make_command("bootstrap", "Bootstrap zelvorn locally", bootstrap_cmd);
  // Adds one option and returns a reference to the stored copy, so that fields without a parameter
  // can be set after the call. Use the reference before the next call of opt, since adding another
  // option may move the stored ones.
  auto opt = [&](std::string long_name, std::string short_name, std::string help, Kind kind = Kind::Text,
                 std::optional<std::string> def = std::nullopt, bool show = false) -> cli::Option& {
    cli::Option o = cli::option(std::move(long_name), std::move(short_name), std::move(help), kind);
    o.default_value = std::move(def);
    o.show_default = show;
    cmd->opt(o);
    return cmd->options.back();
  };
  opt("--inventory", "-i",
      "What to install: a release version (e.g. 0.0.6 or latest), an HTTP(S) URL whose last path segment is a "
      "release version (e.g. https://repo.example/core/0.0.6/), or the path of a local file-system element "
      "repository (e.g. ./output)")
      .envvar = "INVENTORY";
  // The call above has already spent its reference on envvar, so the second field is set through
  // back(), which is still the same option.
  cmd->options.back().path_value = true;
  auto& profile = opt("--profile", "", "Profile for the installation.", Kind::Choice, "small", true);
  // The choices come from the table, so find_profile knows every name that is offered here.
  for (const auto& p : PROFILES) profile.choices.push_back(p.name);
  opt("--root-disk-size", "", "Root disk size in GB", Kind::Int, "10", true);
  opt("--data-disk-size", "", "Data disk size in GB", Kind::Int, "10", true);
  opt("--name", "", "Name of the installation", Kind::Text, "zelvorn-core");
  opt("--launch-mode", "-m", "Launch mode for start element, core or custom configuration", Kind::Choice, "element",
      true)
      .choices = {"core", "element", "custom"};
  opt("--stand-spec", "-s", "Additional stand description (YAML file) for core mode.", Kind::Path);
  opt("--cidr", "", "The main network CIDR", Kind::Text, "10.20.0.0/22", true);
  opt("--core-ip", "",
      "The IP address of the core VM. If not set, the second address of the main network (--cidr) is used.",
      Kind::Text, std::nullopt, true);
  opt("--bridge", "", "Name of the linux bridge for the main network, it will be created if not set.");
  opt("--boot-cidr", "", "The bootstrap network CIDR", Kind::Text, "10.30.0.0/24", true);
  opt("--boot-bridge", "", "Name of the linux bridge for the bootstrap network, it will be created if not set.");
  opt("--force", "-f", "Rebuild if the output already exists", Kind::Flag);
  opt("--no-wait", "", "Cancel waiting for the installation to start", Kind::Flag);
  // The trailing slash matches the fallback in bootstrap_cmd, and resolve_inventories strips it
  // before building download addresses.
  opt("--repository", "-r", "Default element repository (can be specified multiple times)", Kind::Multi,
      cli::default_element_repository_url() + "/", true);
  opt("--admin-password", "",
      "A password for the admin user in. If not provided, the password will be generated.", Kind::Text, std::nullopt,
      true);
  opt("--save-admin-password-file", "",
      "If the option is specified the admin password is saved to the file. Otherwise it's printed to the console.",
      Kind::Text, std::nullopt, true)
      .path_value = true;
  opt("--hyper-connection-uri", "",
      "Connection URI for the hypervisor, e.g. 'qemu+tcp://10.0.0.1/system' or 'qemu+ssh://user@10.0.0.1/system'. "
      "If not set, the first address of the network(--cidr option) will be used. ",
      Kind::Text, "");
  opt("--hyper-storage-pool", "", "Storage pool for the hypervisor.", Kind::Text, "default", true);
  opt("--hyper-machine-prefix", "", "A prefix for new VMs.", Kind::Text, "vm-", true);
  opt("--hyper-iface-rom-file", "", "A path to the custom ROM file of a network interface.", Kind::Text,
      "/usr/share/qemu/1af41041.rom", true)
      .path_value = true;
  opt("--no-start", "", "Do not start the stand after creation", Kind::Flag);
  opt("--no-registration", "", "Don't register in ecosystem.", Kind::Flag).envvar = "NO_REGISTRATION";
  opt("--disable-telemetry", "", "Disable telemetry. Anonymized data only is sent by default.", Kind::Flag).envvar =
      "DISABLE_TELEMETRY";
  opt("--org-token", "", "Organization token, used to register stand in ecosystem").envvar = "ORG_TOKEN";
  opt("--ecosystem-endpoint", "", "Ecosystem's endpoint to connect to", Kind::Text, cli::default_ecosystem_endpoint())
      .envvar = "ECOSYSTEM_ENDPOINT";
  {
    // A named reference, because two fields are set on this option. The block ends its life before
    // opt is called again.
    auto& o = opt("--realm-spec", "",
                  "Path to a realm spec file (realm_spec.json) delivered by the zelvorn ecosystem to managed realm "
                  "nodes. Provides a pre-assigned realm identity (uuid, secret, tokens), the ecosystem endpoint and "
                  "the admin password; self-registration is skipped.",
                  Kind::Path);
    o.envvar = "REALM_SPEC";
    o.no_directory = true;
  }
  opt("--download-only", "",
      "Only resolve and download the element inventories (populating the local cache), then exit without "
      "bootstrapping.",
      Kind::Flag);
  opt("--settings", "", "Interactively create a zelvorn settings file", Kind::Flag);
  opt("--ssh-public-key", "",
      "Path to a public SSH key file to inject into the VM after bootstrap. Can be specified multiple times. If not "
      "provided, a key pair is generated in ~/.ssh/.",
      Kind::Multi)
      .envvar = "SSH_PUBLIC_KEY";
  cmd->options.back().path_value = true;
  opt("--elements", "",
      "Elements to install. Can be specified multiple times. Example: --elements empty --elements dbaas",
      Kind::Multi);
  opt("--no-update-realm", "", "Do not update the realm configuration in zelvornctl.yaml after bootstrap",
      Kind::Flag);
  return cmd;
}

}  // namespace zelvorn::stand
