/*
 * Backs up the disks and XML of virtual machines into a run directory while the machines keep
 * running. backup() claims a ".part" directory and forks: the child does the work in
 * backup_work(), while the parent shows its progress and watches for signals and low disk space.
 * For each domain the child takes the lock, moves a running guest onto overlay files, copies the
 * now unchanging disks and merges the overlays back. The final name appears only after the copying
 * is over. If the child dies or is stopped, the parent removes the files and merges the overlays
 * itself.
 */
#include "backup/driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/archive.hpp"
#include "backup/digest.hpp"
#include "backup/names.hpp"
#include "backup/format.hpp"
#include "backup/incremental.hpp"
#include "backup/schedule.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/progress.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

AbstractQcowBackuper::AbstractQcowBackuper(std::string backup_dir, std::string snapshot_name,
                                           std::shared_ptr<cli::AbstractLogger> logger, VirtOps ops,
                                           std::string lock_dir)
    : backup_dir_(std::move(backup_dir)),
      snapshot_name_(std::move(snapshot_name)),
      logger_(std::move(logger)),
      ops_(std::move(ops)),
      lock_dir_(std::move(lock_dir)) {}

// Swaps the ".part" directory for the run's final name in messages. With part_path_ "/b/r.part",
// "/b/r.part/vm1" becomes "/b/r/vm1", while "/b/r.partial" is only a longer name and comes back
// unchanged.
std::string AbstractQcowBackuper::shown_path(const std::string& path) const {
  if (part_path_.empty() || !path.starts_with(part_path_)) return path;
  const std::string rest = path.substr(part_path_.size());
  if (!rest.empty() && rest.front() != '/') return path;
  return run_path_ + rest;
}

// The overlay sits beside its disk and takes the snapshot name as extension: "/vm/a.qcow2" with
// the name "snap" gives "/vm/a.snap". return_to_own_disks() recognises overlays by this same
// ending, so the two must change together.
std::string AbstractQcowBackuper::snapshot_path(const std::string& disk_path) const {
  return fs::path(disk_path).replace_extension("." + snapshot_name_).string();
}

// Backs up the domains one after another; a failure is logged and the loop goes on. Domains that
// were skipped or threw get no row, so the result can be shorter than the list, and a row may
// still carry the status "failed" when a domain has no disk files.
std::vector<DomainRow> AbstractQcowBackuper::backup_domains(const std::string& backup_path,
                                                            const std::vector<std::string>& domains,
                                                            const std::optional<EncryptionCreds>& encryption) {
  cli::Table table = cli::get_table({"domain", "time start", "time end", "duration (s)", "size", "status"});
  std::vector<DomainRow> rows;
  for (const auto& domain : domains) {
    if (!is_safe_name(domain)) {
      // Its directory in the run would be no directory of the run.
      log().error(fmt::format("Failed to backup domain {}: the name is not a plain name", shown_name(domain)));
      continue;
    }
    try {
      DomainRow row = backup_domain(backup_path, domain, encryption);
      table.add_row({row.domain, row.time_start, row.time_end, row.duration, row.size, row.status});
      rows.push_back(std::move(row));
    } catch (const DomainBusy& e) {
      // Thrown before the domain's directory is created, so there is nothing to discard.
      log().warning(e.what());
    } catch (const std::exception& e) {
      // What a failed domain copied so far is no backup of it.
      discard_domain((fs::path(backup_path) / domain).string());
      log().error(fmt::format("Failed to backup domain {}: {}", domain, e.what()));
    }
  }
  log().info(fmt::format("Summary: {}", shown_path(backup_path)));
  cli::print_table(table);
  return rows;
}

