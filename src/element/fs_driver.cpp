/*
 * Stores element versions on a file system as element/version/category/file below the elements
 * directory, each version with a JSON inventory of its file names. That inventory is the mark of a
 * finished version: push writes it last, removal deletes it first, and push, pull and list go by
 * its presence. A push checks its source files, tidies what a stopped push left, copies the
 * categories and then writes the inventory; on request it repeats the copy into the "latest"
 * directory. The skip counters are members that push resets and copy_categories raises, so one
 * driver object should run one push at a time.
 */
#include "element/fs_driver.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "element/json_file.hpp"
#include "cli/errors.hpp"
#include "cli/progress.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"
#include "cli/version.hpp"
#include "element/errors.hpp"

namespace fs = std::filesystem;

namespace zelvorn::repo {

namespace {

// Owns one file descriptor and closes it on scope exit, including when an exception passes.
// Copying is disabled because two owners would close the same number twice; a negative value means
// there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over and leaves -1 behind, so the destructor does not close it again.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The reason is taken from errno, so errno must still hold the code of the failed call, or be set
// by hand, when this is called.
[[noreturn]] void copy_failed(const std::string& src, const std::string& dst) {
  throw ZelvornException("Unable to copy " + src + " to " + dst + ": " + std::strerror(errno));
}

// Removes a temporary file unless it was renamed into place.
struct PartialFile {
  std::string path;
  bool keep = false;
  ~PartialFile() {
    if (!keep) ::unlink(path.c_str());
  }
};

// Copies the content of the file `src` to `dst` (its permissions are not
// taken over), counting the bytes in `progress`. The copy is written under a
// temporary name beside `dst`, forced to disk and renamed into place, so
// `dst` never holds a part.
void copy_file_content(const std::string& src, const std::string& dst, cli::Progress& progress) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) copy_failed(src, dst);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) copy_failed(src, dst);
  // Opening a directory read-only succeeds, so it has to be caught here, before a temporary file
  // is created; errno is set by hand because no call failed.
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    copy_failed(src, dst);
  }
  const fs::path target(dst);
  // For "/r/a.img" and process 42 the temporary name is "/r/.a.img.part-42". Being in the same
  // directory keeps the later rename within one file system, and the process id keeps two pushing
  // processes apart.
  PartialFile partial{(target.parent_path() / ("." + target.filename().string() + ".part-" +
                                               std::to_string(::getpid())))
                          .string()};
  Fd out(::open(partial.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.get() < 0) copy_failed(src, dst);

  // Copying starts with copy_file_range and changes to read and write, for the rest of the file,
  // once the kernel turns the call down.
  bool kernel_copy = true;
  std::unique_ptr<char[]> buffer;  // for file systems without copy_file_range
  constexpr size_t kBuffer = 1 << 20;
  while (true) {
    ssize_t n = -1;
    if (kernel_copy) {
      // Pieces of 64 MiB: progress is seen, and the calls cost nothing.
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 26, 0);
      // These codes mean that the call does not work for this pair of files, not that the data is
      // bad. Both methods use and advance the descriptors' own offsets, so the fallback carries on
      // where the kernel copy stopped.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
      n = ::read(in.get(), buffer.get(), kBuffer);
      // A write may take fewer bytes than offered: with n = 1000 and 600 written, the next round
      // offers the 400 bytes from offset 600. For n of 0 or below the loop does not run and the
      // checks after it decide.
      for (ssize_t done = 0; n > 0 && done < n;) {
        ssize_t w = ::write(out.get(), buffer.get() + done, static_cast<size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          copy_failed(src, dst);
        }
        done += w;
      }
    }
    // End of file is tested before the stop request, so a file that is already read to its end is
    // still put in place.
    if (n == 0) break;
    cli::check_stop();  // the part goes with the unwinding
    if (n < 0) {
      // A call interrupted by a signal is repeated; a stop request has already been dealt with by
      // check_stop above.
      if (errno == EINTR) continue;
      copy_failed(src, dst);
    }
    progress.add(static_cast<std::uint64_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing content.
  if (::fsync(out.get()) != 0) copy_failed(src, dst);
  // Closed by hand because some file systems report a write error only at close, and a destructor
  // could not pass it on.
  if (::close(out.release()) != 0) copy_failed(src, dst);
  // Replaces an existing `dst` in one step: a reader sees the old file or the new one.
  if (::rename(partial.path.c_str(), dst.c_str()) != 0) copy_failed(src, dst);
  partial.keep = true;
}

// Whether `target` already holds exactly the content of `source` (a file
// an earlier push that was stopped had copied whole).
bool same_file(const std::string& source, const fs::path& target) {
  std::error_code ec;
  // The cheap tests run first, so content is read only for equal sizes. symlink_status does not
  // follow links, so a link at the target never counts as the same file.
  if (!fs::is_regular_file(fs::symlink_status(target, ec)) || fs::file_size(source, ec) != fs::file_size(target, ec))
    return false;
  Fd a(::open(source.c_str(), O_RDONLY | O_CLOEXEC)), b(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  constexpr size_t kBuffer = 1 << 20;
  auto x = std::make_unique_for_overwrite<char[]>(kBuffer), y = std::make_unique_for_overwrite<char[]>(kBuffer);
  while (true) {
    const ssize_t n = ::read(a.get(), x.get(), kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    ssize_t m = 0;
    // The two reads may return different amounts, so the second buffer is filled up to exactly n
    // bytes before comparing; a target that ends early is a difference.
    while (m < n) {
      const ssize_t got = ::read(b.get(), y.get() + m, static_cast<size_t>(n - m));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      m += got;
    }
    // The source is at its end and all earlier blocks matched; two empty files get here in the
    // first round.
    if (n == 0) return true;
    if (std::memcmp(x.get(), y.get(), static_cast<size_t>(n)) != 0) return false;
  }
}

// Removes from a version directory left by a stopped push what it does not
// list: its unfinished parts (their writer is gone: the version is
// ours now) and files no longer in the inventory.
void tidy_unfinished(const fs::path& dir, const ElementInventory& inventory) {
  std::error_code ec;
  for (const auto& category_entry : fs::directory_iterator(dir, ec)) {
    const std::string category = category_entry.path().filename().string();
    const auto& categories = ElementInventory::categories();
    // Only directories named after a known category survive at this level; stray files and unknown
    // directories go.
    if (!category_entry.is_directory(ec) ||
        std::find(categories.begin(), categories.end(), category) == categories.end()) {
      fs::remove_all(category_entry.path(), ec);
      continue;
    }
    std::set<std::string> listed;
    // Only names are compared here: if "a.img" is listed, "a.img" stays and ".a.img.part-42" goes.
    // Whether the content of a kept file is right is decided later by same_file.
    for (const auto& file : inventory.paths(category)) listed.insert(build::path_file_name(file));
    for (const auto& entry : fs::directory_iterator(category_entry.path(), ec))
      if (!listed.count(entry.path().filename().string())) fs::remove_all(entry.path(), ec);
  }
}

// A version directory counts only once its inventory file is there: it is
// written last, so a push cut short leaves a directory without one.
bool complete(const fs::path& version_dir) {
  std::error_code ec;
  return fs::is_regular_file(version_dir / ElementInventory::file_name, ec);
}

// Removes a version directory, its inventory first, so that what an
// interrupted removal leaves behind counts as absent.
void remove_version_dir(const fs::path& version_dir) {
  std::error_code ec;
  // An error here is ignored, but remove_all below throws on failure. A directory that does not
  // exist is no error for either call, so the first "latest" push passes too.
  fs::remove(version_dir / ElementInventory::file_name, ec);
  fs::remove_all(version_dir);
}

// The element inventory file as a repository stores it: every path replaced
// by its file name.
json stored_inventory(const ElementInventory& inventory) {
  // A source path such as "/build/out/a.img" is stored as "a.img", so the inventory stays true
  // wherever the version directory is copied. The categories are listed one by one: a new one has
  // to be added here as well, or it would be absent from the stored file.
  build::CategoryPaths names;
  auto base_names = [](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(build::path_file_name(p));
    return out;
  };
  const auto& all = inventory.all_paths();
  names.images = base_names(all.images);
  names.manifests = base_names(all.manifests);
  names.configs = base_names(all.configs);
  names.templates = base_names(all.templates);
  names.artifacts = base_names(all.artifacts);
  return ElementInventory(inventory.name(), inventory.version(), std::move(names)).to_dict();
}

}  // namespace

// Guards every name that becomes a directory. A ".." would step out of the elements directory, a
// leading "/" would make the path join drop everything before it, and a zero byte would cut the
// path short in system calls.
void check_path_component(const std::string& value, const std::string& what) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
      value.find('\0') != std::string::npos)
    throw InvalidValue("Invalid " + what + " '" + value +
                       "': it must be a single path component without '/'");
}

