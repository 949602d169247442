#include "stand/cache.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "api/crypto.hpp"
#include "api/http.hpp"
#include "api/resumable.hpp"
#include "element/json_file.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "element/fs_driver.hpp"
#include <spdlog/spdlog.h>

namespace zelvorn::stand {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string url_path(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  if (start == std::string::npos) return "";
  std::string path = url.substr(start);
  const auto end = path.find_first_of("?#");
  return end == std::string::npos ? path : path.substr(0, end);
}

// A file name from a remote inventory: its last path component only.
std::string remote_file_name(const std::string& path) {
  // Trailing slashes go first, so "images/disk.qcow2/" still gives "disk.qcow2" instead of an
  // empty name.
  std::string name = path;
  while (!name.empty() && name.back() == '/') name.pop_back();
  const auto slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  // The name is joined to a local directory later, so names that would point at that directory or
  // its parent are refused.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    throw InvalidValue(fmt::format("Refusing the file name of '{}' in the remote inventory", path));
  return name;
}

// One file to fetch: `url` is the remote source and `local` the final path below the version
// directory.
struct Planned {
  std::string category, file_name, url;
  fs::path local;
};

// Filters only the "images" category. ".qcow2" is six characters long, so the size test asks for
// at least one character before the extension.
bool wanted(const std::string& category, const std::string& file_name) {
  return category != "images" || (file_name.size() > 6 && file_name.ends_with(".qcow2"));
}

// Partial downloads wait here for the next run; a download cut or killed
// continues from where it stopped.
fs::path parts_dir(const std::string& root) { return fs::path(root) / ".partial"; }

void download_file(api::HttpClient& http, const Planned& file, const fs::path& parts) {
  fs::create_directories(file.local.parent_path());
  if (fs::exists(file.local)) {
    cli::Progress::skipped(cli::paint("Cached", cli::Color::Dim, cli::color_enabled(stdout)) + " " + file.file_name);
    return;
  }
  cli::Progress progress("Downloading " + file.file_name);
  const auto got = api::download_resumable(http, file.url, file.local.string(), parts.string(),
                                           [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                                             progress.update(done, total);
                                           });
  progress.finish();
  if (got.resumed_from)
    spdlog::info("Continued the download of {} from byte {}", file.file_name, got.resumed_from);
}

// Files left under a version directory by the downloads of older releases,
// which wrote beside the final name.
void remove_stray_parts(const fs::path& version_dir) {
  std::error_code ec;
  if (!fs::is_directory(version_dir, ec)) return;
  std::vector<fs::path> stray;
  for (auto it = fs::recursive_directory_iterator(version_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename().string().ends_with(".part")) stray.push_back(it->path());
  }
  for (const auto& path : stray) fs::remove(path, ec);
}

// The cache root as a file-system repository with its repository inventory.
// A root left half-made or half-deleted (elements directory or meta file
// without the inventory) is completed rather than refused.
void prepare_cache(repo::FSRepoDriver& cache, const fs::path& repo_inventory) {
  if (fs::exists(repo_inventory)) return;
  if (!fs::exists(cache.elements_path()) && !fs::exists(cache.meta_path())) {
    cache.init_repo();
  } else {
    fs::create_directories(cache.elements_path());
    if (!fs::exists(cache.meta_path())) build::write_json_file(cache.meta_path(), repo::RepoMetaV1{}.to_dict(), false);
  }
  // Starts with an empty element list; versions are added to it as they are downloaded.
  build::save_repository_inventory(cache.elements_path(), json{{"elements", json::object()}});
}

// An inventory that cannot be read counts as having no entry, which leads to a new download
// instead of an error.
bool has_entry(const fs::path& repo_inventory, const std::string& name, const std::string& version) {
  try {
    const json all = build::load_repository_elements(repo_inventory.string());
    return all.contains(name) && all[name].is_object() && all[name].contains(version);
  } catch (const std::exception&) {
    return false;
  }
}

// Removes a cached version: its directory and its repository entry.
void forget(repo::FSRepoDriver& cache, const fs::path& repo_inventory, const std::string& name,
            const std::string& version, const fs::path& version_dir) {
  // Runs while another exception is being handled too, so failures to delete are ignored here and
  // inventory errors are only logged below.
  std::error_code ec;
  fs::remove_all(version_dir, ec);
  try {
    json all = build::load_repository_elements(repo_inventory.string());
    if (!all.contains(name) || !all[name].is_object() || !all[name].contains(version)) return;
    all[name].erase(version);
    // A name whose last version is gone is dropped as well, so no empty objects stay behind.
    if (all[name].empty()) all.erase(name);
    build::save_repository_inventory(cache.elements_path(), json{{"elements", all}});
  } catch (const std::exception& e) {
    spdlog::debug("Cannot drop {} {} from the cache inventory: {}", name, version, e.what());
  }
}

}  // namespace