// Merges each disk that still runs on an overlay of this driver back into its own file, then
// removes stale overlays and the snapshot record. Returns one line of text for each disk that
// could not be merged; an empty result means the domain is on its own disks. It relies on the
// domain's current XML alone, so it also works after a run that died at an unknown point. The
// caller must hold the domain's lock.
std::vector<std::string> AbstractQcowBackuper::return_to_own_disks(const std::string& domain) {
  const std::string suffix = "." + snapshot_name_;
  const std::vector<DomainDisk> disks = parse_domain_disks(ops_.domain_xml(domain));
  std::vector<std::string> stuck;
  bool on_overlay = false;
  for (const auto& disk : disks) {
    if (disk.source.empty() || !disk.source.ends_with(suffix)) continue;
    on_overlay = true;
    // The backing file from the XML is preferred. Without it, "/vm/a.snap" is tried as "/vm/a.raw"
    // and then as "/vm/a.qcow2", and the first file that exists is taken.
    std::string base = disk.backing;
    if (base.empty()) {
      // No backing chain in the XML: the disk file beside the overlay.
      std::error_code ec;
      for (const char* extension : {".raw", ".qcow2"}) {
        fs::path candidate = fs::path(disk.source).replace_extension(extension);
        if (fs::exists(candidate, ec)) {
          base = candidate.string();
          break;
        }
      }
    }
    if (base.empty()) {
      log().error(fmt::format("The original disk hasn't been found for domain {}", domain));
      stuck.push_back(fmt::format("{} on {} (its own disk file is unknown)", disk.device, disk.source));
      continue;
    }
    // The merge is a live block commit, which needs a running domain. The overlay is kept and
    // reported, because it holds the guest's latest writes.
    if (!ops_.is_active_domain(domain)) {
      log().error(fmt::format("Failed to merge snapshot {} for domain {}", disk.source, domain));
      stuck.push_back(fmt::format("{} on {} (the domain is not running: start it and run the backup again to merge "
                                  "it into {})",
                                  disk.device, disk.source, base));
      continue;
    }
    try {
      // A commit that an interrupted run left behind would block this one.
      ops_.abort_block_job(domain, disk.device);
      ops_.merge_disk_snapshot(domain, disk.device, base, disk.source);
      // Only after the merge has returned without an error: until then the overlay holds data that
      // the base file lacks.
      ops_.remove_file(disk.source);
      log().warning(fmt::format("Domain {}: disk {} was merged back from {}", domain, disk.device, disk.source));
    } catch (const std::exception& e) {
      log().error(fmt::format("Failed to merge snapshot {} for domain {}", disk.source, domain));
      stuck.push_back(fmt::format("{} on {} (merge it with 'virsh blockcommit {} {} --active --pivot', then delete "
                                  "{}): {}",
                                  disk.device, disk.source, domain, disk.device, disk.source, e.what()));
    }
  }
  // Nothing more is cleaned up while a disk is stuck, so the snapshot record stays as long as an
  // overlay is in use.
  if (!stuck.empty()) return stuck;
  // Overlays of this driver's name that no disk uses any more (an earlier
  // run merged them and was stopped before removing them) would make the
  // next snapshot fail.
  std::error_code ec;
  // The list was read before the merges, so a disk merged above still shows its overlay as source
  // and is skipped here; its overlay is already gone. What remains are disks that were on their
  // own file from the start, beside which an overlay can only be a leftover.
  for (const auto& disk : disks) {
    if (!disk.snapshotted() || disk.source.ends_with(suffix)) continue;
    const std::string overlay = snapshot_path(disk.source);
    if (fs::exists(overlay, ec)) ops_.remove_file(overlay);
  }
  if (ops_.has_snapshot(domain, snapshot_name_)) ops_.delete_snapshot(domain, snapshot_name_);
  (void)on_overlay;
  return stuck;
}

// Ends the snapshot that backup_domain() made: merges each overlay, saves overlay data through
// backup_domain_snapshot(), and deletes the overlays and the snapshot record. A failure on one
// disk does not stop the others. Throws if a disk is still on its overlay at the end, otherwise
// passes on an error from saving the overlay data.
void AbstractQcowBackuper::merge_back(const std::string& domain, const std::vector<DomainDisk>& disks,
                                      const std::string& domain_dir,
                                      const std::optional<EncryptionCreds>& encryption) {
  // Each disk on the device the domain's XML names for it.
  std::vector<std::string> stuck;
  std::vector<std::string> merged;
  for (const auto& disk : disks) {
    const std::string overlay = snapshot_path(disk.source);
    try {
      ops_.merge_disk_snapshot(domain, disk.device, disk.source, overlay);
      merged.push_back(disk.source);
    } catch (const std::exception& e) {
      log().error(fmt::format("Failed to merge snapshot {} for domain {}: {}", overlay, domain, e.what()));
      stuck.push_back(fmt::format("{} on {}", disk.device, overlay));
    }
  }
  std::exception_ptr snapshot_failure;
  // Runs between merging and deleting: the domain has left the overlays, so they no longer change,
  // but the files still exist. The error is held back so that the cleanup below happens first.
  if (stuck.empty()) {
    try {
      std::vector<std::string> sources;
      for (const auto& disk : disks) sources.push_back(disk.source);
      backup_domain_snapshot(sources, domain_dir, encryption);
    } catch (...) {
      snapshot_failure = std::current_exception();
    }
  }
  // Goes through the merged disks only. The overlay of a disk that failed to merge is still in use
  // and must stay.
  for (const auto& source : merged) {
    try {
      ops_.remove_file(snapshot_path(source));
    } catch (const std::exception& e) {
      log().error(fmt::format("Cannot remove {}: {}", snapshot_path(source), e.what()));
    }
  }
  if (!stuck.empty()) {
    // One more try from the domain's current state (an interrupted commit
    // is aborted first); what still fails is named for the user.
    stuck = return_to_own_disks(domain);
    if (!stuck.empty()) {
      throw ZelvornException(fmt::format("domain {} is still on its backup overlay: {}", domain,
                                         fmt::join(stuck, "; ")));
    }
  } else {
    // When a disk was stuck, return_to_own_disks() has already deleted the record after a
    // successful second try.
    ops_.delete_snapshot(domain, snapshot_name_);
  }
  if (snapshot_failure) std::rethrow_exception(snapshot_failure);
}

