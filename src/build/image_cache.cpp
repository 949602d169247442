/*
 * Keeps finished images in a directory keyed by a digest of the inputs that went into them, so
 * that an unchanged build can be answered by copying files. Opening the cache computes the key,
 * takes that key's lock and checks the entry; a usable one is copied into the output directory
 * with each file's digest compared to the record. Otherwise the slot remembers what the output
 * directory held, and storing after the build adds the new files. Entries are assembled and
 * removed under temporary names and change place by rename, so an entry appears or vanishes under
 * its key in one step. Eviction removes the least recently used entries until the size limit is
 * met.
 */
#include "build/image_cache.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <spdlog/spdlog.h>
#include <xxhash.h>

#include "api/crypto.hpp"
#include "element/git.hpp"
#include "cli/errors.hpp"
#include "cli/paths.hpp"

namespace fs = std::filesystem;

namespace zelvorn::build {

namespace {

// A stored file may not have this name, see plain_name().
constexpr const char* RECORD_FILE = "record.json";
// Marks entries being written or removed. is_key() rejects such names, so they are never counted
// as entries.
constexpr const char* TEMP_PREFIX = ".tmp-";
// Digits of the key shown in messages to the user; the debug log gets the whole key.
constexpr size_t KEY_PREFIX = 12;
constexpr size_t CHUNK = 1 << 20;
// A chunk of a copy stays in the processor's cache between its read, its
// hash and its write: larger ones make the copy slower, not faster.
constexpr size_t COPY_CHUNK = 64 << 10;
// Both the name of the algorithm and the field of a file's record that holds its digest. Records
// written with another field name fail the check in read_entry().
constexpr const char* DIGEST = "xxh3_128";
// What one call of copy_file_range copies: the slices a copy is hashed by.
constexpr size_t COPY_SLICE = 8 << 20;

// Must be called while errno still holds the error of the failed call.
[[noreturn]] void fail_errno(const std::string& what) {
  throw ZelvornException(what + ": " + std::strerror(errno));
}

// A file descriptor closed when the object goes away.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice, the second time possibly one that has been
  // reused since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

using api::Sha256;

// XXH3-128, the digest of the files of an entry: fast enough to check every
// file on every hit.
class Xxh128 {
 public:
  Xxh128() : state_(XXH3_createState()) {
    if (!state_ || XXH3_128bits_reset(state_) != XXH_OK) throw ZelvornException("XXH3 is unavailable");
  }
  ~Xxh128() { XXH3_freeState(state_); }
  Xxh128(const Xxh128&) = delete;
  Xxh128& operator=(const Xxh128&) = delete;

  void update(const void* data, size_t size) { XXH3_128bits_update(state_, data, size); }
  std::string hex() const {
    // The canonical form has a fixed byte order, so the text in a record does not depend on the
    // machine's endianness.
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_));
    return Sha256::to_hex(canonical.digest, sizeof canonical.digest);
  }

 private:
  XXH3_state_t* state_;
};

// Returns 0 only at the end of the file, which is what ends the read loops below. A read
// interrupted by a signal is repeated; other errors throw.
size_t read_some(int fd, char* buffer, size_t size, const std::string& path) {
  while (true) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail_errno("Unable to read " + path);
  }
}

// write() may take fewer bytes than asked, so the loop goes on from `done` until everything is
// out.
void write_all(int fd, const char* data, size_t size, const std::string& path) {
  for (size_t done = 0; done < size;) {
    ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail_errno("Unable to write " + path);
    done += static_cast<size_t>(w);
  }
}

// Reads from the descriptor's current offset to the end, so the caller must leave the offset at
// the start to get the digest of the whole file.
void hash_fd(Xxh128& h, int fd, const std::string& path) {
  std::vector<char> buffer(COPY_CHUNK);
  while (size_t n = read_some(fd, buffer.data(), buffer.size(), path)) h.update(buffer.data(), n);
}

void rename_path(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail_errno("Unable to rename " + from + " to " + to);
}

void hash_content(Sha256& h, const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) fail_errno("Unable to read " + path);
  std::vector<char> buffer(CHUNK);
  while (size_t n = read_some(in.fd, buffer.data(), buffer.size(), path)) h.update(buffer.data(), n);
}

