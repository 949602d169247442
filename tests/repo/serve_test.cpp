#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/errors.hpp"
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
  // A failed connection gives an empty string, which status_of turns into 0, so a dead server
  // shows up as a wrong status.
  int fd = zelvorn::testing::connect_loopback(port);
  if (fd < 0) return "";
  // "Connection: close" makes the server end the stream, and that end is what stops the read loop
  // below. Each line in extra_headers must bring its own CRLF, because the blank line that ends
  // the head follows directly.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra_headers + "\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string response;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return response;
}

// In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code sits at offset
// 9. Anything too short to hold a status line gives 0 instead of an exception from stoi.
int status_of(const std::string& response) { return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0; }
// The head ends at the first blank line, and adding 4 skips its two CRLF pairs. A response without
// that blank line counts as having no body.
std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Reads until the server closes the connection or `seconds` pass; the
// second member tells whether it closed (end of stream or reset).
std::pair<std::string, bool> read_until_closed(int fd, int seconds = 10) {
  // The limit holds for each recv, so it bounds how long the peer may stay silent, not the length
  // of the whole exchange.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string response;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      response.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A reset counts as a close because TCP answers with one when a socket is closed while input
    // is still unread. A timeout leaves a different errno and yields false.
    return {response, n == 0 || errno == ECONNRESET};
  }
}

// The peak resident memory of this process (VmHWM) in KiB.
long peak_kib() {
  // VmHWM is a high-water mark that does not sink when memory is freed, so the difference of two
  // readings shows growth beyond the earlier peak. stol skips the padding after the colon and
  // stops before the unit; -1 means the line was not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Adds user and system time over all threads of the process, the server's included. For example 1
// s and 250000 us give 1.25.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A client that asks for `target` and never reads. Its receive buffer is
// kept small, so that the server's send of a large file soon makes no
// progress.
int never_reading_client(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether data has arrived for `fd` (unread) within `seconds`.
bool wait_for_data(int fd, int seconds) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, seconds * 1000) == 1 && (wait.revents & POLLIN);
}

// How many of `fds` the server has closed (reset or ended), waiting up to
// `seconds` for at least `wanted` of them; none of them is read.
std::size_t count_closed(const std::vector<int>& fds, std::size_t wanted, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::vector<pollfd> waits;
    for (int fd : fds) waits.push_back({fd, POLLRDHUP, 0});
    ::poll(waits.data(), waits.size(), 0);
    const auto closed = static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [](const pollfd& w) {
      return (w.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
    }));
    if (closed >= wanted || std::chrono::steady_clock::now() >= deadline) return closed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class Serve : public ::testing::Test {
 protected:
  Serve() {
    write_build_output(root / "out", {sample_element("app", "1.2.0")});
    write_file(secret / "secret.txt", "not for the platform");
  }
  // A sparse file far larger than what the socket buffers hold.
  std::string big_file() {
    const std::string path = root / "out/zelvorn-elements/big.raw";
    write_file(path, "");
    std::filesystem::resize_file(path, kBig);
    return "/zelvorn-elements/big.raw";
  }
  static constexpr std::uintmax_t kBig = 256u << 20;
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
  write_file(root / "out/zelvorn-elements/with space.txt", "spaced");
  EXPECT_EQ(body_of(raw_get(served.port(), "/zelvorn-elements/with%20space.txt")), "spaced");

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
  std::filesystem::create_symlink("inventory.json", root / "out/zelvorn-elements/link-in.json");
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
  EXPECT_EQ(status_of(raw_get(served.port(), "/zelvorn-elements/link-in.json")), 200);
}

