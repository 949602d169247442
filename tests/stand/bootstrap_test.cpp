// `zelvorn bootstrap` run as a program: its bad-input table, --download-only
// against nginx, and --no-start end to end against a real libvirt daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <limits>
#include <sstream>

#include "element/inventory.hpp"
#include "cli/runner.hpp"
#include "cli/yaml.hpp"
#include "element/fs_driver.hpp"
#include "sandbox/sandbox.hpp"
#include "stand/driver.hpp"
#include "stand/file_servers.hpp"
#include "stand/journal.hpp"
#include "stand/libvirt.hpp"
#include "support/libvirt_sandbox.hpp"
#include "support/process.hpp"

namespace zelvorn::stand {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zelvorn::testing::Cli;
using zelvorn::testing::Result;
using zelvorn::testing::TempDir;

// An empty part counts as found, so a table row with an empty message would check nothing.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The parent directories are made first because an ofstream does not create them. A file that
// exists is replaced, which lets a test reuse one path for several texts.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) { return zelvorn::testing::read_file(p.string()); }

// NoStartEndToEnd looks for this text twice: the image address must turn up as image_uri in the
// config drive's spec.json, and the whole manifest must come back byte for byte as core.yaml.
const char* CORE_MANIFEST = R"(resources:
  $core.compute.sets:
    core_set:
      disk_spec:
        disks:
          - image: https://images.example/core.qcow2
)";

// A file-system element repository with `core` and `ecosystem_realm`.
std::string make_repository(const std::string& dir, bool with_image = true, bool eco_manifest = true,
                            const std::string& core_manifest = CORE_MANIFEST) {
  // The source files lie in dir/files and the repository in dir/repo, so each call needs a
  // directory of its own. The flags leave out one piece each, which gives BadInput its broken
  // repositories.
  const std::string files = dir + "/files";
  write(files + "/core.yaml", core_manifest);
  write(files + "/eco.yaml", "kind: ecosystem\n");
  build::CategoryPaths core;
  // Without an image the inventory's image list stays empty, which bootstrap reports as "No images
  // found in the inventory".
  if (with_image) {
    cli::run_command({"qemu-img", "create", "-f", "qcow2", files + "/core.qcow2", "16M"});
    core.images = {files + "/core.qcow2"};
  }
  core.manifests = {files + "/core.yaml"};
  build::CategoryPaths eco;
  if (eco_manifest) eco.manifests = {files + "/eco.yaml"};
  const std::string root = dir + "/repo";
  repo::FSRepoDriver driver(root);
  // The repository has to be set up before the first push.
  driver.init_repo();
  driver.push(build::ElementInventory("core", "0.0.6", core));
  driver.push(build::ElementInventory("ecosystem_realm", "0.0.6", eco));
  // A build output also carries the repository inventory.
  std::vector<build::ElementInventory> pushed;
  // Each inventory is read back from elements_path/name/0.0.6, where push has just put it, so this
  // loop must come after both pushes and before the repository inventory is saved.
  for (const char* element : {"core", "ecosystem_realm"})
    pushed.push_back(build::ElementInventory::load(driver.elements_path() + "/" + element + "/0.0.6"));
  build::save_repository_inventory(driver.elements_path(), build::repository_inventory(pushed));
  return root;
}

// A `sudo` that records its calls and fails: no rights.
std::string fake_sudo(const std::string& dir) {
  // Each call appends its arguments as one line, so `sudo -n true` is logged as "-n true". The log
  // file does not exist until the first call, and a test can take its absence as proof that sudo
  // was never run.
  write(dir + "/bin/sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir + "/sudo.log\nexit 1\n");
  ::chmod((dir + "/bin/sudo").c_str(), 0755);
  // The fake's directory comes first in PATH, so it is found before a sudo of the system.
  return dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// Runs bootstrap with no rights and with loopback addresses where nothing is expected to answer.
// gtest builds a new fixture for each test, so the sudo log and the environment start afresh every
// time.
class BootstrapCli : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env["ZELVORN_ELEMENT_REPO_URL"] = "http://127.0.0.1:9/zelvorn-elements";
    cli_.env["ZELVORN_ECOSYSTEM_ENDPOINT"] = "http://127.0.0.1:9";
    cli_.env["PATH"] = fake_sudo(tmp_.path());
  }
  // The arguments are taken by value, so the subcommand can be put in front without changing the
  // caller's list: run({"-i", repo}) starts `bootstrap -i repo`.
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "bootstrap");
    return cli_.run(args);
  }
  Cli cli_;
  TempDir tmp_;
};