// One entry of a tree and everything below it: relative path, type, mode,
// then the link target, the size and content, or the children by name.
void hash_entry(Sha256& h, const fs::path& path, const std::string& rel, bool skip_git) {
  // lstat, so that a symbolic link is hashed as a link with its target text and not as the file it
  // points to.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail_errno("Unable to read " + path.string());
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // The zero byte ends the path. No path can contain one, so two different trees cannot run
  // together into the same input by shifting characters from one field to the next.
  h.update(rel + '\0');
  if (S_ISLNK(st.st_mode)) {
    h.update(std::string("link ") + mode + " " + fs::read_symlink(path).string() + '\0');
  } else if (S_ISREG(st.st_mode)) {
    // The size goes ahead of the content, which has no terminator of its own: it tells where the
    // content ends and the next entry begins.
    h.update(std::string("file ") + mode + " " + std::to_string(st.st_size) + '\0');
    hash_content(h, path.string());
  } else if (S_ISDIR(st.st_mode)) {
    h.update(std::string("dir ") + mode + '\0');
    std::vector<std::string> names;
    for (const auto& child : fs::directory_iterator(path)) names.push_back(child.path().filename().string());
    // The order of a directory iteration is unspecified; without the sort, equal trees could get
    // different digests.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // Only the .git at the top of the tree is left out. A .git further down is hashed like any
      // other entry.
      if (skip_git && rel.empty() && name == ".git") continue;
      hash_entry(h, path / name, rel.empty() ? name : rel + "/" + name, false);
    }
  } else {
    // Devices, sockets and pipes count by path and mode only; they are not opened, since reading
    // one could block.
    h.update(std::string("other ") + mode + '\0');
  }
}

// A fetched dependency: its tree, and for a clone its HEAD commit in place
// of the repository's own files, which differ from clone to clone.
std::string dependency_digest(const std::string& local) {
  Sha256 h;
  bool clone = false;
  std::error_code ec;
  if (fs::is_directory(fs::path(local) / ".git", ec)) {
    try {
      // The commit is read before anything goes into the hash. When that throws, `clone` stays
      // false and the digest covers the .git directory as plain files.
      git_oid head = GitRepo(local).head_commit();
      h.update("commit " + Sha256::to_hex(head.id, sizeof head.id) + '\n');
      clone = true;
    } catch (const std::exception& e) {
      spdlog::debug("{} read as plain files: {}", local, e.what());
    }
  }
  // The working files are hashed for a clone too, so local changes on top of the same commit give
  // another digest.
  hash_entry(h, local, "", clone);
  return h.hex();
}

// UTC with fixed-width fields, such as 2024-01-02T03:04:05.000006Z. evict() relies on this:
// comparing two stamps as text gives their order in time.
std::string now_iso() {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

// The form of an entry's directory name: a SHA-256 in lower-case hex. evict() ignores everything
// else in the cache directory, such as files the user put there.
bool is_key(const std::string& name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// Names come from records and from the output directory and are joined to directory paths. Without
// a slash and without "." or ".." the result stays directly in that directory, and the record's
// own name is kept free.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name != RECORD_FILE;
}

// A descriptor opened for reading is enough for fsync. For a directory, pass O_DIRECTORY: syncing
// it makes the names in it durable, which syncing the files alone does not.
void sync_path(const std::string& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.fd < 0 || ::fsync(fd.fd) != 0) fail_errno("Unable to write " + path);
}

// What an entry directory holds.
struct EntryRecord {
  // Missing and Stale both lead to a plain rebuild. Damaged also warns the user and removes the
  // entry. Only Complete comes with a usable `record`.
  enum State { Missing, Stale, Damaged, Complete } state;
  json record;      // when Complete
  std::string why;  // when Stale or Damaged
};

