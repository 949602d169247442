// A loopback HTTP server for resumed downloads: serves one body (for every
// path but ".../inventory.json") with a strong ETag, cuts the first answer
// after `cut_at` bytes when asked to, and answers "Range: bytes=K-" guarded
// by a matching If-Range with 206 and the rest. It counts what it was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net.hpp"

namespace zelvorn::testing {

class RangeServer {
 public:
  struct Options {
    std::string inventory;            // the answer to ".../inventory.json"
    std::string body;                 // every other path
    std::size_t cut_at = 0;           // the first answer with the body stops here (0: never cut)
    bool ranges = true;               // false: Range is ignored (always 200 with the whole body)
    std::string etag = "\"v1\"";
  };

  explicit RangeServer(Options options) : options_(std::move(options)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RangeServer() {
    stop_ = true;
    // A kept-alive connection would hold the thread in recv().
    if (const int c = client_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The Range headers asked for, in order ("" for a request without one).
  std::vector<std::string> ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  int range_requests() {
    int n = 0;
    for (const auto& r : ranges()) n += !r.empty();
    return n;
  }
  std::size_t body_bytes_sent() { return sent_; }
  // The file changes: a new body and validator.
  void change(std::string body, std::string etag) {
    std::lock_guard lock(mutex_);
    options_.body = std::move(body);
    options_.etag = std::move(etag);
  }
  void set_cut(std::size_t cut_at) {
    std::lock_guard lock(mutex_);
    options_.cut_at = cut_at;
  }

 private:
  static std::string header(const std::string& request, const std::string& name) {
    std::string lower = request;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    auto start = at + 3 + name.size();
    auto end = request.find("\r\n", start);
    std::string value = request.substr(start, end - start);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return value;
  }

  void send_all(int c, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(c, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      client_ = c;
      if (stop_) ::shutdown(c, SHUT_RDWR);
      char buf[4096];
      std::string request;
      while (true) {
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos) break;
        const std::string head = request.substr(0, end + 2);
        request.erase(0, end + 4);
        if (!answer(c, head)) break;
      }
      client_ = -1;
      ::close(c);
    }
  }

  // false: the connection was cut.
  bool answer(int c, const std::string& head) {
    Options o;
    std::string range;
    {
      std::lock_guard lock(mutex_);
      o = options_;
    }
    if (head.find("inventory.json") != std::string::npos && head.find("inventory.json") < head.find("\r\n")) {
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(o.inventory.size()) + "\r\n\r\n" + o.inventory);
      return true;
    }
    range = header(head, "range");
    {
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
    }
    std::size_t from = 0;
    const std::string if_range = header(head, "if-range");
    const bool partial = o.ranges && range.rfind("bytes=", 0) == 0 && (if_range.empty() || if_range == o.etag);
    if (partial) from = std::stoul(range.substr(6));
    if (partial && from >= o.body.size()) {
      send_all(c, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
      return true;
    }
    std::string status = partial ? "206 Partial Content" : "200 OK";
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nETag: " + o.etag +
                      "\r\nAccept-Ranges: bytes\r\nContent-Length: " + std::to_string(o.body.size() - from) + "\r\n";
    if (partial)
      out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(o.body.size() - 1) + "/" +
             std::to_string(o.body.size()) + "\r\n";
    out += "\r\n";
    send_all(c, out);
    std::string rest = o.body.substr(from);
    if (o.cut_at && !partial) {
      {
        std::lock_guard lock(mutex_);
        options_.cut_at = 0;  // once
      }
      rest.resize(std::min(rest.size(), o.cut_at));
      send_all(c, rest);
      sent_ += rest.size();
      return false;
    }
    send_all(c, rest);
    sent_ += rest.size();
    return true;
  }

  Options options_;
  std::mutex mutex_;
  std::vector<std::string> ranges_;
  std::atomic<std::size_t> sent_{0};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> client_{-1};
  std::thread thread_;
};

}  // namespace zelvorn::testing
