// Servers for the download tests: nginx serving a directory on loopback
// (tests/support/nginx.hpp), and a raw server that announces a length and
// cuts the transfer short.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/net.hpp"
#include "support/nginx.hpp"

namespace zelvorn::stand::testing {

using zelvorn::testing::free_loopback_port;
using zelvorn::testing::Nginx;
using zelvorn::testing::port_accepts;

// Answers ".../inventory.json" with `inventory` and every other request with
// "Content-Length: <announced>" and only `sent` bytes of body, then closes the
// connection (or resets it with `reset`).
class CuttingServer {
 public:
  CuttingServer(std::string inventory, std::size_t announced, std::size_t sent, bool reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([=, this, inventory = std::move(inventory)] {
      while (!stop_) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        if (request.find("inventory.json") != std::string::npos) {
          const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(inventory.size()) + "\r\n\r\n" + inventory;
          ::send(c, whole.data(), whole.size(), MSG_NOSIGNAL);
          continue_reading(c, buf, sizeof buf, request);
        }
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(announced) + "\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string body(sent, 'x');
        ::send(c, body.data(), body.size(), MSG_NOSIGNAL);
        if (reset) {
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(c);
      }
    });
  }
  ~CuttingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits for the next request on a kept-alive connection.
  static void continue_reading(int c, char* buf, std::size_t size, std::string& request) {
    request.clear();
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, size, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zelvorn::stand::testing
