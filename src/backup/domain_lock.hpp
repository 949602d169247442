// The host-wide lock of one domain's backup: whatever its backup directory,
// a run holds it from the snapshot until the disks are merged back, so two
// runs never work on one domain's disks and overlays at once. An advisory
// flock() on "<lock dir>/<domain>.lock"; it ends with the process that holds
// it, so the lock of a killed run is free again (and what that run left may
// be repaired by whoever takes it next).
#pragma once

#include <string>

namespace zelvorn::backup {

// The host-wide directory of the locks: $ZELVORN_BACKUP_LOCK_DIR when set,
// else "/run/lock/zelvorn-backup" (created sticky and world-writable, like
// /run/lock itself, so runs of every user meet there).
std::string backup_lock_dir();

class DomainLock {
 public:
  // Takes the lock of `domain` when it is free (never waits); `holder`
  // (which run, which process) is written into the lock file for whoever
  // meets the lock next. The domain name must be a plain name
  // (check_name); throws std::runtime_error when the lock file cannot be
  // opened.
  DomainLock(const std::string& domain, const std::string& holder, const std::string& dir = backup_lock_dir());
  ~DomainLock();
  DomainLock(DomainLock&& other) noexcept;
  DomainLock& operator=(DomainLock&&) = delete;
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // When not held: what the run holding the lock wrote ("another run" when
  // it cannot be read).
  const std::string& holder() const { return holder_; }
  // Gives the lock up before destruction.
  void release();

 private:
  int fd_ = -1;
  std::string holder_;
};

// The text a backup run writes into the locks it holds.
std::string run_holder(const std::string& run_path);

}  // namespace zelvorn::backup
