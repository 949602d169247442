/*
 * Runs one nginx per object from a configuration generated in a private work directory. The
 * constructor turns the options into directives, picks a loopback port, starts nginx in the
 * foreground and returns once that port accepts connections. Configuration, logs, password file
 * and temporary paths share the work directory, which outlives the process because the destructor
 * stops nginx before the members go.
 */
#include "support/nginx.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/net.hpp"

namespace zelvorn::testing {

namespace {

// Searches fixed directories instead of PATH and returns a full path, which BackgroundProcess
// needs because it does not search PATH.
std::optional<std::string> find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// The apr1 hash of `password` as an htpasswd line expects it.
std::string apr1_hash(const std::string& password) {
  // The password passes through a shell, so it is single-quoted and each quote inside it is
  // closed, escaped and reopened: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : password) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* pipe = ::popen(("openssl passwd -apr1 " + quoted).c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run openssl");
  std::string hash;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) hash += buffer;
  if (::pclose(pipe) != 0 || hash.empty()) throw std::runtime_error("openssl passwd failed");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

}  // namespace

bool Nginx::available(const NginxOptions& options) {
  return find_program("nginx") && (!options.write_auth || find_program("openssl"));
}

// work_ is declared before root_, so its directory already exists when the default root is formed.
Nginx::Nginx(NginxOptions options) : root_(options.root.empty() ? work_.file("www") : options.root) {
  const auto nginx = find_program("nginx");
  if (!nginx) throw std::runtime_error("nginx is not installed");
  std::filesystem::create_directories(root_);
  const std::string d = work_.path();
  std::string location;
  if (options.dav) location += "      dav_methods PUT DELETE MKCOL;\n      create_full_put_path on;\n";
  if (options.autoindex) location += "      autoindex on;\n";
  if (options.write_auth) {
    std::ofstream(work_.file("htpasswd")) << options.write_auth->first << ":" << apr1_hash(options.write_auth->second)
                                          << "\n";
    const std::string auth = "auth_basic \"zelvorn\";\n        auth_basic_user_file " + work_.file("htpasswd") + ";\n";
    // With public reads the directives go inside limit_except GET, which in nginx also exempts
    // HEAD, so the remaining methods ask for the password.
    location += options.auth_reads ? "      " + auth : "      limit_except GET {\n        " + auth + "      }\n";
  }
  port_ = free_loopback_port();
  // With daemon and master_process off, the started process is the server itself, so running() and
  // stop() act on nginx and not on a launcher that has already exited.
  std::ofstream(work_.file("nginx.conf"))
      << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << d << "/error.log;\npid " << d
      << "/nginx.pid;\nevents { worker_connections 256; }\nhttp {\n  access_log "
      << (options.count_requests ? d + "/access.log" : std::string("off")) << ";\n  sendfile on;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n  fastcgi_temp_path "
      << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
      << "  types { application/json json; application/yaml yaml; }\n  default_type application/octet-stream;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << root_
      << ";\n    client_max_body_size 0;\n    location / {\n"
      << location << "    }\n  }\n}\n";
  process_.emplace(std::vector<std::string>{*nginx, "-p", d, "-c", work_.file("nginx.conf")}, work_.file("nginx.log"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port_accepts(port_)) {
    // Gives up after 10 seconds, or at once when nginx has exited, for example over a rejected
    // configuration.
    if (std::chrono::steady_clock::now() > deadline || !process_->running()) {
      stop();
      std::ifstream log(work_.file("error.log"));
      throw std::runtime_error("nginx did not start: " +
                               std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Nginx::stop() {
  if (process_) process_->stop();
}

// Counts access log lines; without count_requests there is no log and the result is 0.
int Nginx::requests() const {
  std::ifstream in(work_.file("access.log"));
  int n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace zelvorn::testing