// Backs up one domain: lock, repair, XML, snapshot, copy, merge. Throws DomainBusy when another
// run holds the lock and other exceptions on failure; backup_domains() then discards what was
// copied. This includes a complete copy whose merge back failed.
DomainRow AbstractQcowBackuper::backup_domain(const std::string& backup_path, const std::string& domain,
                                              const std::optional<EncryptionCreds>& encryption) {
  // The duration is taken from the steady clock, so a change of the wall clock during a long copy
  // does not distort it.
  const auto started = std::chrono::steady_clock::now();
  DomainRow row{domain, format_local(std::chrono::system_clock::now()), "-", "-", "0", "failed"};
  check_name("Domain name", domain);
  const std::string domain_dir = (fs::path(backup_path) / domain).string();
  // Held until the disks are merged back: a second run meeting it leaves the
  // domain (and its overlays) alone.
  DomainLock lock(domain, run_holder(shown_path(backup_path)), lock_dir_);
  if (!lock.held()) {
    throw DomainBusy(fmt::format("Domain {} skipped: {} is backing it up", domain, lock.holder()));
  }

  // An earlier run stopped half-way may have left the domain on its overlays
  // (its lock is free: that run is gone).
  if (auto stuck = return_to_own_disks(domain); !stuck.empty()) {
    throw ZelvornException(fmt::format("domain {} is still on its backup overlay: {}", domain, fmt::join(stuck, "; ")));
  }
  // Read after the repair above. Read earlier, the XML could name overlays as the disk sources,
  // and those would be copied and snapshotted again.
  const std::string xml = ops_.domain_xml(domain);
  backup_domain_spec(xml, domain_dir, encryption);
  const std::vector<DomainDisk> all_disks = parse_domain_disks(xml);
  std::vector<std::string> files;
  std::vector<DomainDisk> snapshotted;
  // Disks without a source are left out. Those with a source that are not snapshotted() are still
  // copied, but get no overlay and take no part in the merge.
  for (const auto& disk : all_disks) {
    if (disk.source.empty()) continue;
    files.push_back(disk.source);
    if (disk.snapshotted()) snapshotted.push_back(disk);
  }
  if (files.empty()) {
    log().error(fmt::format("No disks found for domain {}", domain));
    return row;
  }
  bool snapshot = false;
  // A domain that is not running does not write to its disks, so they are copied directly.
  if (!snapshotted.empty() && ops_.is_active_domain(domain)) {
    const bool quiesce = ops_.agent_answers(domain);
    if (!quiesce) {
      log().warning(fmt::format("The guest agent of domain {} does not answer: its copy is crash-consistent "
                                "(as after a power cut), not quiesced",
                                domain));
    }
    // Each disk with a device name is listed, and one that is not to be snapshotted carries an
    // empty overlay path.
    std::vector<SnapshotDisk> spec;
    for (const auto& disk : all_disks) {
      if (disk.device.empty()) continue;
      spec.push_back({disk.device, disk.snapshotted() ? snapshot_path(disk.source) : std::string()});
    }
    // From here the guest writes into the overlays, and the original files stay unchanged for the
    // copy. Each way out below must therefore pass through merge_back().
    ops_.create_snapshot(domain, snapshot_name_, spec, quiesce);
    snapshot = true;
  }
  // The error waits until the overlays are merged. Rethrown at once, it would leave a running
  // guest on them.
  std::exception_ptr copy_failure;
  try {
    backup_domain_disks(files, domain_dir, encryption);
    row.status = "success";
  } catch (...) {
    copy_failure = std::current_exception();
  }
  // The domain writes into the overlays until they are merged back; that
  // happens whatever became of the copy.
  if (snapshot) merge_back(domain, snapshotted, domain_dir, encryption);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  row.duration = fmt::format("{:.2f}", seconds);
  log().info(fmt::format("Backup of {} done with status {} ({} s)", domain, row.status, row.duration));
  if (copy_failure) std::rethrow_exception(copy_failure);

  // The size is the sum of the source files as they are after the merge, not of the stored copies.
  // A file that cannot be measured adds nothing.
  row.time_end = format_local(std::chrono::system_clock::now());
  std::uintmax_t size = 0;
  for (const auto& file : files) {
    std::error_code ec;
    auto bytes = fs::file_size(file, ec);
    if (!ec) size += bytes;
  }
  row.size = cli::human_readable_size(static_cast<double>(size));
  return row;
}

