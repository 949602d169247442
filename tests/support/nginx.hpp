// A real nginx on a free loopback port for one test, stopped with it:
// serving a directory, with directory listings, WebDAV writes behind basic
// authentication and a request count as a test needs them.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "support/process.hpp"

namespace zelvorn::testing {

struct NginxOptions {
  std::string root;        // the served directory; empty: a new empty one (root())
  bool autoindex = false;  // directory listings
  bool dav = false;        // PUT, DELETE and MKCOL, missing parents of a PUT created
  // The user and password that writes need (reads stay public, as the
  // platform reads); none: no authentication.
  std::optional<std::pair<std::string, std::string>> write_auth;
  bool auth_reads = false;  // the write_auth user is needed for reads too (401 without)
  bool count_requests = false;  // keep an access log for requests()
};

class Nginx {
 public:
  // nginx is installed, and openssl too when `options` ask for authentication.
  static bool available(const NginxOptions& options = {});

  // Starts nginx and waits until it accepts connections; std::runtime_error
  // with its error log when it does not start.
  explicit Nginx(NginxOptions options = {});
  ~Nginx() { stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Ends nginx; the port then refuses.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& root() const { return root_; }
  // Requests served so far (needs count_requests).
  int requests() const;

 private:
  TempDir work_;
  std::string root_;
  int port_ = 0;
  std::optional<BackgroundProcess> process_;
};

}  // namespace zelvorn::testing
