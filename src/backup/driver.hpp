// Backup drivers: copy the local host's libvirt domains into run directories
// while they keep running (disk-only snapshot, copy, block commit back).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/creds.hpp"
#include "backup/domain_lock.hpp"
#include "backup/manifest.hpp"
#include "cli/console.hpp"

namespace zelvorn::backup {

using json = nlohmann::ordered_json;

// A <disk> of a domain's XML.
struct DomainDisk {
  std::string device;   // <target dev>
  std::string kind;     // <disk device>: "disk", "cdrom", …
  std::string source;   // <source file>; empty for block devices and empty drives
  std::string backing;  // <backingStore><source file> when the XML names one
  bool readonly = false;
  bool shareable = false;
  // The disks a backup moves onto an overlay: writable, file-backed, of
  // this domain alone (a CD-ROM or a shared disk does not change under it).
  bool snapshotted() const { return kind == "disk" && !source.empty() && !readonly && !shareable; }
};
// Every <disk> of a domain's XML, in document order.
std::vector<DomainDisk> parse_domain_disks(const std::string& xml);

// One disk of a disk-only snapshot: its device and the overlay file it is
// switched to; an empty overlay leaves the disk out of the snapshot.
struct SnapshotDisk {
  std::string device;
  std::string overlay;
};

// The libvirt operations a driver uses; the defaults are virsh through
// sudo. Tests wrap them to inject failures.
struct VirtOps {
  std::function<std::vector<std::string>(const std::string& state)> list_domains;
  std::function<std::string(const std::string& name)> domain_xml;
  std::function<bool(const std::string& name)> is_active_domain;
  // Whether the domain's guest agent answers a ping.
  std::function<bool(const std::string& name)> agent_answers;
  std::function<void(const std::string& domain, const std::string& snap_name, const std::vector<SnapshotDisk>& disks,
                     bool quiesce)>
      create_snapshot;
  std::function<bool(const std::string& domain, const std::string& snap_name)> has_snapshot;
  std::function<void(const std::string& domain, const std::string& snap_name)> delete_snapshot;
  std::function<void(const std::string& domain, const std::string& device, const std::string& disk_path,
                     const std::string& snapshot_path)>
      merge_disk_snapshot;
  // Ends a block job left on a device (failures ignored).
  std::function<void(const std::string& domain, const std::string& device)> abort_block_job;
  // Removes a file owned by libvirt ("sudo rm -f").
  std::function<void(const std::string& path)> remove_file;
  // Restore: defines a domain from an XML file; stops and undefines one.
  std::function<void(const std::string& xml_path)> define_domain;
  std::function<void(const std::string& name)> undefine_domain;
  // The target directories of the host's storage pools (where a restore
  // may put disks without --target-dir).
  std::function<std::vector<std::string>()> storage_pool_dirs;
};
VirtOps libvirt_ops();

class AbstractBackuper {
 public:
  virtual ~AbstractBackuper() = default;
  // One backup run of the given domains.
  virtual void backup(const std::vector<std::string>& domains, bool compress = false,
                      const std::optional<EncryptionCreds>& encryption = std::nullopt,
                      const json& options = json::object()) = 0;
  // Whether the last backup() wrote a complete run (false when it stopped
  // for lack of space, failed or backed up no domain).
  virtual bool last_run_complete() const { return true; }
  // Keeps the newest `limit` runs; 0 keeps everything.
  virtual void rotate(int limit = 5) = 0;
  virtual void cleanup() = 0;
  virtual void restore(const json& options = json::object()) = 0;
};

// A domain's row of the summary table.
struct DomainRow {
  std::string domain, time_start, time_end, duration, size, status;
};

class AbstractQcowBackuper : public AbstractBackuper {
 public:
  static constexpr const char* DEFAULT_SNAPSHOT_NAME = "backup_snap";

  AbstractQcowBackuper(std::string backup_dir, std::string snapshot_name = DEFAULT_SNAPSHOT_NAME,
                       std::shared_ptr<cli::AbstractLogger> logger = nullptr, VirtOps ops = libvirt_ops(),
                       std::string lock_dir = backup_lock_dir());

  const std::string& backup_dir() const { return backup_dir_; }
  const std::string& snapshot_name() const { return snapshot_name_; }
  // The disk path with its last extension replaced by ".<snapshot name>".
  std::string snapshot_path(const std::string& disk_path) const;

  // Backs up the domains into an existing run directory, one after the
  // other, and prints the summary table. A failing domain is logged and
  // left out of the table; the others go on.
  std::vector<DomainRow> backup_domains(const std::string& backup_path, const std::vector<std::string>& domains,
                                        const std::optional<EncryptionCreds>& encryption);
  // One domain into "<backup_path>/<domain>", holding the domain's
  // host-wide lock (DomainLock) from before the snapshot until the disks are
  // merged back; throws DomainBusy when another live run holds it, other
  // errors when the copy or the merge back fails.
  virtual DomainRow backup_domain(const std::string& backup_path, const std::string& domain,
                                  const std::optional<EncryptionCreds>& encryption);

  // Brings a domain back onto its own disks when an earlier run left it on
  // this driver's overlays (merged back, overlays removed), removes overlay
  // files of this driver's name that no disk uses, and deletes the
  // snapshot's metadata once every disk is back. Returns the description of
  // the disks it could not bring back (empty when all are back); failures
  // are logged.
  std::vector<std::string> return_to_own_disks(const std::string& domain);