bool is_digest(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// The entry's record, checked against the files beside it (their presence
// and sizes: their digests are checked as they are placed).
EntryRecord read_entry(const std::string& dir, const std::string& key) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at the entry's path counts as present
  // and is reported as damaged, not as missing.
  if (!fs::exists(fs::symlink_status(dir, ec))) return {EntryRecord::Missing, {}, ""};
  auto damaged = [](const std::string& why) { return EntryRecord{EntryRecord::Damaged, {}, why}; };
  json record;
  try {
    std::ifstream in(fs::path(dir) / RECORD_FILE, std::ios::binary);
    if (!in) return damaged("no record");
    record = json::parse(in);
  } catch (const std::exception& e) {
    return damaged(std::string("unreadable record: ") + e.what());
  }
  // The key inside the record must match the directory's name, which catches an entry that was
  // copied or renamed by hand.
  if (!record.is_object() || record.value("key", "") != key) return damaged("record of another key");
  auto files = record.find("files");
  auto images = record.find("images");
  if (files == record.end() || !files->is_object() || images == record.end() || !images->is_array())
    return damaged("record without files");
  for (const auto& [name, file] : files->items()) {
    // A bare number is the form in which only the size was recorded. Such an entry is not broken,
    // but nothing can be checked against it, so it is left for store() to replace.
    if (file.is_number_unsigned())
      return {EntryRecord::Stale, {}, "record of an earlier version, without digests"};
    // The order matters: value() throws on anything but an object, so is_object() has to come
    // first.
    if (!plain_name(name) || !file.is_object() || !file.contains("size") || !file["size"].is_number_unsigned() ||
        !is_digest(file.value(DIGEST, json())))
      return damaged("bad file entry " + name);
    fs::path path = fs::path(dir) / name;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != file["size"].get<uint64_t>())
      return damaged(name + " is missing or of another size");
  }
  // place() copies what is in "files", while the slot reports the names in "images"; an image
  // missing from the first would be reported without ever being copied.
  for (const auto& name : *images)
    if (!name.is_string() || !files->contains(name.get<std::string>())) return damaged("image file not listed");
  return {EntryRecord::Complete, std::move(record), ""};
}

// Seconds since the time stamp `text` (as now_iso() writes it), or nullopt.
std::optional<int64_t> seconds_since(const json& text) {
  if (!text.is_string()) return std::nullopt;
  std::tm tm{};
  // strptime stops in front of the fraction, so ".000006Z" is left over and ignored. The result is
  // in whole seconds.
  const char* rest = ::strptime(text.get_ref<const std::string&>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  // timegm reads the fields as UTC, matching gmtime_r in now_iso(). The difference is negative
  // when the clock was set back since.
  return static_cast<int64_t>(std::time(nullptr) - ::timegm(&tm));
}

// Sorted, because store() does a binary search in such a list. A directory that cannot be read
// gives an empty list, not an error.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Counts the record along with the files, so it comes out a little above the "size" written in the
// record.
uint64_t tree_size(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    std::error_code size_ec;
    if (entry.is_regular_file(size_ec)) total += entry.file_size(size_ec);
  }
  return total;
}

// Whether the process named in a temporary entry ".tmp-<key>-<pid>[-old]" is gone.
bool owner_gone(const std::string& name) {
  // The pid follows the prefix (5 characters), the key (64) and a dash, so it starts at index 70.
  // strtol stops at the "-" of "-old".
  size_t start = std::strlen(TEMP_PREFIX) + 64 + 1;
  if (name.size() <= start) return true;
  long pid = std::strtol(name.c_str() + start, nullptr, 10);
  // Signal 0 delivers nothing and only tests for the process. Any error but ESRCH, such as EPERM
  // for a process of another user, means that it exists.
  return pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// For cleanup whose failure must not hide the outcome of the real work, for example inside a catch
// block.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) spdlog::debug("Unable to remove {}: {}", path.string(), ec.message());
}

}  // namespace