// ---- LocalQcowBackuper ---------------------------------------------------------

std::uint64_t LocalQcowBackuper::statvfs_free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("Cannot measure the free space of {}: {}", path, std::strerror(errno)));
  }
  // f_bavail leaves out the blocks reserved for root and is counted in units of f_frsize. The cast
  // comes first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

LocalQcowBackuper::LocalQcowBackuper(Options options)
    : AbstractQcowBackuper(std::move(options.backup_dir), std::move(options.snapshot_name),
                           std::move(options.logger), std::move(options.ops), std::move(options.lock_dir)),
      min_free_gb_(options.min_free_disk_space_gb),
      digests_(options.digests),
      free_space_(std::move(options.free_space)),
      poll_interval_(options.poll_interval),
      terminate_grace_(options.terminate_grace) {}

// Whole units of 2^30 bytes, rounded down: 5.9 of them count as 5, which is below a minimum of 6.
long long LocalQcowBackuper::free_gb(const std::string& path) const {
  return static_cast<long long>(free_space_(path) >> 30);
}

namespace {

// Called before fork(), since text still in the buffers would be copied into the child and printed
// twice, and before _exit(), which does not flush them.
void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Waits up to `limit` for the child; its exit status once it has ended.
// Returns early (nullopt) when `stop` is set. Between looks it shows what
// the child reported through `relay`.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit, const cli::StopSignals* stop = nullptr,
                              cli::ProgressRelay* relay = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal is mapped the way a shell does it: SIGKILL (9) gives 137 and SIGTERM (15)
    // gives 143. None of these is 0, so such a child counts as failed.
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // No such child is left to wait for, so its exit status is unknown and is taken as a failure.
    if (done < 0 && errno == ECHILD) return 1;
    if (std::chrono::steady_clock::now() >= deadline || (stop && stop->stopped())) return std::nullopt;
    if (relay) relay->pump(std::chrono::milliseconds(20));
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Renames without replacing an existing target.
bool rename_new(const std::string& from, const std::string& to) {
  // A plain rename() would silently replace an empty directory of that name; with this flag the
  // call fails with EEXIST instead.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Sleeps to 5 ms past the next full second: at 7.300 s, into is 300 ms and the sleep is 705 ms,
// ending at 8.005 s. The margin makes sure that the clock shows the new second.
void sleep_to_next_second() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
  std::this_thread::sleep_for(std::chrono::seconds(1) - into + std::chrono::milliseconds(5));
}

}  // namespace

// Claims a run name by creating its ".part" directory and returns the final path with a locked
// descriptor of that directory, which the caller must close. mkdir() fails if the directory
// exists, so of two runs started in the same second only one gets the name. The others wait for
// the next second and give up at the twelfth failed attempt.
std::pair<std::string, int> LocalQcowBackuper::start_run() {
  fs::create_directories(backup_dir_);
  for (int attempt = 0;; ++attempt) {
    const std::string run = backup_path(backup_dir_);
    const std::string part = run + PART_SUFFIX;
    std::error_code ec;
    if (!fs::exists(run, ec) && !fs::exists(run + ARCHIVE_SUFFIX, ec) && ::mkdir(part.c_str(), 0755) == 0) {
      // The lock marks the run as alive for remove_leftovers() in other processes. A forked child
      // shares it, so it lasts until both processes have closed the descriptor or ended.
      const int fd = ::open(part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error(fmt::format("Cannot lock {}: {}", part, std::strerror(errno)));
      }
      return {run, fd};
    }
    if (errno != EEXIST && !fs::exists(run, ec) && !fs::exists(run + ARCHIVE_SUFFIX, ec)) {
      throw std::runtime_error(fmt::format("Cannot create {}: {}", part, std::strerror(errno)));
    }
    if (attempt > 10) throw std::runtime_error(fmt::format("No free run name in {}", backup_dir_));
    // Runs are named by the second they start in: the next one is free.
    sleep_to_next_second();
  }
}

