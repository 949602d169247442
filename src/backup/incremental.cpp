/*
 * Backs up running libvirt domains through push-mode backup jobs that copy each disk whole or, for
 * qcow2 disks, just the blocks changed since an earlier run's checkpoint, and rebuilds a disk from
 * such a chain on restore. For each domain, backup_domain takes the domain lock, compares the
 * newest recorded ChainLink with libvirt's checkpoints, plans each disk, runs the job and writes a
 * new record last. That record is what the next run, rotate and assemble_disk follow from run to
 * run. Checkpoints and runs must stay in step: a failed copy takes its checkpoint away again, and
 * rotation keeps the runs that newer ones depend on.
 */
#include "backup/incremental.hpp"

#include <pugixml.hpp>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/archive_reader.hpp"
#include "backup/domain_lock.hpp"
#include "backup/names.hpp"
#include "backup/format.hpp"
#include "backup/schedule.hpp"
#include "backup/virsh.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/progress.hpp"
#include "cli/runner.hpp"
#include "cli/utils.hpp"
#include "stand/libvirt.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

// Marks the checkpoints made here. Together with the directory hash at the end of the name it
// decides which checkpoints may be deleted as stale, so changing it orphans those that already
// exist.
constexpr const char* CHECKPOINT_PREFIX = "zelvorn-";
const std::string ENCRYPTED = ENCRYPTED_EXTENSION;

// Splits command output into lines. Trailing blanks and carriage returns go, and lines left empty
// are dropped, so "a \r\n\n" gives just "a"; leading blanks stay.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A private directory, removed with everything in it.
struct ScratchDir {
  std::string path;
  explicit ScratchDir(const std::string& parent) {
    std::string pattern = (fs::path(parent) / ".zelvorn-chain-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer itself, so the final name is read from `pattern`
    // afterwards. The directory is accessible to its owner alone.
    if (!::mkdtemp(pattern.data())) {
      throw ZelvornException(fmt::format("Cannot create a temporary directory in {}", parent));
    }
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing, which matters when it runs while
    // another exception is on its way.
    fs::remove_all(path, ec);
  }
  // A copy would remove the directory while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

// <target dev> -> <driver type> of a domain's disks.
std::map<std::string, std::string> disk_formats(const std::string& xml) {
  pugi::xml_document doc;
  std::map<std::string, std::string> formats;
  // XML that does not parse gives an empty map rather than an error.
  if (!doc.load_string(xml.c_str())) return formats;
  for (const auto& node : doc.child("domain").child("devices").children("disk")) {
    // A disk without a driver type counts as raw, which keeps it out of the incremental path.
    formats[node.child("target").attribute("dev").value()] = node.child("driver").attribute("type").as_string("raw");
  }
  return formats;
}

// The disks a checkpoint holds a bitmap of.
std::set<std::string> bitmapped_disks(const std::string& xml) {
  pugi::xml_document doc;
  std::set<std::string> disks;
  if (!doc.load_string(xml.c_str())) return disks;
  for (const auto& node : doc.child("domaincheckpoint").child("disks").children("disk")) {
    // A missing attribute is taken as "bitmap"; a disk is left out when the attribute says
    // something else.
    if (std::string(node.attribute("checkpoint").as_string("bitmap")) == "bitmap") {
      disks.insert(node.attribute("name").value());
    }
  }
  return disks;
}

std::string xml_text(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "  ");
  return out.str();
}

// Gives the same name for a run under construction and for the finished one:
// "/b/2024-01-02-03-04-05.part" and "/b/2024-01-02-03-04-05" both give "2024-01-02-03-04-05".
// Checkpoint names and index files are built from it, so they stay valid after the rename.
std::string run_name_of(const std::string& backup_path) {
  std::string name = fs::path(backup_path).filename().string();
  if (name.ends_with(PART_SUFFIX)) name.resize(name.size() - std::string(PART_SUFFIX).size());
  return name;
}

// FNV-1a of a text, as 8 hex digits (stable across builds and hosts).
std::string short_hash(const std::string& text) {
  std::uint32_t h = 2166136261u;
  // The bytes are taken as unsigned: a signed char above 0x7f would be sign-extended and change
  // the hash from one platform to another. The multiplication wraps modulo 2^32 as intended.
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:08x}", h);
}

// A file that does not exist yet counts as 0, so progress can be polled before the hypervisor has
// created its targets.
std::uint64_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Tells a job that was refused at the start from one that failed while running: backup_domain
// answers the first by trying again with whole copies, the second ends the domain's backup.
struct JobStartFailed : ZelvornException {
  using ZelvornException::ZelvornException;
};

// One look at a domain's job, on a thread of its own. The thread holds what
// it needs itself: a look nobody waits for any more ends on its own.
struct JobLook {
  std::mutex mutex;
  std::condition_variable done;
  // Set under the mutex together with the result. It is the condition of the wait, so a result
  // that arrives before anyone waits is not missed and a spurious wakeup is not taken for one.
  bool ready = false;
  JobTypes job;
  std::exception_ptr failure;

  static std::shared_ptr<JobLook> start(std::function<JobTypes(const std::string&)> ask, std::string domain) {
    auto look = std::make_shared<JobLook>();
    // The thread is detached and shares ownership of the look. The poll loop can therefore drop a
    // look that is still running without blocking on it, and the thread still has a live object to
    // write to.
    std::thread([look, ask = std::move(ask), domain = std::move(domain)] {
      JobTypes job;
      std::exception_ptr failure;
      // The question is asked without holding the mutex, so wait() can give up in time. An
      // exception must not leave the thread function, as that would end the process; it is carried
      // over to wait() instead.
      try {
        job = ask(domain);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(look->mutex);
      look->job = std::move(job);
      look->failure = failure;
      look->ready = true;
      look->done.notify_all();
    }).detach();
    return look;
  }
  // What it found, once it has (throws what it failed with); nullopt while
  // it is still looking after `patience`.
  std::optional<JobTypes> wait(std::chrono::steady_clock::duration patience) {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, patience, [this] { return ready; })) return std::nullopt;
    // A failed look is an error of the query, not an answer about the job; it leaves through the
    // caller's loop.
    if (failure) std::rethrow_exception(failure);
    return job;
  }
};

}  // namespace

// ---- records ----------------------------------------------------------------------

const ChainDisk* ChainLink::disk(const std::string& device) const {
  // The pointer returned points into this link's own `disks`, so it is valid as long as the link
  // lives and that list is unchanged. It is null when the device is not recorded.
  for (const auto& d : disks) {
    if (d.device == device) return &d;
  }
  return nullptr;
}

// The counterpart of chain_link_from_json. "parent" is written for incremental disks alone, and
// the reader asks for it under the same condition; a field added on one side needs the other.
json chain_link_to_json(const ChainLink& link) {
  json disks = json::array();
  for (const auto& d : link.disks) {
    json entry = {{"device", d.device}, {"source", d.source},   {"format", d.format},
                  {"file", d.file},     {"bytes", d.bytes},     {"mode", d.incremental ? "incremental" : "full"},
                  {"depth", d.depth}};
    if (d.incremental) entry["parent"] = {{"run", d.parent_run}, {"checkpoint", d.parent_checkpoint}};
    disks.push_back(std::move(entry));
  }
  return {{"domain", link.domain}, {"run", link.run}, {"checkpoint", link.checkpoint}, {"disks", std::move(disks)}};
}

