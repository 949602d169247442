// `zelvorn compute hypervisors`: records of the hosts the platform places
// virtual machines on, and `init`, which turns a Debian-family host into one
// (QEMU/KVM and libvirt, groups, storage pool, ROM file, TCP listener and
// optionally Packer).
#include "commands/resources/hypervisors.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "api/crypto.hpp"
#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "api/http.hpp"
#include "cli/console.hpp"
#include "cli/endpoints.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/programs.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"
#include "commands/resources/family_commands.hpp"

namespace fs = std::filesystem;

namespace zelvorn::resources {

using cli::Params;

namespace {

constexpr const char* HYPERVISORS = "/v1/compute/hypervisors/";
constexpr const char* PACKER_VERSION = "1.9.2";
constexpr const char* PACKER_ARCHIVE = "packer_1.9.2_linux_amd64.zip";
constexpr const char* PACKER_CHECKSUMS = "packer_1.9.2_SHA256SUMS";

// Later steps depend on these: the libvirt group, virsh and libvirtd.conf come with the libvirt
// packages, and install_packer unpacks its archive with unzip.
const std::vector<std::string> PACKAGES{"qemu-system-x86", "qemu-system-modules-spice", "qemu-utils",
                                        "libvirt-daemon-system", "libvirt-dev", "genisoimage", "unzip"};

// The settings `init` makes active in libvirtd.conf, in this order.
const std::vector<std::pair<std::string, std::string>> LIBVIRTD_SETTINGS{
    {"listen_tcp", "1"}, {"listen_addr", "\"0.0.0.0\""}, {"auth_tcp", "\"none\""}};

// Has neither a short name nor a default, which lets put_sizing tell an unused ratio from a given
// one.
cli::Option real_option(std::string long_name, std::string help) {
  cli::Option o{.long_name = std::move(long_name), .help = std::move(help), .kind = cli::Kind::Real};
  return o;
}

cli::Option machine_type_option() {
  return choice_option("--machine-type", "-m", "Machine type of the hypervisor", {"VM", "HW"});
}

// The sizing fields of add and update, each only when its option is used.
void put_sizing(json& body, const Params& p) {
  put_int(body, "avail_cores", p, "avail_cores");
  put_int(body, "avail_ram", p, "avail_ram");
  // Tests whether the option was given, not its value, so a ratio of 0 is still sent.
  if (auto ratio = p.real("cores_ratio")) body["cores_ratio"] = *ratio;
  if (auto ratio = p.real("ram_ratio")) body["ram_ratio"] = *ratio;
  put_text(body, "machine_type", p, "machine_type");
}

// The counterpart of put_sizing: --avail-cores here is read there as "avail_cores", so a new
// option needs a line in both. Each call builds a fresh list, which callers may move from.
std::vector<cli::Option> sizing_options() {
  return {int_option("--avail-cores", "", "Number of cores available for virtual machines"),
          int_option("--avail-ram", "", "Amount of RAM available for virtual machines"),
          real_option("--cores-ratio", "Overcommit ratio of cores"),
          real_option("--ram-ratio", "Overcommit ratio of RAM"), machine_type_option()};
}

cli::CommandPtr add_hypervisor() {
  std::vector<cli::Option> options{api::text_option("--name", "-n", "Name of the hypervisor", "hypervisor"),
                                   api::text_option("--description", "-D", "Description of the hypervisor", "")};
  for (auto& o : sizing_options()) options.push_back(std::move(o));
  options.push_back(multi_option("--driver-spec", "",
                                 "Additional filters to pass to the api. The format is 'key=value'. For example: "
                                 "--driver-spec a=b --driver-spec e=f"));
  return add_command({.entity_collection = HYPERVISORS,
                      .help = "Add a new hypervisor",
                      .options = options,
                      .body =
                          [](Params& p) {
                            // These three fields are sent on every add; put_sizing then adds the
                            // ones whose options were used.
                            json body{{"name", p.str("name")},
                                      {"description", p.str("description")},
                                      {"driver_spec", cli::convert_input_multiply(p.list("driver_spec"))}};
                            put_sizing(body, p);
                            return body;
                          }},
                     "UUID of the hypervisor");
}

// Offers two ways to change the driver spec: --driver-spec merges its pairs into the stored
// object, --driver-spec-full replaces the object. With neither, the body has no driver_spec at
// all.
cli::CommandPtr update_hypervisor() {
  std::vector<cli::Option> options{api::text_option("--name", "-n", "Name of the hypervisor"),
                                   api::text_option("--description", "-D", "Description of the hypervisor")};
  for (auto& o : sizing_options()) options.push_back(std::move(o));
  options.push_back(multi_option("--driver-spec", "",
                                 "Driver Specification. The format is 'key=value'. For example: --driver-spec a=b "
                                 "--driver-spec e=f"));
  options.push_back(multi_option("--driver-spec-full", "",
                                 "Full Driver Specification. The format is 'key=value'. For example: "
                                 "--driver-spec-full a=b --driver-spec-full e=f"));
  return leaf("update", "Update hypervisor", {cli::argument("UUID", "")}, options, [](Params& p) {
    const std::string reference = p.str("uuid");
    json body = json::object();
    put_text(body, "name", p, "name");
    put_text(body, "description", p, "description");
    put_sizing(body, p);
    const auto spec = p.list("driver_spec");
    const auto full = p.list("driver_spec_full");
    // One option merges and the other replaces, so a mix has no clear meaning and is refused
    // before a client exists.
    if (!spec.empty() && !full.empty())
      throw CommandError("Both --driver-spec and --driver-spec-full are set. Use only one.");
    // Entries are checked before any request is sent.
    const json spec_entries = cli::convert_input_multiply(spec);
    const json full_entries = cli::convert_input_multiply(full);
    auto client = client_of(p);
    if (!full.empty()) {
      // The given pairs are the whole new spec, so the stored one need not be read.
      body["driver_spec"] = full_entries;
    } else if (!spec.empty()) {
      json current = api::get_entity(client, HYPERVISORS, reference);
      // A missing, null or otherwise non-object spec counts as empty, so the merge below can work
      // on an object.
      json merged = current.is_object() && current.contains("driver_spec") && current["driver_spec"].is_object()
                        ? current["driver_spec"]
                        : json::object();
      // Stored {"a":"1","b":"2"} with `--driver-spec b=x` gives {"a":"1","b":"x"}. Keys can be
      // added or overwritten this way but not removed; that takes --driver-spec-full.
      for (auto& [key, value] : spec_entries.items()) merged[key] = value;
      body["driver_spec"] = merged;
    }
    cli::show_data(api::update_entity(client, HYPERVISORS, reference, body));
  });
}

cli::CommandPtr init_command() {
  std::vector<cli::Option> options{
      api::text_option("--romfile-version", "", "version of the rom file", "latest"),
      api::text_option("--pool-name", "", "storage pool name", "default"),
      api::flag_option("--packer", "-p", "Install packer"),
      api::text_option("--user", "", "username")};
  // Index 2 is --packer in the list above. An option inserted before it would shift the index and
  // give the wrong option this default.
  options[2].show_default = true;
  options[2].default_value = "false";
  return leaf("init", "Initialize hypervisor", {}, options, [](Params& p) {
    // The fallbacks repeat the option defaults and must match them. The user stays optional, so
    // check_user can tell that none was named.
    InitOptions o{.romfile_version = p.str("romfile_version", "latest"),
                  .pool_name = p.str("pool_name", "default"),
                  .packer = p.flag("packer"),
                  .user = p.get("user")};
    init_hypervisor(o);
  });
}

// ---- host initialisation ---------------------------------------------------------

bool debian_family(const HostLayout& layout) {
  // With an error_code the filesystem calls report trouble as false instead of throwing, so an
  // unreadable path counts as absent.
  std::error_code ec;
  if (fs::is_regular_file(layout.os_release, ec)) {
    const std::string text = cli::try_read_file(layout.os_release).value_or("");
    // Matches anywhere in the text and by case: NAME="Ubuntu" passes, while a file with just
    // ID_LIKE=debian is left to the marker file below.
    for (const char* name : {"Debian", "Ubuntu", "Kali"})
      if (text.find(name) != std::string::npos) return true;
  }
  return fs::exists(layout.debian_version, ec);
}

// Runs commands on this machine and decides in one place whether they go through sudo, so the
// steps below can name plain commands. run() throws when a command fails; succeeds() turns the
// exit code into an answer.
class Host {
 public:
  explicit Host(bool root) : root_(root) {}