// Units are powers of 1024 in either notation: "20G", "20GB" and "20GiB" are the same. A number
// alone, or one with "B", is in bytes. Fractions are allowed, signs are not.
uint64_t parse_cache_size(const std::string& text) {
  static const std::regex form(R"(^\s*([0-9]+(?:\.[0-9]+)?)\s*(?:([KMGTkmgt])(?:i?[Bb])?|[Bb])?\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, form))
    throw InvalidValue("Invalid image cache size: '" + text + "'. Expected a size such as 20G or 500M.");
  double value = std::stod(m[1].str());
  int shift = 0;
  // The letter's position in "KMGT" gives the power: G is at 2, so the shift is 10 * (1 + 2) = 30
  // and "1.5G" becomes 1.5 * 2^30 = 1610612736.
  if (m[2].matched) shift = 10 * (1 + static_cast<int>(std::string("KMGT").find(static_cast<char>(std::toupper(m[2].str()[0])))));
  return static_cast<uint64_t>(value * static_cast<double>(1ULL << shift));
}

// Collects one named digest for each input and hashes the list into the key. The separate digests
// are kept because open() logs them and store() records them, which shows what changed between two
// builds with different keys.
std::optional<ImageKey> image_key(AbstractImageBuilder& builder, const Image& image, const Dependencies& deps,
                                  const std::optional<std::string>& developer_keys) {
  auto own = builder.cache_inputs(image, deps, developer_keys);
  // A builder without inputs of its own must not be cached, and open() then returns no slot.
  if (own.empty()) return std::nullopt;
  ImageKey key;
  for (const auto& [name, text] : own) key.digests.emplace_back(name, Sha256::of(text));
  std::error_code ec;
  if (fs::is_regular_file(image.script, ec)) {
    Sha256 h;
    hash_content(h, image.script);
    key.digests.emplace_back("script", h.hex());
  } else {
    key.digests.emplace_back("script", "missing");
  }
  // The position and the destination in the image are part of the name, so reordering the
  // dependencies or moving one changes the key even when their content is the same.
  for (size_t i = 0; i < deps.size(); ++i) {
    auto local = deps[i]->local_path();
    key.digests.emplace_back("dependency " + std::to_string(i) + " " + deps[i]->img_dest(),
                             local ? dependency_digest(*local) : "none");
  }
  key.digests.emplace_back("developer keys",
                           developer_keys && !developer_keys->empty() ? Sha256::of(*developer_keys) : "none");
  std::string formats;
  // Joined in the order given: the same formats in another order make another key.
  for (const auto& format : image.formats) formats += (formats.empty() ? "" : ",") + format;
  key.digests.emplace_back("formats", Sha256::of(formats));
  Sha256 all;
  // Goes into every key. Changing this text makes all stored entries unreachable, which is the way
  // to retire them when the meaning of the inputs changes.
  all.update("zelvorn image cache 1\n");
  for (const auto& [name, digest] : key.digests) all.update(name + '\0' + digest + '\n');
  key.key = all.hex();
  return key;
}

// Copies `from` to the new file `to` and returns the digest of what was copied. Three ways are
// tried in turn: sharing the blocks, a copy inside the kernel, and plain reads and writes. On
// failure a partial `to` may remain, and the caller removes it.
std::string copy_file_hashed(const std::string& from, const std::string& to, mode_t mode) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) fail_errno("Unable to read " + from);
  // Opened for reading as well, since the copy is hashed through this same descriptor. O_EXCL
  // makes an existing `to` an error, so callers clear leftovers first.
  Fd out(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.fd < 0) fail_errno("Unable to write " + to);
  Xxh128 h;
  if (::ioctl(out.fd, FICLONE, in.fd) == 0) {
    // The copy shares the source's blocks: what it holds is what counts.
    hash_fd(h, out.fd, to);
    return h.hex();
  }
  auto copy_slice = [&]() -> ssize_t {
    while (true) {
      ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, COPY_SLICE, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  ssize_t first = copy_slice();
  if (first < 0) {
    // These errors mean that this pair of files cannot be copied this way; anything else, such as
    // a full disk, is a real failure. Only the first call may fall back, since afterwards part of
    // the copy exists and the offsets have moved.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
      fail_errno("Unable to copy " + from + " to " + to);
    // No copy in the kernel here (nothing was written, the offsets are
    // untouched): each chunk is hashed between its read and its write.
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buffer(COPY_CHUNK);
    while (size_t n = read_some(in.fd, buffer.data(), buffer.size(), from)) {
      h.update(buffer.data(), n);
      write_all(out.fd, buffer.data(), n, to);
    }
    return h.hex();
  }
  // The kernel copies slice by slice, and a second thread hashes each slice
  // of `to` as it was placed, one slice behind: as fast as the copy alone,
  // and what is checked is what the copy holds.
  std::mutex mutex;
  std::condition_variable advanced;
  // `copied` and `done` are shared with the hasher and guarded by `mutex`. The hash state `h`
  // needs no lock: only the hasher touches it until the join.
  uint64_t copied = static_cast<uint64_t>(first);
  bool done = false;
  std::exception_ptr hash_error;
  std::thread hasher([&] {
    try {
      std::vector<char> buffer(COPY_CHUNK);
      uint64_t at = 0;
      while (true) {
        uint64_t limit;
        bool last;
        {
          std::unique_lock<std::mutex> lock(mutex);
          // Waiting on `done` too lets the thread end for an empty file, where `copied` never
          // passes 0.
          advanced.wait(lock, [&] { return copied > at || done; });
          // Both are read under one lock. `copied` no longer changes once `done` is set, so a true
          // `last` means that `limit` is the final size and the loop may end after it.
          limit = copied;
          last = done;
        }
        // Runs without the lock, so the copy goes on while a slice is being hashed.
        while (at < limit) {
          // pread leaves the file offset alone. copy_file_range writes at that offset, so a plain
          // read here would make the copy land in the wrong place.
          ssize_t n = ::pread(out.fd, buffer.data(), std::min<uint64_t>(buffer.size(), limit - at),
                              static_cast<off_t>(at));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) fail_errno("Unable to read " + to);
          // Without this check a file truncated meanwhile would keep the loop spinning, as `at`
          // could never reach `limit`.
          if (n == 0) throw ZelvornException("Unable to read " + to + ": the file is shorter than its copy");
          h.update(buffer.data(), static_cast<size_t>(n));
          at += static_cast<uint64_t>(n);
        }
        if (last) break;
      }
    } catch (...) {
      // An exception leaving a thread's function ends the process, so it is carried over and
      // rethrown after the join.
      hash_error = std::current_exception();
    }
  });
  std::exception_ptr copy_error;
  try {
    // Goes on until a call copies nothing, which marks the end of the source. A file of 20 MiB may
    // come as 8, 8 and 4 MiB and then 0; shorter slices are fine as well.
    for (ssize_t n = first; n > 0;) {
      n = copy_slice();
      if (n < 0) fail_errno("Unable to copy " + from + " to " + to);
      std::lock_guard<std::mutex> lock(mutex);
      copied += static_cast<uint64_t>(n);
      advanced.notify_one();
    }
  } catch (...) {
    // Held back until the hasher is joined: destroying a thread that is still joinable would
    // terminate the process.
    copy_error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  advanced.notify_one();
  hasher.join();
  // The copy's error goes first, being the one that left the file incomplete.
  if (copy_error) std::rethrow_exception(copy_error);
  if (hash_error) std::rethrow_exception(hash_error);
  return h.hex();
}

std::string file_digest(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) fail_errno("Unable to read " + path);
  Xxh128 h;
  hash_fd(h, in.fd, path);
  return h.hex();
}

