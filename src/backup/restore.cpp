#include "backup/restore.hpp"

#include <fcntl.h>
#include <pugixml.hpp>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/archive_reader.hpp"
#include "backup/manifest.hpp"
#include "backup/names.hpp"
#include "backup/format.hpp"
#include "backup/incremental.hpp"
#include "backup/schedule.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

const std::string ENCRYPTED = ENCRYPTED_EXTENSION;

// Undo steps of one domain's restore, run newest first unless committed.
class Rollback {
 public:
  // Runs on return and during unwinding alike. A failed step is logged and the older ones still
  // run; an exception leaving a destructor would end the program.
  ~Rollback() {
    if (committed_) return;
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      try {
        (*it)();
      } catch (const std::exception& e) {
        cli::logger().error(fmt::format("Undo failed: {}", e.what()));
      }
    }
  }
  // Steps run when the Rollback is destroyed, after locals declared later are gone, so their
  // lambdas must hold copies of such values.
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void commit() { committed_ = true; }

 private:
  std::vector<std::function<void()>> steps_;
  bool committed_ = false;
};

constexpr const char* TEMP_DIR_PREFIX = ".zelvorn-restore-";

// A private temporary directory, removed with everything in it. While it
// lives it holds the lock "<dir>.lock" beside it, so that another restore
// can tell it from what a killed one left.
struct TempDir {
  std::string path;
  std::unique_ptr<cli::FileLock> lock;
  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path(std::exchange(other.path, {})), lock(std::move(other.lock)) {}
  TempDir& operator=(TempDir&& other) noexcept {
    clear();
    path = std::exchange(other.path, {});
    lock = std::move(other.lock);
    return *this;
  }
  ~TempDir() { clear(); }
  void clear() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    path.clear();
    lock.reset();
  }
};

// Removes the temporary directories of restores that were killed: those in
// `parent` whose lock nobody holds. One made in the last minute is left
// alone (its run may not have taken its lock yet).
void remove_dead_temp_dirs(const std::string& parent) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(TEMP_DIR_PREFIX) || name.ends_with(".lock")) continue;
    std::error_code e;
    if (it->is_symlink(e) || !it->is_directory(e)) continue;
    const auto changed = fs::last_write_time(it->path(), e);
    if (e || now - changed < std::chrono::minutes(1)) continue;
    try {
      cli::FileLock probe(it->path().string(), false);
      if (probe.held()) fs::remove_all(it->path(), e);
    } catch (const std::exception&) {
      // Not ours to judge (no room for a lock file, no access): left as it is.
    }
  }
}

