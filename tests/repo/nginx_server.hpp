// A real nginx with WebDAV writes, directory listings and basic
// authentication on writes, started on a free loopback port for one test and stopped
// with it. Tests skip when nginx or openssl is missing.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "build/build_support.hpp"
#include "support/net.hpp"

namespace zelvorn::davtest {

// Looks in fixed directories instead of PATH, because nginx often sits in an sbin directory that
// an ordinary user's PATH leaves out. The first executable match wins.
inline std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

using zelvorn::testing::free_loopback_port;
using zelvorn::testing::port_accepts;

class WebDavNginx {
 public:
  // Check this before constructing: the constructor runs openssl for the password hash, and its
  // child process dereferences the nginx path without testing it.
  static bool available() { return find_program("nginx") && find_program("openssl"); }

  // `auth`: the user and password it accepts (none: no authentication).
  // `dav`: accept writes. `root`: the served directory (default: a fresh one).
  explicit WebDavNginx(std::optional<std::pair<std::string, std::string>> auth = std::make_pair(
                           std::string("pusher"), std::string("s3cret-pa55")),
                       bool dav = true, std::optional<std::string> root = std::nullopt)
      : root_(root.value_or(dir_ / "www")) {
    std::filesystem::create_directories(root_);
    std::string auth_lines;
    if (auth) {
      // The apr1 hash is a format nginx accepts in a password file. The password is quoted because
      // it passes through a shell.
      const std::string hash = buildtest::sh("openssl passwd -apr1 " + buildtest::shell_quote(auth->second));
      buildtest::write_file(dir_ / "htpasswd", auth->first + ":" + hash + "\n");
      // Writes need the login; reads are public, as the platform reads.
      auth_lines = "      limit_except GET {\n        auth_basic \"zelvorn\";\n        auth_basic_user_file " +
                   (dir_ / "htpasswd") + ";\n      }\n";
    }
    port_ = free_loopback_port();
    const std::string d = dir_.path();
    buildtest::write_file(
        dir_ / "nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + d + "/error.log;\npid " + d +
            "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n"
            "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
            "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d + "/scgi;\n"
            "  types { application/json json; application/yaml yaml; }\n  default_type application/octet-stream;\n"
            "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + root_ +
            ";\n    client_max_body_size 0;\n    location / {\n" +
            (dav ? "      dav_methods PUT DELETE MKCOL;\n      create_full_put_path on;\n" : "") +
            "      autoindex on;\n" + auth_lines + "    }\n  }\n}\n");
    // The configuration turns off both daemon mode and the master process, so nginx stays in this
    // very child. pid_ is therefore the server itself, and one SIGTERM is enough to stop it.
    pid_ = ::fork();
    if (pid_ == 0) {
      // Closes descriptors inherited from the test process, such as its sockets, so that nginx
      // does not keep them open. Standard input, output and error stay.
      for (int fd = 3; fd < 256; ++fd) ::close(fd);
      const std::string nginx = *find_program("nginx");
      const std::string conf = dir_ / "nginx.conf";
      ::execl(nginx.c_str(), "nginx", "-p", d.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_accepts(port_)) {
      // waitpid with WNOHANG gives 0 while the child runs. Any other result means it has ended,
      // for instance with 127 after a failed exec, so startup fails at once instead of using up
      // the ten seconds.
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        throw std::runtime_error("nginx did not start: " + buildtest::read_file(dir_ / "error.log"));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waiting for the exit reaps the child and makes sure nginx is gone before dir_, which holds its
  // configuration and logs, is destroyed.
  ~WebDavNginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would own the same process and stop it a second time.
  WebDavNginx(const WebDavNginx&) = delete;
  WebDavNginx& operator=(const WebDavNginx&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "http://127.0.0.1:<port>/".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& root() const { return root_; }

 private:
  // Must stay declared before root_, whose initializer builds the default directory from it.
  buildtest::ScratchDir dir_;
  std::string root_;
  int port_ = 0;
  // Stays -1 while there is no process. The destructor signals positive values only, since kill
  // with -1 would reach every process the user may signal.
  pid_t pid_ = -1;
};

}  // namespace zelvorn::davtest