// The types are checked before get, so wrong input gives this message and not a json exception.
// Further members are ignored, and any integer passes as schema version.
RepoMetaV1 RepoMetaV1::from_dict(const json& mapping) {
  if (!mapping.is_object() || !mapping.contains("schema_version") || !mapping.contains("name") ||
      !mapping["schema_version"].is_number_integer() || !mapping["name"].is_string())
    throw ZelvornException("Invalid repository meta: 'schema_version' (integer) and 'name' (text) are required");
  RepoMetaV1 meta;
  meta.schema_version = mapping["schema_version"].get<int>();
  meta.name = mapping["name"].get<std::string>();
  return meta;
}

FSRepoDriver::FSRepoDriver(std::string root, std::string name,
                           std::shared_ptr<cli::AbstractLogger> logger)
    : root_(std::move(root)), name_(std::move(name)), logger_(std::move(logger)) {}

// A driver made without a logger uses the program's logger, looked up at each call.
cli::AbstractLogger& FSRepoDriver::log() const { return logger_ ? *logger_ : cli::logger(); }

std::string FSRepoDriver::elements_path() const { return (fs::path(root_) / ELEMENTS_DIR).string(); }

std::string FSRepoDriver::meta_path() const { return (fs::path(root_) / REPO_META_FILE).string(); }