TempDir make_temp_dir(const std::string& parent) {
  remove_dead_temp_dirs(parent);
  TempDir dir;
  std::string pattern = (fs::path(parent) / (std::string(TEMP_DIR_PREFIX) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return dir;
  dir.path = pattern;
  try {
    dir.lock = std::make_unique<cli::FileLock>(pattern, false);
  } catch (const std::exception&) {
    dir.clear();
  }
  return dir;
}

bool writable_dir(const std::string& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// Loads a domain description (a few KiB; a much larger file is none).
bool load_domain_xml(pugi::xml_document& doc, const std::string& path) {
  constexpr std::uintmax_t limit = 16 << 20;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw ZelvornException(fmt::format("Cannot read {}: {}", path, ec.message()));
  return size <= limit && static_cast<bool>(doc.load_file(path.c_str()));
}

struct PlannedDisk {
  std::string copy;    // the file in the run (plain or encrypted)
  std::string member;  // its path relative to the run, as the manifest lists it
  bool encrypted = false;
  std::optional<ChainDisk> chain;  // an incremental file: rebuilt from its chain
  std::string target;  // where it goes
  std::uintmax_t size = 0;
};

struct PlannedDomain {
  std::string dir_name;  // the domain's directory in the run
  std::string name;      // <name> of its XML
  std::string xml;       // with rewritten paths under --target-dir
  std::vector<PlannedDisk> disks;
  bool exists = false;
  std::vector<std::string> staged;  // the disks under their temporary names
  std::string run, backup_dir;      // where the chains of incremental disks are found
};

// The run's domains: its directories that hold a domain.xml.
std::vector<std::string> run_domains(const std::string& run) {
  std::vector<std::string> domains;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(run, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const fs::path xml = entry.path() / "domain.xml";
    if (fs::is_regular_file(xml, ec) || fs::is_regular_file(xml.string() + ENCRYPTED, ec)) {
      domains.push_back(entry.path().filename().string());
    }
  }
  std::sort(domains.begin(), domains.end());
  return domains;
}

bool holds_encrypted_files(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.path().filename().string().ends_with(ENCRYPTED)) return true;
  }
  return false;
}

// What a restore checks its files against: the run's manifest (none for
// runs of older versions), and the files already checked (an archive's,
// all of them while it was unpacked).
struct Integrity {
  std::optional<Manifest> manifest;
  bool all_checked = false;
  std::string label;

  // Fails unless `seen` is what the manifest lists for `member`.
  void check(const std::string& member, const ObservedFile& seen) const {
    if (!manifest || all_checked) return;
    const ManifestEntry* entry = manifest->find(member);
    if (!entry) fail({member, false, "not in the manifest"});
    Manifest one;
    one.add(*entry);
    for (const auto& c : check_against(one, {{member, seen}})) {
      if (!c.ok) fail(c);
    }
  }
  [[noreturn]] void fail(const FileCheck& c) const {
    throw ZelvornException(fmt::format("{} of the run {} does not match the run's manifest: {}; nothing was restored",
                                       c.path, label, c.problem));
  }
};

// The temporary copy of a file of the run and the digests of what it read
// and wrote.
ObservedFile stage_file(const std::string& copy, bool encrypted, const std::string& tmp, const RestoreOptions& options,
                        const ChunkHook& hook) {
  ObservedFile seen;
  if (encrypted) {
    StreamDigests digests;
    decrypt_file_to(copy, tmp, options.decryption->key, options.decryption->iv, 128, [&](std::uint64_t bytes) {
      seen.size += bytes;
      if (hook) hook(bytes);
    }, &digests);
    seen.stored_sha256 = digests.input_sha256;
    seen.plain_sha256 = digests.output_sha256;
  } else {
    copy_file_to(copy, tmp, [&](std::uint64_t bytes) {
      seen.size += bytes;
      if (hook) hook(bytes);
    }, false, &seen.stored_sha256);
  }
  return seen;
}

// Whether `path` lies inside the directory `dir` (both resolved as far as
// they exist, so a link does not lead out).
bool inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *di) return false;
  }
  return pi != p.end();
}

