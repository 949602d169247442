// Files the program reads or replaces whole, the directory that holds
// credentials, and the advisory lock that serialises read-change-write of a
// shared file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvorn::cli {

// The most read_file() reads unless told otherwise: far more than any key,
// inventory, manifest or script the program reads whole.
inline constexpr std::size_t kReadLimit = 64u << 20;

// The whole content of the file at `path`, read to its end (so also the
// files of /proc, whose size says 0). Throws FileNotFound when it cannot be
// opened or read: with `failure` as the message when one is given, else
// "[Errno <n>] <reason>: '<path>'"; and InvalidValue "File too large: '<path>'
// (more than <limit> bytes)" when it holds more than `limit` bytes.
std::string read_file(const std::string& path, const std::string& failure = {}, std::size_t limit = kReadLimit);

// The same, but nothing instead of FileNotFound.
std::optional<std::string> try_read_file(const std::string& path, std::size_t limit = kReadLimit);

// A new directory "<system temp>/<prefix>XXXXXX", mode 0700. Throws
// ZelvornException "Cannot create a temporary directory: <reason>".
std::string make_private_temp_dir(const std::string& prefix = "zelvorn-");

// Writes `text` into a new temporary file beside `path` (".<name>.XXXXXX.tmp",
// owner-only while written), forces it to disk, gives it `mode` and renames
// it over `path`, so readers see the old file or the new one, never a part.
// Throws std::runtime_error "[Errno <n>] <reason>"; on failure the temporary
// file is removed and the old file is left as it was. `durable` false skips
// the flush to disk, for bookkeeping that may be lost in a crash but must
// never be seen half-written (a flush can wait behind the whole journal).
void write_file_atomically(const std::string& path, std::string_view text, mode_t mode, bool durable = true);

// Creates `dir` with owner-only permissions (0700) when it is missing, its
// missing parents as usual; an existing directory keeps its mode. Throws
// std::runtime_error "[Errno <n>] <reason>".
void create_private_dir(const std::string& dir);

// An exclusive flock() on "<path>.lock" (created 0600 beside the file, its
// directory created private when missing), held until destruction, which
// removes the lock file again. Waits while another process holds it. Throws
// std::runtime_error "[Errno <n>] <reason>: '<lock file>'".
class FileLock {
 public:
  explicit FileLock(const std::string& path) : FileLock(path, true) {}
  // With `wait` false, gives up at once when another process holds the
  // lock; held() tells which happened.
  FileLock(const std::string& path, bool wait);
  ~FileLock();
  bool held() const { return fd_ >= 0; }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace zelvorn::cli