TEST_F(BootstrapCli, BadInput) {
  // One complete repository and three that each lack one thing: the image, the ecosystem manifest,
  // or the image address inside the core manifest. A row that uses one of the three can then fail
  // for that reason alone.
  const std::string repo = make_repository(tmp_.path() + "/good");
  const std::string no_image = make_repository(tmp_.path() + "/noimage", false);
  const std::string no_eco = make_repository(tmp_.path() + "/noeco", true, false);
  const std::string no_uri = make_repository(tmp_.path() + "/nouri", true, true, "resources: {}\n");
  // The empty realm_secret counts as a missing key. The rows that combine this spec with
  // --org-token, --no-registration or another launch mode expect the complaint about the options,
  // although the spec itself is incomplete too.
  const std::string spec = tmp_.file("realm.json");
  write(spec, R"({"realm_uuid": "u", "realm_secret": "", "realm_tokens": {}, "ecosystem_endpoint": "http://127.0.0.1:9",
                  "admin_password": "p"})");
  const std::string bad_json = tmp_.file("bad.json");
  write(bad_json, "{nope");
  const std::string v2 = tmp_.file("v2.json");
  // This spec also lacks all the other keys, yet the row expects the version to be named.
  write(v2, R"({"version": 2})");
  write(tmp_.file("k.pub"), "ssh-ed25519 AAAA test\n");
  const std::string not_yaml = tmp_.file("not-yaml.yaml");
  write(not_yaml, "network: [unclosed\n  - {\n");
  // Valid YAML that describes no stand, to tell the "not a valid stand" message from the "not a
  // valid YAML file" one.
  const std::string not_a_stand = tmp_.file("not-a-stand.yaml");
  write(not_a_stand, "flavour: large\n");
  // The next two specs are complementary: the first has a bootstrap and no hypervisor, the second
  // a hypervisor and no bootstrap. Both parse, and both are refused with status 1 and not 2.
  const std::string no_hypervisors = tmp_.file("no-hypervisors.yaml");
  write(no_hypervisors, "name: spec-stand\nbootstraps:\n  - name: b\n");
  const std::string no_bootstraps = tmp_.file("no-bootstraps.yaml");
  write(no_bootstraps, "name: spec-stand\nbootstraps: []\nhypervisors:\n"
                       "  - {network_type: network, network: n, connection_uri: 'qemu:///system'}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 2, "No inventory specified"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec, "--org-token", "t"}, 2,
       "--realm-spec cannot be combined with --org-token or --no-registration"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec, "--no-registration"}, 2,
       "--realm-spec cannot be combined with --org-token or --no-registration"},
      {{"-i", repo, "--realm-spec", spec}, 2, "--realm-spec is only supported in 'core' launch mode"},
      {{"-i", repo, "-m", "core", "--realm-spec", spec}, 2, "Realm spec " + spec + " misses required keys: realm_secret"},
      {{"-i", repo, "-m", "core", "--realm-spec", bad_json}, 2, "Realm spec " + bad_json + " is not a valid JSON file"},
      {{"-i", repo, "-m", "core", "--realm-spec", v2}, 2, "Unsupported realm spec version: 2"},
      {{"-i", repo, "--core-ip", "10.30.0.5"}, 2, "Core IP is not in the main network"},
      {{"-i", repo, "-m", "custom"}, 2, "Unknown launch mode custom"},
      {{"-i", no_image}, 2, "No images found in the inventory"},
      {{"-i", no_eco}, 2, "No manifests found in the inventory"},
      {{"-i", no_uri}, 1, "Failed to get image URI from manifest"},
      {{"-i", repo, "-m", "element", "-s", tmp_.file("k.pub")}, 2, "Stand spec is not supported in 'element' mode"},
      {{"-i", repo, "-m", "core", "--no-registration", "--ssh-public-key", tmp_.file("k.pub")}, 1,
       "Failed to obtain sudo privileges. Aborting."},
      {{"-i", repo, "--ssh-public-key", tmp_.file("missing.pub")}, 2, "does not exist"},
      {{"-i", "http://127.0.0.1:9/core/0.0.6/", "-r", "http://127.0.0.1:9/"}, 1, "Error: "},
      // The stand spec and the stand are checked before anything is asked for or made.
      {{"-i", repo, "-m", "core", "-s", not_yaml}, 2, "Stand spec " + not_yaml + " is not a valid YAML file"},
      {{"-i", repo, "-m", "core", "-s", not_a_stand}, 2, "Stand spec " + not_a_stand + " is not a valid stand"},
      {{"-i", repo, "-m", "core", "-s", no_hypervisors}, 1, "Error: No hypervisors provided"},
      {{"-i", repo, "-m", "core", "-s", no_bootstraps}, 1, "Error: Invalid stand Stand{"},
      {{"-i", repo, "-m", "core", "--hyper-connection-uri", "qemu+tcp://10.99.0.1/system"}, 1,
       "Error: Invalid stand Stand{"},
      {{"-i", repo, "-m", "core", "--name", "a/b"}, 2, "Invalid value for '--name': 'a/b'"},
      {{"-i", repo, "--name", "x..y"}, 2, "Invalid value for '--name': 'x..y'"},
      {{"-i", repo, "--name", "core net"}, 2, "Invalid value for '--name'"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    // Messages may go to either stream, so both are searched as one text.
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << all;
    EXPECT_TRUE(contains(all, c.message)) << c.message << "\n" << all;
    EXPECT_FALSE(contains(all, "Bootstrap Summary")) << all;
    EXPECT_FALSE(contains(all, "unexpected failure")) << all;
  }
  // One red line for a manifest without the image URI.
  const Result no_uri_run = run({"-i", no_uri});
  const std::string text = no_uri_run.out + no_uri_run.err;
  // Equal first and last positions mean that the message occurs once. Both would also be equal if
  // it were absent, but the table above has already checked that it is there.
  EXPECT_EQ(text.find("Failed to get image URI from manifest"), text.rfind("Failed to get image URI from manifest"))
      << text;
  // Only the sudo case got as far as asking for rights; nothing was registered or created.
  EXPECT_EQ(read_file(tmp_.file("sudo.log")), "-n true\n-v\n");
  // A run that is given no public key makes a pair in ~/.ssh, as NoStartEndToEnd shows, so the
  // missing directory means that no row got that far.
  EXPECT_FALSE(fs::exists(cli_.home() + "/.ssh"));
  EXPECT_FALSE(fs::exists(cli_.settings_path()));
}