// Deletes what dead runs left in the backup directory. Only names that is_run_name() accepts and
// that end in the part suffix are touched, so finished runs and foreign files stay.
void LocalQcowBackuper::remove_leftovers() {
  std::error_code ec;
  // Collected first and deleted afterwards, so that the directory does not change under the
  // iterator.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(backup_dir_, ec)) entries.push_back(entry.path());
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    if (!is_run_name(name) || !name.ends_with(PART_SUFFIX)) continue;
    // "<run>.part" (a directory) or "<run>.tar.gz.part": a live run holds a
    // lock on its directory.
    std::string run_dir = path.string();
    // The archive itself carries no lock, so its run's directory is asked instead: for
    // "r.tar.gz.part" that is "r.part".
    if (name.ends_with(std::string(ARCHIVE_SUFFIX) + PART_SUFFIX)) {
      run_dir = (path.parent_path() / (name.substr(0, name.size() - std::strlen(ARCHIVE_SUFFIX) -
                                                            std::strlen(PART_SUFFIX)) +
                                       PART_SUFFIX))
                    .string();
    }
    const int fd = ::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // If the directory cannot be opened, as when it is already gone, no lock can speak for the
    // entry and it is removed.
    if (fd >= 0) {
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      if (!free) continue;
    }
    fs::remove_all(path, ec);
    log().warning(fmt::format("Removed {}, left unfinished by an interrupted backup", path.string()));
  }
}

// Performs one run and waits for it. Low disk space, before or during the work, ends it with a log
// message and a normal return; an interrupt ends it with cli::Interrupted. Callers tell a finished
// run from a failed one by last_run_complete_, which becomes true only when the child exits with
// 0.
void LocalQcowBackuper::backup(const std::vector<std::string>& domains, bool compress,
                               const std::optional<EncryptionCreds>& encryption, const json& options) {
  last_run_complete_ = false;
  remove_leftovers();
  const auto [run, lock_fd] = start_run();
  // Holds the run's lock to the end of this function on each path, so the lock also covers the
  // cleanup after a failure.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock_fd};
  const std::string part = run + PART_SUFFIX;
  // The free space of the file system that holds the runs: the backup
  // directory, which outlives the run (the child renames or removes the
  // ".part" directory before it ends, while this process still watches).
  long long free = free_gb(backup_dir_);
  if (free < min_free_gb_) {
    log().error(fmt::format("Unable to start backup due to low disk space {} GB", free));
    std::error_code ec;
    fs::remove_all(part, ec);
    return;
  }

  // SIGINT and SIGTERM stop the run: the child is told, the domains go back
  // onto their own disks and the run's files are removed.
  cli::StopSignals stop;
  // The child's progress and messages come over a pipe and are shown here,
  // so its lines and the parent's never mix.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    throw std::runtime_error(fmt::format("Cannot start the backup process: {}", std::strerror(errno)));
  }
  struct PipeCloser {
    int* fds;
    ~PipeCloser() {
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(fds[i]);
    }
  } pipe_closer{report};
  flush_output();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(fmt::format("Cannot start the backup process: {}", std::strerror(errno)));
  if (child == 0) {
    // The child dies with its parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork() and prctl(), the death signal would not come any more; the
    // changed parent process ID reveals that case.
    if (::getppid() != parent) ::_exit(1);
    ::close(report[0]);
    cli::report_progress_to(report[1]);
    // SIGINT and SIGTERM end the child at once; the parent then brings the
    // domains back onto their own disks (it can do that whatever point the
    // child had reached, also after a SIGKILL).
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    // Stays 1 when an exception ends the work, which makes the parent clean up. No exception may
    // leave this block, or the child would go on running the parent's code.
    int code = 1;
    try {
      code = backup_work(run, domains, compress, encryption);
    } catch (const std::exception& e) {
      log().error(fmt::format("Backup of {} failed: {}", run, e.what()));
      std::error_code ec;
      fs::remove_all(part, ec);
    } catch (...) {
    }
    flush_output();
    ::_exit(code);
  }

  ::close(report[1]);
  // Marked as closed so that PipeCloser does not close the number a second time, when it may
  // belong to another file.
  report[1] = -1;
  cli::ProgressRelay relay(report[0]);
  // Shows the rest of what the child sent; its items still open end as failed.
  auto drain = [&] {
    for (;;) {
      pollfd ready{report[0], POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0 || !relay.pump(std::chrono::milliseconds(0))) break;
    }
    relay.close();
  };
  // Asks with SIGTERM and uses SIGKILL after terminate_grace_. The child has to be gone before
  // cleanup_failed_run(), because its domain locks end with it and it could otherwise go on
  // writing files.
  auto stop_child = [&] {
    relay.close();
    log().warning("Terminating backup process");
    ::kill(child, SIGTERM);
    if (!wait_child(child, terminate_grace_)) {
      log().error("Backup process timed out!");
      ::kill(child, SIGKILL);
      wait_child(child, std::chrono::hours(1));
    }
    drain();
  };
  int status = 0;
  for (;;) {
    // An empty result means that the poll interval has passed or that a stop signal came, so the
    // signal is checked first and then the free space. Space is thus measured about once per
    // poll_interval_.
    if (auto done = wait_child(child, poll_interval_, &stop, &relay)) {
      status = *done;
      drain();
      break;
    }
    if (stop.stopped()) {
      stop_child();
      cleanup_failed_run(run, domains);
      const int sig = stop.signal();
      throw cli::Interrupted(sig, fmt::format("Backup interrupted by {}: the unfinished run {} was removed",
                                         std::string("SIG") + ::sigabbrev_np(sig), run));
    }
    free = free_gb(backup_dir_);
    if (free < min_free_gb_) {
      stop_child();
      cleanup_failed_run(run, domains);
      log().error(fmt::format("Backup process stopped due to low disk space ({} GB)", free));
      return;
    }
  }
  // backup_work() has removed the ".part" directory itself in this case, and backup_domain() has
  // dealt with the overlays.
  if (status == WORK_FAILED) {
    log().error(fmt::format("No domain was backed up: the run {} was removed", run));
  } else if (status != 0) {
    // The child ended without finishing: whatever it left goes.
    cleanup_failed_run(run, domains);
  } else {
    last_run_complete_ = true;
  }
  log().info("Backup finished");
}