// Gives <root>/zelvorn-elements/core/1.2.0 for "core" and "1.2.0". Push, pull, remove and
// inventory get their directories here, so the name check covers them all; it throws InvalidValue
// before the disk is touched.
std::string FSRepoDriver::version_dir(const std::string& element, const std::string& version) const {
  check_path_component(element, "element name");
  check_path_component(version, "version");
  return (fs::path(elements_path()) / element / version).string();
}

std::string FSRepoDriver::elements_inventory_path(const ElementInventory& inventory) const {
  return (fs::path(version_dir(inventory.name(), inventory.version())) / ElementInventory::file_name)
      .string();
}

// The latest copy sits beside the numbered versions, under a fixed name in place of the version.
std::string FSRepoDriver::elements_inventory_path_latest(const ElementInventory& inventory) const {
  return (fs::path(version_dir(inventory.name(), LATEST_DIR)) / ElementInventory::file_name).string();
}

void FSRepoDriver::init_repo() {
  std::error_code ec;
  // Either trace, the directory or the meta file, counts as an existing repository, so neither is
  // overwritten.
  if (fs::exists(elements_path(), ec) || fs::exists(meta_path(), ec))
    throw RepoAlreadyExistsError("Repo " + root_ + " already initialized.");
  fs::create_directories(elements_path());
  build::write_json_file(meta_path(), RepoMetaV1{}.to_dict(), false);
}

void FSRepoDriver::delete_repo() {
  std::error_code ec;
  if (fs::exists(elements_path(), ec)) {
    // fs::remove takes away only an empty directory. A repository that still holds elements
    // therefore fails here, before its meta file is deleted.
    if (!fs::remove(elements_path(), ec) || ec)
      throw ZelvornException("Unable to remove " + elements_path() + ": " +
                             (ec ? ec.message() : std::string("not removed")));
  }
  if (fs::exists(meta_path(), ec)) fs::remove(meta_path());
}

// Files land under their base names in one directory per category; a category without files gets
// no directory. Also used for the latest copy.
void FSRepoDriver::copy_categories(const ElementInventory& inventory, const std::string& target_dir) {
  for (const auto& category : ElementInventory::categories()) {
    const auto& files = inventory.paths(category);
    if (files.empty()) continue;
    fs::path category_dir = fs::path(target_dir) / category;
    fs::create_directories(category_dir);
    for (const auto& file : files) {
      std::string file_name = build::path_file_name(file);
      // Content already in place from a stopped push is counted and skipped, which is what makes a
      // repeated push resume.
      if (same_file(file, category_dir / file_name)) {
        ++skipped_files_;
        skipped_bytes_ += fs::file_size(file);
        continue;
      }
      cli::Progress progress(file_name, fs::file_size(file));
      copy_file_content(file, (category_dir / file_name).string(), progress);
      progress.finish();
      log().info("Pushed " + file_name + " to " + target_dir);
    }
    log().info("Finished pushing " + category);
  }
}