TEST_F(BootstrapCli, BooleanEnvironmentVariables) {
  const std::string repo = make_repository(tmp_.path() + "/good");
  // Only a usage error when the text is no boolean; every boolean spelling
  // gets past the option parsing (to the missing sudo rights).
  for (const char* value : {"1", "TRUE", "yes", "On", "0", "false", "NO", "off", ""}) {
    // Both variables take the same spelling in one run. The empty string at the end of the list is
    // accepted as well.
    cli_.env["NO_REGISTRATION"] = value;
    cli_.env["DISABLE_TELEMETRY"] = value;
    // The key option gets a manifest here: at this point any existing file will do, since the run
    // stops at sudo.
    const Result r = run({"-i", repo, "-m", "core", "--ssh-public-key", tmp_.path() + "/good/files/core.yaml"});
    // Status 1 is the sudo failure; a spelling refused by the option parser would give 2.
    EXPECT_EQ(r.status, 1) << value << "\n" << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Failed to obtain sudo privileges")) << value << "\n" << r.out << r.err;
  }
  for (const char* variable : {"NO_REGISTRATION", "DISABLE_TELEMETRY"}) {
    // cli_.env lives on between rounds, so both variables are cleared first. Otherwise
    // NO_REGISTRATION would still be "maybe" in the second round and could be the one named in the
    // error.
    cli_.env["NO_REGISTRATION"] = "";
    cli_.env["DISABLE_TELEMETRY"] = "";
    cli_.env[variable] = "maybe";
    const Result r = run({"-i", repo, "-m", "core"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, std::string("Invalid value for environment variable ") + variable + ": 'maybe'"))
        << r.err;
  }
}