// Runs in the child. What it sets in manifest_, part_path_ and run_path_ exists only there; the
// parent learns the outcome from the exit status alone: 0 when at least one domain succeeded,
// WORK_FAILED when none did.
int LocalQcowBackuper::backup_work(const std::string& backup_path, const std::vector<std::string>& domains,
                                   bool compress, const std::optional<EncryptionCreds>& encryption) {
  const std::string part = backup_path + PART_SUFFIX;
  std::error_code ec;
  fs::create_directories(part);
  manifest_ = Manifest{};
  part_path_ = part;
  run_path_ = backup_path;
  const std::vector<DomainRow> rows = backup_domains(part, domains, encryption);
  const bool any = std::any_of(rows.begin(), rows.end(), [](const DomainRow& r) { return r.status == "success"; });
  if (!any) {
    fs::remove_all(part, ec);
    return WORK_FAILED;
  }
  // Everything on disk before the manifest: a run with a manifest is
  // complete, every file of it listed, and it may replace older runs.
  sync_tree(part);
  if (digests_) manifest_.write(part);
  // Gives the directory its final name without replacing an existing run. Syncing the parent
  // directory makes the new name survive a power cut; the path is made absolute because a bare
  // relative name has an empty parent path.
  auto keep_directory = [&] {
    if (!rename_new(part, backup_path)) {
      throw std::runtime_error(fmt::format("Cannot rename {} to {}: {}", part, backup_path, std::strerror(errno)));
    }
    sync_dir(fs::absolute(backup_path).parent_path().string());
  };
  if (!compress) {
    keep_directory();
    return 0;
  }
  log().info(fmt::format("Compressing {}", backup_path));
  try {
    with_progress("Archiving " + fs::path(backup_path).filename().string(), part,
                  [&](const ChunkHook& hook) { compress_dir_to(part, backup_path + ARCHIVE_SUFFIX, hook); });
  } catch (const std::exception& e) {
    log().error(fmt::format("Compression of {} failed", backup_path));
    log().error(e.what());
    keep_directory();
    return 0;
  }
  log().info(fmt::format("Compression of {} done", backup_path));
  // The plain directory goes only after the archive has been written without an error.
  fs::remove_all(part, ec);
  return 0;
}

// Undoes a run whose child is gone: deletes its unfinished files, then puts each domain back onto
// its own disks. Errors are logged per domain, so one that fails does not keep the others on their
// overlays.
void LocalQcowBackuper::cleanup_failed_run(const std::string& backup_path, const std::vector<std::string>& domains) {
  std::error_code ec;
  for (const std::string& leftover : {backup_path + PART_SUFFIX, backup_path + ARCHIVE_SUFFIX + PART_SUFFIX}) {
    fs::remove_all(leftover, ec);
  }
  for (const auto& domain : domains) {
    try {
      if (!is_safe_name(domain)) continue;
      // Since the child died, another run may have taken the domain; the overlays found now would
      // be that run's and in use.
      DomainLock lock(domain, run_holder(backup_path), lock_dir_);
      if (!lock.held()) {
        log().warning(fmt::format("Domain {}: {} holds it, its overlays are left to that run", domain, lock.holder()));
        continue;
      }
      const auto stuck = return_to_own_disks(domain);
      for (const auto& disk : stuck) log().error(fmt::format("Domain {}: disk {}", domain, disk));
    } catch (const std::exception& e) {
      log().error(fmt::format("Failed to check the disks of domain {}: {}", domain, e.what()));
    }
  }
}