// Reads a record strictly: a missing key, a wrong type or an unusable name throws
// ZelvornException, so callers have one exception type to deal with and get no half-filled link.
ChainLink chain_link_from_json(const json& value) {
  try {
    ChainLink link;
    link.domain = value.at("domain").get<std::string>();
    link.run = value.at("run").get<std::string>();
    link.checkpoint = value.at("checkpoint").get<std::string>();
    for (const auto& entry : value.at("disks")) {
      ChainDisk d;
      d.device = entry.at("device").get<std::string>();
      d.source = entry.at("source").get<std::string>();
      d.format = entry.at("format").get<std::string>();
      d.file = entry.at("file").get<std::string>();
      d.bytes = entry.at("bytes").get<std::uint64_t>();
      d.depth = entry.at("depth").get<int>();
      d.incremental = entry.at("mode").get<std::string>() == "incremental";
      if (d.incremental) {
        d.parent_run = entry.at("parent").at("run").get<std::string>();
        d.parent_checkpoint = entry.at("parent").at("checkpoint").get<std::string>();
        // The parent's name is later joined to the backup directory. is_complete_run_name also
        // accepts "2024-01-02-03-04-05.tar.gz", so the archive form is ruled out separately: a
        // record names the run, whichever form it is stored in.
        if (!is_complete_run_name(d.parent_run) || d.parent_run.ends_with(ARCHIVE_SUFFIX)) {
          throw ZelvornException(fmt::format("'{}' is no run name", d.parent_run));
        }
      }
      // A file name, never a path.
      if (!is_safe_name(d.file)) throw ZelvornException(fmt::format("{} is no file name", shown_name(d.file)));
      link.disks.push_back(std::move(d));
    }
    return link;
  } catch (const json::exception& e) {
    throw ZelvornException(fmt::format("not a chain record: {}", e.what()));
  }
}

// Reads the record stored inside a run. The plain file wins when both forms exist, nullopt means
// that neither does, and a record that is there but cannot be used throws.
std::optional<ChainLink> read_chain_link(const std::string& domain_dir, const std::optional<EncryptionCreds>& keys) {
  const std::string plain = (fs::path(domain_dir) / CHAIN_FILE).string();
  std::error_code ec;
  std::string text;
  if (fs::is_regular_file(plain, ec)) {
    text = cli::read_file(plain, "", 1 << 20);
  } else if (fs::is_regular_file(plain + ENCRYPTED, ec)) {
    if (!keys) {
      throw ZelvornException(fmt::format("{} is encrypted: define VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV", plain));
    }
    // The deciphered record lives in a private directory that goes at the end of this block, after
    // its text has been read.
    ScratchDir tmp(fs::temp_directory_path().string());
    const std::string out = (fs::path(tmp.path) / CHAIN_FILE).string();
    decrypt_file_to(plain + ENCRYPTED, out, keys->key, keys->iv);
    text = cli::read_file(out, "", 1 << 20);
  } else {
    return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value on bad input. The cipher carries no tag, so
  // a wrong key is not noticed while deciphering; it shows here, as text that is not JSON.
  const json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    throw ZelvornException(fmt::format("The chain record {} does not parse{}", plain,
                                       keys ? " (wrong VTR_DEV_BACKUP_KEY or VTR_DEV_BACKUP_IV?)" : ""));
  }
  try {
    return chain_link_from_json(value);
  } catch (const ZelvornException& e) {
    throw ZelvornException(fmt::format("The chain record {} is broken: {}", plain, e.what()));
  }
}

// ---- libvirt ----------------------------------------------------------------------

namespace {

// "Job type:         Completed" gives "Completed". Output without such a line counts as "None",
// the same answer virsh gives when there is no job.
std::string job_type_of(const std::string& domjobinfo) {
  for (const auto& line : lines_of(domjobinfo)) {
    if (line.starts_with("Job type:")) {
      std::string value = line.substr(9);
      // With nothing behind the colon the search finds no character and the erase takes the whole,
      // already empty, value.
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "None";
}

}  // namespace

// The queries may be answered by what was read ahead (backup/virsh.hpp);
// every change drops those answers first.
CheckpointOps libvirt_checkpoint_ops() {
  CheckpointOps ops;
  ops.list_checkpoints = [](const std::string& domain) {
    return lines_of(virsh_read(virsh_query::checkpoints(domain)));
  };
  ops.checkpoint_xml = [](const std::string& domain, const std::string& name) {
    return virsh_read(virsh_query::checkpoint_xml(domain, name));
  };
  ops.begin_backup = [](const std::string& domain, const std::string& backup_xml, const std::string& checkpoint_xml) {
    forget_read_ahead();
    std::vector<std::string> argv{"virsh", "backup-begin", domain, backup_xml};
    // An empty path means that no checkpoint is wanted; the argument is then left out altogether.
    if (!checkpoint_xml.empty()) argv.push_back(checkpoint_xml);
    stand::run_sudo(argv);
  };
  ops.job_type = [](const std::string& domain, bool completed) {
    std::vector<std::string> argv{"virsh", "domjobinfo", domain};
    if (completed) argv.push_back("--completed");
    return job_type_of(stand::run_sudo(argv));
  };
  ops.job_types = [](const std::string& domain) {
    // The completed job's figures stay: a look that still saw the job
    // running must not take them from the look after it.
    const auto answers =
        virsh_queries({{"domjobinfo", domain}, {"domjobinfo", domain, "--completed", "--keep-completed"}});
    for (const auto& answer : answers) {
      if (!answer.ok) throw RunException(answer.error);
    }
    // The answers are taken in the order of the queries above: the current job first, the
    // completed one second.
    return JobTypes{job_type_of(answers[0].out), job_type_of(answers[1].out)};
  };
  ops.read_ahead = [](const std::string& domain, const std::string& checkpoint) {
    std::vector<std::vector<std::string>> queries{virsh_query::inactive_domains(), virsh_query::domain_xml(domain),
                                                  virsh_query::snapshots(domain), virsh_query::checkpoints(domain)};
    // A domain with no earlier run, or whose last run made no checkpoint, has no checkpoint XML to
    // ask for.
    if (!checkpoint.empty()) queries.push_back(virsh_query::checkpoint_xml(domain, checkpoint));
    backup::read_ahead(queries);
  };
  ops.abort_job = [](const std::string& domain) {
    forget_read_ahead();
    // There may be no job left to abort, so a failure is ignored and callers need not ask first.
    stand::run_sudo_ignoring_failure({"virsh", "domjobabort", domain});
  };
  ops.delete_checkpoint = [](const std::string& domain, const std::string& name) {
    forget_read_ahead();
    stand::run_sudo({"virsh", "checkpoint-delete", domain, name});
  };
  ops.take_ownership = [](const std::string& path) {
    // The hypervisor creates the target files under its own user. Root can work on them as they
    // are; any other user needs them handed over. The "--" below keeps a path from being read as
    // an option.
    if (::geteuid() == 0) return;
    stand::run_sudo({"chown", fmt::format("{}:{}", ::geteuid(), ::getegid()), "--", path});
  };
  ops.qemu_img = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"qemu-img"};
    argv.insert(argv.end(), args.begin(), args.end());
    // This does not go through run_sudo, so files the hypervisor wrote must have passed
    // take_ownership before qemu-img changes them.
    cli::run_command(argv);
  };
  return ops;
}

// ---- the driver -------------------------------------------------------------------

IncrementalBackuper::IncrementalBackuper(Options options)
    : LocalQcowBackuper(std::move(options.local)),
      full_every_(std::max(1, options.full_every)),
      cops_(std::move(options.checkpoints)),
      job_poll_(options.job_poll) {}

// Builds "zelvorn-<run>-<8 hex digits>". The digits hash the absolute path of the backup
// directory, so two directories that back up the same domain do not take each other's checkpoints
// for their own. Symbolic links are not resolved: another spelling of the directory through a link
// gives another hash.
std::string IncrementalBackuper::checkpoint_name(const std::string& run_name) const {
  return CHECKPOINT_PREFIX + run_name + "-" + short_hash(fs::absolute(backup_dir_).lexically_normal().string());
}

// A run counts once it has its final name, as a directory or as an archive. One still named
// "<run>.part" does not.
bool IncrementalBackuper::run_finished(const std::string& run_name) const {
  std::error_code ec;
  const fs::path dir = fs::path(backup_dir_) / run_name;
  return fs::is_directory(dir, ec) || fs::is_regular_file(dir.string() + ARCHIVE_SUFFIX, ec);
}

