// Every test process of this folder takes its domain locks in a directory of
// its own, not in the host's: runs of parallel test processes on domains of
// one name must not meet.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateLockDir {
  std::string path;
  PrivateLockDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvorn-backup-locks-XXXXXX").string();
    if (::mkdtemp(pattern.data())) {
      path = pattern;
      ::setenv("ZELVORN_BACKUP_LOCK_DIR", path.c_str(), 1);
    }
  }
  ~PrivateLockDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
} private_lock_dir;

}  // namespace