  // A null env leaves the environment as it is. The input is fed to the command's standard input,
  // which is how configure_libvirt hands tee the new file.
  cli::CommandResult run(const std::vector<std::string>& argv, const std::optional<std::string>& input = {},
                         const std::map<std::string, std::string>* env = nullptr) {
    return cli::run_command(argv, true, env, !root_, input);
  }
  // For questions such as `which` or `test`, and for clean-up that may fail without ending the
  // run.
  bool succeeds(const std::vector<std::string>& argv) {
    return cli::run_command(argv, false, nullptr, !root_).exit_code == 0;
  }
  bool root() const { return root_; }

 private:
  bool root_;
};

// Obtains sudo rights once at the start, so that a refusal stops init before anything has been
// changed.
void ensure_sudo(Host& host) {
  if (host.root()) return;  // a root shell may have no sudo at all
  // -n makes sudo fail instead of asking, so exit code 0 means that no password is needed right
  // now. It is called directly, because Host would put another sudo in front.
  if (cli::run_command({"sudo", "-n", "true"}, false).exit_code == 0) return;
  cli::echo("Sudo privileges are required to proceed.", cli::Color::Yellow);
  // Interactive: sudo asks on the terminal itself.
  if (cli::run_command({"sudo", "-v"}, false).exit_code != 0) throw CommandError("Failed to obtain sudo privileges. Aborting.");
}

void install_packages(Host& host) {
  cli::logger().info("Installing required packages...");
  // Through sudo the variable is an assignment on sudo's command line (sudo
  // resets the environment it was started with).
  const std::map<std::string, std::string> env{{"DEBIAN_FRONTEND", "noninteractive"}};
  // Takes the command by value, so the insertion below does not touch the caller's vector.
  // Noninteractive mode keeps package configuration from stopping init with a question.
  auto apt = [&](std::vector<std::string> argv) {
    if (host.root()) {
      host.run(argv, std::nullopt, &env);
    } else {
      // The command line becomes `sudo DEBIAN_FRONTEND=noninteractive apt-get ...`.
      argv.insert(argv.begin(), "DEBIAN_FRONTEND=noninteractive");
      host.run(argv);
    }
  };
  // Refreshes the package index first, since a stale one may name versions the mirrors no longer
  // hold. A failure throws and ends init here.
  apt({"apt-get", "update"});
  std::vector<std::string> install{"apt-get", "install", "-y"};
  install.insert(install.end(), PACKAGES.begin(), PACKAGES.end());
  apt(install);
}

// The --user value names an existing account (checked before anything is
// installed, so a typo changes nothing on the host).
void check_user(const std::optional<std::string>& user) {
  // An empty name counts as no name, here and in add_users_to_groups.
  if (!user || user->empty()) return;
  // A user name is an operand, never an option of usermod.
  if (user->front() == '-') throw CommandError(fmt::format("Invalid user name: {}", *user));
  // getent asks the system's name services, so accounts from a directory service count as well as
  // those in the local passwd file.
  if (cli::run_command({"getent", "passwd", *user}, false).exit_code != 0)
    throw CommandError(fmt::format("Invalid value for '--user': no user named {} on this host", *user));
}

void add_users_to_groups(Host& host, const std::optional<std::string>& user) {
  cli::logger().info("Adding user to required groups...");
  std::vector<std::string> users;
  if (user && !user->empty()) users.push_back(*user);
  // The account running the command joins too, unless it is the one already listed. With --user
  // alice, USER=bob adds both and USER=alice adds alice once.
  if (const char* env_user = std::getenv("USER"); env_user && *env_user && (users.empty() || users[0] != env_user))
    users.emplace_back(env_user);
  for (const auto& name : users) {
    // Checked again because a name from $USER has not passed through check_user.
    if (name.front() == '-') throw CommandError(fmt::format("Invalid user name: {}", name));
    cli::echo(fmt::format("Adding user {} to libvirt and kvm groups", name));
    // -a appends; -G without it would drop the user from all other supplementary groups. The group
    // has to exist, so the packages must be installed first. A running session sees the change
    // only after a new login.
    host.run({"usermod", "-a", "-G", "libvirt", name});
    host.run({"usermod", "-a", "-G", "kvm", name});
  }
}

// The pool whose target is the directory `target`, if any.
std::optional<std::string> pool_holding(Host& host, const std::string& target) {
  const auto strip = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  static const std::regex target_path(R"(<target>\s*<path>([^<]*)</path>)");
  std::istringstream names(host.run({"virsh", "pool-list", "--all", "--name"}).out);
  for (std::string name; std::getline(names, name);) {
    name = cli::trim(name);
    if (name.empty()) continue;
    const auto xml = cli::run_command({"virsh", "pool-dumpxml", name}, false, nullptr, !host.root());
    std::smatch m;
    if (xml.exit_code == 0 && std::regex_search(xml.out, m, target_path) && strip(m[1].str()) == strip(target))
      return name;
  }
  return std::nullopt;
}

void setup_pool(Host& host, const std::string& pool, const HostLayout& layout) {
  cli::logger().info("Setting up storage pool...");
  const auto listing = host.run({"virsh", "pool-list", "--all"});
  if (listing.out.find(pool) != std::string::npos) return;
  try {
    host.run({"virsh", "pool-define-as", pool, "dir", "--target", layout.pool_target});
  } catch (const RunException&) {
    // libvirt refuses a second pool on a directory: the one that has it
    // serves as well.
    const auto holder = pool_holding(host, layout.pool_target);
    if (!holder) throw;
    cli::echo(fmt::format("Storage pool '{}' already holds {}: using it instead of defining '{}' (give `bootstrap` "
                          "--hyper-storage-pool {})",
                          *holder, layout.pool_target, pool, *holder),
              cli::Color::Yellow);
    host.succeeds({"virsh", "pool-start", *holder});  // fails when it is running already
    host.run({"virsh", "pool-autostart", *holder});
    return;
  }
  host.run({"virsh", "pool-build", pool});
  host.run({"virsh", "pool-start", pool});
  host.run({"virsh", "pool-autostart", pool});
}

void fetch_rom(Host& host, const std::string& version, const HostLayout& layout) {
  cli::logger().info("Checking ROM file...");
  std::error_code ec;
  // An empty file (a download cut short by an older version) is no ROM.
  if (fs::is_regular_file(layout.rom_path, ec) && fs::file_size(layout.rom_path, ec) > 0 && !ec) {
    cli::echo(fmt::format("ROM file {} already exists", layout.rom_path));
    return;
  }
  // Trailing slashes go so that the URL gets exactly one before the next segment.
  std::string base = cli::rom_download_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The version is typed by the user, so it is encoded to fit into the path: a blank becomes %20.
  const std::string url = fmt::format("{}/korvane/{}/1af41041.rom", base, api::percent_encode(version));
  // Downloaded under a temporary name, put in place only when complete.
  const std::string part = layout.rom_path + ".part";
  try {
    // wget creates the output file even when the download fails, which is why the handler below
    // removes it.
    host.run({"wget", "-O", part, "--timeout=30", url});
    // wget can succeed with an empty body. Such a file would not count as a ROM on the next run,
    // so it is refused here.
    if (!host.succeeds({"test", "-s", part})) throw CommandError(fmt::format("The ROM file from {} is empty", url));
    // Source and target share a directory, so this is a plain rename and the final path never
    // shows half a file.
    host.run({"mv", "-f", "--", part, layout.rom_path});
  } catch (...) {
    // Uses succeeds() so that a failing rm does not replace the error that led here.
    host.succeeds({"rm", "-f", "--", part});
    throw;
  }
}

void configure_libvirt(Host& host, const HostLayout& layout) {
  cli::logger().info("Configuring libvirt...");
  std::string content;
  try {
    // Read with cat through Host, because the file may be closed to the calling user. A failing
    // cat and a FileNotFound end in the same message.
    content = host.run({"cat", layout.libvirtd_conf}).out;
  } catch (const RunException&) {
    throw CommandError(fmt::format("Config file not found: {}", layout.libvirtd_conf));
  } catch (const FileNotFound&) {
    throw CommandError(fmt::format("Config file not found: {}", layout.libvirtd_conf));
  }
  const std::string updated = ensure_libvirtd_settings(content);
  // Written only when something differs, so a second run leaves the file alone. tee opens the file
  // with sudo's rights and truncates it, so it must be given the complete text.
  if (updated != content) host.run({"tee", layout.libvirtd_conf}, updated);
  cli::echo(
      "Warning: libvirt now accepts unauthenticated TCP connections (port 16509): whoever reaches that port "
      "controls this host's virtual machines. Allow it only from the platform's networks, for example with a "
      "firewall rule that admits the stand network and drops everything else.",
      cli::Color::Yellow);
  // systemd refuses to start a socket unit while its service is already running, so libvirtd stops
  // first and starts again once the TCP socket is up.
  host.run({"systemctl", "stop", "libvirtd"});
  host.run({"systemctl", "enable", "--now", "libvirtd-tcp.socket"});
  host.run({"systemctl", "start", "libvirtd"});
}

void install_packer(Host& host, const HostLayout& layout) {
  cli::logger().info("Configuring packer...");
  const auto found = cli::run_command({"which", "packer"}, false, nullptr, !host.root());
  if (found.exit_code == 0) {
    // Debian's packer predates what the image build needs: one that old is
    // no reason to skip the release installed here.
    const std::string path = cli::trim(found.out);
    const auto version =
        path.empty() ? std::nullopt
                     : cli::packer_version_of(cli::run_command({path, "--version"}, false, nullptr, !host.root()).out);
    bool old = false;
    try {
      if (version) cli::require_packer_version(*version);
    } catch (const RunException&) {
      old = true;
    }
    if (!old) {
      cli::echo("Packer is already installed");
      return;
    }
    cli::echo(fmt::format("Packer {} at {} is older than {}, which the image build needs: installing Packer {} in {}",
                          *version, path, cli::PACKER_MINIMUM_VERSION, PACKER_VERSION, layout.packer_bin_dir),
              cli::Color::Yellow);
  }
  std::string mirror = cli::packer_mirror_url();
  while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
  const std::string release = fmt::format("{}/packer/{}/", mirror, PACKER_VERSION);
  // The published digest is fetched first: nothing is downloaded that
  // cannot be checked.
  api::HttpClient http;
  const std::string checksums = http.get(release + PACKER_CHECKSUMS).body;
  const auto expected = published_sha256(checksums, PACKER_ARCHIVE);
  if (!expected) throw CommandError(fmt::format("No SHA-256 digest published for {}", PACKER_ARCHIVE));

  const std::string archive = (fs::path(layout.packer_dir) / PACKER_ARCHIVE).string();
  host.run({"mkdir", "-p", layout.packer_dir});
  host.run({"rm", "-f", "--", archive});  // a left-over of an earlier run would be saved as .zip.1
  host.run({"wget", release + PACKER_ARCHIVE, "-P", layout.packer_dir});
  const std::string actual = file_sha256(archive);
  if (actual != *expected) {
    host.run({"rm", "-f", "--", archive});
    throw CommandError(
        fmt::format("Checksum mismatch for {}: expected {}, got {}", PACKER_ARCHIVE, *expected, actual));
  }
  host.run({"unzip", "-o", archive, "-d", layout.packer_dir});
  host.run({"mv", (fs::path(layout.packer_dir) / "packer").string(), layout.packer_bin_dir + "/"});
  const auto version = host.run({(fs::path(layout.packer_bin_dir) / "packer").string(), "-version"});
  if (!version.out.empty()) cli::echo(cli::trim(version.out));
}

// Tells whether a line sets `key`, with blanks allowed before the key and before "=". `  auth_tcp
// = "none"` does; `#auth_tcp = "none"` does not, nor does `auth_tcp_x = 1`, because "_" follows
// the key. The index never passes the end of the line, so compare() cannot throw.
bool active_setting(const std::string& line, const std::string& key) {
  std::size_t i = 0;
  while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  if (line.compare(i, key.size(), key) != 0) return false;
  i += key.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == '=';
}

}  // namespace

std::string ensure_libvirtd_settings(const std::string& content) {
  std::vector<std::string> lines;
  {
    std::size_t start = 0;
    // A final line break adds no empty line: "a\nb\n" and "a\nb" both give two lines, and empty
    // content gives none.
    while (start <= content.size()) {
      const std::size_t end = content.find('\n', start);
      if (end == std::string::npos) {
        if (start < content.size()) lines.push_back(content.substr(start));
        break;
      }
      lines.push_back(content.substr(start, end - start));
      start = end + 1;
    }
  }
  // Keeps the original text, so when nothing changes it is returned byte for byte and the caller's
  // comparison skips the write.
  std::string out = content;
  bool changed = false;
  for (const auto& [key, value] : LIBVIRTD_SETTINGS) {
    const std::string wanted = key + " = " + value;
    bool found = false;
    for (auto& line : lines) {
      if (!active_setting(line, key)) continue;
      if (!found) {
        found = true;
        // Keep the line when it already says the same (spacing aside).
        std::string rest = line.substr(line.find('=') + 1);
        // `listen_tcp=1` counts as equal to the wanted line and is kept. `listen_tcp = 1 # on`
        // does not, and is rewritten without its remark.
        if (cli::trim(rest) != value) {
          line = wanted;
          changed = true;
        }
      }
    }
    // No active line was found, so the setting goes to the end; a commented-out sample stays where
    // it is.
    if (!found) {
      lines.push_back(wanted);
      changed = true;
    }
  }
  if (!changed) return out;
  out.clear();
  // Each line gets a line break, so changed text ends with one even if the original did not.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  return out;
}

void setup_storage_pool(const std::string& pool, const HostLayout& layout, bool as_root) {
  Host host(as_root);
  setup_pool(host, pool, layout);
}

// Looks for a line of 64 hex digits, blanks, an optional "*" (the binary mark of sha256sum) and a
// name without blanks. Other lines are skipped, and the first match is returned.
std::optional<std::string> published_sha256(const std::string& checksums, const std::string& file_name) {
  // Static, so the costly regex is compiled once.
  static const std::regex line_re(R"(^\s*([0-9A-Fa-f]{64})\s+\*?(\S+)\s*$)");
  std::istringstream in(checksums);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    // The whole name must be equal, so an entry for "x.zip.sig" does not answer for "x.zip".
    if (std::regex_match(line, m, line_re) && m[2] == file_name) {
      std::string digest = m[1];
      // Lower case matches the output of file_sha256. The unsigned cast is needed because tolower
      // is undefined for negative char values.
      for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return digest;
    }
  }
  return std::nullopt;
}

