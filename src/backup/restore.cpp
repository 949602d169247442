#include "backup/restore.hpp"

#include <fcntl.h>
#include <pugixml.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/archive.hpp"
#include "backup/format.hpp"
#include "backup/incremental.hpp"
#include "backup/schedule.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/utils.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

const std::string ENCRYPTED = ENCRYPTED_EXTENSION;

// Undo steps of one domain's restore, run newest first unless committed.
class Rollback {
 public:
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
  void push(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void commit() { committed_ = true; }

 private:
  std::vector<std::function<void()>> steps_;
  bool committed_ = false;
};

// A private temporary directory, removed with everything in it.
struct TempDir {
  std::string path;
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string make_temp_dir(const std::string& parent) {
  std::string pattern = (fs::path(parent) / ".zelvorn-restore-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return "";
  return pattern;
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
  std::string run, backup_dir;  // where the chains of incremental disks are found
};

// The run's domains: its directories that hold a domain.xml.
std::vector<std::string> run_domains(const std::string& run) {
  std::vector<std::string> domains;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(run, ec)) {
    if (!entry.is_directory(ec)) continue;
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

PlannedDomain plan_domain(const std::string& run, const std::string& label, const std::string& dir_name,
                          const RestoreOptions& options) {
  PlannedDomain plan;
  plan.dir_name = dir_name;
  const fs::path dir = fs::path(run) / dir_name;
  const std::string plain_xml = (dir / "domain.xml").string();
  std::error_code ec;
  const bool encrypted_xml = !fs::exists(plain_xml, ec);
  pugi::xml_document doc;
  bool parsed = false;
  if (encrypted_xml) {
    TempDir tmp{make_temp_dir(fs::temp_directory_path().string())};
    if (tmp.path.empty()) throw ZelvornException("Cannot create a temporary directory");
    const std::string out = (fs::path(tmp.path) / "domain.xml").string();
    decrypt_file_to(plain_xml + ENCRYPTED, out, options.decryption->key, options.decryption->iv);
    parsed = load_domain_xml(doc, out);
  } else {
    parsed = load_domain_xml(doc, plain_xml);
  }
  auto name = doc.child("domain").child("name");
  if (!parsed || !name || std::string(name.text().get()).empty()) {
    throw ZelvornException(fmt::format("The domain.xml of {} in {} is not a domain description{}", dir_name, label,
                                       encrypted_xml ? " (wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?)" : ""));
  }
  plan.name = name.text().get();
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
    PlannedDisk planned;
    planned.copy = (dir / base).string();
    const ChainDisk* link = chain ? chain->disk(disk.child("target").attribute("dev").value()) : nullptr;
    if (link && link->incremental) {
      planned.chain = *link;
      planned.size = link->bytes;
    } else if (!fs::is_regular_file(planned.copy, ec)) {
      planned.copy += ENCRYPTED;
      planned.encrypted = true;
      if (!fs::is_regular_file(planned.copy, ec)) {
        throw ZelvornException(
            fmt::format("The run {} holds no copy of disk {} of domain {}", label, source.value(), plan.name));
      }
    }
    if (!planned.chain) planned.size = fs::file_size(planned.copy, ec);
    planned.target = options.target_dir ? (fs::path(*options.target_dir) / base).string() : source.value();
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

void sync_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ZelvornException(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
  const int r = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (r != 0) throw ZelvornException(fmt::format("Cannot write {}: {}", path, std::strerror(err)));
}

void rename_or_fail(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw ZelvornException(fmt::format("Cannot rename {} to {}: {}", from, to, std::strerror(errno)));
  }
}

void restore_domain(const PlannedDomain& plan, const std::string& label, const RestoreOptions& options,
                    const VirtOps& ops, bool from_private_copy) {
  Rollback undo;
  std::error_code ec;
  ChainSources chains(plan.backup_dir, options.decryption);
  // 1. Every disk under a temporary name beside its target.
  std::vector<std::string> staged;
  for (const auto& disk : plan.disks) {
    const std::string tmp = disk.target + TMP_SUFFIX;
    undo.push([tmp] {
      std::error_code e;
      fs::remove(tmp, e);
    });
    const std::string shown = fs::path(disk.target).filename().string();
    if (disk.chain) {
      assemble_disk((fs::path(plan.run) / plan.dir_name).string(), *disk.chain, tmp, chains);
    } else if (disk.encrypted) {
      with_progress("Decrypting " + shown, disk.copy, [&](const ChunkHook& hook) {
        decrypt_file_to(disk.copy, tmp, options.decryption->key, options.decryption->iv, 128, hook);
      });
    } else if (!(from_private_copy && ::rename(disk.copy.c_str(), tmp.c_str()) == 0)) {
      with_progress("Copying " + shown, disk.copy, [&](const ChunkHook& hook) { copy_file_to(disk.copy, tmp, hook); });
    }
    sync_file(tmp);
    staged.push_back(tmp);
  }
  // 2. The domain it replaces, kept to be defined again on failure.
  if (plan.exists) {
    const std::string old_xml = ops.domain_xml(plan.name);
    ops.undefine_domain(plan.name);
    undo.push([&ops, old_xml, name = plan.name] {
      TempDir tmp{make_temp_dir(fs::temp_directory_path().string())};
      const std::string file = (fs::path(tmp.path) / (name + ".xml")).string();
      cli::write_file_atomically(file, old_xml, 0600);
      ops.define_domain(file);
    });
  }
  // 3. The disks into place; replaced files are kept aside until the end.
  std::vector<std::string> kept_aside;
  for (const auto& disk : plan.disks) {
    if (fs::exists(fs::symlink_status(disk.target, ec))) {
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
  // 4. The domain from its XML.
  {
    TempDir tmp{make_temp_dir(fs::temp_directory_path().string())};
    if (tmp.path.empty()) throw ZelvornException("Cannot create a temporary directory");
    const std::string file = (fs::path(tmp.path) / (plan.name + ".xml")).string();
    cli::write_file_atomically(file, plan.xml, 0600);
    ops.define_domain(file);
  }
  undo.commit();
  for (const auto& aside : kept_aside) fs::remove(aside, ec);
  cli::echo(fmt::format("Domain {} restored from {}", plan.name, label), cli::Color::Green);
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
  TempDir unpacked;
  std::string run = options.path;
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
      unpacked.path = make_temp_dir(place);
      if (!unpacked.path.empty()) break;
    }
    if (unpacked.path.empty()) throw ZelvornException("Cannot create a temporary directory to unpack into");
    try {
      with_progress("Unpacking " + fs::path(options.path).filename().string(), options.path,
                    [&](const ChunkHook& hook) { unpack_run_archive(options.path, unpacked.path, options.decryption, hook); });
    } catch (const std::exception& e) {
      throw ZelvornException(fmt::format("{} is not a readable backup run archive: {}", options.path, e.what()));
    }
    run = unpacked.path;
  } else if (!fs::is_directory(status)) {
    throw ZelvornException(fmt::format("{} is neither a backup run directory nor its archive", options.path));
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
  const std::vector<std::string> existing = ops.list_domains("all");
  for (const auto& domain : selected) {
    PlannedDomain plan = plan_domain(run, label, domain, options);
    plan.exists = std::find(existing.begin(), existing.end(), plan.name) != existing.end();
    if (plan.exists && !options.force) {
      throw ZelvornException(fmt::format("Domain {} already exists: nothing was restored (--force replaces it)",
                                         plan.name));
    }
    for (const auto& disk : plan.disks) {
      if (!options.force && fs::exists(fs::symlink_status(disk.target, ec))) {
        throw ZelvornException(fmt::format("{} already exists: nothing was restored (--force replaces it)",
                                           disk.target));
      }
      const std::string dir = fs::path(disk.target).parent_path().string();
      if (!writable_dir(dir)) {
        throw ZelvornException(fmt::format("Cannot write to {} (for disk {} of domain {})", dir, disk.target,
                                           plan.name));
      }
    }
    plans.push_back(std::move(plan));
  }

  cli::Table table = cli::get_table({"domain", "time start", "time end", "duration (s)", "size", "status"});
  for (const auto& plan : plans) {
    const auto started = std::chrono::steady_clock::now();
    const std::string time_start = format_local(std::chrono::system_clock::now());
    try {
      restore_domain(plan, label, options, ops, !unpacked.path.empty());
    } catch (const std::exception& e) {
      throw ZelvornException(fmt::format("Restore of domain {} failed, nothing of it was kept: {}", plan.name,
                                         e.what()));
    }
    std::uintmax_t size = 0;
    for (const auto& disk : plan.disks) size += disk.size;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    table.add_row({plan.name, time_start, format_local(std::chrono::system_clock::now()), fmt::format("{:.2f}", seconds),
                   cli::human_readable_size(static_cast<double>(size)), "success"});
  }
  cli::logger().info(fmt::format("Summary: {}", label));
  cli::print_table(table);
}

}  // namespace zelvorn::backup
