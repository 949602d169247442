/*
 * Runs NginxRepoDriver against real HTTP servers and checks the outcome on the server's own disk
 * as well as through the driver. The fixture starts an nginx with WebDAV writes behind a login and
 * writes a sample build output; a test then loads an inventory from that output, pushes it, and
 * reads the resulting files under the nginx root. Two tests kill a push partway in a child process
 * to see how the next push recovers. Refusals with 403 come from a small hand-written socket
 * server instead, which needs no nginx.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/errors.hpp"
#include "element/errors.hpp"
#include "element/http_repository.hpp"
#include "repo/nginx_driver.hpp"
#include "repo/push.hpp"
#include "repo/repo_support.hpp"
#include "support/net.hpp"
#include "support/nginx.hpp"

namespace zelvorn::repo {
namespace {

using namespace repotest;
using zelvorn::testing::free_loopback_port;
using zelvorn::testing::Nginx;
using buildtest::read_file;
using buildtest::ScratchDir;

// Shared by the server configuration and the driver's default login. The YAML in
// ForcePushThroughTheRegistry spells the same pair out literally, so a change here has to be made
// there too.
const std::pair<std::string, std::string> kAuth{"pusher", "s3cret-pa55"};
const zelvorn::testing::NginxOptions kWebDav{.autoindex = true, .dav = true, .write_auth = kAuth};

class NginxDriver : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body does not run. That matters because nginx is
  // then still empty, and base() and served() dereference it without a check.
  void SetUp() override {
    if (!Nginx::available(kWebDav)) GTEST_SKIP() << "nginx or openssl is not installed";
    nginx.emplace(kWebDav);
    write_build_output(output.path(), {sample_element("app", "1.2.0")});
  }

  // Passing another auth changes only the client side; the server keeps expecting kAuth. Drivers
  // made here share the fixture's log, so its lines accumulate over a test.
  NginxRepoDriver driver(std::optional<std::pair<std::string, std::string>> auth = kAuth) {
    return NginxRepoDriver(base(), "nginx", auth, log);
  }
  // The version must already have been written with write_build_output. The paths are made
  // absolute so that a push can find the files whatever the working directory is.
  ElementInventory built(const std::string& name, const std::string& version) {
    const std::string dir = output / ("zelvorn-elements/" + name + "/" + version);
    return ElementInventory::load(dir).replace_with_abspath(dir);
  }
  // Maps a path relative to the server root to the file on disk, so checks do not depend on the
  // driver or on HTTP. Pass rel without a leading slash.
  std::string served(const std::string& rel) const { return nginx->root() + "/" + rel; }
  // Pushes in a child process that is killed with SIGKILL as soon as the
  // served path `rel` exists.
  void push_killed_once_there(const ElementInventory& inventory, const std::string& rel) {
    const pid_t child = ::fork();
    // The child must leave through _exit: returning would let it run the rest of the test a second
    // time, and a normal exit would run handlers inherited from the parent. Exceptions are
    // swallowed for the same reason.
    if (child == 0) {
      try {
        NginxRepoDriver(base(), "nginx", kAuth, std::make_shared<cli::DummyLogger>()).push(inventory);
      } catch (...) {
      }
      ::_exit(0);
    }
    // The wait is bounded, so a push that never creates the path cannot hang the test; after 20
    // seconds the child is killed anyway and the caller's assertions decide. SIGKILL cannot be
    // caught, so the driver gets no chance to clean up. Reaping the child ensures that it has
    // ended before the caller looks at the files.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(served(rel)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  std::string base() const { return nginx->url() + "/"; }

  ScratchDir output;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  // Optional because the server may start only after SetUp has found it available.
  std::optional<Nginx> nginx;
};

// The steps build on each other: later checks rely on the versions and the latest copy left by
// earlier pushes, so their order matters.
TEST_F(NginxDriver, PushListReadBackLatestAndRemove) {
  auto d = driver();
  EXPECT_EQ(d.elements_path(), base() + "zelvorn-elements/");
  d.init_repo();
  EXPECT_EQ(json::parse(read_file(served("zelvorn-repo-meta.json"))),
            (json{{"schema_version", 1}, {"name", "zelvorn-elements"}}));
  EXPECT_THROW(d.init_repo(), RepoAlreadyExistsError);

  auto app = built("app", "1.2.0");
  d.push(app, true);
  EXPECT_EQ(read_file(served("zelvorn-elements/app/1.2.0/artifacts/data.bin")), std::string(70000, 'x'));
  EXPECT_EQ(read_file(served("zelvorn-elements/app/latest/inventory.json")),
            read_file(served("zelvorn-elements/app/1.2.0/inventory.json")));
  // JSON arrays compare in order, so this also fixes data.bin before openapi.json.
  EXPECT_EQ(json::parse(read_file(served("zelvorn-elements/app/1.2.0/inventory.json")))["artifacts"],
            (json{"data.bin", "openapi.json"}));
  EXPECT_NE(std::find(log->lines.begin(), log->lines.end(), "Finished pushing artifacts"), log->lines.end());

  // A development version does not move latest.
  write_build_output(output.path(), {sample_element("app", "1.3.0-dev+20250301093000.a1b2c3d4")});
  d.push(built("app", "1.3.0-dev+20250301093000.a1b2c3d4"), true);
  EXPECT_EQ(json::parse(read_file(served("zelvorn-elements/app/latest/inventory.json")))["version"], "1.2.0");

  EXPECT_THROW(d.push(app), ElementAlreadyExistsError);
  json listed = d.list();
  ASSERT_TRUE(listed.contains("app"));
  std::vector<std::string> versions = listed["app"];
  // Sorting makes the check independent of the listing order. The digits sort before letters,
  // which puts latest last; it is listed like a version.
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"1.2.0", "1.3.0-dev+20250301093000.a1b2c3d4", "latest"}));

  // What the HTTP reader of the platform side sees (reads need no login).
  Repository reader(base() + "zelvorn-elements");
  EXPECT_EQ(reader.get_manifest("app", "1.2.0")["name"], "app");
  EXPECT_EQ(reader.openapi_spec("app", "1.2.0")["openapi"], "3.0.0");

  ScratchDir pulled;
  d.pull(app, pulled.path());
  EXPECT_EQ(read_file(pulled / "artifacts/data.bin"), std::string(70000, 'x'));

  // Removing 1.2.0 leaves latest in place, although latest was filled from that very version.
  d.remove(app);
  EXPECT_FALSE(std::filesystem::exists(served("zelvorn-elements/app/1.2.0")));
  EXPECT_TRUE(std::filesystem::exists(served("zelvorn-elements/app/latest/inventory.json")));
  d.push(app);  // removed versions can be pushed again
  EXPECT_TRUE(std::filesystem::exists(served("zelvorn-elements/app/1.2.0/inventory.json")));
}

TEST_F(NginxDriver, ForcePushThroughTheRegistry) {
  ScratchDir home;
  const std::string settings = home / "zelvornctl.yaml";
  buildtest::write_file(settings, "repositories:\n  shop:\n    driver: nginx\n    url: " + base() +
                                      "\n    auth: [pusher, s3cret-pa55]\n");
  auto d = load_repo_driver_from_settings(settings, "shop");
  EXPECT_EQ(d->name(), "shop");
  do_push(*d, output.path(), false, false);
  // Marks the served copy, so that a skipped push (still "stale") can be told from a real upload
  // (70000 bytes of x).
  buildtest::write_file(served("zelvorn-elements/app/1.2.0/artifacts/data.bin"), "stale");
  ::testing::internal::CaptureStdout();
  // Where the driver's own push throws ElementAlreadyExistsError, do_push without force reports
  // the existing version on stdout and carries on.
  do_push(*d, output.path(), false, false);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("Element app version 1.2.0 already exists."),
            std::string::npos);
  EXPECT_EQ(read_file(served("zelvorn-elements/app/1.2.0/artifacts/data.bin")), "stale");
  do_push(*d, output.path(), true, false);
  EXPECT_EQ(read_file(served("zelvorn-elements/app/1.2.0/artifacts/data.bin")), std::string(70000, 'x'));
}

TEST_F(NginxDriver, WrongPasswordWritesNothing) {
  auto d = driver(std::make_pair(std::string("pusher"), std::string("wrong")));
  try {
    d.push(built("app", "1.2.0"));
    ADD_FAILURE() << "pushed with a wrong password";
  } catch (const ZelvornException& e) {
    EXPECT_NE(std::string(e.what()).find("refused the credentials (HTTP 401)"), std::string::npos) << e.what();
    // The password itself is "wrong", so this checks that it does not leak into the message. Any
    // other use of that word in the error text would fail here too.
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(served("zelvorn-elements")));
}

TEST_F(NginxDriver, UnreachableServerIsAClearError) {
  // The constructor stands outside the try block, so it must succeed without a server; the error
  // is expected from push.
  NginxRepoDriver d("http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/", "nginx", kAuth, log);
  try {
    d.push(built("app", "1.2.0"));
    ADD_FAILURE();
  } catch (const ZelvornException& e) {
    EXPECT_NE(std::string(e.what()).find("is unreachable"), std::string::npos) << e.what();
  }
}

TEST_F(NginxDriver, MissingParentCollectionsAreCreated) {
  // A fresh server: neither /edge/ nor /edge/stage/ exists yet.
  NginxRepoDriver d(base() + "edge/stage/zelvorn-elements/", "nginx", kAuth, log);
  d.push(built("app", "1.2.0"));
  EXPECT_EQ(read_file(served("edge/stage/zelvorn-elements/app/1.2.0/artifacts/data.bin")), std::string(70000, 'x'));
  EXPECT_TRUE(std::filesystem::exists(served("edge/stage/zelvorn-elements/app/1.2.0/inventory.json")));
  // This base lacks the zelvorn-elements/ ending, so the directory is added below it and the
  // metadata file lands beside it, in other/. The base above already ends that way and gets no
  // second level.
  NginxRepoDriver fresh(base() + "other/", "nginx", kAuth, log);
  fresh.init_repo();
  EXPECT_TRUE(std::filesystem::exists(served("other/zelvorn-repo-meta.json")));
  EXPECT_TRUE(std::filesystem::is_directory(served("other/zelvorn-elements")));
}

// A server that answers every request with 403 (a path the login may not write).
class ForbiddingServer {
 public:
  ForbiddingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port was left at 0, so the kernel picks a free one and getsockname writes it back into
    // address. Listening starts before the thread does, so clients can connect as soon as the
    // constructor returns.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        std::string head;
        char buffer[4096];
        // The blank line ending the headers may be split across two reads, so the search covers
        // everything received so far. A request body is not waited for.
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        // The zero length and the close tell the client that the answer is complete and that its
        // next request needs a new connection.
        const std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Shutdown makes a blocked accept fail, which ends the loop. Joining before that would wait
  // forever, and destroying a thread that is still joinable would terminate the process.
  ~ForbiddingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(NginxDriverRefusals, ForbiddenIsAPermissionRefusalOfThePath) {
  ForbiddingServer server;
  NginxRepoDriver d(server.url() + "edge/zelvorn-elements/", "nginx", kAuth, std::make_shared<cli::DummyLogger>());
  try {
    d.init_repo();
    ADD_FAILURE() << "no refusal";
  } catch (const ZelvornException& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("refused permission (HTTP 403)"), std::string::npos) << message;
    EXPECT_NE(message.find("/edge/zelvorn-elements/"), std::string::npos) << message;
    // A 403 must not read like the 401 case, which blames the credentials.
    EXPECT_EQ(message.find("credentials"), std::string::npos) << message;
  }
}

// The 64 MiB image keeps the upload busy long enough for the kill, triggered by the version
// directory appearing, to land before the inventory is sent.
TEST_F(NginxDriver, HalfPushedVersionCountsAsAbsentAndIsPushedAgain) {
  // A push killed before the inventory went up: the files are there, the
  // inventory is not.
  write_build_output(output.path(), {OutputElement{"big", "2.0.0",
                                                   {{"images", {{"disk.raw", std::string(64 << 20, 'd')}}},
                                                    {"manifests", {{"big.yaml", "name: big\n"}}}}}});
  // Killed while the image is on its way.
  push_killed_once_there(built("big", "2.0.0"), "zelvorn-elements/big/2.0.0");
  ASSERT_FALSE(std::filesystem::exists(served("zelvorn-elements/big/2.0.0/inventory.json")));

  auto d = driver();
  // The default covers both acceptable results: no "big" key at all, or one with an empty list.
  EXPECT_TRUE(d.list().value("big", json::array()).empty());
  d.push(built("big", "2.0.0"));
  EXPECT_EQ(std::filesystem::file_size(served("zelvorn-elements/big/2.0.0/images/disk.raw")), 64u << 20);
  EXPECT_EQ(d.list()["big"], json::array({"2.0.0"}));
}

// A push killed halfway, then repeated: the files it had put up whole (by
// the record of digests it put up first) are not sent again; the rest is.
TEST_F(NginxDriver, ARepeatedPushSendsOnlyWhatIsMissing) {
  write_build_output(output.path(), {OutputElement{"big", "3.0.0",
                                                   {{"images", {{"a.raw", std::string(4096, 'a')},
                                                                {"disk.raw", std::string(96 << 20, 'd')}}},
                                                    {"manifests", {{"big.yaml", "name: big\n"}}}}}});
  // Waiting for the small a.raw stops the push when that file has arrived but the 96 MiB disk.raw
  // should still be outstanding.
  push_killed_once_there(built("big", "3.0.0"), "zelvorn-elements/big/3.0.0/images/a.raw");
  ASSERT_FALSE(std::filesystem::exists(served("zelvorn-elements/big/3.0.0/inventory.json")));
  ASSERT_TRUE(std::filesystem::exists(served("zelvorn-elements/big/3.0.0/.zelvorn-push.json")));

  auto d = driver();
  d.push(built("big", "3.0.0"));
  const auto& lines = log->lines;
  // The killed child used its own DummyLogger, so these lines come from the second push alone:
  // none for a.raw, exactly one for big.yaml.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pushed a.raw to " + base() + "zelvorn-elements/big/3.0.0/"), 0)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pushed big.yaml to " + base() + "zelvorn-elements/big/3.0.0/"), 1);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Skipped ", 0) == 0; }));
  EXPECT_EQ(read_file(served("zelvorn-elements/big/3.0.0/images/a.raw")), std::string(4096, 'a'));
  EXPECT_EQ(std::filesystem::file_size(served("zelvorn-elements/big/3.0.0/images/disk.raw")), 96u << 20);
  // The digest record serves only unfinished pushes and must be gone once the version is complete.
  EXPECT_FALSE(std::filesystem::exists(served("zelvorn-elements/big/3.0.0/.zelvorn-push.json")));
  EXPECT_EQ(d.list()["big"], json::array({"3.0.0"}));
}

}  // namespace
}  // namespace zelvorn::repo