std::string file_sha256(const std::string& path) { return api::sha256_file_hex(path); }

// Runs the steps in the order they depend on each other: checks first, then the packages, which
// bring the groups, virsh and the config file that later steps use. A failing step throws and ends
// the run without undoing earlier ones. A repeated run skips an existing ROM, unchanged settings
// and an installed packer.
void init_hypervisor(const InitOptions& options, const HostLayout& layout, std::optional<bool> as_root) {
  if (!debian_family(layout)) throw CommandError("This command is only supported on Debian-based systems.");
  check_user(options.user);
  // The effective user id decides whether sudo is needed, unless the caller passes as_root.
  Host host(as_root.value_or(geteuid() == 0));
  ensure_sudo(host);
  install_packages(host);
  add_users_to_groups(host, options.user);
  setup_pool(host, options.pool_name, layout);
  fetch_rom(host, options.romfile_version, layout);
  configure_libvirt(host, layout);
  if (options.packer) install_packer(host, layout);
  cli::logger().important("Hypervisor environment initialized successfully");
}

cli::CommandPtr make_hypervisors_group() {
  auto group = api::create_entity_group({.entity_name = "hypervisor",
                                         .entity_collection = HYPERVISORS,
                                         .fields_map = {{"UUID", "uuid"},
                                                        {"Name", "name"},
                                                        {"Machine type", "machine_type"},
                                                        {"All cores", "all_cores"},
                                                        {"Avail cores", "avail_cores"},
                                                        {"All ram", "all_ram"},
                                                        {"Avail ram", "avail_ram"},
                                                        {"Status", "status"}}});
  // init has no alias and, unlike its neighbours, works on the local host instead of an API
  // record.
  group->add(add_hypervisor(), {"a"}).add(update_hypervisor(), {"u"}).add(init_command());
  return group;
}

}  // namespace zelvorn::resources
