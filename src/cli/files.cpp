/*
 * Reads small files whole, replaces them whole and guards them with a lock file. Both readers
 * share read_all(), which hands back an errno, and they differ in turning it into an exception or
 * an empty optional. A caller that reads, changes and writes a shared file holds a FileLock around
 * both steps. The lock sits on a separate ".lock" file, so the rename in write_file_atomically()
 * that replaces the data file does not disturb it.
 */
#include "cli/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "cli/errors.hpp"

namespace fs = std::filesystem;

namespace zelvorn::cli {

namespace {

std::string errno_message(int err, const std::string& what) {
  std::string message = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!what.empty()) message += ": '" + what + "'";
  return message;
}

[[noreturn]] void fail(int err, const std::string& what = "") { throw std::runtime_error(errno_message(err, what)); }

std::string directory_of(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

// The content of `path`, or the errno that stopped reading it.
std::pair<std::string, int> read_all(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {{}, errno};
  std::string text;
  struct stat info {};
  // The size is just a hint for the reservation: a file that reports 0 bytes, or grows meanwhile,
  // is still read to its end by the loop below.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), limit) + 1);
  char buffer[65536];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    // The check comes before the append, so the text never grows past `limit`, while exactly
    // `limit` bytes still pass. With a limit of 10, reads of 6 and 4 bytes succeed, and reads of 6
    // and 5 throw.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      throw InvalidValue("File too large: '" + path + "' (more than " + std::to_string(limit) + " bytes)");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {error ? std::string() : std::move(text), error};
}

}  // namespace

std::string read_file(const std::string& path, const std::string& failure, std::size_t limit) {
  auto [text, error] = read_all(path, limit);
  if (error) {
    throw FileNotFound(failure.empty() ? errno_message(error, path) : failure);
  }
  // A structured binding is not moved implicitly on return, so std::move spares a copy of the
  // whole text.
  return std::move(text);
}

std::optional<std::string> try_read_file(const std::string& path, std::size_t limit) {
  auto [text, error] = read_all(path, limit);
  if (error) return std::nullopt;
  return std::move(text);
}

std::string make_private_temp_dir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw ZelvornException(std::string("Cannot create a temporary directory: ") + std::strerror(errno));
  return pattern;
}

void create_private_dir(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) fail(ec.value(), parent.string());
  }
  // Another process may create the directory between the check above and this call, so EEXIST is
  // no failure.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, dir);
}

void write_file_atomically(const std::string& path, std::string_view text, mode_t mode, bool durable) {
  std::string dir = directory_of(path);
  // The temporary file lies in the target's own directory because rename() cannot cross file
  // systems.
  std::string pattern = (fs::path(dir) / ("." + fs::path(path).filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The 4 is the length of ".tmp", the suffix mkstemps() keeps behind the six characters it fills
  // in.
  int fd = ::mkstemps(name.data(), 4);  // created 0600
  if (fd < 0) fail(errno);
  std::string tmp = name.data();
  int err = 0;
  for (size_t done = 0; !err && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<size_t>(n);
  }
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && durable && ::fsync(fd) != 0) err = errno;
  // close() can report a write error that came late, so it has to succeed before the rename
  // replaces the old file.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    fail(err);
  }
}

FileLock::FileLock(const std::string& path, bool wait) : path_(path + ".lock") {
  create_private_dir(directory_of(path_));
  // The holder removes the lock file when it is done, so a lock taken on a
  // file that has since been removed or replaced is no lock: try again.
  while (true) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) fail(errno, path_);
    while (::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK && !wait) return;
      fail(err, path_);
    }
    // Say A holds the lock and B waits on the same open file. A unlinks it and closes, and B's
    // flock() then succeeds on a file without a name. stat() now fails or finds another inode, so
    // B opens the path again.
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return;
    }
    ::close(fd_);
  }
}

FileLock::~FileLock() {
  // The order below matters: if the lock were released first, another process could take it and
  // then lose its lock file to this unlink().
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // still held: nobody else holds this file
  ::close(fd_);             // closing releases the lock
}

}  // namespace zelvorn::cli
