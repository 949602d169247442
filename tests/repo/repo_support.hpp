// Build outputs made by hand, an in-process sandbox with an API client, and
// a recording logger for the repository tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/entities.hpp"
#include "build/build_support.hpp"
#include "element/inventory.hpp"
#include "cli/console.hpp"
#include "sandbox/sandbox.hpp"

namespace zelvorn::repotest {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Polls quickly in every test of this executable (read once, at the first poll).
inline const bool kFastPolls = [] {
  ::setenv("ZELVORN_POLL_INTERVAL", "0.01", 1);
  return true;
}();

// One element version of a build output: files per category as name -> content.
struct OutputElement {
  std::string name;
  std::string version;
  std::map<std::string, std::map<std::string, std::string>> files;  // category -> file -> content
};

// Writes "<dir>/zelvorn-elements/<name>/<version>/<category>/<file>", each
// version's inventory.json and the repository inventory, as a build does.
inline void write_build_output(const std::string& dir, const std::vector<OutputElement>& elements) {
  const fs::path root = fs::path(dir) / "zelvorn-elements";
  std::vector<build::ElementInventory> inventories;
  for (const auto& element : elements) {
    build::CategoryPaths paths;
    const fs::path version_dir = root / element.name / element.version;
    for (const auto& [category, files] : element.files) {
      for (const auto& [file, content] : files) {
        buildtest::write_file((version_dir / category / file).string(), content);
        std::vector<std::string>* list = category == "images"      ? &paths.images
                                         : category == "manifests" ? &paths.manifests
                                         : category == "configs"   ? &paths.configs
                                         : category == "templates" ? &paths.templates
                                                                   : &paths.artifacts;
        list->push_back(file);
      }
    }
    build::ElementInventory inventory(element.name, element.version, paths);
    inventory.save(version_dir.string());
    inventories.push_back(inventory);
  }
  build::save_repository_inventory(root.string(), build::repository_inventory(inventories));
}

inline OutputElement sample_element(const std::string& name = "app", const std::string& version = "1.2.0") {
  return {name,
          version,
          {{"manifests", {{name + ".yaml", "name: " + name + "\nversion: " + version + "\n"}}},
           {"artifacts", {{"openapi.json", "{\"openapi\": \"3.0.0\"}"}, {"data.bin", std::string(70000, 'x')}}}}};
}

class RecordingLogger : public cli::AbstractLogger {
 public:
  std::vector<std::string> lines;
  void error(const std::string& m) override { lines.push_back("E " + m); }
  void warning(const std::string& m) override { lines.push_back("W " + m); }
  void info(const std::string& m) override { lines.push_back(m); }
};

inline constexpr const char* ADMIN_PASSWORD = "Adm1n-repo-pa55";

// An in-process sandbox and a client logged in as its admin.
class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() : server(sandbox::Options{.admin_password = ADMIN_PASSWORD}) {
    if (const char* old = std::getenv("HOME")) old_home = old;
    ::setenv("HOME", home.path().c_str(), 1);  // the token cache lives there
    server.start();
  }
  ~SandboxTest() override {
    server.stop();
    ::setenv("HOME", old_home.c_str(), 1);
  }

  api::CollectionBaseClient client() {
    cli::AuthData auth;
    auth.endpoint = server.url();
    auth.username = "admin";
    auth.password = ADMIN_PASSWORD;
    auth.realm = "repo-tests";
    return api::get_user_api_client(auth);
  }

  int count_requests(const std::string& method, const std::string& path_prefix) const {
    int n = 0;
    for (const auto& r : server.requests()) {
      if (r.method == method && r.path.rfind(path_prefix, 0) == 0) ++n;
    }
    return n;
  }

  buildtest::ScratchDir home;
  std::string old_home;
  sandbox::Server server;
};

}  // namespace zelvorn::repotest
