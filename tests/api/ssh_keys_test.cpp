#include "api/ssh_keys.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "api/client.hpp"
#include "api/http.hpp"
#include "cli/errors.hpp"
#include "cli/runner.hpp"
#include "cli/files.hpp"

namespace zelvorn::api {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) { return cli::read_file(p.string()); }

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "zelvorn-ssh-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(SshKeys, RandomNameHasPrefixAndEightHexDigits) {
  EXPECT_TRUE(std::regex_match(generate_random_ssh_key_name(), std::regex("id_ssh_[0-9a-f]{8}")));
  EXPECT_TRUE(std::regex_match(generate_random_ssh_key_name("tmp"), std::regex("tmp_[0-9a-f]{8}")));
  EXPECT_NE(generate_random_ssh_key_name(), generate_random_ssh_key_name());
}

TEST(SshKeys, TemporaryPairIsAValidRsa2048PairAndIsRemovedAfterTheScope) {
  fs::path dir;
  {
    KeyPair pair = generate_keys("probe");
    dir = pair.private_key.parent_path();
    EXPECT_EQ(pair.private_key.filename(), "probe");
    EXPECT_EQ(pair.public_key.filename(), "probe.pub");
    struct stat st {};
    ASSERT_EQ(::stat(pair.private_key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string pem = read_file(pair.private_key);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << pem.substr(0, 40);
    const std::string pub = read_file(pair.public_key);
    EXPECT_TRUE(std::regex_match(pub, std::regex("ssh-rsa [A-Za-z0-9+/]+=*"))) << pub;

    // ssh-keygen derives the same public key from the private one ...
    auto derived = cli::run_command({"ssh-keygen", "-y", "-f", pair.private_key.string()});
    std::string d = derived.out;
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    EXPECT_EQ(d, pub);
    // ... and reports 2048-bit RSA.
    auto info = cli::run_command({"ssh-keygen", "-l", "-f", pair.public_key.string()});
    EXPECT_EQ(info.out.rfind("2048 ", 0), 0u) << info.out;
    EXPECT_NE(info.out.find("(RSA)"), std::string::npos) << info.out;
    // The public exponent is 65537.
    auto text = cli::run_command({"openssl", "pkey", "-in", pair.private_key.string(), "-noout", "-text"});
    EXPECT_NE(text.out.find("publicExponent: 65537"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SshKeys, TemporaryDirectoryIsRemovedWhenTheBodyFails) {
  fs::path dir;
  try {
    KeyPair pair = generate_keys(generate_random_ssh_key_name());
    dir = pair.private_key.parent_path();
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(fs::exists(dir));
}

TEST(SshKeys, PermanentPairIsReusedAndRegeneratedWhenHalfMissing) {
  TempDir tmp;
  const fs::path dir = tmp.path / "keys" / "nested";
  std::string first_private, first_public;
  {
    KeyPair pair = generate_keys("core", true, dir);
    first_private = read_file(pair.private_key);
    first_public = read_file(pair.public_key);
  }
  ASSERT_TRUE(fs::exists(dir / "core"));
  {
    KeyPair pair = generate_keys("core", true, dir);
    EXPECT_EQ(read_file(pair.private_key), first_private);
    EXPECT_EQ(read_file(pair.public_key), first_public);
  }
  EXPECT_TRUE(fs::exists(dir / "core.pub"));
  fs::remove(dir / "core.pub");
  {
    KeyPair pair = generate_keys("core", true, dir);
    EXPECT_NE(read_file(pair.private_key), first_private);
    EXPECT_NE(read_file(pair.public_key), first_public);
    struct stat st {};
    ASSERT_EQ(::stat(pair.private_key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(SshKeys, PermanentPairDefaultsToHomeSsh) {
  TempDir home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", home.path.c_str(), 1);
  {
    KeyPair pair = generate_keys("zelvorn_core", true);
    EXPECT_EQ(pair.private_key, home.path / ".ssh" / "zelvorn_core");
  }
  EXPECT_TRUE(fs::exists(home.path / ".ssh" / "zelvorn_core.pub"));
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

TEST(SshKeys, PathLikeNamesAreRefused) {
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    EXPECT_THROW(generate_keys(name, true, fs::temp_directory_path()), InvalidValue) << name;
  }
}

// A secret service whose keys become active after `ready_after` reads.
struct KeyService {
  httplib::Server server;
  std::thread thread;
  std::atomic<int> reads{0};
  int port = 0;
  explicit KeyService(int ready_after) {
    server.Get(R"(/v1/secret/ssh_keys/([^/]+)/?)", [this, ready_after](const httplib::Request& req, httplib::Response& res) {
      const int n = ++reads;
      nlohmann::ordered_json body{{"uuid", req.matches[1].str()}, {"status", n >= ready_after ? "ACTIVE" : "NEW"}};
      res.set_content(body.dump(), "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~KeyService() {
    server.stop();
    thread.join();
  }
};

TEST(SshKeys, WaitReturnsAtOnceForActiveKeysAndCountsReadsOtherwise) {
  using json = nlohmann::ordered_json;
  const std::vector<json> pending{{{"uuid", "00000000-0000-4000-8000-000000000001"}, {"status", "NEW"}},
                                  {{"uuid", "00000000-0000-4000-8000-000000000002"}, {"status", "NEW"}}};
  {
    KeyService svc(1000);
    api::CollectionBaseClient client("http://127.0.0.1:" + std::to_string(svc.port),
                                     std::make_shared<api::HttpClient>());
    std::vector<json> active{{{"uuid", "00000000-0000-4000-8000-000000000001"}, {"status", "ACTIVE"}}};
    wait_for_ssh_keys(client, active, 5.0, 20);  // no pause, no read
    EXPECT_EQ(svc.reads.load(), 0);

    try {
      wait_for_ssh_keys(client, pending, 0.01, 3);
      FAIL() << "no timeout";
    } catch (const ZelvornException& e) {
      EXPECT_STREQ(e.what(), "Timeout waiting for waiting ACTIVE status for ssh keys");
    }
    EXPECT_EQ(svc.reads.load(), 4 * 2);  // attempts + 1 rounds, one read per key
  }
  {
    KeyService svc(3);
    api::CollectionBaseClient client("http://127.0.0.1:" + std::to_string(svc.port),
                                     std::make_shared<api::HttpClient>());
    wait_for_ssh_keys(client, pending, 0.01, 3);
    EXPECT_EQ(svc.reads.load(), 4);
  }
}

}  // namespace
}  // namespace zelvorn::api