// Uses the largest unit that fits and rounds down: 7199 seconds give "built 1 hour ago". Anything
// under a minute, negative values included, is "built just now".
std::string built_ago(int64_t seconds) {
  struct Unit {
    int64_t seconds;
    const char* name;
  };
  static const Unit units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}};
  for (const auto& unit : units) {
    if (seconds < unit.seconds) continue;
    int64_t count = seconds / unit.seconds;
    return "built " + std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s") + " ago";
  }
  return "built just now";
}

// ---- the cache ------------------------------------------------------------------

ImageCache::ImageCache(ImageCacheOptions options) : options_(std::move(options)) {}

// Returns nullptr when the variable turns the cache off; unset or any other value leaves it on. An
// empty directory or size variable counts as unset.
std::shared_ptr<ImageCache> ImageCache::from_environment(bool refresh) {
  if (const char* on = std::getenv("ZELVORN_IMAGE_CACHE")) {
    std::string value = on;
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (value == "0" || value == "false" || value == "no" || value == "off") return nullptr;
  }
  ImageCacheOptions options;
  options.refresh = refresh;
  const char* dir = std::getenv("ZELVORN_IMAGE_CACHE_DIR");
  options.dir = dir && *dir ? cli::expand_user(dir) : cli::home_dir() + "/.cache/zelvorn/images";
  if (const char* size = std::getenv("ZELVORN_IMAGE_CACHE_SIZE"); size && *size) {
    try {
      options.max_size = parse_cache_size(size);
    } catch (const InvalidValue&) {
      // Thrown anew so that the message names the variable the user has to correct.
      throw InvalidValue(std::string("Invalid ZELVORN_IMAGE_CACHE_SIZE: '") + size +
                       "'. Expected a size such as 20G or 500M.");
    }
  }
  return std::make_shared<ImageCache>(std::move(options));
}

