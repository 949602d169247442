/*
 * Turns dependency entries of the configuration into objects that fetch files into a directory:
 * from a local path, a path named by an environment variable, an HTTP download or a git clone. For
 * each kind, from_config checks the entry and throws ConfigError when it does not fit, and fetch
 * does the work and then records the result in local_path_. The name under the output directory
 * comes from the source, so it passes check_file_name before it is joined to a path. Directories
 * are copied in two passes, the first of which only checks.
 */
#include "build/dependencies.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "api/http.hpp"
#include "api/resumable.hpp"
#include "build/errors.hpp"
#include "build/process.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "cli/utils.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace zelvorn::build {

namespace {

// The text under `key` of a mapping; throws when absent or not text (the
// kind's constructor then does not accept the entry).
std::string text_member(const json& mapping, const char* key) {
  // The mapping test comes first so that a list or plain value ends in ConfigError too, rather
  // than in an exception of the JSON library.
  if (!mapping.is_object()) throw ConfigError("not a mapping");
  auto it = mapping.find(key);
  if (it == mapping.end() || !it->is_string()) throw ConfigError(std::string("no ") + key);
  return it->get<std::string>();
}

// The mapping under `key` that holds text under `source_key`.
std::string source_of(const json& entry, const char* key, const char* source_key) {
  if (!entry.is_object()) throw ConfigError("not a mapping");
  // What lies under the key may be of any type here; text_member rejects it if it is not a
  // mapping. For an entry with path: {src: a}, the keys "path" and "src" give "a".
  auto it = entry.find(key);
  if (it == entry.end()) throw ConfigError(std::string("no ") + key);
  return text_member(*it, source_key);
}

// Works on the text alone, without looking at the disk or following links. "./a//b/../c/" becomes
// "a/c"; a lone "/" is kept.
std::string normal(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string last_component(const std::string& path) {
  // Trailing slashes go first, because the filename of "a/b/" would be empty. For "/" the result
  // is still empty, which check_file_name then refuses.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return fs::path(trimmed).filename().string();
}

// Copies a file or a whole directory into `output_dir`; returns the new path.
std::string copy_into(const std::string& source, const std::string& output_dir,
                      const std::vector<std::string>& exclude) {
  std::string name = last_component(source);
  check_file_name(name, "dependency name");
  std::string target = (fs::path(output_dir) / name).string();
  // The two cases treat an existing target differently: copy_tree refuses it, while a single file
  // replaces an earlier file of the same name. The exclude patterns apply only to directories.
  if (fs::is_directory(source)) {
    copy_tree(source, target, exclude);
  } else {
    fs::create_directories(output_dir);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  }
  return target;
}

// The path is relative to the copied root, so leading slashes of a pattern are dropped: "/docs"
// matches "docs". With no flags set, fnmatch lets "*" match slashes as well, so "*.o" also
// excludes "sub/x.o".
bool excluded(const std::string& relative, const std::vector<std::string>& patterns) {
  for (const auto& pattern : patterns) {
    size_t first = pattern.find_first_not_of('/');
    std::string stripped = first == std::string::npos ? "" : pattern.substr(first);
    if (::fnmatch(stripped.c_str(), relative.c_str(), 0) == 0) return true;
  }
  return false;
}

// A symbolic link is copied as a link only when it points inside the copied
// tree (relative, and resolving below the root): anything else would point
// at a path of the build host that the image does not have.
void check_link(const fs::path& src_root, const fs::path& link) {
  // This is the text stored in the link, not yet resolved; a relative one counts from the
  // directory that holds the link.
  const fs::path target = fs::read_symlink(link);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(src_root, ec);
  // The weak form also accepts a target that does not exist. With root /p/dep, a link /p/dep/a/l
  // to "../b" resolves to /p/dep/b and passes, while "../../x" resolves to /p/x and is refused.
  const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
  auto inside = [&] {
    auto mismatch = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    return mismatch.first == root.end();
  };
  if (target.is_absolute() || ec || !inside())
    throw ConfigError("Symbolic link " + link.string() + " points outside the dependency " + src_root.string() +
                      " (to " + target.string() + "); its target would not exist in the image");
}

// Walks the tree once with `copy` off to check every entry before anything
// is written, then once with it on.
void copy_dir_entries(const fs::path& src_root, const fs::path& dir, const fs::path& dst,
                      const std::vector<std::string>& exclude, bool copy) {
  // The listing is read in full and sorted, so the order of copying, and which bad link is
  // reported first, does not depend on the file system.
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    std::string relative = entry.path().lexically_relative(src_root).string();
    if (excluded(relative, exclude)) continue;
    fs::path target = dst / entry.path().filename();
    // Links must be tested first: is_directory follows them, so a link to a directory would
    // otherwise be walked and copied as a real one, and a link to a parent could recurse without
    // end.
    if (entry.is_symlink()) {
      if (copy) {
        fs::copy_symlink(entry.path(), target);
      } else {
        check_link(src_root, entry.path());
      }
    } else if (entry.is_directory()) {
      // Passing the source directory gives the new one its permissions. It has to exist before the
      // descent writes into it.
      if (copy) fs::create_directory(target, entry.path());
      copy_dir_entries(src_root, entry.path(), target, exclude, copy);
    } else if (copy) {
      fs::copy_file(entry.path(), target);
    }
  }
}

}  // namespace