  virtual void backup_domain_spec(const std::string& xml, const std::string& domain_dir,
                                  const std::optional<EncryptionCreds>& encryption,
                                  const std::string& file_name = "domain.xml") = 0;
  virtual void backup_domain_disks(const std::vector<std::string>& disks, const std::string& domain_dir,
                                   const std::optional<EncryptionCreds>& encryption) = 0;
  virtual void backup_domain_snapshot(const std::vector<std::string>& disks, const std::string& domain_dir,
                                      const std::optional<EncryptionCreds>& encryption) {}
  // Drops what a failed domain left in the run.
  virtual void discard_domain(const std::string& domain_dir) {}

  // The files written into the run so far (what backup_work writes as the
  // run's manifest).
  const Manifest& manifest() const { return manifest_; }
  // Records a file written into the run: `entry.path` relative to the run.
  void record_file(ManifestEntry entry) { manifest_.add(std::move(entry)); }

 protected:
  // A path inside the unfinished run as the finished run will hold it
  // ("<run>.part/x" is shown as "<run>/x").
  std::string shown_path(const std::string& path) const;
  // Merges the snapshotted disks back after a copy; see backup_domain.
  void merge_back(const std::string& domain, const std::vector<DomainDisk>& disks, const std::string& domain_dir,
                  const std::optional<EncryptionCreds>& encryption);

  cli::AbstractLogger& log() const { return logger_ ? *logger_ : cli::logger(); }
  std::string backup_dir_;
  std::string snapshot_name_;
  std::shared_ptr<cli::AbstractLogger> logger_;
  VirtOps ops_;
  std::string lock_dir_;
  Manifest manifest_;
  std::string part_path_, run_path_;  // the unfinished run being written and its final name
};

// Another live run holds the domain's lock: the domain is skipped.
class DomainBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LocalQcowBackuper : public AbstractQcowBackuper {
 public:
  // Free bytes of the file system holding a path.
  using FreeSpace = std::function<std::uint64_t(const std::string& path)>;
  static std::uint64_t statvfs_free_bytes(const std::string& path);

  struct Options {
    std::string backup_dir = ".";
    std::string snapshot_name = DEFAULT_SNAPSHOT_NAME;
    long long min_free_disk_space_gb = 50;
    std::shared_ptr<cli::AbstractLogger> logger = nullptr;
    VirtOps ops = libvirt_ops();
    FreeSpace free_space = statvfs_free_bytes;
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds terminate_grace{5000};
    std::string lock_dir = backup_lock_dir();
    // Off only to measure what the digests and the manifest cost: the run
    // then has no manifest, as one made by an older version.
    bool digests = true;
  };
  explicit LocalQcowBackuper(Options options);

  long long min_free_disk_space_gb() const { return min_free_gb_; }

  void backup(const std::vector<std::string>& domains, bool compress = false,
              const std::optional<EncryptionCreds>& encryption = std::nullopt,
              const json& options = json::object()) override;
  bool last_run_complete() const override { return last_run_complete_; }
  void rotate(int limit = 5) override;
  void cleanup() override;
  void restore(const json& options = json::object()) override;

  void backup_domain_spec(const std::string& xml, const std::string& domain_dir,
                          const std::optional<EncryptionCreds>& encryption,
                          const std::string& file_name = "domain.xml") override;
  void backup_domain_disks(const std::vector<std::string>& disks, const std::string& domain_dir,
                           const std::optional<EncryptionCreds>& encryption) override;
  void backup_domain_snapshot(const std::vector<std::string>& disks, const std::string& domain_dir,
                              const std::optional<EncryptionCreds>& encryption) override;

  void discard_domain(const std::string& domain_dir) override;

  // The work of the child: backup_domains into the unfinished run
  // "<backup_path>.part", its manifest written last, then the optional
  // compression; the finished run is renamed into place. Returns the child's exit status: 0 for a finished
  // run, WORK_FAILED when no domain was backed up (the run is removed).
  static constexpr int WORK_FAILED = 2;
  int backup_work(const std::string& backup_path, const std::vector<std::string>& domains, bool compress,
                  const std::optional<EncryptionCreds>& encryption);
  // After a stopped or killed run: removes its files and brings the
  // domains back onto their own disks (not those whose lock another live
  // run holds: their overlays are that run's).
  virtual void cleanup_failed_run(const std::string& backup_path, const std::vector<std::string>& domains);
  // Removes what runs killed earlier left in the backup directory: unfinished
  // run directories and archives that no live run holds.
  void remove_leftovers();

 protected:
  void save_file(const std::string& source, const std::string& domain_dir,
                 const std::optional<EncryptionCreds>& encryption);
  // The finished runs of the backup directory (directories and archives),
  // oldest first; empty run directories are removed on the way.
  std::vector<std::string> finished_runs();

 private:
  long long free_gb(const std::string& path) const;
  // Creates "<run>.part" for a run name of its own (waiting for the next
  // second when the current one is taken) and locks it; returns the run's
  // final path and the open descriptor holding the lock.
  std::pair<std::string, int> start_run();

  long long min_free_gb_;
  bool digests_ = true;
  bool last_run_complete_ = false;
  FreeSpace free_space_;
  std::chrono::milliseconds poll_interval_;
  std::chrono::milliseconds terminate_grace_;
};

// Registers the program's backup driver kinds under "zelvorn.backup.drivers"
// ("local_qcow": LocalQcowBackuper with backup_dir, snapshot_name and
// min_free_disk_space_gb; "local_incremental": IncrementalBackuper with
// those and full_every).
void register_backup_drivers();
// Applies one construction parameter of the local driver to `options`;
// false when `key` is none of them or `value` does not fit it.
bool apply_local_setting(LocalQcowBackuper::Options& options, const std::string& key, const json& value);

}  // namespace zelvorn::backup
