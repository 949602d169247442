// `zelvorn bootstrap` run as a program: its bad-input table, --download-only
// against nginx, and --no-start end to end against a real libvirt daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build/inventory.hpp"
#include "cli/runner.hpp"
#include "cli/yaml.hpp"
#include "repo/fs_driver.hpp"
#include "sandbox/sandbox.hpp"
#include "stand/driver.hpp"
#include "stand/file_servers.hpp"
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

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) { return zelvorn::testing::read_file(p.string()); }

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
  const std::string files = dir + "/files";
  write(files + "/core.yaml", core_manifest);
  write(files + "/eco.yaml", "kind: ecosystem\n");
  build::CategoryPaths core;
  if (with_image) {
    cli::run_command({"qemu-img", "create", "-f", "qcow2", files + "/core.qcow2", "16M"});
    core.images = {files + "/core.qcow2"};
  }
  core.manifests = {files + "/core.yaml"};
  build::CategoryPaths eco;
  if (eco_manifest) eco.manifests = {files + "/eco.yaml"};
  const std::string root = dir + "/repo";
  repo::FSRepoDriver driver(root);
  driver.init_repo();
  driver.push(build::ElementInventory("core", "0.0.6", core));
  driver.push(build::ElementInventory("ecosystem_realm", "0.0.6", eco));
  // A build output also carries the repository inventory.
  std::vector<build::ElementInventory> pushed;
  for (const char* element : {"core", "ecosystem_realm"})
    pushed.push_back(build::ElementInventory::load(driver.elements_path() + "/" + element + "/0.0.6"));
  build::save_repository_inventory(driver.elements_path(), build::repository_inventory(pushed));
  return root;
}

// A `sudo` that records its calls and fails: no rights.
std::string fake_sudo(const std::string& dir) {
  write(dir + "/bin/sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + dir + "/sudo.log\nexit 1\n");
  ::chmod((dir + "/bin/sudo").c_str(), 0755);
  return dir + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

class BootstrapCli : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env["ZELVORN_ELEMENT_REPO_URL"] = "http://127.0.0.1:9/zelvorn-elements";
    cli_.env["ZELVORN_ECOSYSTEM_ENDPOINT"] = "http://127.0.0.1:9";
    cli_.env["PATH"] = fake_sudo(tmp_.path());
  }
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), "bootstrap");
    return cli_.run(args);
  }
  Cli cli_;
  TempDir tmp_;
};

TEST_F(BootstrapCli, BadInput) {
  const std::string repo = make_repository(tmp_.path() + "/good");
  const std::string no_image = make_repository(tmp_.path() + "/noimage", false);
  const std::string no_eco = make_repository(tmp_.path() + "/noeco", true, false);
  const std::string no_uri = make_repository(tmp_.path() + "/nouri", true, true, "resources: {}\n");
  const std::string spec = tmp_.file("realm.json");
  write(spec, R"({"realm_uuid": "u", "realm_secret": "", "realm_tokens": {}, "ecosystem_endpoint": "http://127.0.0.1:9",
                  "admin_password": "p"})");
  const std::string bad_json = tmp_.file("bad.json");
  write(bad_json, "{nope");
  const std::string v2 = tmp_.file("v2.json");
  write(v2, R"({"version": 2})");
  write(tmp_.file("k.pub"), "ssh-ed25519 AAAA test\n");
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
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << all;
    EXPECT_TRUE(contains(all, c.message)) << c.message << "\n" << all;
  }
  // Only the sudo case got as far as asking for rights; nothing was registered or created.
  EXPECT_EQ(read_file(tmp_.file("sudo.log")), "-n true\n-v\n");
  EXPECT_FALSE(fs::exists(cli_.home() + "/.ssh"));
  EXPECT_FALSE(fs::exists(cli_.settings_path()));
}

