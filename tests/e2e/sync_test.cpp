// `sync` end to end: the sandbox plays the platform, a real sshd on a
// loopback port plays the element's machines, and rsync copies for real.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "e2e/sandbox_cli.hpp"
#include "support/net.hpp"

namespace fs = std::filesystem;
using zelvorn::e2e::contains;
using zelvorn::testing::port_accepts;
using zelvorn::testing::read_file;
using zelvorn::testing::run_program;
using zelvorn::testing::TempDir;
using zelvorn::testing::write_file;
using json = nlohmann::ordered_json;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

std::string current_user() {
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// An unprivileged-style sshd on a loopback port with its own host key,
// accepting the keys written to `authorized_keys`. As root without
// /run/sshd (a container), it runs in a private mount namespace that has one.
class Sshd {
 public:
  Sshd() {
    port_ = zelvorn::testing::free_loopback_port();
    if (run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_.file("host_key")}).status != 0) {
      problem_ = "ssh-keygen failed";
      return;
    }
    write_file(authorized_keys(), "");
    write_file(dir_.file("sshd_config"),
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_.file("host_key") +
                   "\nPidFile " + dir_.file("sshd.pid") + "\nAuthorizedKeysFile " + authorized_keys() +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\n");
    std::string sshd = "exec /usr/sbin/sshd -D -e -f '" + dir_.file("sshd_config") + "'";
    std::vector<std::string> argv{"/bin/sh", "-c", sshd};
    if (geteuid() == 0 && !fs::exists("/run/sshd")) {
      argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
              "mount -t tmpfs -o mode=755 none /run && mkdir -m 755 /run/sshd && " + sshd};
    }
    pid_ = fork();
    if (pid_ == 0) {
      int log = open(dir_.file("sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 100 && !port_accepts(port_); ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!port_accepts(port_)) problem_ = "sshd did not start: " + read_file(dir_.file("sshd.log"));
  }
  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& problem() const { return problem_; }
  int port() const { return port_; }
  std::string authorized_keys() const { return dir_.file("authorized_keys"); }
  std::string host_public_key() const {
    std::string text = read_file(dir_.file("host_key.pub"));
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string problem_;
};

// The platform (sandbox), the element's machines (one sshd), a project and
// a target directory.
class Sync : public ::testing::Test {
 protected:
  Sync() : server(zelvorn::sandbox::Options{.admin_password = zelvorn::e2e::ADMIN_PASSWORD,
                                            .authorized_keys = sshd.authorized_keys()}) {}
  void SetUp() override {
    server.start();
    // ssh reads the configuration of the home directory of the password
    // database, not of $HOME: a wrapper on PATH hands the test HOME's file to
    // the real ssh.
    write_file(bin.file("ssh"), "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
    fs::permissions(bin.file("ssh"), fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    cli.env["PATH"] = bin.path() + ":" + (path ? path : "/usr/bin:/bin");
    write_file(cli.home() + "/.ssh/config", "Host 127.0.0.1\n  Port " + std::to_string(sshd.port()) +
                                                "\n  UserKnownHostsFile " + cli.home() +
                                                "/.ssh/known_hosts\n  StrictHostKeyChecking yes\n");
    write_file(cli.home() + "/.ssh/known_hosts",
               "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + sshd.host_public_key() + "\n");
    // The project: a git working tree with names that must stay behind.
    ASSERT_EQ(run_program({"git", "init", "-q", project.path()}).status, 0);
    for (const char* file : {"app.py", "lib/util.py", ".env", ".config/x", "__pycache__/app.pyc",
                             "output/image.qcow2", "lib/__pycache__/util.pyc"}) {
      write_file(project.file(file), std::string("content of ") + file + "\n");
    }
  }
  void TearDown() override { server.stop(); }

  zelvorn::testing::Result zelvorn(std::vector<std::string> args, zelvorn::testing::RunOptions options = {}) const {
    std::vector<std::string> all{"-e", server.url(), "-u", "admin", "-p", zelvorn::e2e::ADMIN_PASSWORD};
    all.insert(all.end(), args.begin(), args.end());
    return cli.run(all, std::move(options));
  }
  std::vector<std::string> sync_args(const std::string& name, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"sync", "--name", name, "--user", user, "--target-dir", target.path() + "/"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(project.path());
    return args;
  }

  // An element with one node and, unless `set_size` is 0, a set of that many
  // nodes, all at `address`.
  void seed_element(const std::string& name, int set_size, const std::string& address = "127.0.0.1") {
    const std::string project_id = zelvorn::e2e::PROJECT;
    json node = server.create("/v1/compute/nodes/", {{"name", name + "-node"}, {"project_id", project_id},
                                                     {"default_network", {{"ipv4", address}}}, {"status", "ACTIVE"}});
    json element = server.create("/v1/em/elements/", {{"name", name}, {"project_id", project_id}});
    std::string resources = "/v1/em/elements/" + element["uuid"].get<std::string>() + "/resources/";
    server.create(resources, {{"name", "node"}, {"kind", "em_core_compute_nodes"}, {"uuid", node["uuid"]}});
    if (set_size == 0) return;
    json nodes = json::object();
    for (int i = 0; i < set_size; ++i) nodes["n" + std::to_string(i)] = {{"ipv4", address}};
    json set = server.create("/v1/compute/sets/", {{"name", name + "-set"}, {"project_id", project_id},
                                                   {"nodes", nodes}, {"status", "ACTIVE"}});
    server.create(resources, {{"name", "set"}, {"kind", "em_core_compute_sets"}, {"uuid", set["uuid"]}});
  }

  std::vector<zelvorn::sandbox::RecordedRequest> requests(const std::string& method, const std::string& path) const {
    std::vector<zelvorn::sandbox::RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == method && r.path.rfind(path, 0) == 0) out.push_back(r);
    }
    return out;
  }

  Sshd sshd;
  zelvorn::sandbox::Server server;
  zelvorn::testing::Cli cli;
  TempDir bin, project, target;
  std::string user = current_user();
};

std::set<std::string> tree_of(const std::string& dir) {
  std::set<std::string> out;
  for (auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir).string());
  }
  return out;
}

}  // namespace

TEST_F(Sync, CopiesTheWorkingTreeOverSshAndRemovesTheKeys) {
  if (!sshd.problem().empty()) GTEST_SKIP() << sshd.problem();
  seed_element("app", 0);
  // The project named with a trailing "/": the line names the working tree
  // once, without a doubled or trailing "/".
  auto args = sync_args("app", {"-y"});
  args.back() += "/";
  auto r = zelvorn(args);
  ASSERT_OK(r);
  std::string source = fs::canonical(project.path()).string();
  EXPECT_TRUE(contains(r.out, "Deployed code from " + source + " to 127.0.0.1:" + target.path() + "/\n")) << r.out;
  EXPECT_FALSE(contains(r.out, "//")) << r.out;
  EXPECT_EQ(tree_of(target.path()), (std::set<std::string>{"app.py", "lib/util.py"}));
  EXPECT_EQ(read_file(target.file("lib/util.py")), "content of lib/util.py\n");

  // One access key for the one target, with the temporary public key.
  auto created = requests("POST", "/v1/secret/ssh_keys/");
  ASSERT_EQ(created.size(), 1u);
  json key = json::parse(created[0].body);
  EXPECT_EQ(key["user"], user);
  EXPECT_EQ(key["project_id"], zelvorn::e2e::PROJECT);
  EXPECT_EQ(key["target"]["kind"], "node");
  EXPECT_TRUE(key["name"].get<std::string>().rfind("id_ssh_", 0) == 0) << key.dump();
  EXPECT_TRUE(key["name"].get<std::string>().ends_with("_for_app-node")) << key.dump();
  EXPECT_TRUE(key["target_public_key"].get<std::string>().rfind("ssh-rsa ", 0) == 0);
  // ... gone afterwards, from the platform and from the machine.
  EXPECT_EQ(requests("DELETE", "/v1/secret/ssh_keys/").size(), 1u);
  EXPECT_TRUE(server.list("/v1/secret/ssh_keys/").empty());
  EXPECT_EQ(read_file(sshd.authorized_keys()), "");
}

TEST_F(Sync, AsksOncePerAddress) {
  if (!sshd.problem().empty()) GTEST_SKIP() << sshd.problem();
  seed_element("app", 3);
  auto args = sync_args("app");
  args.insert(args.begin(), {"-e", server.url(), "-u", "admin", "-p", zelvorn::e2e::ADMIN_PASSWORD});
  // No to the node, yes to the first of the set, no to the others.
  auto r = cli.run(args, {.input = "n\ny\nn\nn\n"});
  ASSERT_OK(r);
  // The questions go where questions go (here standard error), not into the output.
  EXPECT_EQ(count_of(r.err, "Do you want to deploy code to 127.0.0.1?"), 4u) << r.err;
  EXPECT_EQ(count_of(r.out, "Do you want to deploy code"), 0u) << r.out;
  EXPECT_EQ(count_of(r.out, "Deployed code from"), 1u) << r.out;
  EXPECT_EQ(requests("POST", "/v1/secret/ssh_keys/").size(), 2u) << "one key per target";
  EXPECT_TRUE(server.list("/v1/secret/ssh_keys/").empty());
}

TEST_F(Sync, FailingRsyncStillRemovesTheKeys) {
  if (!sshd.problem().empty()) GTEST_SKIP() << sshd.problem();
  seed_element("app", 0);
  // A target below a regular file cannot be made.
  write_file(target.file("file"), "x");
  auto r = zelvorn({"sync", "-n", "app", "--user", user, "-y", "-t", target.file("file") + "/sub/", project.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "rsync")) << r.out << r.err;
  EXPECT_EQ(requests("DELETE", "/v1/secret/ssh_keys/").size(), 1u);
  EXPECT_TRUE(server.list("/v1/secret/ssh_keys/").empty());
}

// Addresses and users reach rsync and ssh only when they are what they
// claim to be: nothing from the platform can become an option.
TEST_F(Sync, RefusesAddressesAndUsersThatAreNot) {
  seed_element("evil", 0, "-oProxyCommand=touch " + target.file("pwned"));
  auto r = zelvorn({"sync", "-n", "evil", "-y", "-t", target.path() + "/", project.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "Not an IP address")) << r.out << r.err;
  EXPECT_FALSE(fs::exists(target.file("pwned")));
  EXPECT_TRUE(server.list("/v1/secret/ssh_keys/").empty()) << "keys removed on this way out too";

  r = zelvorn({"sync", "-n", "evil", "--user", "-oProxyCommand=x", "-y", project.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Not a valid SSH user name")) << r.err;
}

TEST_F(Sync, BadInput) {
  // Not a git working tree: nothing happens on the platform.
  TempDir plain;
  seed_element("app", 0);
  server.clear_requests();
  auto r = zelvorn({"sync", "-n", "app", "-y", plain.path()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(requests("POST", "/v1/").empty());
  // Neither a target directory nor an element name.
  r = zelvorn({"sync", "--name", "", project.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "Error: Please specify target directory or element name")) << r.err;
  EXPECT_TRUE(requests("POST", "/v1/").empty());
}
