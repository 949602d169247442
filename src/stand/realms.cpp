#include "stand/realms.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/signals.hpp"
#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "api/http.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/prompt.hpp"
#include "cli/utils.hpp"
#include "deploy/editor.hpp"
#include "deploy/element_commands.hpp"
#include "stand/driver.hpp"
#include "stand/journal.hpp"
#include "stand/libvirt.hpp"

namespace zelvorn::stand {

using cli::Params;

namespace {

using cli::field_text;

// The realms of the ecosystem; a listing that fails counts as none.
json ecosystem_realms(api::CollectionBaseClient& client) {
  try {
    // Covers the listing alone. Building the client logs in beforehand, and a failure there still
    // reaches the caller. An answer that is not an array also counts as no realms.
    json realms = api::list_entities(client, ECOSYSTEM_REALMS);
    return realms.is_array() ? realms : json::array();
  } catch (const std::exception& e) {
    spdlog::debug("Listing the ecosystem's realms failed: {}", e.what());
    return json::array();
  }
}

// The stands on the local host; a host whose libvirt cannot be asked has none.
std::vector<Stand> local_stands() {
  try {
    // Callers cannot tell an unreachable libvirt from a host without stands: ssh then says that no
    // realms were found, and delete goes on to the settings file.
    return LibvirtInfraDriver().list_stands();
  } catch (const std::exception& e) {
    spdlog::debug("Listing the local stands failed: {}", e.what());
    return {};
  }
}

// core_address with every failure counting as no address.
std::optional<std::string> known_core_address(const Stand& stand) {
  try {
    // For a DHCP stand this asks libvirt for the domain's address, which may fail; one such stand
    // must not spoil the whole listing.
    return core_address(stand);
  } catch (const std::exception& e) {
    spdlog::debug("No core address for stand {}: {}", stand.name, e.what());
    return std::nullopt;
  }
}

// The realm entries of the settings file.
json settings_realms(const cli::ContextObject& ctx) {
  auto found = ctx.cfg.find("realms");
  // Anything but a mapping under "realms" counts as no entries, so callers can walk or search the
  // result without a type check.
  return found != ctx.cfg.end() && found->is_object() ? *found : json::object();
}

// Whether anything answers a GET of `url` within REALM_PROBE_TIMEOUT: any
// status counts, only a failure below HTTP does not.
bool endpoint_answers(const std::string& url) {
  api::HttpClient http(api::Timeouts{REALM_PROBE_TIMEOUT, REALM_PROBE_TIMEOUT});
  api::Request request;
  request.url = url;
  // With status errors switched off, a 404 or 500 returns normally and counts as an answer.
  request.raise_for_status = false;
  try {
    http.request(request);
    return true;
  } catch (const TransportError& e) {
    spdlog::debug("{} did not answer: {}", url, e.what());
    // A failure that still carries a status came from a server that replied, so it counts as an
    // answer as well.
    return e.status().has_value();
  }
}

// ---- the three lookups of `list` ------------------------------------------------------

KeyedRows ecosystem_rows(const cli::AuthData& auth_data) {
  auto client = get_ecosystem_client(auth_data);
  KeyedRows rows;
  for (const auto& realm : ecosystem_realms(client)) {
    const std::string name = field_text(realm, "name");
    // The key is the realm's name, while the other two lookups key their rows by address. An
    // ecosystem row therefore merges with one of theirs just when its name is that very address
    // text.
    rows.push_back({name, {name, field_text(realm, "domain"), "ecosystem", field_text(realm, "status")}});
  }
  return rows;
}

KeyedRows local_rows() {
  KeyedRows rows;
  for (const auto& stand : local_stands()) {
    // A stand whose address is not known is left out of the list. "ACTIVE" is a fixed text here;
    // the stand's state is not asked.
    if (auto ip = known_core_address(stand)) rows.push_back({*ip, {stand.name, *ip, "local", "ACTIVE"}});
  }
  return rows;
}

KeyedRows settings_rows(const cli::ContextObject& ctx) {
  KeyedRows rows;
  // Held in a named variable because items() refers to the object it walks; called on the
  // temporary directly, it would outlive that object.
  const json realms = settings_realms(ctx);
  for (const auto& [name, realm] : realms.items()) {
    const std::string endpoint = field_text(realm, "endpoint");
    if (endpoint.empty()) continue;
    std::string ip;
    try {
      ip = cli::get_ip_from_url(endpoint);
    } catch (const InvalidValue&) {
      continue;  // an endpoint without a host
    }
    // Endpoints are probed one after another, so the waits for silent ones add up. The key is the
    // endpoint's host, which lets the entry meet the local stand at the same address when the rows
    // are merged.
    rows.push_back({ip, {name, ip, "remote", endpoint_answers(endpoint) ? "CONNECTED" : "DISCONNECTED"}});
  }
  return rows;
}

// Runs `work` on a thread of its own; join() hands back its result or
// rethrows its failure.
template <typename T>
class Lookup {
 public:
  // The thread starts inside the constructor and writes its outcome into this object through
  // `this`. An exception leaving a thread's function would end the process, so every failure is
  // stored for join() to rethrow.
  template <typename F>
  explicit Lookup(F work)
      : thread_([this, work = std::move(work)]() mutable {
          try {
            result_ = work();
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  // Covers a lookup that was not joined, for instance because starting a later one threw:
  // destroying a std::thread that is still joinable terminates the program.
  ~Lookup() {
    if (thread_.joinable()) thread_.join();
  }
  // The running thread holds this object's address, so the object must stay where it was built.
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // May be called once: the result is moved out, and joining the thread a second time throws.
  // Waiting for the thread first is what makes reading the two members without a lock correct.
  T join() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

 private:
  // The order of these members matters. They are initialised as declared, so the result and the
  // failure exist before the thread that writes them starts; with thread_ first, it could write to
  // members not yet built.
  T result_{};
  std::exception_ptr failure_;
  std::thread thread_;
};

void list_cmd(Params& p) {
  const cli::ContextObject& ctx = p.ctx();
  // The three lookups run side by side and share ctx by reference, which they just read. The
  // reference stays good because the lookups are joined before this function is left.
  Lookup<KeyedRows> ecosystem([&ctx] { return ecosystem_rows(ctx.auth_data); });
  Lookup<KeyedRows> local([] { return local_rows(); });
  Lookup<KeyedRows> settings([&ctx] { return settings_rows(ctx); });
  // All three are joined before a failure of one is passed on.
  std::exception_ptr failure;
  KeyedRows found[3];
  // The order matches the indexes passed to merge_realm_rows below: 0 ecosystem, 1 local, 2
  // settings.
  Lookup<KeyedRows>* lookups[3] = {&ecosystem, &local, &settings};
  for (int i = 0; i < 3; ++i) {
    try {
      found[i] = lookups[i]->join();
    } catch (...) {
      // The failure kept is the first in this order, not the first in time. Any failure means that
      // no table is printed, even if the other lookups found rows.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);

  cli::Table table = cli::get_table({"Name", "Address", "Provider", "Status"});
  for (auto& row : merge_realm_rows(found[0], found[1], found[2]))
    table.add_row({row.name, row.ip, row.provider, row.status});
  cli::print_table(table, p.str("output", cli::DEFAULT_TABLE_FORMAT));
}

// ---- add ------------------------------------------------------------------------------

std::string read_public_key(const std::string& path) {
  std::error_code ec;
  // With the error_code overload a path that cannot be examined gives false and not a filesystem
  // exception, so it ends in the same usage error. A directory is refused too; a file that exists
  // but cannot be read is left to read_file.
  if (!std::filesystem::is_regular_file(path, ec))
    throw UsageError(fmt::format("Invalid value for '--ssh-public-key': File '{}' does not exist.", path));
  return cli::read_file(path, fmt::format("Cannot read {}", path));
}

void add_cmd(Params& p) {
  auto client = get_ecosystem_client(p.ctx().auth_data);
  const std::string name = p.str("name", "example_realm");
  json body = json::object();
  body["uuid"] = p.get("uuid").value_or(cli::new_uuid4());
  body["name"] = name;
  body["kind"] = "MANAGED";
  // The key file is checked before the password is asked for.
  std::optional<std::string> public_key;
  if (auto path = p.get("ssh_public_key")) public_key = read_public_key(*path);
  if (auto password = p.get("admin_password")) {
    body["admin_password"] = *password;
  } else {
    body["admin_password"] = cli::prompt(fmt::format("Enter admin password for realm {}", name), std::nullopt, true,
                                             "an admin password is required: pass --admin-password");
  }
  for (const char* key : {"node_cores", "node_ram", "node_root_disk_size"}) {
    if (auto value = p.integer(key)) body[key] = *value;
  }
  for (const char* key : {"node_image", "core_version"}) {
    if (auto value = p.get(key)) body[key] = *value;
  }
  if (public_key) body["ssh_public_key"] = *public_key;
  // The answer may carry the password back: it is shown masked.
  cli::show_data(api::mask_secrets(api::add_entity(client, ECOSYSTEM_REALMS, body)));
}

// ---- delete ---------------------------------------------------------------------------

// A bar that fills in `steps` steps of `seconds` each (redrawn on a
// terminal, one finished line elsewhere).
void wait_with_progress(const std::string& text, int steps, double seconds) {
  const bool tty = ::isatty(STDOUT_FILENO) != 0 && !cli::silent();
  const bool color = cli::color_enabled(stdout);
  const int width = 30;
  auto draw = [&](int done) {
    const int filled = width * done / steps;
    std::string bar = cli::paint(std::string(static_cast<std::size_t>(filled), '#'), cli::Color::Green, color) +
                      std::string(static_cast<std::size_t>(width - filled), '-');
    std::string line = fmt::format("{} [{}] {}/{}", text, bar, done, steps);
    if (tty) {
      std::fputs(("\r\x1b[2K" + line + (done == steps ? "\n" : "")).c_str(), stdout);
    } else if (done == steps) {
      std::fputs((line + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
  };
  draw(0);
  for (int done = 1; done <= steps; ++done) {
    cli::StopSignals stop;
    stop.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)));
    stop.check();
    draw(done);
  }
}

// Whether the run's realm is the stand whose core machine has `core`: only
// then do the run's credentials reach that stand's platform.
bool run_targets(const cli::AuthData& auth_data, const std::optional<std::string>& core) {
  if (!core || !auth_data.endpoint || auth_data.endpoint->empty()) return false;
  try {
    return cli::get_ip_from_url(*auth_data.endpoint) == *core;
  } catch (const std::exception&) {
    return false;
  }
}

// Uninstalls the stand's non-base elements through the run's realm. Any
// failure is ignored: the stand goes away next anyway.
void clear_local_realm(const cli::ContextObject& ctx, const Stand& stand, const std::optional<std::string>& core) {
  cli::echo(fmt::format("Clearing local realm {}...", stand.name));
  // The run's realm may be another installation altogether (a remote one, say):
  // its elements must not be uninstalled on the way to deleting this stand.
  if (!run_targets(ctx.auth_data, core)) {
    cli::logger().warning(fmt::format(
        "The current realm is not local realm {}; its elements are left as they are", stand.name));
    return;
  }
  try {
    auto client = api::get_user_api_client(ctx.auth_data);
    // The pause has a fixed length and does not ask whether the uninstalling has finished; it is
    // skipped when there was nothing to clear.
    if (deploy::clear_elements(client) > 0) wait_with_progress("Waiting clearing resources...", 5, 1.0);
  } catch (const std::exception& e) {
    spdlog::debug("Clearing local realm {} failed: {}", stand.name, e.what());
  }
}

void delete_local_realm(const cli::ContextObject& ctx, const Stand& stand, const std::optional<std::string>& core) {
  // Clearing has to come first because it talks to the platform running on the stand, which is
  // gone once the stand is deleted. Clearing swallows its failures; a failure of delete_stand is
  // passed on.
  clear_local_realm(ctx, stand, core);
  cli::echo(fmt::format("Deleting local realm {}...", stand.name));
  LibvirtInfraDriver().delete_stand(stand);
}

void delete_cmd(Params& p) {
  const std::string target = p.str("name_uuid");
  const cli::ContextObject& ctx = p.ctx();
  // What a killed bootstrap of this name made goes whatever else is found:
  // it is not a realm anywhere, and no later run would know it.
  const bool leftovers = clear_interrupted_bootstrap(target);
  auto client = get_ecosystem_client(ctx.auth_data);
  const json realms = ecosystem_realms(client);
  const json* chosen = nullptr;
  for (const char* key : {"name", "uuid"}) {
    for (const auto& realm : realms) {
      if (!chosen && field_text(realm, key) == target) chosen = &realm;
    }
  }
  if (chosen) {
    client.delete_(ECOSYSTEM_REALMS, field_text(*chosen, "uuid"));
    cli::echo(fmt::format("realm {} deleted", target));
    return;
  }

  const auto stands = local_stands();
  for (const auto& stand : stands) {
    if (stand.name == target) return delete_local_realm(ctx, stand, known_core_address(stand));
  }

  const json entries = settings_realms(ctx);
  if (auto entry = entries.find(target); entry != entries.end()) {
    std::optional<std::string> ip;
    try {
      ip = cli::get_ip_from_url(field_text(*entry, "endpoint"));
    } catch (const std::exception& e) {
      cli::echo(fmt::format("Error while converting IP address: {}", e.what()));
    }
    if (ip) {
      for (const auto& stand : stands) {
        if (known_core_address(stand) == ip) return delete_local_realm(ctx, stand, ip);
      }
    }
  }
  if (leftovers) return;
  throw CommandError(fmt::format("Local realm {} not found", target));
}

// ---- show, ssh_connection -------------------------------------------------------------

void show_cmd(Params& p) {
  const std::string target = p.str("name_uuid");
  // Outside the try block, so a failed login shows as what it is and not as a realm that was not
  // found.
  auto client = get_ecosystem_client(p.ctx().auth_data);
  json realm;
  try {
    realm = api::get_entity(client, ECOSYSTEM_REALMS, target);
  } catch (const std::exception& e) {
    spdlog::debug("Reading realm {} failed: {}", target, e.what());
    // Every failure of the read, a network error included, gives this message; the real cause goes
    // to the debug log.
    throw CommandError(fmt::format("realm {} not found", target));
  }
  cli::show_data(realm, p.str("output", cli::DEFAULT_TABLE_FORMAT));
}

void ssh_connection_cmd(Params& p) {
  const std::string target = p.str("name_uuid");
  auto client = get_ecosystem_client(p.ctx().auth_data);
  std::optional<json> answer;
  try {
    answer = api::action_entity(client, ECOSYSTEM_REALMS, "ssh_connection", target, false);
  } catch (const std::exception& e) {
    spdlog::debug("Reading the ssh connection of realm {} failed: {}", target, e.what());
    throw CommandError(fmt::format("realm {} not found", target));
  }
  // When the action returns nothing, an empty object is shown in its place.
  cli::show_data(answer.value_or(json::object()), p.str("output", cli::DEFAULT_TABLE_FORMAT));
}

// ---- ssh ------------------------------------------------------------------------------

void ssh_cmd(Params& p) {
  const auto stands = local_stands();
  const auto realm = p.get("realm");
  // Having no stands, or several with no choice made, ends with a warning and not with an
  // exception; a --realm that matches no stand is a usage error.
  if (stands.empty()) return cli::logger().warning("No zelvorn realms found");
  if (stands.size() > 1 && !realm) return cli::logger().warning("Multiple zelvorn realms found, please specify one");
  // Without --realm there is exactly one stand at this point, and it is taken. With it the pointer
  // starts out null, so the loop reads *realm only when a realm was given.
  const Stand* chosen = realm ? nullptr : &stands.front();
  for (const auto& stand : stands) {
    if (!chosen && stand.name == *realm) chosen = &stand;
  }
  if (!chosen) throw UsageError("No zelvorn realm found");
  const auto ip = known_core_address(*chosen);
  if (!ip) throw ZelvornException(fmt::format("The address of local realm {} is not known yet", chosen->name));
  deploy::run_attached({"ssh", p.str("username", "ubuntu") + "@" + *ip});
}

cli::CommandPtr command(std::string name, std::string help, cli::Handler handler) {
  return cli::make_command(std::move(name), std::move(help), std::move(handler));
}

cli::Option int_option(std::string long_name, std::string help = {}) {
  return cli::option(std::move(long_name), "", std::move(help), cli::Kind::Int);
}

}  // namespace

std::string ecosystem_endpoint(const cli::AuthData& auth_data) {
  if (auth_data.ecosystem_endpoint && !auth_data.ecosystem_endpoint->empty()) return *auth_data.ecosystem_endpoint;
  return cli::get_base_url(auth_data.endpoint.value_or("")) + "/api/ecosystem/";
}

api::CollectionBaseClient get_ecosystem_client(const cli::AuthData& auth_data) {
  // Changes are made to a copy, because the caller's data is used again for other clients:
  // clear_local_realm logs in to the stand's platform with the run's own scope and login.
  cli::AuthData auth = auth_data;
  if (!auth.scope || auth.scope->empty()) auth.scope = ECOSYSTEM_SCOPE;
  auth.login = auth.username;
  // This first client supplies the authenticator and the HTTP client; the one returned reuses both
  // with the ecosystem base address.
  auto client = api::get_user_api_client(auth);
  // Logging in right away makes bad credentials fail here, before a command has read or changed
  // anything at the service.
  client.authenticator()->authenticate();
  // Without its trailing "/" the base joins the collection path with one
  // "/" (".../api/ecosystem/v1/realms/", not ".../api/ecosystem//v1/...").
  std::string base = ecosystem_endpoint(auth_data);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return api::CollectionBaseClient(base, client.http_client(), client.authenticator());
}

std::optional<std::string> core_address(const Stand& stand) {
  // Without DHCP the address follows from the CIDR alone, at index 2, so libvirt is not asked and
  // the stand need not have a bootstrap. With DHCP the first bootstrap's domain is asked, and the
  // result is empty while it has no address.
  if (!stand.network.dhcp) return stand.network.cidr.at(2);
  if (stand.bootstraps.empty()) return std::nullopt;
  return get_domain_ip(stand.bootstraps.front().name);
}

std::vector<Realm> merge_realm_rows(const KeyedRows& ecosystem, const KeyedRows& local, const KeyedRows& settings) {
  KeyedRows merged;
  // The pointer goes into `merged` and is invalid after a push_back, so callers use it at once and
  // append just when it is null.
  auto find = [&merged](const std::string& key) -> Realm* {
    for (auto& [k, row] : merged) {
      if (k == key) return &row;
    }
    return nullptr;
  };
  // Local rows come second and replace a whole row with the same key, in its old position.
  // Duplicates within one source collapse in the same way, the later one winning.
  for (const KeyedRows* rows : {&ecosystem, &local}) {
    for (const auto& [key, row] : *rows) {
      if (Realm* existing = find(key)) {
        *existing = row;
      } else {
        merged.push_back({key, row});
      }
    }
  }
  for (const auto& [key, row] : settings) {
    if (Realm* existing = find(key)) {
      existing->name = row.name;
    } else {
      merged.push_back({key, row});
    }
  }
  std::vector<Realm> rows;
  // The keys are dropped and the rows keep the order in which their keys first appeared.
  for (auto& [key, row] : merged) rows.push_back(std::move(row));
  return rows;
}

cli::CommandPtr make_realms_group() {
  auto group = cli::make_group("realms", "Manage realms");

  auto list = command("list", "List of realms", list_cmd);
  list->opt(api::output_option());

  auto add = command("add", "Add a new ecosystem realm", add_cmd);
  // The handlers look options up by the long name with underscores, so --node-cores is read as
  // "node_cores"; renaming an option here means changing add_cmd too.
  add->opt(cli::uuid_option("--uuid", "-u", "UUID of the realm"))
      .opt(cli::text_option("--name", "-n", "Name of the realm", "example_realm"))
      .opt(cli::option("--admin-password", "", "Password of the realm. If not provided, will be asked interactively"))
      .opt(int_option("--node-cores"))
      .opt(int_option("--node-ram"))
      .opt(int_option("--node-root-disk-size"))
      .opt(cli::option("--node-image", "", "Url of the realm image"))
      .opt(cli::option("--core-version", "", ""));
  // Built separately because its environment variable has to be set before the option is handed to
  // opt().
  cli::Option key = cli::option("--ssh-public-key", "", "Path to the ssh public key", cli::Kind::Path);
  key.envvar = "SSH_PUBLIC_KEY";
  add->opt(key);

  auto del = command("delete", "Delete realm", delete_cmd);
  del->arg(cli::argument("name_uuid", ""));

  auto show = command("show", "Show realm details", show_cmd);
  show->arg(cli::argument("name_uuid", "")).opt(api::output_option());

  auto ssh_connection = command("ssh_connection", "Show realm ssh connection info", ssh_connection_cmd);
  ssh_connection->arg(cli::argument("name_uuid", "")).opt(api::output_option());

  auto ssh = command("ssh", "Connect to local realm", ssh_cmd);
  // Here -u is the user name, while in "add" it is the UUID.
  ssh->opt(cli::option("--realm", "-r", "Realm to connect to"))
      .opt(cli::text_option("--username", "-u", "Default username", "ubuntu"));

  group->add(list, {"l"})
      .add(add, {"a"})
      .add(del, {"d"})
      .add(show, {"get", "g"})
      .add(ssh_connection)
      .add(ssh);
  return group;
}

}  // namespace zelvorn::stand