std::string inventory_cache_root() { return cli::home_dir() + "/.cache/zelvorn"; }

std::pair<std::string, std::string> cache_name_and_version(const std::string& base_url) {
  std::vector<std::string> segments;
  const std::string path = url_path(base_url);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(pos, end - pos);
    if (!seg.empty() && seg != "..") segments.push_back(seg);
    pos = end + 1;
  }
  if (segments.size() >= 2) return {segments[segments.size() - 2], segments.back()};
  return {"unknown", api::sha256_hex(base_url).substr(0, 16)};
}

build::ElementInventory get_element_inventory_from_url(const std::string& url,
                                                       const std::optional<std::string>& cache_root) {
  const std::string root = cache_root.value_or(inventory_cache_root());
  repo::FSRepoDriver cache(root, "inventory_cache");
  const fs::path repo_inventory = fs::path(cache.elements_path()) / "inventory.json";
  prepare_cache(cache, repo_inventory);

  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.ends_with("/inventory.json")) base.resize(base.size() - std::string("/inventory.json").size());

  const auto [name, version] = cache_name_and_version(base);
  repo::check_path_component(name, "element name");
  repo::check_path_component(version, "version");
  const fs::path version_dir = fs::path(cache.elements_path()) / name / version;
  // "Complete" is the repository entry, written last; a version directory
  // without one (or one that does not read back) is downloaded again.
  if (fs::exists(version_dir / "inventory.json")) {
    if (has_entry(repo_inventory, name, version)) {
      try {
        auto cached = cache.inventory(name, version);
        cli::echo(fmt::format("Using cached inventory from {}", version_dir.string()), cli::Color::Cyan);
        return cached;
      } catch (const std::exception& e) {
        spdlog::debug("The cached {} {} does not read back ({}); downloading it again", name, version, e.what());
      }
    }
    forget(cache, repo_inventory, name, version, version_dir);
  }

  json written;
  try {
    api::HttpClient http;  // one client: its connection serves every download
    json remote;
    {
      cli::StatusLine transient(fmt::format("Downloading inventory.json from {}", base));
      remote = http.get(base + "/inventory.json").json_body();
    }
    if (!remote.is_object() && !remote.is_array())
      throw InvalidValue(fmt::format("The inventory at {} is neither an object nor a list", base));
    std::vector<json*> inventories;
    if (remote.is_array()) {
      for (auto& item : remote) inventories.push_back(&item);
    } else {
      inventories.push_back(&remote);
    }

    // Every name is checked before anything is written.
    std::vector<Planned> plan;
    for (json* inv : inventories) {
      if (!inv->is_object()) throw InvalidValue(fmt::format("The inventory at {} lists a non-object", base));
      for (const auto& category : build::ElementInventory::categories()) {
        auto it = inv->find(category);
        if (it == inv->end() || it->is_null()) continue;
        if (!it->is_array()) throw InvalidValue(fmt::format("The inventory at {}: '{}' is not a list", base, category));
        json local_paths = json::array();
        for (const auto& entry : *it) {
          if (!entry.is_string()) throw InvalidValue(fmt::format("The inventory at {}: '{}' lists a non-text", base, category));
          const std::string file_name = remote_file_name(entry.get<std::string>());
          if (!wanted(category, file_name)) continue;
          const fs::path local = version_dir / category / file_name;
          plan.push_back({category, file_name,
                          base + "/" + api::percent_encode(category) + "/" + api::percent_encode(file_name), local});
          local_paths.push_back(fs::absolute(local).string());
        }
        *it = local_paths;
      }
    }

    written = remote.is_array() ? (remote.empty() ? json::object() : remote[0]) : remote;
    // What the cache will answer must read back before anything is kept.
    try {
      build::ElementInventory::from_dict(written);
    } catch (const std::exception& e) {
      throw ZelvornException(fmt::format("The inventory at {} is not a valid element inventory: {}", base, e.what()));
    }
    fs::create_directories(version_dir);
    remove_stray_parts(version_dir);
    // The parts of this version are continued; those that no live run holds
    // and this one does not need are left-overs.
    std::set<std::string> keep;
    for (const auto& file : plan) keep.insert(api::part_name(file.url));
    api::sweep_parts(parts_dir(root).string(), keep);
    for (const auto& file : plan) download_file(http, file, parts_dir(root));
    build::write_json_file((version_dir / "inventory.json").string(), remote, false);

    json all = build::load_repository_elements(repo_inventory.string());
    all[name][version] = written;
    build::save_repository_inventory(cache.elements_path(), json{{"elements", all}});
    return cache.inventory(name, version);
  } catch (...) {
    forget(cache, repo_inventory, name, version, version_dir);
    throw;
  }
}

}  // namespace zelvorn::stand