std::string ImageCache::entry_dir(const std::string& key) const { return (fs::path(options_.dir) / key).string(); }

ImageCache::Slot::Slot(const ImageCache& cache, ImageKey key, std::string name, std::string output_dir,
                       cli::AbstractLogger& log)
    : cache_(cache), key_(std::move(key)), name_(std::move(name)), output_dir_(std::move(output_dir)), log_(log) {
  // The lock comes first: the cleanup below may only assume that leftovers of this key are
  // abandoned while no other run can be working on it.
  lock_ = std::make_unique<cli::FileLock>(cache_.entry_dir(key_.key));
  // Holding the key's lock, whatever temporary entry of this key is left
  // belongs to a run that was stopped.
  std::string stale = TEMP_PREFIX + key_.key + "-";
  for (const auto& name_in_cache : names_in(cache_.options_.dir))
    if (name_in_cache.rfind(stale, 0) == 0) remove_quietly(fs::path(cache_.options_.dir) / name_in_cache);
  // Taken before the build starts. store() treats names that are not in this list as made by the
  // build.
  before_ = names_in(output_dir_);
}

// Returns nullptr when the image cannot be cached, a slot with `placed_` set after a hit, and
// otherwise a slot that is ready for store(). The slot holds the key's lock in all its later
// steps, so two runs with the same key do not work on the entry at once.
std::unique_ptr<ImageCache::Slot> ImageCache::open(AbstractImageBuilder& builder, const Image& image,
                                                   const Dependencies& deps,
                                                   const std::optional<std::string>& developer_keys,
                                                   const std::string& output_dir, cli::AbstractLogger& log) const {
  std::string name = image.name.value_or(image.profile);
  auto key = image_key(builder, image, deps, developer_keys);
  if (!key) return nullptr;
  for (const auto& [input, digest] : key->digests) spdlog::debug("Image {} input {}: {}", name, input, digest);
  spdlog::debug("Image {} key: {}", name, key->key);
  std::unique_ptr<Slot> slot;
  try {
    slot.reset(new Slot(*this, *key, name, output_dir, log));
  } catch (const std::exception& e) {
    // No cache to look in or store into (its directory cannot be made, for
    // one): the build goes on without it.
    log.warning("Image " + name + " not cached: " + e.what());
    return nullptr;
  }
  // A refresh skips the lookup but keeps the slot, so the new build replaces the old entry in
  // store().
  if (options_.refresh) return slot;
  std::string dir = entry_dir(key->key);
  // The parenthesis stays open here; each message closes it, the hit after adding the age.
  std::string label = name + " (" + key->key.substr(0, KEY_PREFIX);
  auto entry = read_entry(dir, key->key);
  if (entry.state == EntryRecord::Missing) return slot;
  if (entry.state == EntryRecord::Stale) {
    spdlog::debug("Cached image {} is not used: {}", dir, entry.why);
    return slot;
  }
  auto rebuild = [&](const std::string& why) {
    spdlog::debug("Cached image {} is damaged: {}", dir, why);
    log.warning("Cached image " + label + ") is damaged; rebuilding");
    discard(key->key);
    // `slot` is a captured variable, not a local of the lambda, so it is not moved implicitly on
    // return.
    return std::move(slot);
  };
  if (entry.state == EntryRecord::Damaged) return rebuild(entry.why);

  json& record = entry.record;
  // Only a digest mismatch comes back as damage. A failed read, write or rename throws through to
  // the caller, and the entry is kept.
  if (auto mismatch = place(*slot, dir, record)) return rebuild(*mismatch);
  auto age = seconds_since(record.value("built", json()));
  log.important("Using cached image " + label + (age ? ", " + built_ago(*age) : std::string()) + ")");
  for (const auto& file : record["images"]) slot->files_.push_back(file.get<std::string>());
  slot->placed_ = true;
  for (const auto& warning : builder.warnings(image, deps)) log.warning(warning);
  // Written back so that evict() sees this entry as recently used. A failure only makes it look
  // older than it is.
  record["last_used"] = now_iso();
  try {
    // Only the eviction order rests on this: not worth a flush to disk.
    cli::write_file_atomically((fs::path(dir) / RECORD_FILE).string(), record.dump(2) + "\n", 0600, false);
  } catch (const std::exception& e) {
    spdlog::debug("Last use of {} not recorded: {}", dir, e.what());
  }
  return slot;
}