TEST_F(Serve, OnlyTheRepositoryLayoutIsServed) {
  // What a project directory holds beside its build output, and dot-files
  // inside the output.
  const std::filesystem::path out = root / "out";
  write_file(out / "zelvorn-repo-meta.json", "{\"schema_version\": 1, \"name\": \"zelvorn-elements\"}");
  write_file(out / ".env", "TOKEN=env-secret");
  write_file(out / ".git/config", "[remote] url = git-secret");
  write_file(out / "vintrel/vintrel.yaml", "project: beside-secret");
  write_file(out / "notes.txt", "beside-secret");
  write_file(out / "zelvorn-elements/.hidden", "hidden-secret");
  write_file(out / "zelvorn-elements/app/.cache/key", "hidden-secret");
  // Links inside the layout that lead out of it, to a dot-file or beside it.
  std::filesystem::create_symlink("../../../../.env", out / "zelvorn-elements/app/1.2.0/artifacts/env.txt");
  std::filesystem::create_symlink("../notes.txt", out / "zelvorn-elements/notes.txt");
  std::filesystem::create_symlink("../.git", out / "zelvorn-elements/git");
  std::filesystem::create_symlink(".hidden", out / "zelvorn-elements/shown.txt");
  auto served = serve_directory(out, "127.0.0.1");

  EXPECT_EQ(body_of(raw_get(served.port(), "/zelvorn-repo-meta.json")),
            buildtest::read_file(out / "zelvorn-repo-meta.json"));
  EXPECT_EQ(status_of(raw_get(served.port(), "/zelvorn-elements/app/1.2.0/manifests/app.yaml")), 200);
  for (const char* target :
       {"/.env", "/%2eenv", "/.git/config", "/.git/../.env", "/vintrel/vintrel.yaml", "/notes.txt",
        "/zelvorn-elements/.hidden", "/zelvorn-elements/%2Ehidden", "/zelvorn-elements/app/.cache/key",
        "/zelvorn-elements/app/1.2.0/artifacts/env.txt", "/zelvorn-elements/notes.txt", "/zelvorn-elements/git/config",
        "/zelvorn-elements/shown.txt", "/zelvorn-repo-meta.json/.env", "/zelvorn-elements"}) {
    const std::string response = raw_get(served.port(), target);
    EXPECT_EQ(status_of(response), 404) << target;
    EXPECT_EQ(response.find("secret"), std::string::npos) << target;
  }
}

TEST_F(Serve, ServesSeveralRequestsAtOnceAndStopsOnLeaving) {
  // 8 MiB is meant to be more than the socket buffers take while nobody reads, so that this answer
  // stays unfinished.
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
    // Each future is waited for before the slow socket is closed, so all eight answers must arrive
    // while that reader is still stalled.
    for (auto& other : others) EXPECT_EQ(other.get(), 200);
    ::close(slow);
  }
  // The block's end has destroyed the server object; the port number was kept outside so that it
  // can still be probed.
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