// Copies or encrypts one disk file into the domain's directory under its own file name. The
// manifest entry is recorded only after the whole file is written, so a copy that throws leaves no
// entry. Its size is the sum of the byte counts reported to the progress hook.
void LocalQcowBackuper::save_file(const std::string& source, const std::string& domain_dir,
                                  const std::optional<EncryptionCreds>& encryption) {
  const std::string base = fs::path(source).filename().string();
  check_name("Disk file name", base);
  const std::string domain = fs::path(domain_dir).filename().string();
  const std::string copy = (fs::path(domain_dir) / base).string();
  const std::string shown = domain + "/" + base;
  ManifestEntry entry;
  entry.path = shown;
  if (!encryption) {
    with_progress("Copying " + shown, source, [&](const ChunkHook& hook) {
      copy_file_to(source, copy, [&](std::uint64_t bytes) {
        entry.size += bytes;
        hook(bytes);
      }, true, digests_ ? &entry.sha256 : nullptr);
    });
    record_file(std::move(entry));
    return;
  }
  // Enciphered straight from the source: the same file as encrypting a plain
  // copy, without writing (and needing room for) the plain copy first.
  StreamDigests digests;
  with_progress("Encrypting " + shown, source, [&](const ChunkHook& hook) {
    encrypt_file_to(source, copy + ENCRYPTED_EXTENSION, encryption->key, encryption->iv, 128, [&](std::uint64_t bytes) {
      entry.size += bytes;
      hook(bytes);
    }, digests_ ? &digests : nullptr, true);
  });
  // sha256 describes the plain content and stored_sha256 the encrypted file, so a stored file can
  // be checked without the key.
  entry.path += ENCRYPTED_EXTENSION;
  entry.encrypted = true;
  entry.sha256 = digests.input_sha256;
  entry.stored_sha256 = digests.output_sha256;
  record_file(std::move(entry));
  log().info(fmt::format("Encryption of {} done", shown_path(copy)));
}

// Removes the domain's files and its manifest entries together; otherwise the manifest would list
// files that the run does not contain.
void LocalQcowBackuper::discard_domain(const std::string& domain_dir) {
  std::error_code ec;
  fs::remove_all(domain_dir, ec);
  manifest_.remove_under(fs::path(domain_dir).filename().string());
}

// Stores the domain's XML with a line break added; size and digest cover that byte too. With
// encryption, the text goes through a plain temporary file, which is deleted whether or not the
// cipher succeeds.
void LocalQcowBackuper::backup_domain_spec(const std::string& xml, const std::string& domain_dir,
                                           const std::optional<EncryptionCreds>& encryption,
                                           const std::string& file_name) {
  fs::create_directories(domain_dir);
  const std::string path = (fs::path(domain_dir) / file_name).string();
  const std::string text = xml + "\n";
  ManifestEntry entry;
  entry.path = fs::path(domain_dir).filename().string() + "/" + file_name;
  entry.size = text.size();
  entry.sha256 = Sha256::of(text.data(), text.size());
  // Put on disk with the whole run, before its manifest.
  if (!encryption) {
    cli::write_file_atomically(path, text, 0600, false);
    record_file(std::move(entry));
    return;
  }
  const std::string plain = path + TMP_SUFFIX;
  StreamDigests digests;
  try {
    cli::write_file_atomically(plain, text, 0600, false);
    encrypt_file_to(plain, path + ENCRYPTED_EXTENSION, encryption->key, encryption->iv, 128, {}, &digests);
  } catch (...) {
    fs::remove(plain);
    throw;
  }
  fs::remove(plain);
  // Compares what the cipher read from the temporary file with the text held in memory. A mismatch
  // fails the domain before an entry is recorded.
  if (digests.input_sha256 != entry.sha256) {
    throw std::runtime_error(fmt::format("{} changed while it was encrypted", shown_path(plain)));
  }
  entry.path += ENCRYPTED_EXTENSION;
  entry.encrypted = true;
  entry.stored_sha256 = digests.output_sha256;
  record_file(std::move(entry));
  log().info(fmt::format("Encryption of {} done", shown_path(domain_dir)));
}

// The first file that fails ends the loop by its exception, and the domain then counts as failed.
void LocalQcowBackuper::backup_domain_disks(const std::vector<std::string>& disks, const std::string& domain_dir,
                                            const std::optional<EncryptionCreds>& encryption) {
  for (const auto& disk : disks) save_file(disk, domain_dir, encryption);
}

