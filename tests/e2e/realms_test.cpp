// `zelvorn realms`: the merged listing of ecosystem, local and settings
// realms, ecosystem realms added, shown and deleted, local stands deleted
// (with their elements cleared only through their own realm) and the SSH
// session on a local realm's core machine.
//
// The local libvirt host is played by a fake `sudo` and `virsh` on PATH
// that answer from a directory of domain documents, network names and DHCP
// leases, and record every call. Every address in play is on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fake_tools.hpp"
#include "sandbox_cli.hpp"

using zelvorn::e2e::ADMIN_PASSWORD;
using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::SandboxCli;

namespace {

namespace fs = std::filesystem;

constexpr const char* REALMS = "/v1/realms/";
constexpr const char* REPO_ELEMENTS = "/v1/repo/elements/";
constexpr const char* ECO_UUID = "e0e0e0e0-1111-4222-8333-444444444444";

// Answers by its first argument from the files under FAKE_VIRSH_DIR. Each call is logged before
// the failure switch is looked at, so failed calls are recorded too. The inactive list is always
// empty, so every domain counts as running and is listed once. Undefining a domain takes the last
// argument as its name, whatever flags stand before it, and removes its file, so later listings no
// longer show it.
constexpr const char* FAKE_VIRSH = R"(#!/bin/sh
D="$FAKE_VIRSH_DIR"
printf '%s\n' "$*" >> "$D/virsh.calls"
if [ -n "$FAKE_VIRSH_FAIL" ]; then echo "error: failed to connect to the hypervisor" >&2; exit 1; fi
case "$1" in
  list)
    [ "$2" = "--inactive" ] && exit 0
    for f in "$D"/domains/*.xml; do [ -e "$f" ] && basename "$f" .xml; done
    echo;;
  dumpxml)
    [ -f "$D/domains/$2.xml" ] || { echo "error: failed to get domain '$2'" >&2; exit 1; }
    cat "$D/domains/$2.xml";;
  net-list)
    for f in "$D"/nets/*; do [ -e "$f" ] && basename "$f"; done
    echo;;
  net-dumpxml)
    [ -f "$D/nets/$2" ] || { echo "error: failed to get network '$2'" >&2; exit 1; }
    cat "$D/nets/$2";;
  net-dhcp-leases)
    echo " Expiry Time           MAC address         Protocol   IP address           Hostname   Client ID or DUID"
    echo "-----------------------------------------------------------------------------------------------------------"
    [ -f "$D/leases/$2" ] && cat "$D/leases/$2"
    echo;;
  destroy|net-destroy) ;;
  undefine) for a; do n="$a"; done; rm -f "$D/domains/$n.xml";;
  net-undefine) rm -f "$D/nets/$2";;
  *) echo "error: unexpected call: $*" >&2; exit 1;;
esac
)";

// A libvirt host made of files: domains/<name>.xml, nets/<name>, leases/<net>.
class FakeHost {
 public:
  // Lays out the directories and installs both scripts. The fake sudo logs its arguments and then
  // replaces itself with the command, so a call such as `sudo virsh net-undefine dev-net` shows up
  // in both logs. Both scripts need FAKE_VIRSH_DIR in the environment of the run.
  FakeHost() {
    for (const char* sub : {"bin", "domains", "nets", "leases"}) fs::create_directories(dir_.path() + "/" + sub);
    script("sudo", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_VIRSH_DIR/sudo.calls\"\nexec \"$@\"\n");
    script("virsh", FAKE_VIRSH);
  }

  // A stand's domain with its metadata; `mac` on an interface of `net`.
  void domain(const std::string& stand, const std::string& name, const std::string& node_type, const std::string& net,
              const std::string& cidr, bool dhcp, const std::string& mac) const {
    std::string tags = "<vintrel:stand>" + stand + "</vintrel:stand><vintrel:vcpu>2</vintrel:vcpu>" +
                       "<vintrel:mem>2048</vintrel:mem><vintrel:node_type>" + node_type + "</vintrel:node_type>";
    // Only a bootstrap domain describes the stand's network, with its range and whether DHCP is
    // on. Other node types carry just the common tags, and their cidr and dhcp arguments go
    // unused.
    if (node_type == "bootstrap") {
      tags += "<vintrel:image uri=\"\"/><vintrel:network cidr=\"" + cidr + "\" managed_network=\"1\" dhcp=\"" +
              (dhcp ? "1" : "0") + "\">" + net + "</vintrel:network>";
    }
    // The file name must equal the domain's name, because the fake `virsh list` prints file names
    // without their ending and `dumpxml` looks the file up by that same name.
    zelvorn::testing::write_file(
        file("domains/" + name + ".xml"),
        "<domain type='kvm'>\n  <name>" + name +
            "</name>\n  <metadata>\n    <vintrel:vintrel xmlns:vintrel=\"https://zelvorn.io/xmlns/libvirt/domain/1.0\">" +
            tags + "</vintrel:vintrel>\n  </metadata>\n  <devices>\n    <interface type='network'>\n      <mac address='" +
            mac + "'/>\n      <source network='" + net + "'/>\n    </interface>\n  </devices>\n</domain>\n");
    // The stand made the network: it carries the stand's tag.
    zelvorn::testing::write_file(file("nets/" + net),
                                 "<network><name>" + net +
                                     "</name><metadata><vintrel:vintrel "
                                     "xmlns:vintrel=\"https://zelvorn.io/xmlns/libvirt/domain/1.0\"><vintrel:stand>" +
                                     stand + "</vintrel:stand></vintrel:vintrel></metadata></network>\n");
  }
  // Writes one row in the column order of the header that the fake prints. The MAC address ties
  // the lease to a domain's interface, so it has to be the one passed to domain() for the same
  // network.
  void lease(const std::string& net, const std::string& mac, const std::string& ip) const {
    zelvorn::testing::write_file(file("leases/" + net),
                                 " 2026-12-15 20:00:00   " + mac + "   ipv4       " + ip + "/24       core   -\n");
  }
  // The host of most tests: "dev" (no DHCP: core 127.1.2.2, a bootstrap and a
  // baremetal domain), "lab" (DHCP, leased 127.1.3.57) and "fresh" (DHCP, no
  // lease yet: no address).
  void three_stands() const {
    domain("dev", "vm-11111111-dev-bootstrap", "bootstrap", "dev-net", "127.1.2.0/24", false, "52:54:00:00:00:01");
    // A second domain of the same stand on a network of its own. It makes dev a stand of two
    // domains, so that deleting it has to remove more than the bootstrap.
    domain("dev", "vm-33333333-dev-node", "baremetal", "dev-boot-net", "", false, "52:54:00:00:00:03");
    domain("lab", "vm-22222222-lab-bootstrap", "bootstrap", "lab-net", "127.1.3.0/24", true, "52:54:00:00:00:02");
    lease("lab-net", "52:54:00:00:00:02", "127.1.3.57");
    domain("fresh", "vm-44444444-fresh-bootstrap", "bootstrap", "fresh-net", "127.1.4.0/24", true, "52:54:00:00:00:04");
  }

  std::string virsh_calls() const { return read_or_empty("virsh.calls"); }
  std::string sudo_calls() const { return read_or_empty("sudo.calls"); }
  bool has_domain(const std::string& name) const { return fs::exists(file("domains/" + name + ".xml")); }
  bool has_net(const std::string& name) const { return fs::exists(file("nets/" + name)); }
  const std::string& dir() const { return dir_.path(); }
  std::string bin() const { return dir_.path() + "/bin"; }

 private:
  std::string file(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string read_or_empty(const std::string& name) const {
    // A log comes into being with the first call of its script, so a missing file means that
    // nothing was called and reads as an empty string.
    return fs::exists(file(name)) ? zelvorn::testing::read_file(file(name)) : "";
  }
  // The scripts are started by name through PATH, so they need the executable bit as well as their
  // text.
  void script(const std::string& name, const std::string& body) const {
    zelvorn::testing::write_file(file("bin/" + name), body);
    ::chmod(file("bin/" + name).c_str(), 0755);
  }
  zelvorn::testing::TempDir dir_;
};

// A loopback port on `host` where nothing listens.
int refusing_port(const std::string& host) {
  // Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads which
  // one it was. Closing the socket leaves the port without a listener, so a connection to it is
  // refused at once instead of timing out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A loopback listener that accepts connections (through its backlog) and
// never answers.
class SilentListener {
 public:
  // The kernel completes connections into the backlog without any call to accept, so a client
  // connects and then waits for an answer that never comes. The socket must stay open for this, so
  // the destructor is what closes it.
  explicit SilentListener(const std::string& host) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// An HTTP server on `host` that answers every GET with 500.
class FailingServer {
 public:
  explicit FailingServer(const std::string& host) {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"message\": \"down\"}", "application/json");
    });
    // Binding happens here, before the thread starts, so the port is known when the constructor
    // returns. The thread then only runs the accept loop.
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FailingServer() {
    // The order matters: stop() makes the listening call return, and only then can join() finish.
    // Leaving out the join would end the program, as destroying a joinable std::thread calls
    // std::terminate.
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

std::string url(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port) + "/"; }

// Runs the command against the fake libvirt host as well as the sandbox server. A test first fills
// `host` with stands and the server with ecosystem realms, then checks both the output and what
// the run left behind in the two.
class Realms : public SandboxCli {
 protected:
  void SetUp() override {
    SandboxCli::SetUp();
    // The fake host's directory comes first on PATH, so its sudo and virsh are found before any
    // others; the directories of the other fakes, with ssh, follow.
    cli.env["PATH"] = host.bin() + ":" + tools.path();
    cli.env["FAKE_VIRSH_DIR"] = host.dir();
    cli.env["ZELVORN_ECOSYSTEM_ENDPOINT"] = url("127.0.0.1", refusing_port("127.0.0.1"));
  }

  // The calls that reached the ecosystem's realm collection.
  std::vector<zelvorn::sandbox::RecordedRequest> ecosystem_calls() const {
    std::vector<zelvorn::sandbox::RecordedRequest> out;
    for (auto& r : calls()) {
      // rfind with position 0 matches only at the start of the path, so this is a prefix test. It
      // also takes in paths below the collection, such as a single realm or its actions.
      if (r.path.rfind("/api/ecosystem/v1/realms/", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Stores a realm whose address will show as its name plus .eco.invalid. A test that needs two
  // realms must pass a uuid for the second, since the default is one fixed value.
  json ecosystem_realm(const std::string& name, const std::string& uuid = ECO_UUID) {
    return server.create(REALMS, {{"uuid", uuid}, {"name", name}, {"domain", name + ".eco.invalid"}, {"status", "ACTIVE"}});
  }

  FakeHost host;
  zelvorn::e2e::FakeTools tools;
};

TEST_F(Realms, ListMergesEcosystemLocalAndSettingsRealms) {
  host.three_stands();
  ecosystem_realm("eco1");
  FailingServer failing("127.0.0.3");
  SilentListener silent("127.0.0.4");
  cli.write_settings("realms:\n"
                     "  up:\n    endpoint: " + server.url() + "\n"
                     "  failing:\n    endpoint: " + url("127.0.0.3", failing.port()) + "\n"
                     "  silent:\n    endpoint: " + url("127.0.0.4", silent.port()) + "\n"
                     "  refused:\n    endpoint: " + url("127.0.0.5", refusing_port("127.0.0.5")) + "\n"
                     "  devname:\n    endpoint: " + url("127.1.2.2", refusing_port("127.1.2.2")) + "\n"
                     "  nohost:\n    endpoint: 'http:///nothing'\n"
                     "  blank:\n    endpoint: ''\n"
                     "  bare: {}\n");
  auto r = zelvorn({"realms", "l", "-o", "JSON"});
  ASSERT_OK(r);
  // Rows come as ecosystem, then local, then settings realms, and the order counts in the
  // comparison. The merged stand keeps the settings name devname but stays local. A server that
  // answers 500 still counts as connected, because it answered; silence and refusal both count as
  // disconnected. The stand fresh has no address and is left out.
  const json expected = json::parse(R"([
    {"name": "eco1", "address": "eco1.eco.invalid", "provider": "ecosystem", "status": "ACTIVE"},
    {"name": "devname", "address": "127.1.2.2", "provider": "local", "status": "ACTIVE"},
    {"name": "lab", "address": "127.1.3.57", "provider": "local", "status": "ACTIVE"},
    {"name": "up", "address": "127.0.0.1", "provider": "remote", "status": "CONNECTED"},
    {"name": "failing", "address": "127.0.0.3", "provider": "remote", "status": "CONNECTED"},
    {"name": "silent", "address": "127.0.0.4", "provider": "remote", "status": "DISCONNECTED"},
    {"name": "refused", "address": "127.0.0.5", "provider": "remote", "status": "DISCONNECTED"}
  ])");
  EXPECT_EQ(json::parse(r.out), expected) << r.out;

  // One listing of the ecosystem, after a login with the ecosystem's scope.
  EXPECT_EQ(ecosystem_calls().size(), 1u);
  // The flag is assigned anew for each scope found in a token request, so the last login that
  // carried one decides the result.
  bool scoped = false;
  for (auto& request : server.requests()) {
    if (request.path == zelvorn::e2e::TOKEN_PATH) {
      for (auto& [key, value] : zelvorn::e2e::query_pairs(request.body))
        if (key == "scope") scoped = value == "openid email profile project:default";
    }
  }
  EXPECT_TRUE(scoped);

  r = zelvorn({"realms", "list"});
  ASSERT_OK(r);
  for (const char* header : {"Name", "Address", "Provider", "Status"}) EXPECT_TRUE(contains(r.out, header)) << r.out;
}

TEST_F(Realms, ListCountsAnUnreachableEcosystemAndAFailingHostAsNoRealms) {
  host.three_stands();
  ecosystem_realm("eco1");
  cli.write_settings("realms:\n  up:\n    endpoint: " + server.url() + "\n");
  // Both sources fail here, the ecosystem by a refused connection and the local host by
  // FAKE_VIRSH_FAIL. The run still ends with status 0 and lists the one settings realm.
  auto r = zelvorn({"--ecosystem-endpoint", url("127.0.0.1", refusing_port("127.0.0.1")) + "api/", "realms", "list",
                    "-o", "json"},
                   {.env = {{"FAKE_VIRSH_FAIL", "1"}}});
  ASSERT_OK(r);
  EXPECT_EQ(json::parse(r.out),
            json::parse(R"([{"name": "up", "address": "127.0.0.1", "provider": "remote", "status": "CONNECTED"}])"));
  EXPECT_TRUE(ecosystem_calls().empty());
}

TEST_F(Realms, EcosystemEndpointComesFromTheRunWhenSet) {
  ecosystem_realm("eco1");
  // The given endpoint ends in a slash and already has a path; the API path is appended to it
  // without doubling the slash, which gives /eco/v1/realms/.
  auto r = zelvorn({"--ecosystem-endpoint", server.url() + "/eco/", "realms", "show", "eco1", "-o", "json"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "eco1.eco.invalid")) << r.out;
  auto sent = calls("GET");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().path, "/eco/v1/realms/");
}

TEST_F(Realms, LoginFailureEndsEveryEcosystemCommand) {
  host.three_stands();
  // The delete names dev, which exists as a local stand. A rejected login must end the command
  // there: if it were taken as "no such realm in the ecosystem", the command would go on to delete
  // the stand.
  for (std::vector<std::string> args : {std::vector<std::string>{"realms", "list"}, {"realms", "show", "x"},
                                        {"realms", "delete", "dev"}, {"realms", "add", "--admin-password", "pw"}}) {
    // Six arguments go in front, so args[6] is `realms` and args[7] the subcommand that labels a
    // failed check.
    args.insert(args.begin(), {"-e", server.url(), "-u", "admin", "-p", "wrong"});
    auto r = cli.run(args);
    EXPECT_EQ(r.status, 1) << args[7];
    EXPECT_TRUE(contains(r.out, "Error: [401]")) << args[7] << r.out << r.err;
  }
  EXPECT_TRUE(host.has_domain("vm-11111111-dev-bootstrap"));
}

TEST_F(Realms, AddSendsTheGivenFieldsAndMasksTheAnswer) {
  zelvorn::testing::TempDir keys;
  zelvorn::testing::write_file(keys.file("id.pub"), "ssh-rsa AAAAB3 me@host\n");
  auto r = zelvorn({"realms", "a", "-u", ECO_UUID, "-n", "prod", "--admin-password", "s3cret-pw", "--node-cores", "4",
                    "--node-ram", "8192", "--node-root-disk-size", "40", "--node-image", "http://127.0.0.1:9/img.qcow2",
                    "--core-version", "1.2.3", "--ssh-public-key", keys.file("id.pub")});
  ASSERT_OK(r);
  // The whole body is compared, so an extra or missing field fails the test. Sizes are sent as
  // numbers, the kind is MANAGED although no option asks for it, and the key is sent as the
  // content of its file, line break included, not as a path.
  EXPECT_EQ(last_body(), json({{"uuid", ECO_UUID},
                               {"name", "prod"},
                               {"kind", "MANAGED"},
                               {"admin_password", "s3cret-pw"},
                               {"node_cores", 4},
                               {"node_ram", 8192},
                               {"node_root_disk_size", 40},
                               {"node_image", "http://127.0.0.1:9/img.qcow2"},
                               {"core_version", "1.2.3"},
                               {"ssh_public_key", "ssh-rsa AAAAB3 me@host\n"}}));
  EXPECT_EQ(calls("POST").back().path, "/api/ecosystem/v1/realms/");
  // The request names no domain, so this address can only come from the server's answer. The
  // password that was sent must not be printed along with it.
  EXPECT_TRUE(contains(r.out, "prod.realms.sandbox.invalid")) << r.out;
  EXPECT_FALSE(contains(r.out, "s3cret-pw"));

  // The same name again: the conflict message.
  r = zelvorn({"realms", "add", "-n", "prod", "--admin-password", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Already exists:")) << r.out << r.err;

  // The key file from the environment, checked before anything is sent.
  const auto before = calls("POST").size();
  r = zelvorn({"realms", "add", "--admin-password", "x"}, {.env = {{"SSH_PUBLIC_KEY", keys.file("missing.pub")}}});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "missing.pub")) << r.err;
  EXPECT_EQ(calls("POST").size(), before);
  // And before the password is asked for.
  r = zelvorn({"realms", "add", "--ssh-public-key", keys.file("missing.pub")});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "missing.pub")) << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "Enter admin password")) << r.out;
  EXPECT_EQ(calls("POST").size(), before);
}

TEST_F(Realms, AddAsksForTheAdminPasswordWithoutEcho) {
  // The password question needs a terminal, so the command runs in an interactive session. The
  // answer is sent only after the question has appeared.
  auto s = session({"realms", "add", "-n", "r2"});
  ASSERT_TRUE(s->expect("Enter admin password for realm r2: ")) << s->output();
  s->drain(0.3);  // the terminal's echo is off once the question waits
  s->send("typed-admin-pw\n");
  EXPECT_EQ(s->wait(), 0) << s->output();
  json body = last_body();
  EXPECT_EQ(body["admin_password"], "typed-admin-pw");
  EXPECT_EQ(body["name"], "r2");
  // No uuid was given, so the client makes one up. Its value cannot be predicted and only a hyphen
  // is looked for; a missing field reads as an empty string and fails the check.
  EXPECT_TRUE(zelvorn::e2e::contains(body.value("uuid", ""), "-"));
  EXPECT_FALSE(contains(s->output(), "typed-admin-pw")) << s->output();
}

TEST_F(Realms, DeleteTakesTheEcosystemFirst) {
  host.three_stands();
  // The name dev now belongs to both an ecosystem realm and a local stand. Only the ecosystem
  // realm may go, so the stand's domain must remain and the log must hold no undefine.
  ecosystem_realm("dev");
  ecosystem_realm("other", "e1e1e1e1-1111-4222-8333-444444444444");
  auto r = zelvorn({"realms", "d", "dev"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "realm dev deleted")) << r.out;
  EXPECT_FALSE(server.get(REALMS, ECO_UUID));
  EXPECT_TRUE(host.has_domain("vm-11111111-dev-bootstrap"));
  EXPECT_FALSE(contains(host.virsh_calls(), "undefine"));

  r = zelvorn({"realms", "delete", "e1e1e1e1-1111-4222-8333-444444444444"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "realm e1e1e1e1-1111-4222-8333-444444444444 deleted"));
  EXPECT_TRUE(server.list(REALMS).empty());
}

TEST_F(Realms, DeleteOfALocalStandLeavesAnotherRealmsElementsAlone) {
  host.three_stands();
  // The run's realm (the sandbox on 127.0.0.1) is not the stand (127.1.2.2).
  server.create(REPO_ELEMENTS, {{"name", "web"}, {"version", "1.0.0"}, {"status", "ACTIVE"}});
  auto r = zelvorn({"realms", "delete", "dev"});
  ASSERT_OK(r);
  EXPECT_TRUE(contains(r.out, "Clearing local realm dev...")) << r.out;
  EXPECT_TRUE(contains(r.out, "The current realm is not local realm dev")) << r.out;
  EXPECT_TRUE(contains(r.out, "Deleting local realm dev...")) << r.out;
  for (auto& request : server.requests()) EXPECT_FALSE(contains(request.path, "/actions/uninstall")) << request.path;
  EXPECT_FALSE(host.has_domain("vm-11111111-dev-bootstrap"));
  EXPECT_FALSE(host.has_domain("vm-33333333-dev-node"));
  EXPECT_FALSE(host.has_net("dev-net"));
  EXPECT_TRUE(host.has_domain("vm-22222222-lab-bootstrap"));
  EXPECT_TRUE(contains(host.virsh_calls(), "undefine --nvram --remove-all-storage vm-11111111-dev-bootstrap"));
  EXPECT_TRUE(contains(host.sudo_calls(), "virsh net-undefine dev-net"));
}

TEST_F(Realms, DeleteBySettingsRealmClearsTheStandThroughItsOwnRealm) {
  host.three_stands();
  // The stand's own platform: a sandbox on its core address.
  zelvorn::sandbox::Server stand_realm(zelvorn::sandbox::Options{.host = "127.1.2.2", .admin_password = ADMIN_PASSWORD});
  stand_realm.start();
  const std::string web =
      stand_realm.create(REPO_ELEMENTS, {{"name", "web"}, {"version", "1.0.0"}, {"status", "ACTIVE"}})["uuid"];
  stand_realm.create(REPO_ELEMENTS, {{"name", "core"}, {"version", "1.0.0"}, {"status", "ACTIVE"}});
  cli.write_settings("realms:\n  mine:\n    endpoint: " + stand_realm.url() + "\n");
  // The name mine is known only to the settings. Its endpoint leads to dev, and since the run
  // itself is logged in to that same endpoint, the elements may be cleared before the domains go.
  auto r = cli.run({"-e", stand_realm.url(), "-u", "admin", "-p", ADMIN_PASSWORD, "realms", "delete", "mine"});
  ASSERT_OK(r);
  const auto clearing = r.out.find("Clearing local realm dev...");
  const auto waiting = r.out.find("Waiting clearing resources...");
  const auto deleting = r.out.find("Deleting local realm dev...");
  // A message that is not found gives npos, the largest value there is, which would pass as
  // "later" in the comparisons below. Each position is therefore checked first.
  ASSERT_NE(clearing, std::string::npos) << r.out;
  ASSERT_NE(waiting, std::string::npos) << r.out;
  ASSERT_NE(deleting, std::string::npos) << r.out;
  EXPECT_LT(clearing, waiting);
  EXPECT_LT(waiting, deleting);
  EXPECT_TRUE(contains(r.out, "Uninstalling element web (1.0.0)"));
  std::vector<std::string> uninstalled;
  for (auto& request : stand_realm.requests()) {
    if (contains(request.path, "/actions/uninstall")) uninstalled.push_back(request.path);
  }
  // Both elements are active, but only web may be uninstalled. Comparing the whole list shows that
  // core was left out and that web was asked for just once.
  EXPECT_EQ(uninstalled, std::vector<std::string>{std::string(REPO_ELEMENTS) + web + "/actions/uninstall/invoke"});
  EXPECT_FALSE(host.has_domain("vm-11111111-dev-bootstrap"));
  EXPECT_TRUE(host.has_domain("vm-22222222-lab-bootstrap"));
  stand_realm.stop();
}

TEST_F(Realms, DeleteOfANameFoundNowhereFails) {
  host.three_stands();
  cli.write_settings("realms:\n  nohost:\n    endpoint: 'http:///x'\n"
                     "  elsewhere:\n    endpoint: " + server.url() + "\n");
  auto r = zelvorn({"realms", "delete", "zzz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Local realm zzz not found")) << r.out << r.err;

  r = zelvorn({"realms", "delete", "nohost"});
  EXPECT_EQ(r.status, 1);
  // An endpoint without a host is reported, but does not end the search by itself. The command
  // goes on to look for a stand of that name and fails only when there is none.
  EXPECT_TRUE(contains(r.out, "Error while converting IP address: Invalid URL: no hostname found")) << r.out;
  EXPECT_TRUE(contains(r.err, "Local realm nohost not found"));

  // A settings realm whose address is no local stand's.
  r = zelvorn({"realms", "delete", "elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Local realm elsewhere not found"));
  // The log gathers the calls of all three runs above, so this one check covers each of them.
  EXPECT_FALSE(contains(host.virsh_calls(), "undefine"));
}

TEST_F(Realms, ShowAndSshConnection) {
  ecosystem_realm("eco1");
  // The same realm is shown by its name and by its uuid, so both forms of reference must lead to
  // it.
  for (const char* reference : {"eco1", ECO_UUID}) {
    auto r = zelvorn({"realms", "g", reference, "-o", "yaml"});
    ASSERT_OK(r);
    EXPECT_TRUE(contains(r.out, "eco1.eco.invalid")) << r.out;
  }
  auto r = zelvorn({"realms", "show", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "realm nope not found")) << r.out << r.err;

  // With a uuid the last request goes straight to the realm's action. The host in the answer is
  // the realm's domain, and the port is printed as a string like the other values.
  r = zelvorn({"realms", "ssh_connection", ECO_UUID, "-o", "json"});
  ASSERT_OK(r);
  EXPECT_EQ(json::parse(r.out), json::parse(R"([{"field": "host", "value": "eco1.eco.invalid"},
                                                {"field": "port", "value": "22"},
                                                {"field": "username", "value": "ubuntu"}])"))
      << r.out;
  auto sent = calls();
  EXPECT_EQ(sent.back().method, "GET");
  EXPECT_EQ(sent.back().path, std::string("/api/ecosystem/v1/realms/") + ECO_UUID + "/actions/ssh_connection");

  r = zelvorn({"realms", "ssh_connection", "f0f0f0f0-1111-4222-8333-444444444444"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "realm f0f0f0f0-1111-4222-8333-444444444444 not found")) << r.err;
}

TEST_F(Realms, SshConnectsToTheOneLocalRealm) {
  host.domain("dev", "vm-11111111-dev-bootstrap", "bootstrap", "dev-net", "127.1.2.0/24", false, "52:54:00:00:00:01");
  auto r = zelvorn({"realms", "ssh"});
  ASSERT_OK(r);
  // The record has one argument per line and closes each call with a marker line. It keeps growing
  // over the runs of a test, so the later comparison holds this call as well as the next one.
  EXPECT_EQ(tools.args("ssh"), "ubuntu@127.1.2.2\n--- call\n");

  host.domain("lab", "vm-22222222-lab-bootstrap", "bootstrap", "lab-net", "127.1.3.0/24", true, "52:54:00:00:00:02");
  host.lease("lab-net", "52:54:00:00:00:02", "127.1.3.57");
  r = zelvorn({"realms", "ssh"});
  ASSERT_OK(r);
  // With two stands and no -r the command does not pick one: it only warns and ends with status 0.
  // The record compared below shows no connection from this run.
  EXPECT_TRUE(contains(r.out, "Multiple zelvorn realms found, please specify one")) << r.out;
  r = zelvorn({"realms", "ssh", "-r", "lab", "-u", "admin"});
  ASSERT_OK(r);
  EXPECT_EQ(tools.args("ssh"), "ubuntu@127.1.2.2\n--- call\nadmin@127.1.3.57\n--- call\n");

  // A realm asked for by name and not found is an error with status 2, while the ambiguous case
  // above is only a warning.
  r = zelvorn({"realms", "ssh", "--realm", "nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "No zelvorn realm found")) << r.err;
}

TEST_F(Realms, SshWithoutLocalRealmsOnlyWarns) {
  // An empty value leaves the failure switch off, so virsh works and lists no domains; with 1 each
  // call fails. Both must look the same to the user: a warning, status 0 and no ssh call.
  for (const char* fail : {"", "1"}) {
    auto r = zelvorn({"realms", "ssh"}, {.env = {{"FAKE_VIRSH_FAIL", fail}}});
    ASSERT_OK(r);
    EXPECT_TRUE(contains(r.out, "No zelvorn realms found")) << r.out;
  }
  EXPECT_EQ(tools.args("ssh"), "");
}

}  // namespace
