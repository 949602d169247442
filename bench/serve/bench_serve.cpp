// bench_serve serve DIR            serves DIR on 127.0.0.1 (prints "port N"), until stdin closes
// bench_serve load PORT PATH CLIENTS SECONDS
//                                  keep-alive GETs of PATH from CLIENTS threads; prints requests/s
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "repo/serve.hpp"

namespace {

// Returns a connected loopback socket that the caller must close, or -1 when the connect fails, in
// which case the descriptor is already closed here.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Nagle's algorithm is turned off so that a small request goes out at once instead of waiting
  // for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response (headers with Content-Length, then the body); false on error.
bool read_response(int fd, std::string& buffer) {
  std::size_t end;
  // The buffer is searched before the first read because it may already hold bytes left over from
  // the previous response on this connection.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the status code starts
  // at offset 9.
  if (buffer.compare(9, 3, "200") != 0) return false;
  auto at = buffer.find("Content-Length:");
  // A match past the end of the headers lies in the body and does not count.
  if (at == std::string::npos || at > end) at = buffer.find("content-length:");
  if (at == std::string::npos || at > end) return false;
  // The header name with its colon is 15 characters long, and strtoull skips the space after it.
  const std::size_t length = std::strtoull(buffer.c_str() + at + 15, nullptr, 10);
  // With headers ending at offset 100 and a length of 20, the response takes 100 + 4 + 20 = 124
  // bytes, the 4 being the blank line.
  const std::size_t total = end + 4 + length;
  while (buffer.size() < total) {
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes beyond this response stay in the buffer for the next call.
  buffer.erase(0, total);
  return true;
}

int load(int port, const std::string& path, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      int fd = -1;
      std::string buffer;
      while (!stop) {
        if (fd < 0) {
          fd = connect_to(port);
          // Leftovers of a dropped connection would otherwise be parsed as the start of the new
          // one's first response.
          buffer.clear();
          if (fd < 0) {
            ++failed;
            continue;
          }
        }
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !read_response(fd, buffer)) {
          ++failed;
          ::close(fd);
          fd = -1;
          continue;
        }
        ++done;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Threads look at the flag between requests, so joining waits for those under way, and the
  // counters are final when printed.
  for (auto& t : threads) t.join();
  std::printf("%.0f %ld\n", static_cast<double>(done) / seconds, static_cast<long>(failed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) {
    auto served = zelvorn::repo::serve_directory(argv[2], "127.0.0.1");
    std::printf("port %d\n", served.port());
    // Output to a pipe is buffered in full, so without the flush a parent process would wait for
    // the port in vain.
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "load" && argc == 6) return load(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atof(argv[5]));
  std::fprintf(stderr, "usage: bench_serve serve DIR | load PORT PATH CLIENTS SECONDS\n");
  return 2;
}