PlannedDomain plan_domain(const std::string& run, const std::string& label, const std::string& dir_name,
                          const RestoreOptions& options, const Integrity& integrity, bool deciphered_archive) {
  check_name("The domain directory", dir_name);
  PlannedDomain plan;
  plan.dir_name = dir_name;
  const fs::path dir = fs::path(run) / dir_name;
  const std::string plain_xml = (dir / "domain.xml").string();
  std::error_code ec;
  const bool encrypted_xml = !fs::exists(plain_xml, ec);
  pugi::xml_document doc;
  bool parsed = false;
  {
    // The description is read into a private copy, checked, then parsed.
    TempDir tmp = make_temp_dir(fs::temp_directory_path().string());
    if (tmp.path.empty()) throw ZelvornException("Cannot create a temporary directory");
    const std::string out = (fs::path(tmp.path) / "domain.xml").string();
    const std::string member = dir_name + "/domain.xml" + (encrypted_xml ? ENCRYPTED : "");
    const ObservedFile seen =
        stage_file(encrypted_xml ? plain_xml + ENCRYPTED : plain_xml, encrypted_xml, out, options, {});
    integrity.check(member, seen);
    parsed = load_domain_xml(doc, out);
  }
  auto name = doc.child("domain").child("name");
  if (!parsed || !name || std::string(name.text().get()).empty()) {
    const bool was_encrypted = encrypted_xml || deciphered_archive;
    throw ZelvornException(fmt::format("The domain.xml of {} in {} is not a domain description{}", dir_name, label,
                                       was_encrypted ? " (wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?)" : ""));
  }
  plan.name = name.text().get();
  check_name("The domain name in " + dir_name + "/domain.xml", plan.name);
  // Incremental runs: which disks are rebuilt from their chain (the record
  // is checked with the run's other files before anything is staged).
  const std::optional<ChainLink> chain = read_chain_link(dir.string(), options.decryption);
  plan.run = run;
  fs::path given = fs::absolute(options.path).lexically_normal();
  if (given.filename().empty()) given = given.parent_path();
  plan.backup_dir = given.parent_path().string();
  std::set<std::string> targets;
  for (auto disk : doc.child("domain").child("devices").children("disk")) {
    auto source = disk.child("source").attribute("file");
    if (!source || std::string(source.value()).empty()) continue;
    const std::string base = fs::path(source.value()).filename().string();
    check_name(fmt::format("The disk file name of {} in {}/domain.xml", shown_name(source.value()), dir_name), base);
    PlannedDisk planned;
    planned.copy = (dir / base).string();
    planned.member = dir_name + "/" + base;
    const ChainDisk* link = chain ? chain->disk(disk.child("target").attribute("dev").value()) : nullptr;
    if (link && link->incremental) {
      planned.chain = *link;
      planned.member.clear();  // its files are checked on their own
      planned.size = link->bytes;
    } else if (!fs::is_regular_file(fs::symlink_status(planned.copy, ec))) {
      planned.copy += ENCRYPTED;
      planned.member += ENCRYPTED;
      planned.encrypted = true;
      if (!fs::is_regular_file(fs::symlink_status(planned.copy, ec))) {
        throw ZelvornException(
            fmt::format("The run {} holds no copy of disk {} of domain {}", label, source.value(), plan.name));
      }
    }
    if (!planned.chain) planned.size = fs::file_size(planned.copy, ec);
    planned.target = options.target_dir ? (fs::path(*options.target_dir) / base).string()
                                        : fs::path(source.value()).lexically_normal().string();
    if (options.target_dir) {
      source.set_value(planned.target.c_str());
      // The backing chain of the original paths means nothing at the new place.
      while (disk.child("backingStore")) disk.remove_child("backingStore");
    }
    if (!targets.insert(planned.target).second) {
      throw ZelvornException(fmt::format("Two disks of domain {} would be restored to {}", plan.name, planned.target));
    }
    plan.disks.push_back(std::move(planned));
  }
  std::ostringstream out;
  doc.save(out, "  ");
  plan.xml = out.str();
  return plan;
}

void rename_or_fail(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw ZelvornException(fmt::format("Cannot rename {} to {}: {}", from, to, std::strerror(errno)));
  }
}

// Every disk of a domain under a temporary name beside its target, checked
// against the manifest; `undo` removes them again.
void stage_domain(PlannedDomain& plan, const RestoreOptions& options, const Integrity& integrity,
                  bool from_private_copy, Rollback& undo, const cli::StopSignals& stop) {
  ChainSources chains(plan.backup_dir, options.decryption);
  for (const auto& disk : plan.disks) {
    const std::string tmp = disk.target + TMP_SUFFIX;
    undo.push([tmp] {
      std::error_code e;
      fs::remove(tmp, e);
    });
    const std::string shown = fs::path(disk.target).filename().string();
    if (disk.chain) {
      assemble_disk((fs::path(plan.run) / plan.dir_name).string(), *disk.chain, tmp, chains);
    } else if (!(from_private_copy && ::rename(disk.copy.c_str(), tmp.c_str()) == 0)) {
      ObservedFile seen;
      with_progress((disk.encrypted ? "Decrypting " : "Copying ") + shown, disk.copy, [&](const ChunkHook& hook) {
        seen = stage_file(disk.copy, disk.encrypted, tmp, options, [&](std::uint64_t bytes) {
          if (stop.stopped()) throw ZelvornException("interrupted");
          hook(bytes);
        });
      });
      integrity.check(disk.member, seen);
    }
    sync_file(tmp);
    plan.staged.push_back(tmp);
  }
}