// Returns nullopt when everything is in place, or the reason when a digest differs from the
// record.
std::optional<std::string> ImageCache::place(Slot& slot, const std::string& dir, const json& record) const {
  // Every file is copied under a hidden name and hashed on the way; only
  // when all of them match the record are they renamed into place, so a
  // damaged copy never sits under its final name, even if the run is killed.
  std::vector<std::pair<std::string, std::string>> placing;  // hidden name, final name
  auto remove_partials = [&] {
    std::error_code ec;
    for (const auto& [partial, target] : placing) fs::remove(partial, ec);
  };
  try {
    for (const auto& [name, file] : record["files"].items()) {
      std::string partial = (fs::path(slot.output_dir_) / ("." + name + ".cached")).string();
      std::error_code ec;
      // A run that was killed may have left this file, and copy_file_hashed() refuses to write
      // over an existing one.
      fs::remove(partial, ec);
      // Listed before the copy starts, so that a copy failing halfway is removed too.
      placing.emplace_back(partial, (fs::path(slot.output_dir_) / name).string());
      std::string digest = copy_file_hashed((fs::path(dir) / name).string(), partial);
      if (digest != file[DIGEST].get<std::string>()) {
        remove_partials();
        return name + " has the digest " + digest + ", recorded " + file[DIGEST].get<std::string>();
      }
    }
    for (const auto& [partial, target] : placing) rename_path(partial, target);
  } catch (...) {
    remove_partials();
    throw;
  }
  return std::nullopt;
}

// Renames first and deletes after: the key is free at once, however long the deletion takes. If
// the run dies in between, the leftover has a temporary name, which a later slot of this key or
// evict() clears.
void ImageCache::discard(const std::string& key) const {
  std::string doomed =
      (fs::path(options_.dir) / (TEMP_PREFIX + key + "-" + std::to_string(::getpid()) + "-old")).string();
  try {
    rename_path(entry_dir(key), doomed);
    remove_quietly(doomed);
  } catch (const std::exception& e) {
    spdlog::debug("Cached image {} not removed: {}", key, e.what());
  }
}

namespace {

// Why the file `name` the build left beside the image cannot be stored, or
// nullopt when it can.
std::optional<std::string> unstorable(const std::string& dir, const std::string& name) {
  if (!plain_name(name)) return "the build left '" + name + "' beside the image, a name the cache cannot hold";
  std::error_code ec;
  // Does not follow links: a symbolic link is refused even when it points to a regular file.
  auto status = fs::symlink_status(fs::path(dir) / name, ec);
  if (fs::is_regular_file(status)) return std::nullopt;
  std::string kind = fs::is_directory(status) ? "the directory"
                     : fs::is_symlink(status) ? "the symbolic link"
                     : fs::exists(status)     ? "the special file"
                                              : "no file";
  return "the build left " + kind + " '" + name + "' beside the image; only plain files are stored";
}

}  // namespace

