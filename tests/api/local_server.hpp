// A scripted HTTP server on loopback for transport-level tests.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace zelvorn::api::testing {

class LocalServer {
 public:
  httplib::Server server;

  ~LocalServer() { stop(); }
  // Without `keep_alive` every connection closes after one answer, so that
  // stop() does not wait for idle connections.
  void start(bool keep_alive = false) {
    server.set_keep_alive_timeout(keep_alive ? 1 : 0);
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zelvorn::api::testing