void restore_domain(const PlannedDomain& plan, const std::string& label, const VirtOps& ops,
                    const std::vector<std::string>& own_disks) {
  Rollback undo;
  std::error_code ec;
  // 1. The domain it replaces, kept to be defined again on failure.
  if (plan.exists) {
    const std::string old_xml = ops.domain_xml(plan.name);
    ops.undefine_domain(plan.name);
    undo.push([&ops, old_xml] {
      TempDir tmp = make_temp_dir(fs::temp_directory_path().string());
      const std::string file = (fs::path(tmp.path) / "domain.xml").string();
      cli::write_file_atomically(file, old_xml, 0600);
      ops.define_domain(file);
    });
  }
  // 2. The disks into place; replaced files are kept aside until the end.
  std::vector<std::string> kept_aside;
  for (const auto& disk : plan.disks) {
    if (fs::exists(fs::symlink_status(disk.target, ec))) {
      if (std::find(own_disks.begin(), own_disks.end(), disk.target) == own_disks.end()) {
        throw ZelvornException(fmt::format("{} appeared meanwhile and is no disk of domain {}", disk.target, plan.name));
      }
      const std::string aside = disk.target + ".replaced" + TMP_SUFFIX;
      rename_or_fail(disk.target, aside);
      kept_aside.push_back(aside);
      undo.push([aside, target = disk.target] { rename_or_fail(aside, target); });
    }
    rename_or_fail(disk.target + TMP_SUFFIX, disk.target);
    undo.push([target = disk.target] {
      std::error_code e;
      fs::remove(target, e);
    });
  }
  // 3. The domain from its XML (under a name of ours, not the domain's).
  {
    TempDir tmp = make_temp_dir(fs::temp_directory_path().string());
    if (tmp.path.empty()) throw ZelvornException("Cannot create a temporary directory");
    const std::string file = (fs::path(tmp.path) / "domain.xml").string();
    cli::write_file_atomically(file, plan.xml, 0600);
    ops.define_domain(file);
  }
  undo.commit();
  for (const auto& aside : kept_aside) fs::remove(aside, ec);
  cli::echo(fmt::format("Domain {} restored from {}", plan.name, label), cli::Color::Green);
}

// The disk files of an existing domain (sources and their backing files).
std::vector<std::string> disks_of(const VirtOps& ops, const std::string& name) {
  std::vector<std::string> files;
  for (const auto& disk : parse_domain_disks(ops.domain_xml(name))) {
    if (!disk.source.empty()) files.push_back(fs::path(disk.source).lexically_normal().string());
    if (!disk.backing.empty()) files.push_back(fs::path(disk.backing).lexically_normal().string());
  }
  return files;
}

}  // namespace