TEST_F(BootstrapCli, DownloadOnlyFillsTheCacheAndNothingElse) {
  TempDir served;
  const fs::path v = fs::path(served.path());
  for (const char* element : {"core", "ecosystem_realm"}) {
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
  const fs::path cache = fs::path(cli_.home()) / ".cache/zelvorn/zelvorn-elements";
  EXPECT_TRUE(fs::exists(cache / "core/0.0.6/manifests/core.yaml"));
  EXPECT_TRUE(fs::exists(cache / "ecosystem_realm/0.0.6/inventory.json"));
  EXPECT_FALSE(fs::exists(tmp_.file("sudo.log")));
  EXPECT_FALSE(fs::exists(cli_.home() + "/.ssh"));
  EXPECT_FALSE(fs::exists(cli_.settings_path()));

  // The version alone, from the default repository; served from the cache.
  cli_.env["ZELVORN_ELEMENT_REPO_URL"] = nginx.url();
  nginx.stop();
  const Result again = run({"-i", " 0.0.6 ", "--download-only"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "Using cached inventory from " + (cache / "core/0.0.6").string()));
}

TEST(BootstrapReal, NoStartEndToEnd) {
  ZELVORN_LIBVIRT_SANDBOX_OR_SKIP(box);
  sandbox::Server ecosystem;
  ecosystem.start();
  TempDir tmp;
  const std::string repo = make_repository(tmp.path());
  Cli cli;
  cli.env = {{"PATH", box->path_env()},
             {"ZELVORN_DOMAIN_TYPE", "qemu"},
             {"ZELVORN_ECOSYSTEM_ENDPOINT", ecosystem.url()},
             {"ZELVORN_ELEMENT_REPO_URL", "http://127.0.0.1:9/zelvorn-elements"}};
  cli.write_settings("realms:\n  zelvorn-core:\n    endpoint: http://old/api/core\n    meta: {owner: me}\n"
                     "    contexts:\n      ops: {user: ops, password: x}\n    current-context: ops\n");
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
  EXPECT_EQ(read_file(password_file), "S3cret-pw");

  LibvirtInfraDriver driver;
  const Stand* stand = nullptr;
  const auto stands = driver.list_stands();
  for (const auto& s : stands)
    if (s.name == "zelvorn-core") stand = &s;
  ASSERT_NE(stand, nullptr);
  ASSERT_EQ(stand->bootstraps.size(), 1u);
  const std::string domain = stand->bootstraps[0].name;
  EXPECT_TRUE(domain.starts_with("vm-") && domain.ends_with("-zelvorn-core-bootstrap")) << domain;
  EXPECT_FALSE(is_active_domain(domain));
  EXPECT_EQ(stand->bootstraps[0].memory, 1024);
  EXPECT_EQ(stand->network.name, "zelvorn-core-net");
  EXPECT_EQ(stand->network.cidr.str(), "10.20.0.0/22");
  EXPECT_TRUE(has_net("zelvorn-core-net"));
  EXPECT_TRUE(has_net("zelvorn-core-boot-net"));

  const std::string iso = box->root() + "/zelvorn/config-drives/" + domain + "-config-drive.iso";
  const auto spec = json::parse(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/spec.json"}).out);
  EXPECT_EQ(spec["schema_version"], 2);
  EXPECT_EQ(spec["admin_password"], "S3cret-pw");
  EXPECT_EQ(spec["profile"], "develop");
  EXPECT_EQ(spec["ecosystem_endpoint"], ecosystem.url());
  EXPECT_EQ(spec["elements"], json::array({"empty"}));
  EXPECT_EQ(spec["repository"], json::array({"http://127.0.0.1:9/zelvorn-elements/"}));
  EXPECT_EQ(spec["realm_tokens"], json::object());
  EXPECT_EQ(spec["iam"]["default_client_id"], "Zelvorn");
  EXPECT_EQ(spec["iam"]["default_client_secret"].get<std::string>().size(), 43u);
  EXPECT_EQ(spec["developer_keys"], read_file(cli.home() + "/.ssh/zelvorn_core.pub"));
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["image_uri"], "https://images.example/core.qcow2");
  EXPECT_EQ(spec["stand"]["bootstraps"][0]["ports"][0]["ip"], "10.20.0.2");
  EXPECT_EQ(spec["stand"]["hypervisors"][0]["connection_uri"], "qemu+tcp://10.20.0.1/system");
  EXPECT_TRUE(ecosystem.get("/v1/realms/", spec["realm_uuid"].get<std::string>()).has_value());
  EXPECT_EQ(cli::run_command({"isoinfo", "-J", "-i", iso, "-x", "/core.yaml"}).out, CORE_MANIFEST);

  // The realm entry keeps the contexts and meta, with the core IP as address.
  const auto cfg = cli::parse_yaml(read_file(cli.settings_path()));
  const auto& entry = cfg["realms"]["zelvorn-core"];
  EXPECT_EQ(entry["endpoint"], "http://10.20.0.2/api/core");
  EXPECT_EQ(entry["meta"], (json{{"cidr", "10.20.0.0/22"}, {"owner", "me"}}));  // the settings file sorts its keys
  EXPECT_EQ(entry["current-context"], "ops");
  EXPECT_TRUE(entry["contexts"].contains("ops"));
  EXPECT_EQ(entry["local"], true);
  EXPECT_EQ(cfg["current-realm"], "zelvorn-core");
  ASSERT_EQ(::stat(cli.settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second run leaves the running stand alone; --force rebuilds it.
  const Result second = cli.run(args, {.timeout_seconds = 120});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(has_domain(domain));
  const Result forced = [&] {
    auto a = args;
    a.push_back("--force");
    return cli.run(a, {.timeout_seconds = 120});
  }();
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_FALSE(has_domain(domain));
  for (const auto& s : driver.list_stands())
    if (s.name == "zelvorn-core") driver.delete_stand(s);
  EXPECT_FALSE(has_net("zelvorn-core-net"));
  ecosystem.stop();
}

}  // namespace
}  // namespace zelvorn::stand