TEST_F(Serve, RequestBodiesAreRefusedUnreadAndTheConnectionClosed) {
  auto served = serve_directory(root / "out", "127.0.0.1");
  // 256 << 20 is 268435456, the same number as the Content-Length in the request heads below.
  constexpr std::size_t kOffered = 256u << 20;  // the body each client tries to send
  struct Case {
    const char* head;
    int status;
  };
  // A method that is not served gives 405 whether or not the body has a declared length. With GET
  // the body itself is the objection, hence 413, again for both framings.
  const Case cases[] = {
      {"POST /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", 405},
      {"PUT /upload.bin HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 405},
      {"GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n", 413},
      {"GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 413},
  };
  const long peak_before = peak_kib();
  for (const Case& c : cases) {
    int fd = zelvorn::testing::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string head = c.head;
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // The body streams from a second thread while this one reads the answer.
    auto sent = std::async(std::launch::async, [fd] {
      const std::string chunk(1 << 20, '0');
      std::size_t total = 0;
      while (total < kOffered) {
        // Without MSG_NOSIGNAL, sending after the server has closed would raise SIGPIPE and end
        // the whole test program instead of returning an error.
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
      }
      return total;
    });
    auto [response, closed] = read_until_closed(fd);
    // The sender must be finished before the descriptor is closed, or it could write to an
    // unrelated socket that was given the same number.
    const std::size_t accepted = sent.get();
    ::close(fd);
    EXPECT_EQ(status_of(response), c.status) << c.head;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << c.head;
    EXPECT_TRUE(closed) << c.head;
    // Only what the socket buffers hold gets through before the close.
    EXPECT_LT(accepted, kOffered / 4) << c.head;
  }
  EXPECT_LT(peak_kib() - peak_before, 32 * 1024) << "peak memory grew while bodies were offered";
  // The server goes on serving.
  EXPECT_EQ(status_of(raw_get(served.port(), "/zelvorn-elements/inventory.json")), 200);
}

TEST_F(Serve, IdleConnectionsDoNotLockOutANewClient) {
  auto served = serve_directory(root / "out", "127.0.0.1");
  // The oldest idle connection: one request answered, then kept open.
  int oldest = zelvorn::testing::connect_loopback(served.port());
  ASSERT_GE(oldest, 0);
  const std::string request = "GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(oldest, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buffer[65536];
  ASSERT_GT(::read(oldest, buffer, sizeof buffer), 0);
  // The server counts it idle once the answer is out; give it that moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Then the connection limit filled with sockets that never send a byte.
  std::vector<int> idle;
  // Together with the oldest connection these make 512, so the request after the loop is the
  // 513th.
  for (int i = 0; i < 511; ++i) {
    int fd = zelvorn::testing::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_EQ(status_of(raw_get(served.port(), "/zelvorn-elements/inventory.json")), 200);
  // Room was made by closing the connection that had waited longest.
  EXPECT_TRUE(read_until_closed(oldest, 5).second);
  // A poll without waiting that reports no event shows that the youngest socket has seen neither
  // data nor a close.
  pollfd youngest{idle.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&youngest, 1, 0), 0);
  ::close(oldest);
  for (int fd : idle) ::close(fd);
}

TEST_F(Serve, RunningOutOfDescriptorsPausesAccepting) {
  auto served = serve_directory(root / "out", "127.0.0.1");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Lower the limit just above the descriptors in use, fill the rest, and
  // connect with the last free one: the server's accept then fails EMFILE.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit low = saved;
  // The soft limit is one above the highest number allowed, so highest + 8 leaves seven new
  // numbers plus any gaps below them.
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  // The kernel completes the handshake through the listen backlog, so connecting works even though
  // the server has no descriptor left to accept with.
  const int client = zelvorn::testing::connect_loopback(served.port());
  // Kept for later instead of asserted here: a fatal assertion would return at once and leave the
  // process with the lowered limit.
  const bool connected = client >= 0;

  const auto wall = std::chrono::steady_clock::now();
  const double cpu = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = cpu_seconds() - cpu;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected);
  // Over one second this allows about 50 ms of CPU time, while a loop that retried accept without
  // pausing would use close to the full second.
  EXPECT_LT(used, 0.05 * elapsed) << "the server spun while it could not accept";
  // With descriptors free again the waiting client is served.
  const std::string request = "GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(status_of(read_until_closed(client, 5).first), 200);
  ::close(client);
}

TEST_F(Serve, ARequestHeadMustArriveWithinTheTimeout) {
  auto served = serve_directory(root / "out", "127.0.0.1", 0, {.client_timeout = std::chrono::milliseconds(300)});
  // One sends nothing, one half a head, one is idle after a request.
  std::vector<int> waiting;
  for (const std::string sent : {"", "GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost:",
                                 "GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    int fd = zelvorn::testing::connect_loopback(served.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    waiting.push_back(fd);
  }
  EXPECT_EQ(count_closed(waiting, waiting.size(), 60), waiting.size());
  EXPECT_EQ(status_of(read_until_closed(waiting.back(), 10).first), 200);
  for (int fd : waiting) ::close(fd);
  EXPECT_EQ(status_of(raw_get(served.port(), "/zelvorn-elements/inventory.json")), 200);
}

TEST_F(Serve, AClientThatNeverReadsIsDroppedAndItsSlotFreed) {
  const std::string big = big_file();
  auto served = serve_directory(root / "out", "127.0.0.1", 0, {.max_connections = 4,
                                                               .client_timeout = std::chrono::milliseconds(300)});
  // The server is full of clients whose downloads make no progress.
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(never_reading_client(served.port(), big));
    ASSERT_GE(stuck.back(), 0);
  }
  // Each is closed once its send has made no progress for the timeout,
  // and its slot is given back.
  EXPECT_EQ(count_closed(stuck, stuck.size(), 60), stuck.size());
  for (int i = 0; i < 3000 && served.open_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(served.open_connections(), 0u);
  // New clients are served, the stuck ones got no whole file.
  EXPECT_EQ(status_of(raw_get(served.port(), "/zelvorn-elements/inventory.json")), 200);
  for (int fd : stuck) {
    auto [received, closed] = read_until_closed(fd, 10);
    EXPECT_TRUE(closed);
    EXPECT_LT(received.size(), kBig);
    ::close(fd);
  }
}

TEST_F(Serve, StuckClientsMakeRoomForANewOne) {
  // The timeout is the default one: the clients are stuck for the whole test.
  const std::string big = big_file();
  auto served = serve_directory(root / "out", "127.0.0.1", 0, {.max_connections = 4});
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(never_reading_client(served.port(), big));
    ASSERT_GE(stuck.back(), 0);
  }
  // Each has its answer on the way: none still waits for its request to be read.
  for (int fd : stuck) ASSERT_TRUE(wait_for_data(fd, 30));
  // A new client counts them as it counts idle ones: one is closed for it.
  int fresh = zelvorn::testing::connect_loopback(served.port());
  ASSERT_GE(fresh, 0);
  const std::string request = "GET /zelvorn-elements/inventory.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fresh, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  auto [response, closed] = read_until_closed(fresh, 30);
  ::close(fresh);
  EXPECT_EQ(status_of(response), 200);
  EXPECT_EQ(body_of(response), buildtest::read_file(root / "out/zelvorn-elements/inventory.json"));
  EXPECT_EQ(count_closed(stuck, 1, 30), 1u);
  for (int fd : stuck) ::close(fd);
}

}  // namespace
}  // namespace zelvorn::repo