void restore_run(const RestoreOptions& options, const VirtOps& ops) {
  std::error_code ec;
  const std::string label = options.path;
  const auto status = fs::status(options.path, ec);
  if (!fs::exists(status)) {
    throw UsageError(fmt::format("Invalid value for 'PATH': Path '{}' does not exist.", options.path));
  }
  if (options.target_dir && !writable_dir(*options.target_dir)) {
    throw ZelvornException(fmt::format("Cannot write to the target directory {}", *options.target_dir));
  }
  // SIGINT and SIGTERM stop the restore between chunks: what it wrote goes.
  cli::StopSignals stop;
  auto interrupted = [&]() -> cli::Interrupted {
    const int sig = stop.signal();
    return cli::Interrupted(sig, fmt::format("Restore interrupted by {}: nothing was restored",
                                             sig == SIGINT ? "SIGINT" : "SIGTERM"));
  };
  TempDir unpacked;
  std::string run = options.path;
  Integrity integrity;
  integrity.label = label;
  bool deciphered_archive = false;
  if (fs::is_regular_file(status)) {
    // Unpacked where the disks go when that is known, else beside the
    // archive, else in the temporary directory: a rename then puts each
    // disk in place without a second copy.
    std::vector<std::string> places;
    if (options.target_dir) places.push_back(*options.target_dir);
    places.push_back(fs::absolute(options.path).parent_path().string());
    places.push_back(fs::temp_directory_path().string());
    for (const auto& place : places) {
      if (!writable_dir(place)) continue;
      unpacked = make_temp_dir(place);
      if (!unpacked.path.empty()) break;
    }
    if (unpacked.path.empty()) throw ZelvornException("Cannot create a temporary directory to unpack into");
    UnpackedRun contents;
    try {
      with_progress("Unpacking " + fs::path(options.path).filename().string(), options.path,
                    [&](const ChunkHook& hook) {
                      contents = unpack_run_archive(options.path, unpacked.path, options.decryption,
                                                    [&](std::uint64_t bytes) {
                                                      if (stop.stopped()) throw interrupted();
                                                      hook(bytes);
                                                    });
                    });
    } catch (const cli::Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      if (stop.stopped()) throw interrupted();
      throw ZelvornException(fmt::format("{} is not a readable backup run archive: {}", options.path, e.what()));
    }
    run = unpacked.path;
    for (const auto& [member, seen] : contents.files) deciphered_archive = deciphered_archive || seen.plain_sha256;
    if (contents.manifest) {
      std::vector<std::string> bad;
      for (const auto& c : check_against(*contents.manifest, contents.files)) {
        if (!c.ok) bad.push_back(c.path + ": " + c.problem);
      }
      if (!bad.empty()) {
        throw ZelvornException(fmt::format("{} does not match its manifest ({}); nothing was restored", label,
                                           fmt::join(bad, "; ")));
      }
      integrity.manifest = std::move(contents.manifest);
      integrity.all_checked = true;
    }
  } else if (fs::is_directory(status)) {
    try {
      integrity.manifest = Manifest::load(run);
    } catch (const std::exception& e) {
      throw ZelvornException(fmt::format("{}; nothing was restored", e.what()));
    }
  } else {
    throw ZelvornException(fmt::format("{} is neither a backup run directory nor its archive", options.path));
  }
  if (!integrity.manifest) {
    cli::logger().warning(fmt::format("{} has no manifest (it was made by an older version): its files cannot be "
                                      "verified",
                                      label));
  }

  const std::vector<std::string> domains = run_domains(run);
  if (domains.empty()) {
    throw ZelvornException(fmt::format("{} is not a backup run: no domain directory in it holds a domain.xml", label));
  }
  std::vector<std::string> selected = options.names.empty() ? domains : std::vector<std::string>{};
  std::vector<std::string> missing;
  for (const auto& name : options.names) {
    if (std::find(domains.begin(), domains.end(), name) == domains.end()) {
      missing.push_back(name);
    } else if (std::find(selected.begin(), selected.end(), name) == selected.end()) {
      selected.push_back(name);
    }
  }
  if (!missing.empty()) {
    throw UsageError(fmt::format("Domains {} not found in the run {}; it holds: {}", fmt::join(missing, ", "), label,
                                 fmt::join(domains, ", ")));
  }
  // Files still encrypted here need the key pair (an archive was deciphered
  // while unpacked when the environment held one).
  bool needs_keys = false;
  for (const auto& domain : selected) needs_keys = needs_keys || holds_encrypted_files((fs::path(run) / domain).string());
  if (needs_keys && !options.decryption) throw UsageError(options.missing_keys);

  // Check everything before the first change.
  std::vector<PlannedDomain> plans;
  std::map<std::string, std::vector<std::string>> own_disks;  // of each domain replaced
  const std::vector<std::string> existing = ops.list_domains("all");
  std::vector<std::string> pools;
  if (!options.target_dir && ops.storage_pool_dirs) pools = ops.storage_pool_dirs();
  for (const auto& domain : selected) {
    PlannedDomain plan = plan_domain(run, label, domain, options, integrity, deciphered_archive);
    plan.exists = std::find(existing.begin(), existing.end(), plan.name) != existing.end();
    if (plan.exists && !options.force) {
      throw ZelvornException(fmt::format("Domain {} already exists: nothing was restored (--force replaces it)",
                                         plan.name));
    }
    if (plan.exists) own_disks[plan.name] = disks_of(ops, plan.name);
    for (const auto& disk : plan.disks) {
      if (!options.target_dir) {
        const bool allowed = fs::path(disk.target).is_absolute() &&
                             std::any_of(pools.begin(), pools.end(), [&](const std::string& pool) {
                               return inside(disk.target, pool);
                             });
        if (!allowed) {
          throw ZelvornException(fmt::format(
              "Disk {} of domain {} is outside every storage pool of this host{}: nothing was restored (--target-dir "
              "puts the disks into a directory of your choice)",
              shown_name(disk.target), plan.name, pools.empty() ? "" : fmt::format(" ({})", fmt::join(pools, ", "))));
        }
      }
      if (fs::exists(fs::symlink_status(disk.target, ec))) {
        if (!options.force) {
          throw ZelvornException(fmt::format("{} already exists: nothing was restored (--force replaces it)",
                                             disk.target));
        }
        const auto& own = own_disks[plan.name];
        if (std::find(own.begin(), own.end(), disk.target) == own.end()) {
          throw ZelvornException(fmt::format("{} already exists and is no disk of domain {}: nothing was restored "
                                             "(--force replaces only the disk files of the domain it replaces)",
                                             disk.target, plan.name));
        }
      }
      const std::string dir = fs::path(disk.target).parent_path().string();
      if (!writable_dir(dir)) {
        throw ZelvornException(fmt::format("Cannot write to {} (for disk {} of domain {})", dir, disk.target,
                                           plan.name));
      }
    }
    plans.push_back(std::move(plan));
  }
  // The files of the run a restore does not write (the overlay copies) are
  // checked too: the run is verified whole or not used.
  if (integrity.manifest && !integrity.all_checked) {
    for (const auto& plan : plans) {
      std::vector<std::string> used{plan.dir_name + "/domain.xml", plan.dir_name + "/domain.xml" + ENCRYPTED};
      for (const auto& disk : plan.disks) used.push_back(disk.member);
      std::map<std::string, ObservedFile> others;
      for (const auto& file : run_files((fs::path(run) / plan.dir_name).string())) {
        const std::string member = plan.dir_name + "/" + file;
        if (std::find(used.begin(), used.end(), member) != used.end()) continue;
        integrity.check(member, observe_file((fs::path(run) / member).string(), std::nullopt));
      }
      for (const auto& entry : integrity.manifest->entries()) {
        if (!entry.path.starts_with(plan.dir_name + "/")) continue;
        if (!fs::exists(fs::path(run) / entry.path, ec)) integrity.fail({entry.path, false, "missing"});
      }
    }
  }

  // Every disk of every domain staged and checked before the first change.
  Rollback staging;
  try {
    for (auto& plan : plans) stage_domain(plan, options, integrity, !unpacked.path.empty(), staging, stop);
  } catch (const std::exception&) {
    if (stop.stopped()) throw interrupted();
    throw;
  }
  if (stop.stopped()) throw interrupted();

  cli::Table table = cli::get_table({"domain", "time start", "time end", "duration (s)", "size", "status"});
  std::vector<std::string> restored;
  for (const auto& plan : plans) {
    const auto started = std::chrono::steady_clock::now();
    const std::string time_start = format_local(std::chrono::system_clock::now());
    try {
      restore_domain(plan, label, ops, own_disks[plan.name]);
    } catch (const std::exception& e) {
      throw ZelvornException(fmt::format("Restore of domain {} failed, nothing of it was kept{}: {}", plan.name,
                                         restored.empty() ? "" : fmt::format(" ({} restored)", fmt::join(restored, ", ")),
                                         e.what()));
    }
    restored.push_back(plan.name);
    std::uintmax_t size = 0;
    for (const auto& disk : plan.disks) size += disk.size;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    table.add_row({plan.name, time_start, format_local(std::chrono::system_clock::now()), fmt::format("{:.2f}", seconds),
                   cli::human_readable_size(static_cast<double>(size)), "success"});
  }
  staging.commit();
  cli::logger().info(fmt::format("Summary: {}", label));
  cli::print_table(table);
}

}  // namespace zelvorn::backup