// Steps run from harmless to lasting: names, existing version and source files are checked before
// anything in the repository changes. The latest copy is made only after the version itself is
// complete.
void FSRepoDriver::push(const ElementInventory& inventory, bool latest) {
  const std::string dir = version_dir(inventory.name(), inventory.version());
  std::error_code ec;
  if (complete(dir))
    throw ElementAlreadyExistsError("Element " + inventory.name() + " version " + inventory.version() +
                                    " already exists.");
  // Every listed file must be readable before the version directory is made,
  // so a bad inventory leaves nothing half-written behind.
  for (const auto& category : ElementInventory::categories())
    for (const auto& file : inventory.paths(category))
      if (!fs::is_regular_file(file, ec))
        throw FileNotFound("File " + file + " of element " + inventory.name() + " version " +
                           inventory.version() + " not found");

  const json stored = stored_inventory(inventory);
  // What a stopped push left behind (no inventory) is not a version; the
  // files it copied whole are not sent again.
  const auto status = fs::symlink_status(dir, ec);
  // The status is that of the entry itself, so a link under the version's name is removed and not
  // what it points to. Since the status was taken before, the tidying below is skipped in that
  // case.
  if (fs::exists(status) && !fs::is_directory(status)) fs::remove_all(dir);
  if (fs::is_directory(status)) tidy_unfinished(dir, inventory);
  fs::create_directories(dir);
  // Reset for each push and reported before the latest copy, so the message covers the version
  // directory alone.
  skipped_files_ = 0;
  skipped_bytes_ = 0;
  try {
    copy_categories(inventory, dir);
    build::write_json_file((fs::path(dir) / ElementInventory::file_name).string(), stored, false);
  } catch (...) {
    // Stopped by a signal: what was copied whole waits for the next push.
    if (!cli::stop_requested()) fs::remove_all(dir, ec);
    // The original exception goes on to the caller; file errors of the clean-up went into ec and
    // cannot take its place.
    throw;
  }
  if (skipped_files_)
    log().info(fmt::format("Skipped {} file(s) ({}) already in the repository", skipped_files_,
                           cli::human_readable_size(static_cast<double>(skipped_bytes_))));

  // From here on the version is stored; a failure below is thrown but does not take it back.
  if (!latest) return;
  auto version = cli::Version::parse(inventory.version());
  if (!version) throw InvalidValue("Invalid version: '" + inventory.version() + "'");
  // A prerelease leaves the latest copy as it is. Otherwise the copy follows the push order,
  // without comparing versions: 1.2.0 and then 1.1.5, both pushed with latest, leave 1.1.5 there.
  if (version->is_prerelease()) return;
  const std::string latest_dir = version_dir(inventory.name(), LATEST_DIR);
  // The old copy goes entirely, so files the new version no longer has do not linger. Until the
  // inventory is written below, the latest directory counts as absent.
  remove_version_dir(latest_dir);
  fs::create_directories(latest_dir);
  copy_categories(inventory, latest_dir);
  build::write_json_file((fs::path(latest_dir) / ElementInventory::file_name).string(), stored, false);
}

void FSRepoDriver::pull(const ElementInventory& inventory, const std::string& destination) {
  const std::string dir = version_dir(inventory.name(), inventory.version());
  if (!complete(dir))
    throw FileNotFound("Element " + inventory.name() + " version " + inventory.version() +
                       " not found in " + root_);
  // Read before copying, so an unreadable inventory fails while the destination is still
  // untouched.
  const json stored =
      build::read_json_file((fs::path(dir) / ElementInventory::file_name).string(), "Inventory file");
  // Copies the contents of the version directory into `destination`, replacing files of the same
  // name and leaving others there. The destination itself is created if needed, but its parent
  // must exist.
  fs::copy(dir, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  build::write_json_file((fs::path(destination) / ElementInventory::file_name).string(), stored, false);
  log().info("Pulled " + inventory.name() + " version " + inventory.version());
}

// Removing an absent version is no error. The element's own directory stays, so after its last
// version goes, list() shows it with an empty array.
void FSRepoDriver::remove(const ElementInventory& inventory) {
  const std::string dir = version_dir(inventory.name(), inventory.version());
  remove_version_dir(dir);
  log().info("Removed " + inventory.name() + " version " + inventory.version());
}

json FSRepoDriver::list() {
  std::error_code ec;
  if (!fs::is_directory(elements_path(), ec)) throw RepoNotFoundError("Repo " + root_ + " not found.");
  json out = json::object();
  for (const auto& element : fs::directory_iterator(elements_path())) {
    if (!element.is_directory()) continue;
    json versions = json::array();
    // Unfinished versions are left out, while the latest copy has an inventory and is listed as
    // "latest". Directory order is unspecified, so callers that need sorted versions must sort
    // them.
    for (const auto& version : fs::directory_iterator(element.path()))
      if (complete(version.path())) versions.push_back(version.path().filename().string());
    out[element.path().filename().string()] = std::move(versions);
  }
  return out;
}

// The path is that of the inventory directly in the elements directory, one for the whole
// repository, not of those in the version directories.
json FSRepoDriver::inventories() {
  return build::load_repository_elements(
      (fs::path(elements_path()) / ElementInventory::file_name).string());
}

ElementInventory FSRepoDriver::inventory(const std::string& element,
                                         const std::optional<std::string>& version) {
  const json elements = inventories();
  auto found = elements.find(element);
  if (found == elements.end() || found->empty())
    throw ZelvornException("No `" + element + "` element found");
  // Without a version the first entry in the map's order is taken; versions are not compared. The
  // emptiness check above ensures that there is one.
  json::const_iterator chosen = found->begin();
  if (version) {
    chosen = found->find(*version);
    if (chosen == found->end())
      throw ZelvornException("No `" + element + "` element with version `" + *version + "` found");
  }
  const std::string dir = version_dir(element, chosen.key());
  // Stored names are made absolute under the version's directory, so the result can be used as a
  // list of real files.
  return ElementInventory::from_dict(chosen.value()).replace_with_abspath(dir);
}

}  // namespace zelvorn::repo
