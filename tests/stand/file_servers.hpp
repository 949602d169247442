// Servers for the download tests: nginx serving a directory on loopback, and
// a raw server that announces a length and cuts the transfer short.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/net.hpp"

namespace zelvorn::stand::testing {

using zelvorn::testing::free_loopback_port;
using zelvorn::testing::port_accepts;

// nginx in the foreground serving `root` on 127.0.0.1; stopped with the object.
class Nginx {
 public:
  Nginx(const std::string& root, const std::string& work) : work_(work) {
    std::filesystem::create_directories(work + "/logs");
    port_ = free_loopback_port();
    std::ofstream conf(work + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << work << "/nginx.pid;\nerror_log " << work
         << "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log " << work
         << "/logs/access.log;\n  client_body_temp_path " << work << "/body;\n  proxy_temp_path " << work
         << "/proxy;\n  fastcgi_temp_path " << work << "/fastcgi;\n  uwsgi_temp_path " << work
         << "/uwsgi;\n  scgi_temp_path " << work << "/scgi;\n  types { application/json json; }\n"
         << "  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" << port_
         << ";\n    root " << root << ";\n  }\n}\n";
    conf.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("nginx", "nginx", "-p", work.c_str(), "-c", (work + "/nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !port_accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!port_accepts(port_)) throw std::runtime_error("nginx did not start");
  }
  ~Nginx() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests served so far (lines of the access log).
  int requests() const {
    std::ifstream in(work_ + "/logs/access.log");
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  }

 private:
  std::string work_;
  int port_ = 0;
  pid_t pid_ = -1;
};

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