TEST_F(BootstrapCli, DownloadOnlyFillsTheCacheAndNothingElse) {
  TempDir served;
  const fs::path v = fs::path(served.path());
  for (const char* element : {"core", "ecosystem_realm"}) {
    // The smallest repository that can be served: per element and version an inventory.json, and
    // next to it a manifests directory with the file the inventory names.
    write(v / element / "0.0.6" / "inventory.json",
          json{{"name", element}, {"version", "0.0.6"}, {"manifests", {std::string(element) + ".yaml"}}}.dump());
    write(v / element / "0.0.6" / "manifests" / (std::string(element) + ".yaml"), "x: 1\n");
  }
  testing::Nginx nginx({.root = served.path()});
  // A URL names the version; the files come from the first repository.
  const Result r = run({"-i", "http://127.0.0.1:9/core/0.0.6/", "-r", nginx.url() + "/", "-r", "http://127.0.0.1:9/",
                        "--download-only"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Element inventories are downloaded and cached. Exiting (--download-only).")) << r.out;
  // The cache lies under the run's own HOME, so it starts empty and no other test can fill it.
  const fs::path cache = fs::path(cli_.home()) / ".cache/zelvorn/zelvorn-elements";
  EXPECT_TRUE(fs::exists(cache / "core/0.0.6/manifests/core.yaml"));
  EXPECT_TRUE(fs::exists(cache / "ecosystem_realm/0.0.6/inventory.json"));
  // The fake sudo would have created its log on the first call, so downloading needs no rights.
  EXPECT_FALSE(fs::exists(tmp_.file("sudo.log")));
  EXPECT_FALSE(fs::exists(cli_.home() + "/.ssh"));
  EXPECT_FALSE(fs::exists(cli_.settings_path()));

  // The version alone, from the default repository; served from the cache.
  cli_.env["ZELVORN_ELEMENT_REPO_URL"] = nginx.url();
  // With the server stopped before the second run, the cache is the only place the files can come
  // from. The variable still has to point at the same address.
  nginx.stop();
  // The blanks around the version must be stripped, or it would not match the cached 0.0.6.
  const Result again = run({"-i", " 0.0.6 ", "--download-only"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "Using cached inventory from " + (cache / "core/0.0.6").string()));
}

// Everything of the host a run may touch, in a comparable form: domains and
// networks with their UUIDs, the volumes of the default pool, the config
// drive copies.
std::string host_state(const zelvorn::testing::LibvirtSandbox& box) {
  // The result is one sorted text, so two snapshots compare with ==. It holds names and UUIDs
  // only: the contents of a disk and whether a domain is running do not show, and tests that care
  // about those check them separately.
  std::vector<std::string> lines;
  // Each line that is not blank gets its kind in front, as in "network default", so a domain and a
  // network of the same name stay apart.
  const auto add = [&](const std::string& what, const std::vector<std::string>& args) {
    const Result r = box.virsh(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(what + " " + line);
  };
  add("domain", {"list", "--all", "--name"});
  add("domain uuid", {"list", "--all", "--uuid"});
  add("network", {"net-list", "--all", "--name"});
  add("network uuid", {"net-list", "--all", "--uuid"});
  add("volume", {"vol-list", "default"});
  // The directory of the drive copies may not exist before the first bootstrap. With an error code
  // the iterator is then simply at its end and does not throw.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.root() + "/zelvorn/config-drives", ec))
    lines.push_back("config drive " + e.path().filename().string());
  // Listing order is not guaranteed to repeat, and without the sort an unchanged host could look
  // changed.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Runs reach the sandbox's daemon; every endpoint is on loopback.
void use_sandbox(Cli& cli, const zelvorn::testing::LibvirtSandbox& box, const std::string& ecosystem) {
  // The whole environment map is replaced. The domain type qemu means plain emulation, so the
  // tests need no KVM on the machine that runs them.
  cli.env = {{"PATH", box.path_env()},
             {"ZELVORN_DOMAIN_TYPE", "qemu"},
             {"ZELVORN_ECOSYSTEM_ENDPOINT", ecosystem},
             {"ZELVORN_ELEMENT_REPO_URL", "http://127.0.0.1:9/zelvorn-elements"}};
}

TEST(RealLibvirtBootstrap, RefusedRunsTouchNothingThatWasThere) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  TempDir tmp;
  const std::string repo = make_repository(tmp.path());
  const std::string pool = box->root() + "/images";
  // Made by hand: a network named like the stand's, the host's "default"
  // network, a domain with the node's plain name and one with the domain
  // name a stand spec's node would get, each with a disk, and a volume named
  // like a spec node's root volume.
  const auto define = [&](const std::string& kind, const std::string& xml) {
    // One file is reused for all definitions, as virsh reads it before the next one is written.
    write(tmp.file("def.xml"), xml);
    const Result r = box->virsh({kind, tmp.file("def.xml")});
    // A fatal assertion returns from the lambda and not from the test, which is why the lambda has
    // to return void.
    ASSERT_EQ(r.status, 0) << r.err;
  };
  define("net-define", "<network><name>zelvorn-core-net</name></network>");
  define("net-define", "<network><name>default</name><bridge name='virbr9'/></network>");
  ASSERT_EQ(box->virsh({"net-start", "default"}).status, 0);
  for (const char* name : {"zelvorn-core-bootstrap", "vm-5e000000-spec-bootstrap"}) {
    // The text stands in for a real image. It is read back at the end, since the snapshot would
    // not notice a disk that was overwritten under the same name.
    write(pool + "/" + name + ".img", std::string("precious ") + name);
    // libvirt does not see a file that was put into a pool's directory by hand until the pool is
    // refreshed; without this vol-list would not show it.
    ASSERT_EQ(box->virsh({"pool-refresh", "default"}).status, 0);
    define("define", std::string("<domain type='qemu'><name>") + name +
                         "</name><memory>65536</memory><os><type arch='x86_64'>hvm</type></os><devices>"
                         "<disk type='file' device='disk'><source file='" + pool + "/" + name +
                         ".img'/><target dev='vda' bus='virtio'/></disk></devices></domain>");
  }
  // The root volume's name is derived from the node's UUID and the disk, so it can be worked out
  // before any run. The UUID and the disk must agree with what the volume.yaml row writes, or that
  // row would meet no clash.
  Node spec_node;
  spec_node.uuid = "5e000001-0000-4000-8000-000000000000";
  const std::string taken_volume = spec_node.disk_uuid(Disk{1, "root-volume"}) + ".qcow2";
  ASSERT_EQ(box->virsh({"vol-create-as", "default", taken_volume, "1M"}).status, 0);

  // Writes a stand spec with one node and returns its path for -s. The network name goes into both
  // the network and the hypervisor section, so the two agree.
  const auto spec = [&](const std::string& file, const std::string& network, const std::string& uuid) {
    write(tmp.file(file), "name: spec\nnetwork: {name: " + network +
                              ", cidr: 10.20.0.0/22, dhcp: false, managed_network: true}\n"
                              "hypervisors:\n  - {network_type: network, network: " + network +
                              ", connection_uri: 'qemu:///system'}\n"
                              "bootstraps:\n  - {name: spec-bootstrap, uuid: " + uuid +
                              ", memory: 64, disks: [{size: 1, label: root-volume}], ports: []}\n");
    return tmp.file(file);
  };
  // Taken once everything made by hand is in place and before the first run.
  const std::string before = host_state(*box);
  // Guards the comparison itself: two empty snapshots would be equal and prove nothing.
  ASSERT_TRUE(contains(before, "zelvorn-core-bootstrap")) << before;
  Cli cli;
  use_sandbox(cli, *box, "http://127.0.0.1:9");
  // Each row clashes in one way. The domain row's UUID starts with 5e000000, which with the node's
  // name gives vm-5e000000-spec-bootstrap, the domain defined above. The volume row starts with
  // 5e000001, so its domain name is free and the volume is what stops it. Both use the unused
  // spec-net to get past the network check.
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{}, "Error: Network zelvorn-core-net already exists"},
      {{"-s", spec("default.yaml", "default", "5e000002-0000-4000-8000-000000000000")},
       "Error: Network default already exists"},
      {{"-s", spec("domain.yaml", "spec-net", "5e000000-0000-4000-8000-000000000000")},
       "Error: Some domain in stand Stand{"},
      {{"-s", spec("volume.yaml", "spec-net", spec_node.uuid)},
       "Error: Volume " + taken_volume + " already exists in pool default"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"bootstrap", "-i", repo, "-m", "core", "--no-start", "--no-registration",
                                  "--root-disk-size", "1", "--data-disk-size", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = cli.run(args, {.timeout_seconds = 120});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, c.message)) << c.message << "\n" << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Bootstrap Summary"));
    // Compared after every row, so a row that leaves something behind is named by its own message
    // and does not spoil the next one unnoticed.
    EXPECT_EQ(host_state(*box), before) << c.message;
  }
  for (const char* name : {"zelvorn-core-bootstrap", "vm-5e000000-spec-bootstrap"})
    EXPECT_EQ(read_file(pool + "/" + name + ".img"), std::string("precious ") + name);
  EXPECT_FALSE(fs::exists(cli.settings_path()));
}