// Collects the index records as run -> domain -> link. Run names have fixed-width fields from year
// to second, so the map's text order is also the order in time, which parent_link relies on.
std::map<std::string, std::map<std::string, ChainLink>> IncrementalBackuper::chain_index() const {
  std::map<std::string, std::map<std::string, ChainLink>> index;
  std::error_code ec;
  // With the error code given, a missing index directory makes an empty loop instead of an
  // exception; that is the case on the first run.
  for (const auto& entry : fs::directory_iterator(fs::path(backup_dir_) / CHAIN_INDEX_DIR, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    const std::string run = name.substr(0, name.size() - 5);
    // record_link writes the index while its run is still being built. Leaving out unfinished runs
    // keeps such a run from becoming a parent before it is complete.
    if (!is_complete_run_name(run) || run.ends_with(ARCHIVE_SUFFIX) || !run_finished(run)) continue;
    const auto text = cli::try_read_file(entry.path().string(), 1 << 20);
    // An unreadable file gives a null value and a broken one a discarded value; neither is an
    // object, so both are skipped below.
    const json value = text ? json::parse(*text, nullptr, false) : json();
    if (!value.is_object() || !value.contains("domains") || !value["domains"].is_object()) continue;
    for (const auto& [domain, record] : value["domains"].items()) {
      try {
        ChainLink link = chain_link_from_json(record);
        // The record must agree with the file and key it was found under, so a renamed index file
        // cannot pass for another run.
        if (link.run == run && link.domain == domain) index[run][domain] = std::move(link);
      } catch (const ZelvornException&) {
        // A broken record: that run counts as no link of a chain.
      }
    }
  }
  return index;
}

std::optional<ChainLink> IncrementalBackuper::parent_link(const std::string& domain,
                                                          const std::string& run_name) const {
  // Walks from the newest run to the oldest and takes the first that holds the domain. Runs in
  // which the domain was skipped or failed have no record of it and are passed over, so the chain
  // can reach across them.
  const auto index = chain_index();
  for (auto it = index.rbegin(); it != index.rend(); ++it) {
    // A parent has to be strictly older than the run being made; this also rules out a run of the
    // same name.
    if (it->first >= run_name) continue;
    if (auto found = it->second.find(domain); found != it->second.end()) return found->second;
  }
  return std::nullopt;
}

// Deletes this directory's checkpoints whose run no longer exists, such as those a rotation could
// not remove. `names` is the list the caller already has, so libvirt is not asked again.
void IncrementalBackuper::drop_stale_checkpoints(const std::string& domain, const std::string& run_name,
                                                 const std::vector<std::string>& names) {
  // The part from the last '-' on is the directory hash, the same for every run in this directory.
  const std::string suffix = checkpoint_name(run_name).substr(checkpoint_name(run_name).rfind('-'));
  for (const auto& name : names) {
    if (!name.starts_with(CHECKPOINT_PREFIX) || !name.ends_with(suffix)) continue;
    // Cuts the run name out of the middle. For "zelvorn-2024-01-02-03-04-05-0a1b2c3d" the name has
    // 36 characters, the prefix 8 and the suffix 9, which leaves 19 characters from position 8:
    // "2024-01-02-03-04-05".
    const std::string run =
        name.substr(std::string(CHECKPOINT_PREFIX).size(), name.size() - suffix.size() - std::strlen(CHECKPOINT_PREFIX));
    std::error_code ec;
    // This run has made none yet: one of its name is left by a removed run
    // that started in the same second. Others belong to a live run or a
    // finished one.
    if (run != run_name && (run_finished(run) || fs::exists(fs::path(backup_dir_) / (run + PART_SUFFIX), ec))) continue;
    try {
      cops_.delete_checkpoint(domain, name);
      log().warning(fmt::format("Deleted checkpoint {} of domain {}: its run {} is gone", name, domain, run));
    } catch (const std::exception& e) {
      // A checkpoint that cannot be deleted does not stop the backup; the next run finds it again
      // and retries.
      log().warning(fmt::format("Cannot delete checkpoint {} of domain {}: {}", name, domain, e.what()));
    }
  }
}

// Says why a disk's copy in the parent run cannot carry a further link, or "" when nothing speaks
// against it. The checks are cheap ones: the file is there, has the recorded size and agrees with
// the manifest. Its contents are not read.
std::string IncrementalBackuper::parent_damage(const ChainLink& parent, const ChainDisk& disk) const {
  std::error_code ec;
  const fs::path run_dir = fs::path(backup_dir_) / parent.run;
  // An archive is checked whole only when it is read (restore, backup-verify):
  // reading gigabytes before every run would cost what the chain saves.
  if (!fs::is_directory(run_dir, ec)) return "";
  const std::string member = parent.domain + "/" + disk.file;
  std::string stored = member;
  // The copy may be stored plain or encrypted; the plain name is tried first, and `stored` ends up
  // as the name the manifest uses.
  if (!fs::is_regular_file(run_dir / stored, ec)) stored += ENCRYPTED;
  if (!fs::is_regular_file(run_dir / stored, ec)) {
    return fmt::format("its copy {} in run {} is missing", member, parent.run);
  }
  if (size_or_zero((run_dir / stored).string()) != disk.bytes) {
    return fmt::format("its copy {} in run {} has changed size", stored, parent.run);
  }
  try {
    const auto manifest = Manifest::load(run_dir.string());
    // A run without a manifest is accepted on size alone. The manifest holds the plain size and
    // the record the stored one; they can be compared for encrypted files too because the cipher
    // keeps the length.
    const ManifestEntry* entry = manifest ? manifest->find(stored) : nullptr;
    if (manifest && (!entry || entry->size != disk.bytes)) {
      return fmt::format("its copy {} does not match the manifest of run {}", stored, parent.run);
    }
  } catch (const std::exception& e) {
    return fmt::format("the manifest of run {} cannot be read: {}", parent.run, e.what());
  }
  return "";
}

// Starts the job and returns once the hypervisor has finished it as "Completed". A refused start
// throws JobStartFailed; a failed query or another ending throws a different exception, after
// which a job may still be running and the checkpoint may exist. The caller must hold the domain's
// lock, since a job of someone else would be taken for this one.
void IncrementalBackuper::run_backup_job(const std::string& domain, const std::string& backup_xml,
                                         const std::string& checkpoint_xml, const std::vector<std::string>& targets,
                                         const std::string& shown) {
  cli::Progress item(shown);
  // Progress is the summed size of the files the hypervisor is writing, as the data does not pass
  // through this process.
  item.watch([targets] {
    std::uint64_t sum = 0;
    for (const auto& t : targets) sum += size_or_zero(t);
    return sum;
  });
  try {
    try {
      cops_.begin_backup(domain, backup_xml, checkpoint_xml);
    } catch (const std::exception& e) {
      throw JobStartFailed(e.what());
    }
    // The job runs inside the hypervisor; it is over once no job is left. A
    // look costs a virsh process of some tens of milliseconds, and a copy of
    // a few changed blocks is over in about as long: while the job is young,
    // a look starts every few milliseconds without waiting for the one before
    // (a few at a time), and the first that finds no job ends the wait; after
    // that, one look every job_poll.
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    // A job_poll of 500 ms gives looks 10 ms apart at first and 500 ms apart later. With 5 ms both
    // are 5 ms, and with 0 both are 1 ms, so the loop does not spin.
    const auto step = std::clamp(job_poll_, std::chrono::milliseconds(1), std::chrono::milliseconds(10));
    const auto pause = std::max(job_poll_, step);
    std::deque<std::shared_ptr<JobLook>> looks;
    // Set one full pause back so that the first look starts at once.
    auto last_start = began - pause;
    std::string result;
    for (;;) {
      const auto now = Clock::now();
      const bool young = now - began < std::chrono::milliseconds(500);
      const auto gap = young ? step : pause;
      // Two looks may overlap in the first 500 ms, one after that. If two are still open when that
      // time ends, both have to be answered before another starts.
      if (looks.size() < (young ? 2u : 1u) && now - last_start >= gap) {
        looks.push_back(JobLook::start(cops_.job_types, domain));
        last_start = now;
      }
      // No look is open and the next is not due yet, so there is nothing to wait on but the clock.
      if (looks.empty()) {
        std::this_thread::sleep_until(last_start + gap);
        continue;
      }
      // The wait is cut to 5 ms at most, so that the loop comes round in time to start the second
      // look while the first is still running.
      const auto patience = std::min<Clock::duration>(gap, std::chrono::milliseconds(5));
      const std::optional<JobTypes> job = looks.front()->wait(patience);
      if (!job) continue;
      looks.pop_front();
      // begin_backup has returned before the first look, so "None" means that the job has ended,
      // not that it has yet to begin. How it ended is taken from the completed job in the same
      // answer; looks still open are dropped and end by themselves.
      if (job->current == "None") {
        result = job->completed;
        break;
      }
    }
    if (result != "Completed") {
      throw ZelvornException(fmt::format("the backup job of domain {} ended as {}", domain, result));
    }
  } catch (...) {
    // Rethrown unchanged, so that backup_domain can still tell JobStartFailed from the rest.
    item.fail();
    throw;
  }
  item.finish();
}

// Stores the link twice: in the run itself, encrypted like its other files, where a restore finds
// it, and in the directory's index, where chain_index and rotate read it without keys and without
// opening archives.
void IncrementalBackuper::record_link(const ChainLink& link, const std::string& domain_dir,
                                      const std::optional<EncryptionCreds>& encryption) {
  backup_domain_spec(chain_link_to_json(link).dump(2), domain_dir, encryption, CHAIN_FILE);
  const fs::path index_dir = fs::path(backup_dir_) / CHAIN_INDEX_DIR;
  fs::create_directories(index_dir);
  const std::string file = (index_dir / (link.run + ".json")).string();
  json value = json::object();
  // The index file is shared by the domains of a run, so what earlier domains wrote is read back
  // and added to. A file that does not parse or lacks "domains" is started afresh.
  if (auto text = cli::try_read_file(file, 1 << 20)) value = json::parse(*text, nullptr, false);
  if (!value.is_object() || !value.contains("domains")) value = {{"run", link.run}, {"domains", json::object()}};
  value["domains"][link.domain] = chain_link_to_json(link);
  cli::write_file_atomically(file, value.dump(2) + "\n", 0644);
}

// What is to be done with one disk of the job. `chain` begins as a whole copy and is turned into
// an incremental one when nothing speaks against it; after the job it goes into the record as it
// stands.
struct IncrementalBackuper::DiskPlan {
  DomainDisk disk;
  ChainDisk chain;
  std::string target;  // where the job writes it
};

// The order of the steps carries the guarantees: lock, state and checkpoints first, then the
// choice for each disk, the job, the work on the files it wrote and, last, the record. Leaving
// early, by return or exception, writes no record, so the next run continues from the link before.
DomainRow IncrementalBackuper::backup_domain(const std::string& backup_path, const std::string& domain,
                                             const std::optional<EncryptionCreds>& encryption) {
  const std::string run_name = run_name_of(backup_path);
  const std::string domain_dir = (fs::path(backup_path) / domain).string();
  const std::optional<ChainLink> last = parent_link(domain, run_name);
  // An empty device makes the warning one about the whole domain; otherwise it reads like "Domain
  // web, disk vda: <why>: copied whole, a new chain starts".
  const auto warn = [&](const std::string& device, const std::string& why) {
    log().warning(fmt::format("Domain {}{}: {}: copied whole, a new chain starts", domain,
                              device.empty() ? "" : ", disk " + device, why));
  };

  const auto started = std::chrono::steady_clock::now();
  check_name("Domain name", domain);
  // Held until the job has ended and its files are in the run: a second run
  // meeting it leaves the domain, its job and its checkpoints alone.
  std::optional<DomainLock> lock;
  // Held in an optional so that the branch for a stopped domain can release it before the plain
  // driver takes the same lock.
  lock.emplace(domain, run_holder(shown_path(backup_path)), lock_dir_);
  if (!lock->held()) throw DomainBusy(fmt::format("Domain {} skipped: {} is backing it up", domain, lock->holder()));
  // What follows asks the domain's state, XML, snapshots and checkpoints, some
  // of it twice: one look at all of it, taken while the run holds the domain.
  ReadAheadScope read_ahead_scope;
  cops_.read_ahead(domain, last ? last->checkpoint : "");

  if (!ops_.is_active_domain(domain)) {
    // Changed-block tracking needs the running hypervisor: the disk files
    // are copied as they are (by the plain driver's steps, which take the
    // lock themselves and look at the domain anew).
    lock.reset();
    forget_read_ahead();
    DomainRow row = AbstractQcowBackuper::backup_domain(backup_path, domain, encryption);
    if (row.status != "success") return row;
    warn("", "it is not running (incremental copies need a running domain)");
    // The empty checkpoint name records that this copy cannot be a parent. The next run reads it,
    // reports that the domain was not running and copies whole.
    ChainLink link{domain, run_name, "", {}};
    const std::string xml = ops_.domain_xml(domain);
    auto formats = disk_formats(xml);
    for (const auto& disk : parse_domain_disks(xml)) {
      if (disk.source.empty() || disk.device.empty()) continue;
      ChainDisk d{disk.device, disk.source, formats[disk.device], fs::path(disk.source).filename().string()};
      const std::string stored = (fs::path(domain_dir) / d.file).string();
      // The record holds the size as stored on disk, which parent_damage later compares with the
      // file.
      d.bytes = encryption ? size_or_zero(stored + ENCRYPTED) : size_or_zero(stored);
      link.disks.push_back(std::move(d));
    }
    record_link(link, domain_dir, encryption);
    return row;
  }

  // The row starts out as "failed" and turns to "success" at the very end, so the early return
  // below reports a failure.
  DomainRow row{domain, format_local(std::chrono::system_clock::now()), "-", "-", "0", "failed"};
  // An earlier run of the snapshot driver may have left overlays behind.
  if (auto stuck = return_to_own_disks(domain); !stuck.empty()) {
    throw ZelvornException(fmt::format("domain {} is still on its backup overlay: {}", domain, fmt::join(stuck, "; ")));
  }
  const std::vector<std::string> checkpoints = cops_.list_checkpoints(domain);
  const auto has_checkpoint = [&](const std::string& name) {
    return std::find(checkpoints.begin(), checkpoints.end(), name) != checkpoints.end();
  };
  // Why no disk can continue the chain (empty: each disk is looked at).
  std::string broken;
  // The newest checkpoint this directory made for the domain. Prefix and suffix are the same for
  // all candidates, so comparing whole names compares their run times.
  std::string newest_mine;
  const std::string mine_suffix = checkpoint_name(run_name).substr(checkpoint_name(run_name).rfind('-'));
  for (const auto& name : checkpoints) {
    if (name.starts_with(CHECKPOINT_PREFIX) && name.ends_with(mine_suffix) && name > newest_mine) newest_mine = name;
  }
  // Takes as many characters after the prefix as this run's own name has, which drops the hash at
  // the end.
  const std::string newest_run =
      newest_mine.empty() ? "" : newest_mine.substr(std::strlen(CHECKPOINT_PREFIX), run_name.size());
  // A checkpoint newer than the last recorded run, with no finished run to it, means that the
  // latest copy has been lost. If the record ends at run A and a checkpoint of a later run B
  // exists while B is neither a directory nor an archive, a new chain starts instead of continuing
  // from A.
  if (!newest_run.empty() && (!last || newest_run > last->run) &&
      !run_finished(newest_run)) {
    broken = fmt::format("the run {} of its last checkpoint {} is gone", newest_run, newest_mine);
  } else if (last && last->checkpoint.empty()) {
    // Tested before the lookup: an empty name is in no list, and the next branch would then report
    // a missing checkpoint instead of the real cause.
    broken = fmt::format("run {} left no checkpoint (the domain was not running then)", last->run);
  } else if (last && !has_checkpoint(last->checkpoint)) {
    broken = fmt::format("the checkpoint {} of run {} is missing", last->checkpoint, last->run);
  }
  // Comes after the test above, which needs the checkpoint of a lost run still in view. The
  // parent's checkpoint is not at risk here, as its run is finished.
  drop_stale_checkpoints(domain, run_name, checkpoints);
  std::set<std::string> bitmaps;
  if (last && broken.empty()) {
    try {
      // A checkpoint need not cover every disk, so the set is kept and each disk is looked up in
      // it below.
      bitmaps = bitmapped_disks(cops_.checkpoint_xml(domain, last->checkpoint));
    } catch (const std::exception& e) {
      broken = fmt::format("the checkpoint {} of run {} cannot be read: {}", last->checkpoint, last->run, e.what());
    }
  }

  const std::string xml = ops_.domain_xml(domain);
  backup_domain_spec(xml, domain_dir, encryption);
  const auto formats = disk_formats(xml);
  const std::vector<DomainDisk> all_disks = parse_domain_disks(xml);
  std::vector<DiskPlan> plans;
  std::vector<std::string> plain_files;  // copied as files: read-only and shared disks
  for (const auto& disk : all_disks) {
    if (disk.source.empty()) continue;
    // The job addresses disks by device and takes the ones that can be snapshotted. The others are
    // copied as files after it.
    if (!disk.snapshotted() || disk.device.empty()) {
      plain_files.push_back(disk.source);
      continue;
    }
    // The lookup cannot fail for a disk listed here: the formats were read from the same XML,
    // under the same target device.
    DiskPlan plan{disk, ChainDisk{disk.device, disk.source, formats.at(disk.device),
                                  fs::path(disk.source).filename().string()}};
    const ChainDisk* before = last ? last->disk(disk.device) : nullptr;
    // The first reason that applies decides, and the order matters: `last` and `before` are known
    // to be set by the time they are dereferenced, and the cheap comparisons come before the look
    // at the parent's files. Each branch but the final one leaves the plan a whole copy.
    if (plan.chain.format != "qcow2") {
      warn(disk.device, fmt::format("it is a {} disk, not qcow2 (only qcow2 disks keep changed-block bitmaps)",
                                    plan.chain.format));
    } else if (!last) {
      // The first run of the domain in this directory.
    } else if (!broken.empty()) {
      warn(disk.device, broken);
    } else if (!before) {
      warn(disk.device, fmt::format("it was added since run {}", last->run));
    } else if (before->source != disk.source) {
      warn(disk.device, fmt::format("it was replaced since run {} (then {})", last->run, before->source));
    } else if (const std::string damage = parent_damage(*last, *before); !damage.empty()) {
      warn(disk.device, damage);
    } else if (!bitmaps.count(disk.device)) {
      warn(disk.device, fmt::format("the checkpoint {} holds no bitmap of it", last->checkpoint));
    } else if (before->depth + 1 >= full_every_) {
      // Every full_every-th run starts a new chain.
    } else {
      // Depth counts the links since the whole copy. With full_every_ at 3 the depths run 0, 1, 2
      // and then 0 again, because 2 + 1 reaches the limit; with 1 every run copies whole.
      plan.chain.incremental = true;
      plan.chain.depth = before->depth + 1;
      plan.chain.parent_run = last->run;
      plan.chain.parent_checkpoint = last->checkpoint;
    }
    plans.push_back(std::move(plan));
  }
  if (plans.empty() && plain_files.empty()) {
    // No record is written for a domain without disks, and the row goes back as "failed".
    log().error(fmt::format("No disks found for domain {}", domain));
    return row;
  }
  const bool any_qcow2 = std::any_of(plans.begin(), plans.end(), [](const DiskPlan& p) { return p.chain.format == "qcow2"; });
  // Bitmaps live in qcow2 files, so without such a disk there is nothing for a checkpoint to hold.
  // The empty name then stands for "none" in the job, the guard and the record.
  const std::string checkpoint = any_qcow2 ? checkpoint_name(run_name) : "";

  // The new checkpoint goes again when this domain's copy fails, so that the
  // next run starts from the last good one.
  bool made_checkpoint = false;
  // Acts on any exit before `done` is set. `made` is a reference, so the guard sees what the job
  // loop below finds out. It is declared after the lock and therefore destroyed before it: the
  // checkpoint is deleted while the domain is still held.
  struct CheckpointGuard {
    IncrementalBackuper& self;
    const std::string& domain;
    const std::string& name;
    bool& made;
    bool done = false;
    ~CheckpointGuard() {
      if (done || !made) return;
      // The job goes first, so that the checkpoint is not deleted under a copy that is still
      // running.
      self.cops_.abort_job(domain);
      try {
        self.cops_.delete_checkpoint(domain, name);
      } catch (const std::exception& e) {
        self.log().error(fmt::format("Cannot delete checkpoint {} of domain {}: {}", name, domain, e.what()));
      }
    }
  } guard{*this, domain, checkpoint, made_checkpoint};

  if (!plans.empty()) {
    // Inside the unfinished run: a stopped run leaves nothing elsewhere.
    ScratchDir scratch(domain_dir);
    // Two rounds at most: the first as planned, the second with whole copies if libvirt refused
    // the incremental job.
    for (int attempt = 0;; ++attempt) {
      // Both documents are built anew in each round, because the fallback changes modes, file
      // names and formats.
      pugi::xml_document backup_doc, checkpoint_doc;
      auto backup = backup_doc.append_child("domainbackup");
      // In push mode the hypervisor itself writes the copies into the target files named below.
      backup.append_attribute("mode") = "push";
      auto disks = backup.append_child("disks");
      auto cp = checkpoint_doc.append_child("domaincheckpoint");
      cp.append_child("name").text().set(checkpoint.c_str());
      cp.append_child("description").text().set(("zelvorn backup run " + run_name).c_str());
      auto cp_disks = cp.append_child("disks");
      std::vector<std::string> targets;
      for (auto& plan : plans) {
        // An incremental copy gets a name of its own, so that it cannot be mistaken for a whole
        // disk image.
        if (plan.chain.incremental) plan.chain.file = fs::path(plan.disk.source).filename().string() + INCREMENTAL_SUFFIX;
        plan.target = (fs::path(domain_dir) / plan.chain.file).string();
        targets.push_back(plan.target);
        auto d = disks.append_child("disk");
        d.append_attribute("name") = plan.disk.device.c_str();
        d.append_attribute("backup") = "yes";
        d.append_attribute("type") = "file";
        d.append_attribute("backupmode") = plan.chain.incremental ? "incremental" : "full";
        if (plan.chain.incremental) d.append_attribute("incremental") = plan.chain.parent_checkpoint.c_str();
        d.append_child("target").append_attribute("file") = plan.target.c_str();
        // An incremental target holds the changed clusters and leaves the rest unallocated, which
        // qcow2 can express and raw cannot. A whole copy keeps the disk's own format.
        d.append_child("driver").append_attribute("type") = plan.chain.incremental ? "qcow2" : plan.chain.format.c_str();
        auto c = cp_disks.append_child("disk");
        c.append_attribute("name") = plan.disk.device.c_str();
        // A disk that is not qcow2 still takes part in the job but gets no bitmap, so it is copied
        // whole in every run.
        c.append_attribute("checkpoint") = plan.chain.format == "qcow2" ? "bitmap" : "no";
      }
      for (const auto& disk : all_disks) {
        // What is left are disks the job does not copy: those that cannot be snapshotted or have
        // no source. They are named and switched off rather than left to libvirt's defaults.
        if (disk.device.empty() || (disk.snapshotted() && !disk.source.empty())) continue;
        auto d = disks.append_child("disk");
        d.append_attribute("name") = disk.device.c_str();
        d.append_attribute("backup") = "no";
        auto c = cp_disks.append_child("disk");
        c.append_attribute("name") = disk.device.c_str();
        c.append_attribute("checkpoint") = "no";
      }
      const std::string backup_file = (fs::path(scratch.path) / "backup.xml").string();
      const std::string checkpoint_file = (fs::path(scratch.path) / "checkpoint.xml").string();
      cli::write_file_atomically(backup_file, xml_text(backup_doc), 0600, false);
      cli::write_file_atomically(checkpoint_file, xml_text(checkpoint_doc), 0600, false);
      const bool incremental = std::any_of(plans.begin(), plans.end(), [](const DiskPlan& p) { return p.chain.incremental; });
      try {
        run_backup_job(domain, backup_file, checkpoint.empty() ? "" : checkpoint_file, targets,
                       fmt::format("Copying {} ({})", domain, incremental ? "changed blocks" : "whole disks"));
        // From here on a failure in the steps below makes the guard delete the new checkpoint.
        made_checkpoint = !checkpoint.empty();
        break;
      } catch (const JobStartFailed& e) {
        // The second round should not meet files left over from the refused job.
        for (const auto& t : targets) {
          std::error_code ec;
          fs::remove(t, ec);
        }
        // libvirt refuses an incremental job it cannot serve (a bitmap
        // missing or broken in a disk): the disks are copied whole instead.
        if (!incremental || attempt > 0) throw ZelvornException(fmt::format("the backup job did not start: {}", e.what()));
        warn("", fmt::format("the incremental copy was refused ({})", e.what()));
        for (auto& plan : plans) {
          // Replaces the whole entry, so mode, depth, parent and the incremental file name go
          // together. The format is read from the old entry before the assignment overwrites it.
          plan.chain = ChainDisk{plan.disk.device, plan.disk.source, plan.chain.format,
                                 fs::path(plan.disk.source).filename().string()};
        }
      } catch (...) {
        try {
          // The job had started, so the checkpoint may or may not have been created. libvirt is
          // asked; if it cannot answer, the checkpoint is taken as made, since a deletion that
          // fails is merely logged.
          const auto now = cops_.list_checkpoints(domain);
          made_checkpoint = !checkpoint.empty() && std::find(now.begin(), now.end(), checkpoint) != now.end();
        } catch (const std::exception&) {
          made_checkpoint = !checkpoint.empty();
        }
        for (const auto& t : targets) {
          std::error_code ec;
          fs::remove(t, ec);
        }
        throw;
      }
    }
    // The files the job wrote: this process's own, an incremental one cut
    // loose from the live disk it names as backing file (its parent is in
    // the record), then enciphered when asked.
    // Their pages go to disk while they are digested and recorded.
    for (const auto& plan : plans) start_writeback(plan.target);
    for (auto& plan : plans) {
      // The order counts: qemu-img can change the file once it is owned, and the digest has to
      // come after the rebase, which rewrites the header.
      cops_.take_ownership(plan.target);
      // "-u" changes the header alone and copies no data; the empty backing name detaches the
      // file.
      if (plan.chain.incremental) cops_.qemu_img({"rebase", "-u", "-b", "", plan.target});
      ManifestEntry entry;
      entry.path = domain + "/" + plan.chain.file;
      if (plan.chain.incremental) {
        entry.kind = "incremental";
        entry.parent = plan.chain.parent_run;
        entry.checkpoint = plan.chain.parent_checkpoint;
      }
      if (encryption) {
        StreamDigests digests;
        // The hook adds up the plain bytes as they are read, and both digests come from the same
        // pass. The final true has the encrypted file on disk before it gets its name, so the
        // plain copy can be removed right after.
        encrypt_file_to(plan.target, plan.target + ENCRYPTED, encryption->key, encryption->iv, 128,
                        [&](std::uint64_t bytes) { entry.size += bytes; }, &digests, true);
        fs::remove(plan.target);
        log().info(fmt::format("Encryption of {} done", shown_path(plan.target)));
        entry.path += ENCRYPTED;
        entry.encrypted = true;
        // `sha256` describes the plain content and `stored_sha256` the file as it lies in the run.
        // For a file stored plain, below, the two are the same and one is enough.
        entry.sha256 = digests.input_sha256;
        entry.stored_sha256 = digests.output_sha256;
        plan.chain.bytes = size_or_zero(plan.target + ENCRYPTED);
      } else {
        // The hypervisor wrote it: read once for its digest.
        const ObservedFile seen = observe_file(plan.target, std::nullopt);
        entry.size = seen.size;
        entry.sha256 = seen.stored_sha256;
        plan.chain.bytes = size_or_zero(plan.target);
      }
      record_file(std::move(entry));
    }
  }
  // These copies are made after the job, not at the point in time the job captured.
  backup_domain_disks(plain_files, domain_dir, encryption);

  // The record names this run's own checkpoint, the point from which the next run asks for
  // changes. Each disk's parent checkpoint is an older one.
  ChainLink link{domain, run_name, checkpoint, {}};
  std::uint64_t stored = 0;
  for (const auto& plan : plans) {
    link.disks.push_back(plan.chain);
    stored += plan.chain.bytes;
  }
  for (const auto& file : plain_files) {
    const std::string device = [&] {
      for (const auto& d : all_disks)
        if (d.source == file) return d.device;
      return std::string();
    }();
    // Without a device the disk could not be found again through ChainLink::disk. The file has
    // been copied but gets no entry and does not count towards the size shown.
    if (device.empty()) continue;
    ChainDisk d{device, file, formats.count(device) ? formats.at(device) : "raw", fs::path(file).filename().string()};
    const std::string copy = (fs::path(domain_dir) / d.file).string();
    d.bytes = encryption ? size_or_zero(copy + ENCRYPTED) : size_or_zero(copy);
    stored += d.bytes;
    link.disks.push_back(std::move(d));
  }
  record_link(link, domain_dir, encryption);
  // Only now is there a record to match the checkpoint, so it may stay. Had record_link thrown,
  // the guard would have deleted it.
  guard.done = true;

  row.status = "success";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  row.duration = fmt::format("{:.2f}", seconds);
  row.time_end = format_local(std::chrono::system_clock::now());
  row.size = cli::human_readable_size(static_cast<double>(stored));
  log().info(fmt::format("Backup of {} done with status {} ({} s)", domain, row.status, row.duration));
  return row;
}

// Ends what a stopped run left inside libvirt, then lets the base driver clean up, and removes the
// run's index record last. A domain that fails is logged and the others still get their turn.
void IncrementalBackuper::cleanup_failed_run(const std::string& backup_path, const std::vector<std::string>& domains) {
  const std::string run_name = run_name_of(backup_path);
  const std::string checkpoint = checkpoint_name(run_name);
  for (const auto& domain : domains) {
    try {
      if (!is_safe_name(domain)) continue;
      // A job of a live run holding the domain is that run's.
      DomainLock lock(domain, run_holder(backup_path), lock_dir_);
      if (!lock.held()) continue;
      // A job the stopped child started goes on inside the hypervisor
      // until it is aborted.
      if (cops_.job_type(domain, false) != "None") {
        cops_.abort_job(domain);
        // Waits up to 150 times 200 ms, about 30 seconds plus the time of the queries, for the job
        // to go away. After that the checkpoint is dealt with all the same, and an error there is
        // logged.
        for (int i = 0; i < 150 && cops_.job_type(domain, false) != "None"; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      const auto names = cops_.list_checkpoints(domain);
      // Compares the full name, so checkpoints of other runs and other directories stay. This also
      // covers domains that had already succeeded within the failed run.
      if (std::find(names.begin(), names.end(), checkpoint) != names.end()) cops_.delete_checkpoint(domain, checkpoint);
    } catch (const std::exception& e) {
      log().error(fmt::format("Cannot end the backup job of domain {}: {}", domain, e.what()));
    }
  }
  LocalQcowBackuper::cleanup_failed_run(backup_path, domains);
  std::error_code ec;
  fs::remove(fs::path(backup_dir_) / CHAIN_INDEX_DIR / (run_name + ".json"), ec);
}

// Keeps the newest `limit` runs and whatever they depend on, so more than `limit` may remain. A
// limit of 0 or less rotates nothing.
void IncrementalBackuper::rotate(int limit) {
  if (limit <= 0) return;
  const std::vector<std::string> runs = finished_runs();
  // Read before anything is removed: chain_index leaves out runs that no longer exist, and the
  // checkpoints of the removed ones are needed below.
  const auto index = chain_index();
  // Records of runs that are gone.
  std::error_code ec;
  // Done even when no run has to go. The record of a run still being built stays, as its ".part"
  // directory exists.
  for (const auto& entry : fs::directory_iterator(fs::path(backup_dir_) / CHAIN_INDEX_DIR, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string run = name.ends_with(".json") ? name.substr(0, name.size() - 5) : name;
    if (!run_finished(run) && !fs::exists(fs::path(backup_dir_) / (run + PART_SUFFIX), ec)) {
      fs::remove(entry.path(), ec);
    }
  }
  if (runs.size() <= static_cast<size_t>(limit)) return;
  // Maps a run directory and its archive to the same name, the form in which parents are recorded.
  auto name_of = [](const std::string& path) {
    std::string name = fs::path(path).filename().string();
    if (name.ends_with(ARCHIVE_SUFFIX)) name.resize(name.size() - std::strlen(ARCHIVE_SUFFIX));
    return name;
  };
  std::set<std::string> keep;
  std::vector<std::string> todo;
  // The list is used as oldest first, so its tail holds the newest runs: with 5 runs and a limit
  // of 2, the entries 3 and 4.
  for (size_t i = runs.size() - static_cast<size_t>(limit); i < runs.size(); ++i) todo.push_back(name_of(runs[i]));
  while (!todo.empty()) {
    const std::string run = todo.back();
    todo.pop_back();
    // A run already kept is not followed again. That saves work when several disks share a parent
    // and ends the walk should records point in a circle.
    if (!keep.insert(run).second) continue;
    auto found = index.find(run);
    if (found == index.end()) continue;
    for (const auto& [domain, link] : found->second) {
      for (const auto& disk : link.disks) {
        // Adds the direct parent; its own parent follows when it is taken from the list. With a
        // limit of 1 and a chain C on B on A, all three are kept.
        if (disk.incremental) todo.push_back(disk.parent_run);
      }
    }
  }
  for (const auto& path : runs) {
    const std::string run = name_of(path);
    if (keep.count(run)) continue;
    // The run goes before its checkpoints. If the work stops in between, or a deletion fails,
    // drop_stale_checkpoints finds them without a run at the domain's next backup.
    fs::remove_all(path);
    log().info(fmt::format("The backup {} was rotated", path));
    fs::remove(fs::path(backup_dir_) / CHAIN_INDEX_DIR / (run + ".json"), ec);
    auto found = index.find(run);
    if (found == index.end()) continue;
    for (const auto& [domain, link] : found->second) {
      if (link.checkpoint.empty()) continue;
      try {
        const auto names = cops_.list_checkpoints(domain);
        if (std::find(names.begin(), names.end(), link.checkpoint) != names.end()) {
          cops_.delete_checkpoint(domain, link.checkpoint);
        }
      } catch (const std::exception& e) {
        log().warning(fmt::format("Cannot delete checkpoint {} of domain {}: {}", link.checkpoint, domain, e.what()));
      }
    }
  }
  for (size_t i = 0; i + static_cast<size_t>(limit) < runs.size(); ++i) {
    if (keep.count(name_of(runs[i]))) {
      log().info(fmt::format("The backup {} is kept: a newer run depends on it", runs[i]));
    }
  }
}

// ---- restore ------------------------------------------------------------------------

ChainSources::ChainSources(std::string backup_dir, std::optional<EncryptionCreds> keys)
    : backup_dir_(std::move(backup_dir)), keys_(std::move(keys)) {}

// Takes the unpacked runs with it, so paths from domain_dir that lead into an archive are valid no
// longer than this object.
ChainSources::~ChainSources() {
  std::error_code ec;
  if (!scratch_.empty()) fs::remove_all(scratch_, ec);
}

// Gives the domain's directory inside a parent run, unpacking the run if it is an archive. The
// result is remembered per run, so the disks of a restore share one unpacking. `near` says where
// the unpacked data goes, and counts for the first archive alone.
std::string ChainSources::domain_dir(const std::string& run, const std::string& domain, const std::string& near) {
  std::error_code ec;
  check_name("The parent run", run);
  if (auto found = runs_.find(run); found != runs_.end()) return (fs::path(found->second.dir) / domain).string();
  const fs::path dir = fs::path(backup_dir_) / run;
  const std::string archive = dir.string() + ARCHIVE_SUFFIX;
  Source source;
  if (fs::is_directory(dir, ec)) {
    source.dir = dir.string();
    try {
      source.manifest = Manifest::load(source.dir);
    } catch (const std::exception& e) {
      throw ZelvornException(e.what());
    }
  } else if (fs::is_regular_file(archive, ec)) {
    // One scratch directory serves all archives, made when the first one is met; each run gets a
    // subdirectory of its own name.
    if (scratch_.empty()) {
      std::string pattern = (fs::path(near) / ".zelvorn-runs-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        throw ZelvornException(fmt::format("Cannot create a temporary directory in {}", near));
      }
      scratch_ = pattern;
    }
    source.dir = (fs::path(scratch_) / run).string();
    fs::create_directory(source.dir);
    UnpackedRun contents;
    try {
      with_progress("Unpacking " + fs::path(archive).filename().string(), archive,
                    [&](const ChunkHook& hook) { contents = unpack_run_archive(archive, source.dir, keys_, hook); });
    } catch (const std::exception& e) {
      throw ZelvornException(fmt::format("{} is not a readable backup run archive: {}", archive, e.what()));
    }
    // The digests were taken while unpacking, so the whole archive is compared here in one go.
    // `all_checked` then makes the later check() calls return at once.
    if (contents.manifest) {
      for (const auto& c : check_against(*contents.manifest, contents.files)) {
        if (!c.ok) throw ZelvornException(fmt::format("{} of {} does not match its manifest: {}", c.path, archive, c.problem));
      }
    }
    source.manifest = std::move(contents.manifest);
    source.all_checked = true;
  } else {
    throw ZelvornException(fmt::format("the run {} is not in {}", run, backup_dir_));
  }
  if (!source.manifest) {
    cli::logger().warning(fmt::format("The run {} has no manifest: its files cannot be verified", run));
  }
  // Copied out first, because `source` is moved into the map on the next line.
  const std::string found = source.dir;
  runs_.emplace(run, std::move(source));
  return (fs::path(found) / domain).string();
}

// Reads the file for its digest only if there is a manifest to compare with and the run has not
// been checked as a whole.
void ChainSources::check(const std::string& run, const std::string& member, const std::string& path) {
  const auto found = runs_.find(run);
  if (found == runs_.end() || !found->second.manifest || found->second.all_checked) return;
  check(run, member, observe_file(path, std::nullopt));
}

// For callers that took the digest while copying. A run not opened through domain_dir is passed
// over, which includes the empty name that stands for the run being restored.
void ChainSources::check(const std::string& run, const std::string& member, const ObservedFile& seen) {
  const auto found = runs_.find(run);
  if (found == runs_.end() || !found->second.manifest || found->second.all_checked) return;
  const ManifestEntry* entry = found->second.manifest->find(member);
  if (!entry) throw ZelvornException(fmt::format("{} of the run {} is not in its manifest", member, run));
  // A manifest with this single entry: against the full one, every other member would be missing
  // from the files given.
  Manifest one;
  one.add(*entry);
  for (const auto& c : check_against(one, {{member, seen}})) {
    if (!c.ok) throw ZelvornException(fmt::format("{} of the run {} does not match its manifest: {}", c.path, run, c.problem));
  }
}

namespace {

// Runs the jobs on up to `width` threads; the first failure in the order of
// the jobs is thrown once all have ended.
void run_side_by_side(const std::vector<std::function<void()>>& jobs, std::size_t width) {
  // One slot per job, sized in advance. Each thread writes to the slots of the jobs it took and no
  // others, so no lock is needed.
  std::vector<std::exception_ptr> failures(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // The atomic increment hands out each index once. A job that throws does not stop the others.
    for (std::size_t i; (i = next++) < jobs.size();) {
      try {
        jobs[i]();
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  // The calling thread works too, so counting starts at 1: three jobs with a width of 2 start one
  // extra thread, and a single job none.
  for (std::size_t t = 1; t < std::min(width, jobs.size()); ++t) threads.emplace_back(work);
  work();
  // The threads use locals of this function and of the caller, so all are joined before anything
  // is thrown.
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// One file of a disk's chain.
struct ChainPiece {
  std::string stored;  // in its run, without the encrypted extension
  std::string run;     // the parent run it is taken from; empty for the run restored (checked by the restore)
  std::string member;  // "<domain>/<file>"
  bool plain = false;  // stored as it is (else encrypted)
  bool base = false;   // the full copy the chain starts from
  std::string staged;  // where it is put: a private copy (the base: the target)
};

}  // namespace

// Rebuilds one disk in `target`. It first walks the records back to the whole copy, then puts
// private copies of all files in place, links them into a backing chain and commits that into the
// whole copy. If copying or merging fails, no target is left behind.
void assemble_disk(const std::string& domain_dir, const ChainDisk& disk, const std::string& target,
                   ChainSources& sources) {
  ScratchDir scratch(fs::path(target).parent_path().string());
  const CheckpointOps ops = libvirt_checkpoint_ops();
  const auto& keys = sources.keys();
  // The domain's name is the last component of the path, so `domain_dir` must not end in a slash.
  const std::string domain = fs::path(domain_dir).filename().string();
  // The chain's files, newest first, found and their records checked before
  // anything is copied.
  std::vector<ChainPiece> pieces;
  ChainDisk link = disk;
  std::string dir = domain_dir;
  std::set<std::string> seen;
  std::string run;  // the parent run being read; empty for the run restored
  for (int step = 0;; ++step) {
    ChainPiece piece;
    piece.stored = (fs::path(dir) / link.file).string();
    piece.run = run;
    piece.member = domain + "/" + link.file;
    piece.base = !link.incremental;
    // An incremental file tends to have the same name in each run, so the step number keeps the
    // private copies apart. The whole copy is put straight where the result belongs.
    piece.staged =
        piece.base ? target : (fs::path(scratch.path) / fmt::format("{}-{}", step, link.file)).string();
    std::error_code ec;
    piece.plain = fs::is_regular_file(piece.stored, ec);
    if (!piece.plain && !fs::is_regular_file(piece.stored + ENCRYPTED, ec)) {
      throw ZelvornException(fmt::format("{} is missing (disk {} of domain {})", piece.stored, disk.device, domain));
    }
    if (!piece.plain && !keys) {
      throw ZelvornException(
          fmt::format("{} is encrypted: define VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV", piece.stored));
    }
    pieces.push_back(std::move(piece));
    // The whole copy ends the walk and is therefore always the last piece.
    if (!link.incremental) break;
    const std::string parent = link.parent_run;
    // Each parent may occur once; without this, records pointing at each other would keep the loop
    // going for ever.
    if (!seen.insert(parent).second) {
      throw ZelvornException(fmt::format("The chain of disk {} of domain {} loops at run {}", disk.device, domain, parent));
    }
    try {
      dir = sources.domain_dir(parent, domain, fs::path(target).parent_path().string());
    } catch (const ZelvornException& e) {
      throw ZelvornException(fmt::format("Disk {} of domain {} needs its parent run {}, but {}", disk.device, domain,
                                         parent, e.what()));
    }
    run = parent;
    {
      // The record decides which file and run come next, so it is checked against the manifest
      // before it is read. For a run unpacked from an archive the check has been done already.
      const std::string record_file = (fs::path(dir) / CHAIN_FILE).string();
      const bool plain = fs::is_regular_file(record_file, ec);
      sources.check(run, domain + "/" + CHAIN_FILE + (plain ? "" : ENCRYPTED), plain ? record_file : record_file + ENCRYPTED);
    }
    const auto record = read_chain_link(dir, keys);
    const ChainDisk* next = record ? record->disk(disk.device) : nullptr;
    if (!next) {
      throw ZelvornException(fmt::format("The run {} holds no record of disk {} of domain {}", parent, disk.device,
                                         domain));
    }
    // An incremental file holds the changes since one particular checkpoint. Laid over a copy from
    // another point in time it would give a disk that never existed, so the names must agree.
    if (record->checkpoint != link.parent_checkpoint) {
      throw ZelvornException(fmt::format("The run {} made checkpoint '{}', not {} that disk {} was copied from", parent,
                                         record->checkpoint, link.parent_checkpoint, disk.device));
    }
    link = *next;
  }
  cli::Progress item("Assembling " + fs::path(target).filename().string() +
                     fmt::format(" from {} runs", pieces.size()));
  item.watch([target] { return size_or_zero(target); });
  try {
    // Every file is copied (or deciphered) and checked against its run's
    // manifest as it is read, the full copy straight into the target; the
    // small incremental ones one after the other beside it. The copies are
    // private: linking them changes their headers.
    std::vector<std::function<void()>> stage;
    // The jobs refer to `pieces` and its elements, which is why the list must not change until
    // they have run.
    for (const auto& piece : pieces) {
      stage.push_back([&sources, &keys, &piece] {
        if (!piece.plain) {
          // The encrypted file is checked in a pass of its own, before deciphering. For the run
          // being restored the name is empty and the check is left out.
          if (!piece.run.empty()) sources.check(piece.run, piece.member + ENCRYPTED, piece.stored + ENCRYPTED);
          decrypt_file_to(piece.stored + ENCRYPTED, piece.staged, keys->key, keys->iv);
          return;
        }
        // For a plain file one pass does both: size and digest are gathered during the copy and
        // compared afterwards. A mismatch throws, and the handler below removes the target.
        ObservedFile seen;
        copy_file_to(piece.stored, piece.staged, [&](std::uint64_t bytes) { seen.size += bytes; }, false,
                     &seen.stored_sha256);
        sources.check(piece.run, piece.member, seen);
      });
    }
    // The full copy first: it takes longest.
    std::rotate(stage.begin(), stage.end() - 1, stage.end());
    run_side_by_side(stage, 2);
    // Each incremental file backed by the one before it, the oldest by the
    // full copy, then the whole stack committed into the full copy at once:
    // each changed cluster is written into the target once.
    const std::vector<ChainPiece> changes(pieces.begin(), pieces.end() - 1);
    if (!changes.empty()) {
      std::vector<std::function<void()>> links;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        // With the changes c2 and c1, c2 is put on c1 and c1 on the target. The paths are absolute
        // because a relative backing name is resolved from the directory of the file that holds
        // it.
        const std::string below = fs::absolute(i + 1 < changes.size() ? changes[i + 1].staged : target).string();
        // No flush: the copies go with the scratch directory, and the
        // restore puts the target on disk once it is complete.
        links.push_back([&ops, below, &piece = changes[i]] {
          ops.qemu_img({"rebase", "-q", "-u", "-t", "unsafe", "-F", "qcow2", "-b", below, piece.staged});
        });
      }
      // Each job rewrites the header of its own copy alone, so they can run in any order.
      run_side_by_side(links, 4);
      // Starts at the newest file and names the target as the base, so every layer in between is
      // merged and a newer version of a cluster wins over an older one.
      ops.qemu_img({"commit", "-q", "-t", "unsafe", "-f", "qcow2", "-b", fs::absolute(target).string(),
                    changes.front().staged});
    }
    if (disk.format != "qcow2") {
      // A chain is made of qcow2 files; the disk is given back in its format.
      const std::string converted = target + ".convert";
      ops.qemu_img({"convert", "-f", "qcow2", "-O", disk.format, target, converted});
      fs::rename(converted, target);
    }
  } catch (...) {
    // run_side_by_side has joined its threads before throwing, so none of them still writes to the
    // files removed here.
    item.fail();
    std::error_code ec;
    fs::remove(target, ec);
    fs::remove(target + ".convert", ec);
    throw;
  }
  item.finish();
}

// ---- registry ---------------------------------------------------------------------

namespace {

std::shared_ptr<void> make_local_incremental(const json& params) {
  // No settings at all is fine and gives the defaults; a list or a plain value is refused.
  if (!params.is_null() && !params.is_object()) {
    throw InvalidValue("local_incremental: the driver settings must be a mapping");
  }
  IncrementalBackuper::Options options;
  const json settings = params.is_null() ? json::object() : params;
  for (const auto& [key, value] : settings.items()) {
    // The type is tested before the value is read, and the range before it is narrowed to int. A
    // full_every that fails these tests goes on to the next branch like any other key.
    if (key == "full_every" && value.is_number_integer() && value.get<long long>() >= 1 &&
        value.get<long long>() <= 100000) {
      options.full_every = static_cast<int>(value.get<long long>());
    } else if (!apply_local_setting(options.local, key, value)) {
      throw InvalidValue(fmt::format("local_incremental: unsupported setting '{}' = {}", key, value.dump()));
    }
  }
  // Converted to the base class before it becomes a void pointer. Whoever takes it from the
  // registry has to cast back to exactly AbstractBackuper, as the address of the derived object
  // need not be the same.
  std::shared_ptr<AbstractBackuper> driver = std::make_shared<IncrementalBackuper>(std::move(options));
  return driver;
}

}  // namespace

void register_incremental_driver() {
  cli::register_driver(cli::EP_BACKUP_DRIVERS, "local_incremental", make_local_incremental);
}

}  // namespace zelvorn::backup