// The name becomes one component below an output directory. A slash or ".." would lead elsewhere,
// an empty name or "." would mean the directory itself, and a null character would cut the path
// short in system calls.
void check_file_name(const std::string& name, const std::string& what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw ConfigError("Invalid " + what + ": '" + name + "'");
}

void copy_tree(const std::string& src, const std::string& dst, const std::vector<std::string>& exclude) {
  // symlink_status does not follow links, so a dangling link at the destination also counts as
  // existing.
  if (fs::exists(fs::symlink_status(dst)))
    throw ZelvornException("Unable to copy " + src + ": " + dst + " already exists");
  // The checking pass runs before the destination is created, so a bad link deep in the tree
  // leaves nothing behind.
  copy_dir_entries(fs::path(src), fs::path(src), fs::path(dst), exclude, false);
  fs::create_directories(fs::path(dst).parent_path());
  // The parents get default permissions, but the top directory takes those of the source, as the
  // directories below it do.
  fs::create_directory(dst, src);
  copy_dir_entries(fs::path(src), fs::path(src), fs::path(dst), exclude, true);
}

// ---- local path -------------------------------------------------------------

LocalPathDependency::LocalPathDependency(std::string src, std::string img_dest, std::vector<std::string> exclude)
    : BaseDependency(std::move(img_dest)), src_(std::move(src)), exclude_(std::move(exclude)) {}

// A relative src is joined to the configuration directory, while an absolute one replaces it, as
// the path operator does. An exclude of null is treated like an absent one.
std::shared_ptr<AbstractDependency> LocalPathDependency::from_config(const json& entry,
                                                                     const std::string& config_dir) {
  std::string src = source_of(entry, "path", "src");
  std::string dst = text_member(entry, "dst");
  std::vector<std::string> exclude;
  if (auto it = entry.find("exclude"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) throw ConfigError("exclude must be a list");
    for (const auto& pattern : *it) {
      if (!pattern.is_string()) throw ConfigError("exclude must be a list of text");
      exclude.push_back(pattern.get<std::string>());
    }
  }
  return std::make_shared<LocalPathDependency>((fs::path(config_dir) / src).string(), dst, exclude);
}

// The source is looked for now rather than when the entry is read, so a configuration can be
// loaded before its files exist.
void LocalPathDependency::fetch(const std::string& output_dir) {
  std::string source = normal(src_);
  if (!fs::exists(source)) throw FileNotFound("Dependency path " + source + " not found");
  local_path_ = copy_into(source, output_dir, exclude_);
}

// ---- local path from an environment variable ----------------------------------

LocalEnvPathDependency::LocalEnvPathDependency(std::string variable, std::string config_dir, std::string img_dest,
                                               bool optional)
    : BaseDependency(std::move(img_dest)),
      variable_(std::move(variable)),
      config_dir_(std::move(config_dir)),
      optional_(optional) {}

// The variable's name is kept, not its value; the environment is read at fetch time. Without an
// optional key the dependency is required.
std::shared_ptr<AbstractDependency> LocalEnvPathDependency::from_config(const json& entry,
                                                                        const std::string& config_dir) {
  std::string variable = source_of(entry, "path", "env");
  std::string dst = text_member(entry, "dst");
  bool optional = false;
  if (auto it = entry.find("optional"); it != entry.end() && !it->is_null()) {
    if (!it->is_boolean()) throw ConfigError("optional must be a boolean");
    optional = it->get<bool>();
  }
  return std::make_shared<LocalEnvPathDependency>(variable, config_dir, dst, optional);
}

// An unset variable, an empty one and one naming a missing path are treated alike: an optional
// dependency returns without setting local_path_, a required one throws.
void LocalEnvPathDependency::fetch(const std::string& output_dir) {
  const char* value = std::getenv(variable_.c_str());
  if (!value || !*value || !fs::exists(value)) {
    if (optional_) return;
    throw ZelvornException("Environment variable " + variable_ + " not found");
  }
  std::string source = normal((fs::path(config_dir_) / value).string());
  if (fs::path(value).is_absolute()) source = normal(value);
  if (!fs::exists(source)) {
    if (optional_) return;
    throw ZelvornException("Environment variable " + variable_ + " not found");
  }
  // This kind has no exclude list, so a directory is copied whole.
  local_path_ = copy_into(source, output_dir, {});
}

