// Element repositories served over HTTP on loopback for the reader and the
// manifest validation tests: a repository written by the file-system driver,
// served by a real nginx (autoindex, tests/support/nginx.hpp) or by Python's http.server, and a
// scripted cpp-httplib server for hostile or slow answers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/local_server.hpp"
#include "build/build_support.hpp"
#include "element/inventory.hpp"
#include "element/fs_driver.hpp"
#include "support/net.hpp"
#include "support/nginx.hpp"

namespace zelvorn::repotest {

namespace fs = std::filesystem;
using buildtest::read_file;
using buildtest::ScratchDir;
using buildtest::write_file;

// ---- processes and ports ---------------------------------------------------------

inline int free_port() { return zelvorn::testing::free_loopback_port(); }
using zelvorn::testing::BackgroundProcess;
using zelvorn::testing::port_accepts;

// The program's path when it is an executable file, else the first match on PATH.
inline std::optional<std::string> find_program(const std::string& name, const std::string& preferred = "") {
  if (!preferred.empty() && ::access(preferred.c_str(), X_OK) == 0) return preferred;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// A static file server over a directory tree on a loopback port.
class StaticServer {
 public:
  virtual ~StaticServer() = default;
  virtual std::string kind() const = 0;
  // "http://127.0.0.1:<port>"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 protected:
  // Waits until the port accepts connections; throws with the log otherwise.
  void await(BackgroundProcess& process, const std::string& log) {
    for (int i = 0; i < 600; ++i) {
      if (port_accepts(port_)) return;
      if (!process.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::string text;
    try {
      text = read_file(log);
    } catch (...) {
    }
    throw std::runtime_error(kind() + " did not start: " + text);
  }
  int port_ = free_port();
  ScratchDir work_;
};

// nginx with directory listings ("autoindex on").
class NginxServer : public StaticServer {
 public:
  static bool available() { return zelvorn::testing::Nginx::available(); }

  explicit NginxServer(const std::string& root) : nginx_({.root = root, .autoindex = true}) { port_ = nginx_.port(); }
  std::string kind() const override { return "nginx"; }

 private:
  zelvorn::testing::Nginx nginx_;
};

// python3 -m http.server --bind 127.0.0.1 PORT --directory ROOT
class PythonServer : public StaticServer {
 public:
  static std::optional<std::string> program() { return find_program("python3"); }

  explicit PythonServer(const std::string& root) {
    const std::string log = work_.path() + "/server.log";
    process_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{*program(), "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_),
                                 "--directory", root},
        log);
    await(*process_, log);
  }
  std::string kind() const override { return "python"; }

 private:
  std::unique_ptr<BackgroundProcess> process_;
};

// ---- scripted server ---------------------------------------------------------------

// cpp-httplib on a loopback port, recording the paths it was asked for and
// the User-Agent of each request.
class ScriptedServer : public api::testing::LocalServer {
 public:
  ScriptedServer() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      paths_.push_back(req.path);
      agents_.push_back(req.get_header_value("User-Agent"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> agents() {
    std::lock_guard lock(mutex_);
    return agents_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::vector<std::string> agents_;
};

// ---- a sample repository -----------------------------------------------------------

// Pushes one element version through the file-system driver from files
// written under `sources`; `files` maps "<category>/<name>" to content.
inline build::ElementInventory push_version(repo::FSRepoDriver& driver, const std::string& sources,
                                            const std::string& name, const std::string& version,
                                            const std::vector<std::pair<std::string, std::string>>& files,
                                            bool latest = false) {
  build::CategoryPaths paths;
  for (const auto& [rel, content] : files) {
    std::string category = rel.substr(0, rel.find('/'));
    std::string path = sources + "/" + name + "/" + version + "/" + rel;
    write_file(path, content);
    if (category == "images") paths.images.push_back(path);
    else if (category == "manifests") paths.manifests.push_back(path);
    else if (category == "configs") paths.configs.push_back(path);
    else if (category == "templates") paths.templates.push_back(path);
    else paths.artifacts.push_back(path);
  }
  build::ElementInventory inventory(name, version, std::move(paths));
  driver.push(inventory, latest);
  return inventory;
}

// Writes the repository inventory of every version directory (not `latest`).
inline void write_repository_inventory(const repo::FSRepoDriver& driver) {
  std::vector<build::ElementInventory> inventories;
  for (const auto& element : fs::directory_iterator(driver.elements_path())) {
    if (!element.is_directory()) continue;
    for (const auto& version : fs::directory_iterator(element.path())) {
      if (version.path().filename() == "latest") continue;
      inventories.push_back(build::ElementInventory::load(version.path().string()));
    }
  }
  build::save_repository_inventory(driver.elements_path(), build::repository_inventory(inventories));
}

// Lets the servers' worker users read a private temporary tree.
inline void open_for_reading(const std::string& root) {
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace zelvorn::repotest
