#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/errors.hpp"
#include "repo/nginx_server.hpp"
#include "repo/repo_support.hpp"
#include "repo/serve.hpp"
#include "support/net.hpp"

namespace zelvorn::repo {
namespace {

using namespace repotest;
using zelvorn::testing::port_accepts;
using buildtest::ScratchDir;
using buildtest::write_file;

// A raw request, so that paths reach the server exactly as written.
std::string raw_get(int port, const std::string& target, const std::string& extra_headers = "") {
  int fd = zelvorn::testing::connect_loopback(port);
  if (fd < 0) return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return response;
}

int status_of(const std::string& response) { return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0; }
std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

class Serve : public ::testing::Test {
 protected:
  Serve() {
    write_build_output(root / "out", {sample_element("app", "1.2.0")});
    write_file(secret / "secret.txt", "not for the platform");
  }
  ScratchDir root, secret;
};

TEST_F(Serve, ServesFilesByteForByteWithRangesAndTypes) {
  auto served = serve_directory(root / "out", "127.0.0.1");
  ASSERT_NE(served.port(), 0);
  EXPECT_EQ(served.url(), "http://127.0.0.1:" + std::to_string(served.port()) + "/");

  httplib::Client client("127.0.0.1", served.port());
  auto inventory = client.Get("/zelvorn-elements/inventory.json");
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->status, 200);
  EXPECT_EQ(inventory->body, buildtest::read_file(root / "out/zelvorn-elements/inventory.json"));
  EXPECT_EQ(inventory->get_header_value("Content-Type"), "application/json");

  const std::string data = buildtest::read_file(root / "out/zelvorn-elements/app/1.2.0/artifacts/data.bin");
  auto whole = client.Get("/zelvorn-elements/app/1.2.0/artifacts/data.bin");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, data);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");

  auto part = client.Get("/zelvorn-elements/app/1.2.0/artifacts/data.bin", {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, data.substr(100, 100));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-199/70000");
  auto tail = client.Get("/zelvorn-elements/app/1.2.0/artifacts/data.bin", {{"Range", "bytes=-10"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body, data.substr(data.size() - 10));
  auto beyond = client.Get("/zelvorn-elements/app/1.2.0/artifacts/data.bin", {{"Range", "bytes=70000-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  auto head = client.Head("/zelvorn-elements/app/1.2.0/manifests/app.yaml");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"),
            std::to_string(std::filesystem::file_size(root / "out/zelvorn-elements/app/1.2.0/manifests/app.yaml")));
  EXPECT_TRUE(head->body.empty());

  // Percent-encoded names are decoded.
  write_file(root / "out/with space.txt", "spaced");
  EXPECT_EQ(body_of(raw_get(served.port(), "/with%20space.txt")), "spaced");

  for (const char* missing : {"/nothing.json", "/zelvorn-elements/", "/", "/zelvorn-elements/app"}) {
    auto response = client.Get(missing);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404) << missing;
  }
  auto post = client.Post("/zelvorn-elements/inventory.json", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
}

TEST_F(Serve, NothingOutsideTheRootIsReachable) {
  std::filesystem::create_symlink(secret / "secret.txt", root / "out/link-out.txt");
  std::filesystem::create_symlink(secret.path(), root / "out/dir-out");
  std::filesystem::create_symlink("zelvorn-elements/inventory.json", root / "out/link-in.json");
  write_file(root / "secret.txt", "one level up");
  auto served = serve_directory(root / "out", "127.0.0.1");
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt", "/zelvorn-elements/../../secret.txt",
                             "/zelvorn-elements/%2e%2e/%2e%2e/secret.txt", "/..%2fsecret.txt", "/link-out.txt",
                             "/dir-out/secret.txt", "/%00secret.txt"}) {
    const std::string response = raw_get(served.port(), target);
    EXPECT_NE(status_of(response), 200) << target;
    EXPECT_EQ(response.find("one level up"), std::string::npos) << target;
    EXPECT_EQ(response.find("not for the platform"), std::string::npos) << target;
  }
  // A link that stays inside is followed.
  EXPECT_EQ(status_of(raw_get(served.port(), "/link-in.json")), 200);
}

TEST_F(Serve, ServesSeveralRequestsAtOnceAndStopsOnLeaving) {
  write_file(root / "out/big.bin", std::string(8 << 20, 'b'));
  int port = 0;
  {
    auto served = serve_directory(root / "out", "127.0.0.1");
    port = served.port();
    // A slow reader holds one connection open while others are answered.
    int slow = zelvorn::testing::connect_loopback(port);
    ASSERT_GE(slow, 0);
    const std::string request = "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::write(slow, request.data(), request.size());
    std::vector<std::future<int>> others;
    for (int i = 0; i < 8; ++i) {
      others.push_back(std::async(std::launch::async, [port] {
        return status_of(raw_get(port, "/zelvorn-elements/inventory.json"));
      }));
    }
    for (auto& other : others) EXPECT_EQ(other.get(), 200);
    ::close(slow);
  }
  EXPECT_FALSE(port_accepts(port));

  // Also when the scope is left by an error.
  try {
    auto served = serve_directory(root / "out", "127.0.0.1");
    port = served.port();
    throw std::runtime_error("deployment failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(port_accepts(port));
  EXPECT_THROW(serve_directory(root / "missing", "127.0.0.1"), ZelvornException);
}

}  // namespace
}  // namespace zelvorn::repo