// ---- HTTP ---------------------------------------------------------------------

HttpDependency::HttpDependency(std::string url, std::string img_dest)
    : BaseDependency(std::move(img_dest)), url_(std::move(url)) {}

std::shared_ptr<AbstractDependency> HttpDependency::from_config(const json& entry, const std::string&) {
  return std::make_shared<HttpDependency>(source_of(entry, "http", "src"), text_member(entry, "dst"));
}

void HttpDependency::fetch(const std::string& output_dir) {
  // For a URL that ends in "/tools/a.tgz" the name is "a.tgz". One that ends in a slash gives an
  // empty name, which the next check refuses.
  std::string name = url_.substr(url_.rfind('/') + 1);
  check_file_name(name, "file name in URL " + url_);
  fs::create_directories(output_dir);
  std::string target = (fs::path(output_dir) / name).string();
  api::HttpClient client;
  cli::Progress progress("Downloading " + name);
  // A download cut or killed before continues from where it stopped: its
  // part waits in the user's cache, since the fetch directory is temporary.
  const std::string parts = cli::home_dir() + "/.cache/zelvorn/downloads";
  // Parts of other downloads that nothing continued for a week are left-overs.
  api::sweep_parts(parts, {api::part_name(url_)}, std::chrono::hours(24 * 7));
  // The total is optional because a server need not state the size. The callback holds references
  // to locals, which is fine as it is used while this call runs.
  const auto got = api::download_resumable(client, url_, target, parts, [&](uint64_t done, std::optional<uint64_t> total) {
    progress.update(done, total);
  });
  progress.finish();
  // A download that started at byte 0 logs nothing here.
  if (got.resumed_from) spdlog::info("Continued the download of {} from byte {}", name, got.resumed_from);
  local_path_ = target;
}

// ---- git ----------------------------------------------------------------------

GitDependency::GitDependency(std::string url, std::optional<std::string> branch, std::string img_dest)
    : BaseDependency(std::move(img_dest)), url_(std::move(url)), branch_(std::move(branch)) {}

std::shared_ptr<AbstractDependency> GitDependency::from_config(const json& entry, const std::string&) {
  std::string url = source_of(entry, "git", "src");
  std::optional<std::string> branch;
  // source_of has thrown already if there is no git mapping, so at() finds it.
  const json& git = entry.at("git");
  // Without a branch, or with null, no -b is passed and git checks out the remote's default
  // branch.
  if (auto it = git.find("branch"); it != git.end() && !it->is_null()) {
    if (!it->is_string()) throw ConfigError("branch must be text");
    branch = it->get<std::string>();
  }
  return std::make_shared<GitDependency>(url, branch, text_member(entry, "dst"));
}

std::string GitDependency::str() const {
  return branch_ ? "Git repo -> git clone -b " + *branch_ + " " + url_ : "Git repo -> git clone " + url_;
}

void GitDependency::fetch(const std::string& output_dir) {
  std::string name = last_component(url_);
  // ".../tool/.git" names the repository "tool".
  if (name == ".git") name = last_component(url_.substr(0, url_.find_last_not_of('/') + 1 - 5));
  // The length test keeps a bare ".git" from becoming an empty name. A URL ending in
  // "/team/tool.git" is cloned into "tool".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".git") == 0) name.resize(name.size() - 4);
  // Checked after the suffix is removed, because the removal can create a bad name: "...git" turns
  // into "..".
  check_file_name(name, "repository directory name");
  fs::create_directories(output_dir);
  std::string target = (fs::path(output_dir) / name).string();
  // "--" keeps a URL or branch that begins with "-" from being read as an option.
  std::vector<std::string> argv{"git", "clone"};
  if (branch_) {
    argv.push_back("-b");
    argv.push_back(*branch_);
  }
  argv.push_back("--");
  argv.push_back(url_);
  // The directory is given explicitly, so the clone lands at the name worked out above and not at
  // one git derives by itself.
  argv.push_back(target);
  run_streaming(argv);
  local_path_ = target;
}

// The kinds are told apart by the keys they read: path with src, path with env, http with src, and
// git with src. A new kind needs a from_config of the same form and a line here.
void register_builtin_dependencies() {
  register_dependency_kind("LocalPathDependency", LocalPathDependency::from_config);
  register_dependency_kind("LocalEnvPathDependency", LocalEnvPathDependency::from_config);
  register_dependency_kind("HttpDependency", HttpDependency::from_config);
  register_dependency_kind("GitDependency", GitDependency::from_config);
}

}  // namespace zelvorn::build
