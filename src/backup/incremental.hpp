// Incremental backups on libvirt's changed-block tracking: a push backup job
// (virsh backup-begin) copies a running domain's qcow2 disks and leaves a
// checkpoint (a persistent dirty bitmap in each disk); the next run copies
// only the clusters written since that checkpoint. Runs form chains: a full
// copy, then incremental files that each name their parent run and
// checkpoint. Whenever a chain cannot go on for a disk (no checkpoint, a disk
// added or replaced, a parent run gone, the domain shut off, a disk that is
// not qcow2), that disk is copied whole with one warning, and a new chain
// starts; a backup never fails only because a chain broke.
//
// Bookkeeping, per run and domain:
//   <run>/<domain>/chain.json                 what each disk's file is (full or
//                                             incremental, its parent), encrypted
//                                             with the run's other files;
//   <backup dir>/.zelvorn-chains/<run>.json   the same records of every domain
//                                             of the run in the clear, so that
//                                             the next run and rotation need
//                                             not open archives. A record whose
//                                             run is not finished counts for
//                                             nothing.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/driver.hpp"

namespace zelvorn::backup {

inline constexpr const char* CHAIN_FILE = "chain.json";
inline constexpr const char* CHAIN_INDEX_DIR = ".zelvorn-chains";
// An incremental file in a run: "<disk file name>.incremental" (qcow2 with
// no backing file: its parent is named in chain.json).
inline constexpr const char* INCREMENTAL_SUFFIX = ".incremental";

struct JobTypes {
  std::string current, completed;
};

// The libvirt calls of incremental runs; the defaults are virsh through sudo.
// Tests wrap them to inject failures.
struct CheckpointOps {
  std::function<std::vector<std::string>(const std::string& domain)> list_checkpoints;
  std::function<std::string(const std::string& domain, const std::string& name)> checkpoint_xml;
  // virsh backup-begin DOMAIN BACKUP_XML [CHECKPOINT_XML] (paths of files;
  // no checkpoint when empty). Returns once the job has started.
  std::function<void(const std::string& domain, const std::string& backup_xml, const std::string& checkpoint_xml)>
      begin_backup;
  // The "Job type" of virsh domjobinfo DOMAIN [--completed]: "None",
  // "Unbounded", "Completed", "Failed", "Cancelled", …
  std::function<std::string(const std::string& domain, bool completed)> job_type;
  // Both at once: the domain's current job and its last completed one.
  std::function<JobTypes(const std::string& domain)> job_types;
  // Reads ahead, in one go, what a run asks of a domain before it starts its
  // job (its state, XML, snapshots and checkpoints, and the XML of
  // `checkpoint` unless empty): the queries of these operations and of
  // libvirt_ops() take those answers until either changes something.
  std::function<void(const std::string& domain, const std::string& checkpoint)> read_ahead;
  // virsh domjobabort DOMAIN (failures ignored).
  std::function<void(const std::string& domain)> abort_job;
  std::function<void(const std::string& domain, const std::string& name)> delete_checkpoint;
  // Makes a file libvirt wrote this process's own (nothing when it runs as root).
  std::function<void(const std::string& path)> take_ownership;
  // "qemu-img <args…>" on files of this process.
  std::function<void(const std::vector<std::string>& args)> qemu_img;
};
CheckpointOps libvirt_checkpoint_ops();

// One disk of a domain in a run.
struct ChainDisk {
  std::string device;  // <target dev>
  std::string source;  // the disk file at the time of the run
  std::string format;  // its <driver type>
  std::string file;    // its file in the run's domain directory (plain name)
  std::uint64_t bytes = 0;  // size of what is stored (encrypted or not)
  bool incremental = false;
  int depth = 0;  // incremental runs since the full copy (0: the full copy)
  std::string parent_run, parent_checkpoint;  // incremental files only
};

// A domain's record in one run.
struct ChainLink {
  std::string domain, run;
  std::string checkpoint;  // the checkpoint this run made; empty when none
  std::vector<ChainDisk> disks;
  const ChainDisk* disk(const std::string& device) const;
};
json chain_link_to_json(const ChainLink& link);
// Throws ZelvornException for a record that is not one.
ChainLink chain_link_from_json(const json& value);

class IncrementalBackuper : public LocalQcowBackuper {
 public:
  static constexpr int DEFAULT_FULL_EVERY = 7;
  struct Options {
    LocalQcowBackuper::Options local;
    int full_every = DEFAULT_FULL_EVERY;
    CheckpointOps checkpoints = libvirt_checkpoint_ops();
    std::chrono::milliseconds job_poll{200};
  };
  explicit IncrementalBackuper(Options options);