// Saves the overlay of the first disk in the list, which merge_back() has not yet deleted at this
// point; an empty list does nothing.
void LocalQcowBackuper::backup_domain_snapshot(const std::vector<std::string>& disks, const std::string& domain_dir,
                                               const std::optional<EncryptionCreds>& encryption) {
  if (!disks.empty()) save_file(snapshot_path(disks.front()), domain_dir, encryption);
}

// Lists the finished runs, oldest first, the order that rotate() depends on. A backup directory
// that cannot be opened gives an empty list.
std::vector<std::string> LocalQcowBackuper::finished_runs() {
  std::vector<std::string> runs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(backup_dir_, ec)) {
    const std::string name = entry.path().filename().string();
    // Only finished runs count; an empty run directory (a run that never
    // got going) is no backup to keep.
    if (!is_complete_run_name(name)) continue;
    if (entry.is_directory(ec) && fs::is_empty(entry.path(), ec)) {
      // fs::remove() does not delete a directory with content, so a file that arrived since the
      // test keeps the run.
      fs::remove(entry.path(), ec);
      continue;
    }
    runs.push_back(entry.path().string());
  }
  // The run's start time is in its name (fixed width, so names sort by
  // time); a file time would change when a run is copied back or touched.
  std::sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
    return fs::path(a).filename().string() < fs::path(b).filename().string();
  });
  return runs;
}

// Keeps the newest `limit` runs and deletes the rest. With 5 runs and a limit of 3, i + 3 < 5
// holds for 0 and 1, so the two oldest go. A limit of 0 or less keeps everything.
void LocalQcowBackuper::rotate(int limit) {
  if (limit <= 0) return;
  const std::vector<std::string> runs = finished_runs();
  if (runs.size() <= static_cast<size_t>(limit)) return;
  for (size_t i = 0; i + static_cast<size_t>(limit) < runs.size(); ++i) {
    fs::remove_all(runs[i]);
    log().info(fmt::format("The backup {} was rotated", runs[i]));
  }
}

void LocalQcowBackuper::cleanup() { throw ZelvornException("LocalQcowBackuper does not implement cleanup"); }

void LocalQcowBackuper::restore(const json&) { throw ZelvornException("LocalQcowBackuper does not implement restore"); }

// ---- registry --------------------------------------------------------------------

namespace {

// Builds the driver from its settings; null means defaults, and an unknown key or unsuitable value
// throws InvalidValue.
std::shared_ptr<void> make_local_qcow(const json& params) {
  if (!params.is_null() && !params.is_object()) {
    throw InvalidValue("local_qcow: the driver settings must be a mapping");
  }
  LocalQcowBackuper::Options options;
  const json settings = params.is_null() ? json::object() : params;  // items() must not outlive it
  for (const auto& [key, value] : settings.items()) {
    if (!apply_local_setting(options, key, value)) {
      throw InvalidValue(fmt::format("local_qcow: unsupported setting '{}' = {}", key, value.dump()));
    }
  }
  // Converted to the base class before its type is erased: the void pointer then holds the address
  // of the AbstractBackuper part, and that is the type it has to be cast back to.
  std::shared_ptr<AbstractBackuper> driver = std::make_shared<LocalQcowBackuper>(std::move(options));
  return driver;
}

}  // namespace

// Applies one setting and returns false for an unknown key or a value of the wrong kind, leaving
// options unchanged. An empty snapshot_name is refused because overlay file names are built from
// it. The space minimum must be a JSON integer: 20 is accepted, while 20.5 and "20" are not.
bool apply_local_setting(LocalQcowBackuper::Options& options, const std::string& key, const json& value) {
  if (key == "backup_dir" && value.is_string()) {
    options.backup_dir = value.get<std::string>();
  } else if (key == "snapshot_name" && value.is_string() && !value.get<std::string>().empty()) {
    options.snapshot_name = value.get<std::string>();
  } else if (key == "min_free_disk_space_gb" && value.is_number_integer() && value.get<long long>() >= 0) {
    options.min_free_disk_space_gb = value.get<long long>();
  } else {
    return false;
  }
  return true;
}

// May be called repeatedly and from several threads; the registration takes place once. If it
// throws, call_once leaves the flag unset and the next call tries again.
void register_backup_drivers() {
  static std::once_flag once;
  std::call_once(once, [] {
    cli::register_driver(cli::EP_BACKUP_DRIVERS, "local_qcow", make_local_qcow);
    register_incremental_driver();
  });
}

}  // namespace zelvorn::backup
