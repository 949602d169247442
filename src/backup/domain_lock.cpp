/*
 * Takes, labels and gives up a per-domain flock() on a file in a shared directory. The constructor
 * creates the directory if needed, opens the file and tries the lock without waiting; on success
 * it keeps the descriptor in fd_ and writes the holder text, otherwise it reads that text into
 * holder_ and closes the file. A negative fd_ means the lock is not held, also after a move or
 * release().
 */
#include "backup/domain_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "backup/names.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

std::string backup_lock_dir() {
  const char* dir = std::getenv("ZELVORN_BACKUP_LOCK_DIR");
  return dir && *dir ? dir : "/run/lock/zelvorn-backup";
}

std::string run_holder(const std::string& run_path) {
  return fmt::format("the backup run {} (process {})", run_path, ::getpid());
}

namespace {

// Two runs may create the directory at the same moment, so EEXIST from mkdir counts as success.
void make_lock_dir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 01777) == 0) {
    ::chmod(dir.c_str(), 01777);  // the umask took bits away
  } else if (errno != EEXIST) {
    throw std::runtime_error(fmt::format("Cannot create the lock directory {}: {}", dir, std::strerror(errno)));
  }
}

}  // namespace

DomainLock::DomainLock(const std::string& domain, const std::string& holder, const std::string& dir) {
  check_name("Domain name", domain);
  make_lock_dir(dir);
  const std::string path = (fs::path(dir) / (domain + ".lock")).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot open the lock {}: {}", path, std::strerror(errno)));
  ::fchmod(fd, 0666);  // runs of other users take it too (a no-op unless ours)
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) {
    fd_ = fd;
    // Emptied first, so a shorter holder text leaves no tail of a longer one; failing to write it
    // does not lose the lock.
    if (::ftruncate(fd_, 0) == 0) {
      const std::string text = holder + "\n";
      [[maybe_unused]] const ssize_t put = ::pwrite(fd_, text.data(), text.size(), 0);
    }
    return;
  }
  // Saved before close(), which may change errno.
  const int err = errno;
  if (err != EWOULDBLOCK) {
    ::close(fd);
    throw std::runtime_error(fmt::format("Cannot lock {}: {}", path, std::strerror(err)));
  }
  char buffer[1024];
  const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  std::string text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  // Text with an inner line break, or none because the holder has not written it yet, becomes
  // "another run".
  holder_ = text.empty() || text.find('\n') != std::string::npos ? "another run" : text;
}

DomainLock::DomainLock(DomainLock&& other) noexcept : fd_(other.fd_), holder_(std::move(other.holder_)) {
  other.fd_ = -1;
}

DomainLock::~DomainLock() { release(); }

void DomainLock::release() {
  if (fd_ < 0) return;
  // The file stays: removing it could let two runs lock two different files
  // of one name. Closing releases the lock.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace zelvorn::backup