  int full_every() const { return full_every_; }
  // The checkpoint a run of this backup directory leaves on its domains:
  // "zelvorn-<run name>-<8 hex digits of the directory>", so that chains
  // kept in two directories never take each other's checkpoints.
  std::string checkpoint_name(const std::string& run_name) const;

  DomainRow backup_domain(const std::string& backup_path, const std::string& domain,
                          const std::optional<EncryptionCreds>& encryption) override;
  // Also ends a backup job still running and deletes the run's checkpoints.
  void cleanup_failed_run(const std::string& backup_path, const std::vector<std::string>& domains) override;
  // Keeps the newest `limit` runs and every run one of them depends on; a
  // removed run's checkpoints are deleted from its domains.
  void rotate(int limit = 5) override;

  // The records of the finished runs of the backup directory, by run name
  // and domain.
  std::map<std::string, std::map<std::string, ChainLink>> chain_index() const;

 private:
  struct DiskPlan;
  std::optional<ChainLink> parent_link(const std::string& domain, const std::string& run_name) const;
  // Why the parent run's copy of a disk cannot carry a chain (missing, of
  // another size than recorded, not as its manifest lists it); empty when
  // it can.
  std::string parent_damage(const ChainLink& parent, const ChainDisk& disk) const;
  // Deletes the checkpoints among `names` (the domain's) that this
  // directory's runs left and whose run is gone.
  void drop_stale_checkpoints(const std::string& domain, const std::string& run_name,
                              const std::vector<std::string>& names);
  void run_backup_job(const std::string& domain, const std::string& backup_xml, const std::string& checkpoint_xml,
                      const std::vector<std::string>& targets, const std::string& shown);
  void record_link(const ChainLink& link, const std::string& domain_dir,
                   const std::optional<EncryptionCreds>& encryption);
  bool run_finished(const std::string& run_name) const;

  int full_every_;
  CheckpointOps cops_;
  std::chrono::milliseconds job_poll_;
};

// The chain record of a domain directory of a run (deciphered with `keys`
// when it is stored encrypted); nullopt when it has none (a run of the
// plain local driver).
std::optional<ChainLink> read_chain_link(const std::string& domain_dir, const std::optional<EncryptionCreds>& keys);

// The runs a restore takes chain files from: the directories of
// `backup_dir`, and its archives, each unpacked once (deciphered with `keys`)
// into a private temporary directory beside the first disk that needs it,
// removed again with this object. Every file taken from a run is checked
// against that run's manifest (an archive's whole while it is unpacked).
class ChainSources {
 public:
  ChainSources(std::string backup_dir, std::optional<EncryptionCreds> keys);
  ~ChainSources();
  ChainSources(const ChainSources&) = delete;
  ChainSources& operator=(const ChainSources&) = delete;
  // The directory of `domain` in the run `run` (unpacking it when it is an
  // archive, near `near`); throws ZelvornException when the run is not there.
  std::string domain_dir(const std::string& run, const std::string& domain, const std::string& near);
  // Fails (ZelvornException naming the file) unless the file at `path`,
  // "<domain>/<name>" of `run`, is what the run's manifest lists.
  void check(const std::string& run, const std::string& member, const std::string& path);
  // The same for what reading the file found.
  void check(const std::string& run, const std::string& member, const ObservedFile& seen);
  const std::optional<EncryptionCreds>& keys() const { return keys_; }
  const std::string& backup_dir() const { return backup_dir_; }

 private:
  std::string backup_dir_;
  std::optional<EncryptionCreds> keys_;
  std::string scratch_;
  struct Source {
    std::string dir;
    std::optional<Manifest> manifest;
    bool all_checked = false;
  };
  std::map<std::string, Source> runs_;
};

// Rebuilds the incremental disk `disk` of a run (its domain directory
// `domain_dir`) into `target`: the files of its chain are taken from the run
// and from its parent runs in `sources`, copied or deciphered into a private
// temporary directory beside `target` (the backup files themselves are never
// changed), stacked oldest first and converted into one image of the disk's
// format. Throws ZelvornException naming a missing or broken link.
void assemble_disk(const std::string& domain_dir, const ChainDisk& disk, const std::string& target,
                   ChainSources& sources);

// Registers "local_incremental" under "zelvorn.backup.drivers" (the local
// driver's parameters and full_every, an integer of at least 1).
void register_incremental_driver();

}  // namespace zelvorn::backup
