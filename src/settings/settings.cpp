#include "settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/paths.hpp"
#include "cli/yaml.hpp"

#ifndef ZELVORN_DOCS_CONFIG_URL
#define ZELVORN_DOCS_CONFIG_URL ""
#endif

namespace fs = std::filesystem;

namespace zelvorn::settings {

std::string config_file() { return cli::config_dir() + "/zelvornctl.yaml"; }

json load_config(const std::string& path, bool quiet) {
  try {
    std::error_code ec;
    if (!path.empty() && fs::exists(path, ec)) {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno) +
                                        ": '" + path + "'");
      std::stringstream buf;
      buf << in.rdbuf();
      json cfg = cli::parse_yaml(buf.str(), path);
      if (cfg.is_null()) return json::object();
      if (!cfg.is_object()) throw std::runtime_error("the top level of the settings file is not a mapping");
      return cfg;
    }
  } catch (const std::exception& e) {
    throw CommandError(std::string("Error reading settings: ") + e.what());
  }
  if (!quiet) {
    cli::echo("You don't have a configuration file " + path + ". Please, read the docs " + ZELVORN_DOCS_CONFIG_URL);
  }
  return json::object();
}

void save_config(const json& cfg, const std::string& path) {
  std::string tmp;
  try {
    fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    fs::create_directories(dir);
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemps(name.data(), 4);  // owner-only permissions
    if (fd < 0) throw std::runtime_error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
    tmp = name.data();
    std::string text = cli::dump_yaml(cfg, cli::kSettingsStyle);
    if (cfg.is_object() && cfg.empty()) text = "{}\n";
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("[Errno ") + std::to_string(err) + "] " + std::strerror(err));
      }
      written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      throw std::runtime_error(std::string("[Errno ") + std::to_string(errno) + "] " + std::strerror(errno));
    }
    fs::rename(tmp, target);
    tmp.clear();
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  } catch (const std::exception& e) {
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    throw CommandError(std::string("Error writing settings: ") + e.what());
  }
}

std::optional<std::string> get_current_realm(const json& cfg) {
  if (!cfg.is_object() || !cfg.contains("current-realm")) return std::nullopt;
  const json& v = cfg["current-realm"];
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : cli::value_text(v);
}

json get_realm(const json& cfg, const std::optional<std::string>& name) {
  std::optional<std::string> realm = name ? name : get_current_realm(cfg);
  if (!realm || !cfg.is_object() || !cfg.contains("realms") || !cfg["realms"].is_object()) return json::object();
  const json& realms = cfg["realms"];
  if (!realms.contains(*realm) || !realms[*realm].is_object()) return json::object();
  return realms[*realm];
}

json get_context(const json& realm, const std::optional<std::string>& name, const std::string& realm_name) {
  if (!realm.is_object() || !realm.contains("contexts") || !realm["contexts"].is_object() ||
      realm["contexts"].empty()) {
    return json::object();
  }
  std::optional<std::string> context = name;
  if (!context && realm.contains("current-context") && realm["current-context"].is_string()) {
    context = realm["current-context"].get<std::string>();
  }
  if (!context || context->empty()) throw CommandError("No current context");
  const json& contexts = realm["contexts"];
  if (!contexts.contains(*context)) {
    throw CommandError("context '" + *context + "' not found for realm '" + realm_name + "'");
  }
  const json& entry = contexts[*context];
  return entry.is_object() ? entry : json::object();
}

json get_repo(const json& cfg, const std::string& name) {
  if (!cfg.is_object() || !cfg.contains("repositories") || !cfg["repositories"].is_object()) return json::object();
  const json& repos = cfg["repositories"];
  if (!repos.contains(name) || !repos[name].is_object()) return json::object();
  return repos[name];
}

}  // namespace zelvorn::settings