// Builds the complete entry in a temporary directory and renames it to its key at the end. Errors
// end in a warning, since the image itself is already built and only its caching fails.
void ImageCache::Slot::store(const std::vector<std::string>& files) {
  const std::string& root = cache_.options_.dir;
  std::string temp = (fs::path(root) / (TEMP_PREFIX + key_.key + "-" + std::to_string(::getpid()))).string();
  try {
    // The formats first, then whatever else the build left beside them.
    std::vector<std::string> names = files;
    // Hidden names are passed over, which includes the partial copies of place(), and so is
    // whatever lay in the directory when the slot was opened.
    for (const auto& name : names_in(output_dir_))
      if (name[0] != '.' && !std::binary_search(before_.begin(), before_.end(), name) &&
          std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
    // Checked before anything is copied. One file that cannot be stored rejects the whole entry,
    // as a later hit would otherwise deliver less than the build did.
    for (const auto& name : names)
      if (auto why = unstorable(output_dir_, name)) throw ZelvornException(*why);
    remove_quietly(temp);
    if (::mkdir(temp.c_str(), 0700) != 0) fail_errno("Unable to create " + temp);
    json record = json::object();
    record["key"] = key_.key;
    record["image"] = name_;
    record["inputs"] = json::object();
    for (const auto& [input, digest] : key_.digests) record["inputs"][input] = digest;
    // Every name here is also among `names`, and so ends up in "files" as read_entry() demands.
    record["images"] = files;
    record["files"] = json::object();
    uint64_t total = 0;
    for (const auto& name : names) {
      std::string copy = (fs::path(temp) / name).string();
      // The digest recorded is that of the stored copy, the very value place() has to find again
      // on a hit.
      std::string digest = copy_file_hashed((fs::path(output_dir_) / name).string(), copy, 0600);
      sync_path(copy, O_RDONLY);
      uint64_t size = fs::file_size(copy);
      record["files"][name] = {{"size", size}, {DIGEST, digest}};
      total += size;
    }
    record["size"] = total;
    record["built"] = now_iso();
    record["last_used"] = record["built"];
    {
      std::string path = (fs::path(temp) / RECORD_FILE).string();
      std::ofstream out(path, std::ios::binary);
      out << record.dump(2) << "\n";
      // Closed before the check, because a write error may only show when the buffer is flushed.
      out.close();
      if (!out) throw ZelvornException("Unable to write " + path);
      sync_path(path, O_RDONLY);
    }
    // Files, record and directory all reach the disk before the rename. In the other order, a
    // power failure could leave an entry under its key with content missing.
    sync_path(temp, O_RDONLY | O_DIRECTORY);
    std::string entry = cache_.entry_dir(key_.key);
    std::error_code ec;
    // rename() cannot replace a directory that is not empty, so an old entry is moved aside first.
    // A crash between the two renames leaves no entry, which is just a miss.
    if (fs::exists(fs::symlink_status(entry, ec))) {
      std::string old = temp + "-old";
      rename_path(entry, old);
      remove_quietly(old);
    }
    rename_path(temp, entry);
    // Makes the rename itself durable.
    sync_path(root, O_RDONLY | O_DIRECTORY);
    spdlog::debug("Image {} stored in {}", name_, entry);
  } catch (const std::exception& e) {
    remove_quietly(temp);
    log_.warning("Image " + name_ + " not cached: " + e.what());
  }
}

// Sums up the entries and removes the oldest until the total fits. With a limit of 15 GiB and
// entries of 8, 7 and 6 GiB, oldest first, the total of 21 drops to 13 after one removal and the
// rest stays.
void ImageCache::evict() const {
  struct Entry {
    std::string key;
    std::string last_used;
    uint64_t size;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  for (const auto& name : names_in(options_.dir)) {
    fs::path path = fs::path(options_.dir) / name;
    if (name.rfind(TEMP_PREFIX, 0) == 0) {
      // Only when the process that made it is gone; another run may still be filling its temporary
      // entry.
      if (owner_gone(name)) remove_quietly(path);
      continue;
    }
    std::error_code ec;
    if (!is_key(name) || !fs::is_directory(fs::symlink_status(path, ec))) continue;
    // The empty time stamp sorts before every real one, so an entry whose record cannot be read is
    // the first to go.
    Entry entry{name, "", tree_size(path)};
    try {
      std::ifstream in(path / RECORD_FILE, std::ios::binary);
      json record = json::parse(in);
      entry.last_used = record.value("last_used", "");
    } catch (const std::exception&) {
      // No readable record: the oldest of all.
    }
    total += entry.size;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; });
  for (const auto& entry : entries) {
    if (total <= options_.max_size) break;
    try {
      // Does not wait for the lock. An entry in use is passed over and still counts, so the total
      // may stay above the limit until a later eviction.
      cli::FileLock lock(entry_dir(entry.key), false);
      if (!lock.held()) continue;  // in use by another run
      std::string doomed = (fs::path(options_.dir) / (TEMP_PREFIX + entry.key + "-" + std::to_string(::getpid()) + "-old")).string();
      // A throwing rename skips the subtraction below, so `total` goes down only for entries that
      // are gone from their key.
      fs::rename(entry_dir(entry.key), doomed);
      remove_quietly(doomed);
      total -= entry.size;
      spdlog::debug("Cached image {} removed ({} bytes)", entry.key, entry.size);
    } catch (const std::exception& e) {
      spdlog::debug("Cached image {} not removed: {}", entry.key, e.what());
    }
  }
}

}  // namespace zelvorn::build