TEST(RealLibvirtBootstrap, LateFailuresLeaveNothingAndTheNextRunWorks) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  TempDir tmp;
  const std::string repo = make_repository(tmp.path());
  Cli cli;
  use_sandbox(cli, *box, "http://127.0.0.1:9");
  // There is no --no-start here: the rows that want a stopped domain add it, and the bridge row
  // needs the start, because that is where a missing bridge shows.
  const std::vector<std::string> args{"bootstrap", "-i", repo, "-m", "core", "--no-registration", "--profile",
                                      "develop", "--root-disk-size", "1", "--data-disk-size", "1"};
  const std::string before = host_state(*box);
  // SIGTERM while the config drive is built (after the networks exist).
  write(tmp.file("bin/genisoimage"), "#!/bin/sh\nkill -TERM $PPID\nexec /usr/bin/genisoimage \"$@\"\n");
  ::chmod(tmp.file("bin/genisoimage").c_str(), 0755);
  // The env of a row goes on top of the sandbox's. In the last row the wrapper directory comes
  // first in PATH, so bootstrap starts the wrapper, which signals its parent and then becomes the
  // real genisoimage.
  struct Case {
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string message;
    // 143 is 128 + 15, the number of SIGTERM; the other two rows take the default.
    int status = 1;
  } cases[] = {
      {{"--bridge", "nosuchbr0"}, {}, "Error: Command failed"},  // `virsh start` fails
      {{"--no-start"}, {{"ZELVORN_DOMAIN_TYPE", "xen"}}, "Error: Command failed"},  // `virsh define`: no host runs xen under qemu
      {{"--no-start"}, {{"PATH", tmp.file("bin") + ":" + box->path_env()}}, "Aborted!", 143},  // SIGTERM's status
  };
  for (const auto& c : cases) {
    // A copy for each row, so that the extra options do not pile up.
    auto a = args;
    a.insert(a.end(), c.extra.begin(), c.extra.end());
    const Result r = cli.run(a, {.env = c.env, .timeout_seconds = 120});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Failed to launch Zelvorn installation zelvorn-core")) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.message)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Bootstrap Summary"));
    // Whatever had been made by the time of the failure must be gone again: networks, volumes,
    // domain and drive copy.
    EXPECT_EQ(host_state(*box), before) << r.out << r.err;
    EXPECT_FALSE(fs::exists(cli.settings_path()));
  }

  // The next run succeeds, started, with its own core address everywhere.
  auto a = args;
  a.insert(a.end(), {"--core-ip", "10.20.0.7"});
  const Result r = cli.run(a, {.timeout_seconds = 120});
  // Fatal, because what follows reads the settings file and the stand that only a successful run
  // leaves.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "ssh ubuntu@10.20.0.7")) << r.out;
  auto cfg = cli::parse_yaml(read_file(cli.settings_path()));
  EXPECT_EQ(cfg["realms"]["zelvorn-core"]["endpoint"], "http://10.20.0.7/api/core");
  const auto stands = LibvirtInfraDriver().list_stands();
  // Exactly one stand also shows that the failed runs above left no half-built ones to be listed.
  ASSERT_EQ(stands.size(), 1u);
  const std::string domain = stands[0].bootstraps.at(0).name;
  EXPECT_TRUE(is_active_domain(domain));
  // The config drive copy holds credentials: root's own file in a directory others cannot list.
  struct stat st {};
  const std::string drives = box->root() + "/zelvorn/config-drives";
  ASSERT_EQ(::stat(drives.c_str(), &st), 0);
  // The mask drops the file type, which st_mode carries in its higher bits.
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  ASSERT_EQ(::stat((drives + "/" + domain + "-config-drive.iso").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // --force: the settings entry gets the new stand's password.
  a.push_back("--force");
  a.push_back("--no-start");
  const Result forced = cli.run(a, {.timeout_seconds = 120});
  ASSERT_EQ(forced.status, 0) << forced.out << forced.err;
  // The rebuilt node has another domain name, so the old name must be gone while the list still
  // shows one stand.
  EXPECT_FALSE(has_domain(domain));
  const auto now = LibvirtInfraDriver().list_stands();
  ASSERT_EQ(now.size(), 1u);
  const std::string iso = drives + "/" + now[0].bootstraps.at(0).name + "-config-drive.iso";
  // isoinfo prints one file of the image to its output; -J makes it look the file up by its Joliet
  // name.
  const auto spec = json::parse(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/spec.json"}).out);
  cfg = cli::parse_yaml(read_file(cli.settings_path()));
  // The password in the settings must be the one on the new drive. An entry left over from the
  // first run would hold a password the new stand does not know.
  EXPECT_EQ(cfg["realms"]["zelvorn-core"]["contexts"]["admin"]["password"], spec["admin_password"]);
  EXPECT_FALSE(contains(r.out, spec["admin_password"].get<std::string>()));  // a new password, not the first one
}

// The volumes of the default pool.
std::vector<std::string> pool_volumes(const zelvorn::testing::LibvirtSandbox& box) {
  // Returned sorted because killed_run passes two of these lists to set_difference, which needs
  // sorted input.
  std::vector<std::string> names;
  std::istringstream in(box.virsh({"vol-list", "default"}).out);  // -q: no header
  // Takes the first column and skips to the end of the line, so a volume name must not contain
  // blanks.
  for (std::string name; in >> name;) {
    names.push_back(name);
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');  // the path
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A bootstrap's world: an ecosystem to log in to, a repository, a HOME and
// where the journal of a bootstrap of zelvorn-core lies in it.
struct JournalWorld {
  explicit JournalWorld(const zelvorn::testing::LibvirtSandbox& box) {
    // The server is started before its address is handed to the environment.
    ecosystem.start();
    use_sandbox(cli, box, ecosystem.url());
  }
  ~JournalWorld() { ecosystem.stop(); }
  // Logs in with the password the server below is set up with, and runs in the same HOME as the
  // bootstraps, so it finds their journal and settings.
  Result realms_delete() const {
    return cli.run({"-e", ecosystem.url(), "-u", "admin", "-p", "Adm1n-pw", "realms", "delete", "zelvorn-core"},
                   {.timeout_seconds = 120});
  }
  sandbox::Server ecosystem{sandbox::Options{.admin_password = "Adm1n-pw"}};
  TempDir tmp;
  std::string repo = make_repository(tmp.path());
  Cli cli;
  std::string journal = cli.home() + "/.zelvorn/runs/bootstrap-zelvorn-core.json";
};

// SIGKILL leaves no undo list run: a bootstrap killed right after its root
// volume was made leaves a journal naming that volume (written down before
// it was made), and the next bootstrap or `realms delete` of the name
// removes exactly what the journal lists.
TEST(RealLibvirtBootstrap, WhatAKilledRunMadeIsRemovedByTheNextRun) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  JournalWorld w(*box);
  auto& [ecosystem, tmp, repo, cli, journal] = w;
  // A volume in the same pool that no journal names. It has to survive every removal below.
  ASSERT_EQ(box->virsh({"vol-create-as", "default", "foreign.qcow2", "1M"}).status, 0);
  // In front of the sandbox's sudo: notes each volume the journal named
  // before it was made, and kills the run when it goes on to fill one.
  write(tmp.file("kill/sudo"), "#!/bin/sh\n"
                               "if [ \"$1 $2\" = 'virsh vol-create-as' ] && grep -q \"\\\"$4\\\"\" " + journal +
                                   "; then echo \"$4\" >> " + tmp.file("noted") + "; fi\n"
                                   "if [ \"$1 $2\" = 'virsh vol-upload' ]; then kill -KILL $PPID; exit 1; fi\n"
                                   "exec " + box->bin_dir() + "/sudo \"$@\"\n");
  ::chmod(tmp.file("kill/sudo").c_str(), 0755);
  // The wrapper sees `virsh vol-create-as pool name`, so its fourth argument is the volume, which
  // it looks for in the journal in quotes. On vol-upload it kills its parent, the bootstrap.
  // Everything else goes to the sandbox's sudo by full path, so the wrapper does not find itself
  // in PATH.
  const std::map<std::string, std::string> killing{{"PATH", tmp.file("kill") + ":" + box->path_env()}};
  std::vector<std::string> args{"bootstrap", "-i", repo, "-m", "core", "--no-registration", "--no-start",
                                "--profile", "develop", "--root-disk-size", "1", "--data-disk-size", "1"};
  // Runs bootstrap until the wrapper kills it, checks what is left against the journal and returns
  // the name of the volume that was left.
  const auto killed_run = [&](const std::vector<std::string>& a) {
    const auto volumes_before = pool_volumes(*box);
    const Result r = cli.run(a, {.env = killing, .timeout_seconds = 120});
    // 128 + 9 gives 137.
    EXPECT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
    const auto volumes = pool_volumes(*box);
    std::vector<std::string> made;
    // Only volumes that are new since the start come out. In the --force run the old stand's
    // volumes disappear in the meantime, and the one-sided difference leaves them out, so the
    // count is 1 both times.
    std::set_difference(volumes.begin(), volumes.end(), volumes_before.begin(), volumes_before.end(),
                        std::back_inserter(made));
    EXPECT_EQ(made.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(has_net("zelvorn-core-net"));
    // The journal lists objects in the order they were made: both networks, then the volume.
    const json listed = json::parse(read_file(journal));
    EXPECT_EQ(listed["objects"], (json::array({{{"kind", "network"}, {"name", "zelvorn-core-net"}},
                                               {{"kind", "network"}, {"name", "zelvorn-core-boot-net"}},
                                               {{"kind", "volume"}, {"name", made.at(0)}, {"pool", "default"}}})));
    // One line means that one volume creation was started and that the journal already named the
    // volume at that moment.
    EXPECT_EQ(read_file(tmp.file("noted")), made.at(0) + "\n");
    // The wrapper only appends, so the note must go before the second killed run.
    fs::remove(tmp.file("noted"));
    return made.at(0);
  };
  const std::string killed = killed_run(args);
  // Removal goes backwards through the journal: the volume was recorded last and goes first, and
  // zelvorn-core-net, recorded first, goes last.
  const std::string removed = "Removed what an interrupted bootstrap of zelvorn-core left: volume " + killed +
                              " of pool default, network zelvorn-core-boot-net, network zelvorn-core-net";

  // The next run, without --force, finds the journal, removes what it lists
  // and then builds the stand.
  const Result next = cli.run(args, {.timeout_seconds = 120});
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(contains(next.out, removed)) << next.out;
  // A run that finishes leaves no journal, so a later one has nothing to clean up.
  EXPECT_FALSE(fs::exists(journal));
  auto volumes = pool_volumes(*box);
  EXPECT_EQ(std::count(volumes.begin(), volumes.end(), killed), 0);
  EXPECT_EQ(std::count(volumes.begin(), volumes.end(), "foreign.qcow2"), 1);
  EXPECT_EQ(volumes.size(), 3u);  // the stand's two and the foreign one
  ASSERT_EQ(LibvirtInfraDriver().list_stands().size(), 1u);

  // Killed again while --force rebuilds it: `realms delete` removes what
  // the journal lists, the foreign volume stays.
  args.push_back("--force");
  // This run uses --force on the complete stand, so it is killed after the old stand was removed
  // and before the new one is whole.
  const std::string again = killed_run(args);
  EXPECT_TRUE(LibvirtInfraDriver().list_stands().empty());  // the old stand went first
  const Result deleted = w.realms_delete();
  EXPECT_EQ(deleted.status, 0) << deleted.out << deleted.err;
  EXPECT_TRUE(contains(deleted.out, "Removed what an interrupted bootstrap of zelvorn-core left: volume " + again))
      << deleted.out;
  EXPECT_FALSE(fs::exists(journal));
  // Not even the first stand's volumes remain: --force took those, and the delete took the one in
  // the journal.
  EXPECT_EQ(pool_volumes(*box), std::vector<std::string>{"foreign.qcow2"});
  EXPECT_FALSE(has_net("zelvorn-core-net"));
  EXPECT_FALSE(has_net("zelvorn-core-boot-net"));
}

// While a run of the name lives (it holds the journal's lock), another run
// of it refuses and `realms delete` leaves its journal and objects alone.
TEST(RealLibvirtBootstrap, ALiveRunsJournalIsNotTouched) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  JournalWorld w(*box);
  auto& [ecosystem, tmp, repo, cli, journal] = w;
  ASSERT_EQ(box->virsh({"vol-create-as", "default", "made-by-the-live-run.qcow2", "1M"}).status, 0);
  // The test plays the living run itself. The kind, the name and the directory lead to the same
  // file as w.journal, and the object stays in scope until both commands below have finished.
  RunJournal live("bootstrap", "zelvorn-core", cli.home() + "/.zelvorn/runs");
  ASSERT_TRUE(live.try_lock());
  // The recorded volume really exists, so a command that ignored the lock would delete it and the
  // pool comparison at the end would fail.
  live.record({.kind = JournalEntry::Kind::Volume, .name = "made-by-the-live-run.qcow2", .pool = "default"});
  // Both snapshots are taken after the record, so they hold the state the two commands must leave.
  const std::string text = read_file(journal);
  const auto volumes = pool_volumes(*box);

  const Result r = cli.run({"bootstrap", "-i", repo, "-m", "core", "--no-registration", "--no-start", "--profile",
                            "develop", "--root-disk-size", "1", "--data-disk-size", "1"},
                           {.timeout_seconds = 120});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Error: A bootstrap of zelvorn-core is running already")) << r.out;
  const Result d = w.realms_delete();
  // The status comes from the missing settings entry: no bootstrap has saved this realm, so there
  // is no local realm to delete either.
  EXPECT_EQ(d.status, 1) << d.out << d.err;
  EXPECT_TRUE(contains(d.out, "A bootstrap of zelvorn-core is running: what it makes is left to it")) << d.out;
  EXPECT_TRUE(contains(d.err, "Local realm zelvorn-core not found")) << d.err;
  EXPECT_EQ(read_file(journal), text);
  EXPECT_EQ(pool_volumes(*box), volumes);
  // The refused bootstrap stopped before it made its first network.
  EXPECT_FALSE(has_net("zelvorn-core-net"));
  }

TEST(RealLibvirtBootstrap, NoStartEndToEnd) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  sandbox::Server ecosystem;
  ecosystem.start();
  TempDir tmp;
  const std::string repo = make_repository(tmp.path());
  Cli cli;
  use_sandbox(cli, *box, ecosystem.url());
  // An entry from earlier use with an old address, a meta field and a context of its own. The run
  // must replace the address and keep the rest, which is checked further down.
  cli.write_settings("realms:\n  zelvorn-core:\n    endpoint: http://old/api/core\n    meta: {owner: me}\n"
                     "    contexts:\n      ops: {user: ops, password: x}\n    current-context: ops\n");
  // The test does not create the secrets directory, so the run has to.
  const std::string password_file = cli.home() + "/secrets/admin.txt";
  const std::vector<std::string> args{"bootstrap", "-i", repo, "-m", "core", "--no-start", "--profile", "develop",
                                      "--root-disk-size", "1", "--data-disk-size", "1", "--admin-password", "S3cret-pw",
                                      "--save-admin-password-file", password_file, "--elements", "empty"};
  const Result r = cli.run(args, {.timeout_seconds = 120});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Zelvorn Bootstrap Summary")) << r.out;
  EXPECT_FALSE(contains(r.out, "S3cret-pw"));  // saved to the file, not shown
  EXPECT_FALSE(contains(r.out, "Connection"));
  EXPECT_TRUE(contains(r.out, cli.home() + "/.ssh/zelvorn_core.pub"));
  EXPECT_TRUE(contains(r.out, "Realm 'zelvorn-core' saved to ~/.zelvorn/zelvornctl.yaml"));

  struct stat st {};
  ASSERT_EQ(::stat(password_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the password alone, without a line break at its end.
  EXPECT_EQ(read_file(password_file), "S3cret-pw");

  LibvirtInfraDriver driver;
  // Points into the list below, so that list has to stay alive and unchanged while the pointer is
  // used.
  const Stand* stand = nullptr;
  const auto stands = driver.list_stands();
  for (const auto& s : stands)
    if (s.name == "zelvorn-core") stand = &s;
  // Fatal, because the lines after it go through the pointer.
  ASSERT_NE(stand, nullptr);
  ASSERT_EQ(stand->bootstraps.size(), 1u);
  const std::string domain = stand->bootstraps[0].name;
  // The part between the prefix and the suffix comes from the node's UUID and differs from run to
  // run, so only the two ends can be checked.
  EXPECT_TRUE(domain.starts_with("vm-") && domain.ends_with("-zelvorn-core-bootstrap")) << domain;
  EXPECT_FALSE(is_active_domain(domain));
  EXPECT_EQ(stand->bootstraps[0].memory, 1024);
  EXPECT_EQ(stand->network.name, "zelvorn-core-net");
  EXPECT_EQ(stand->network.cidr.str(), "10.20.0.0/22");
  EXPECT_TRUE(has_net("zelvorn-core-net"));
  EXPECT_TRUE(has_net("zelvorn-core-boot-net"));

  const std::string iso = box->root() + "/zelvorn/config-drives/" + domain + "-config-drive.iso";
  const auto spec = json::parse(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/spec.json"}).out);
  // From here on the drive is checked against its sources: the options, the environment, the
  // ecosystem and the manifest.
  EXPECT_EQ(spec["schema_version"], 2);
  EXPECT_EQ(spec["admin_password"], "S3cret-pw");
  EXPECT_EQ(spec["profile"], "develop");
  EXPECT_EQ(spec["ecosystem_endpoint"], ecosystem.url());
  EXPECT_EQ(spec["elements"], json::array({"empty"}));
  // The address came in without a slash at its end and is stored with one.
  EXPECT_EQ(spec["repository"], json::array({"http://127.0.0.1:9/zelvorn-elements/"}));
  EXPECT_EQ(spec["realm_tokens"], json::object());
  EXPECT_EQ(spec["iam"]["default_client_id"], "Zelvorn");
  EXPECT_EQ(spec["iam"]["default_client_secret"].get<std::string>().size(), 43u);
  // No public key was given, so the key in the spec must be the one the run made in ~/.ssh.
  EXPECT_EQ(spec["developer_keys"], read_file(cli.home() + "/.ssh/zelvorn_core.pub"));
  // The address from the manifest and not the path of the local core.qcow2.
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["image_uri"], "https://images.example/core.qcow2");
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["ports"][0]["ip"], "10.20.0.2");
  EXPECT_EQ(spec["stand"]["hypervisors"][0]["connection_uri"], "qemu+tcp://10.20.0.1/system");
  // Shows that the registration really reached the ecosystem: the realm can be looked up there
  // under the UUID written to the drive.
  EXPECT_TRUE(ecosystem.get("/v1/realms/", spec["realm_uuid"].get<std::string>()).has_value());
  EXPECT_EQ(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/core.yaml"}).out, CORE_MANIFEST);

  // The realm entry keeps the contexts and meta, with the core IP as address.
  const auto cfg = cli::parse_yaml(read_file(cli.settings_path()));
  const auto& entry = cfg["realms"]["zelvorn-core"];
  EXPECT_EQ(entry["endpoint"], "http://10.20.0.2/api/core");
  EXPECT_EQ(entry["meta"], (json{{"cidr", "10.20.0.0/22"}, {"owner", "me"}}));  // the settings file sorts its keys
  // The context that was current before stays current, although the run's own profile and password
  // are new.
  EXPECT_EQ(entry["current-context"], "ops");
  EXPECT_TRUE(entry["contexts"].contains("ops"));
  EXPECT_EQ(entry["local"], true);
  EXPECT_EQ(cfg["current-realm"], "zelvorn-core");
  ASSERT_EQ(::stat(cli.settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run over the complete stand changes nothing: no registration,
  // no password, no summary, the settings file as it was; the warning shows.
  const std::string settings_before = read_file(cli.settings_path());
  // An unchanged count of requests later shows that a run never contacted the ecosystem, which its
  // output alone could not prove.
  const auto requests_before = ecosystem.requests().size();
  const Result second = cli.run(args, {.timeout_seconds = 120});
  // An existing complete stand is no error, so the status is 0; the incomplete one below gives 1.
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(contains(second.out + second.err,
                       "Zelvorn installation zelvorn-core is already running. Use '--force' flag to force rerun "
                       "Zelvorn installation."))
      << second.out << second.err;
  EXPECT_FALSE(contains(second.out, "Bootstrap Summary")) << second.out;
  EXPECT_EQ(ecosystem.requests().size(), requests_before);
  EXPECT_EQ(read_file(cli.settings_path()), settings_before);
  EXPECT_TRUE(has_domain(domain));

  // An incomplete stand is named as such, and nothing is changed.
  ASSERT_EQ(box->virsh({"net-destroy", "zelvorn-core-boot-net"}).status, 0);
  // net-destroy only stops a persistent network. It counts as missing once its definition is gone
  // too.
  ASSERT_EQ(box->virsh({"net-undefine", "zelvorn-core-boot-net"}).status, 0);
  const Result incomplete = cli.run(args, {.timeout_seconds = 120});
  EXPECT_EQ(incomplete.status, 1) << incomplete.out << incomplete.err;
  EXPECT_TRUE(contains(incomplete.out, "Zelvorn installation zelvorn-core is incomplete (network "
                                       "zelvorn-core-boot-net missing). Use '--force' flag"))
      << incomplete.out;
  // The run reports the gap and does not repair or tear down what is left.
  EXPECT_TRUE(has_domain(domain));
  EXPECT_EQ(read_file(cli.settings_path()), settings_before);

  // --force rebuilds it; NO_REGISTRATION=1 keeps the ecosystem out of it.
  const Result forced = [&] {
    // Works on a copy, so args stays the list without --force.
    auto a = args;
    a.push_back("--force");
    return cli.run(a, {.env = {{"NO_REGISTRATION", "1"}}, .timeout_seconds = 120});
  }();
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  // Compared with the count from before the second run, so it covers all three later runs at once.
  EXPECT_EQ(ecosystem.requests().size(), requests_before);
  // The rebuilt node gets a new UUID and with it a new domain name; the old name must not remain
  // beside it.
  EXPECT_FALSE(has_domain(domain));
  EXPECT_TRUE(has_net("zelvorn-core-boot-net"));
  // Takes the stand down through the driver and, with the check after it, also shows that
  // delete_stand removes the network along with the domain.
  for (const auto& s : driver.list_stands())
    if (s.name == "zelvorn-core") driver.delete_stand(s);
  EXPECT_FALSE(has_net("zelvorn-core-net"));
  ecosystem.stop();
}

}  // namespace
}  // namespace zelvorn::stand
