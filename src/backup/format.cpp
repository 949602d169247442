#include "backup/format.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/digest.hpp"
#include "cli/progress.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

std::string backup_path(const std::string& backup_dir) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[32];
  // A four-digit year gives 19 characters and the terminator, which fit in the 32 bytes. Two calls
  // within one second return the same path.
  std::strftime(name, sizeof name, RUN_NAME_FORMAT, &local);
  return (fs::path(backup_dir) / name).string();
}

// Only the first 19 characters are checked and digits are not tested for range, so a name ending
// in ".part" and 0000-99-99-99-99-99 both pass.
bool is_run_name(std::string_view name) {
  // dddd-dd-dd-dd-dd-dd
  static constexpr std::string_view shape = "dddd-dd-dd-dd-dd-dd";
  if (name.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = name[i] >= '0' && name[i] <= '9';
    if (shape[i] == 'd' ? !digit : name[i] != '-') return false;
  }
  return true;
}

bool is_complete_run_name(std::string_view name) {
  constexpr std::size_t run_length = 19;  // dddd-dd-dd-dd-dd-dd
  if (!is_run_name(name)) return false;
  // The suffix must be the whole rest: a run name plus ".tar.gz.part" leaves ".tar.gz.part" after
  // position 19 and is refused, as is a rest of ".part".
  return name.size() == run_length || name.substr(run_length) == ARCHIVE_SUFFIX;
}

namespace {

// Reads errno, so it has to be called right after the failing call, before another one can
// overwrite it.
[[noreturn]] void fail_errno(const std::string& what, const std::string& path) {
  throw std::runtime_error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void check_key(const std::string& key, const std::string& iv) {
  if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("Key and IV must be 16 bytes long");
}

// Writes `target` through "<target>.tmp", renamed into place once complete
// (and on disk first when `durable`): `fill` writes the content into the
// open descriptor and tells the writeback what it wrote.
void write_through_tmp(const std::string& target, bool durable, const std::function<void(int fd, Writeback&)>& fill) {
  const std::string tmp = target + TMP_SUFFIX;
  Fd out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) fail_errno("Cannot create", tmp);
  try {
    Writeback writeback(out.fd, durable);
    fill(out.fd, writeback);
    writeback.flush(tmp);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) fail_errno("Cannot write", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail_errno("Cannot rename to", target);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

void write_all(int fd, const unsigned char* data, size_t size, const std::string& name) {
  // write may take fewer bytes than asked: of 100 bytes it may accept 60, and the next turn sends
  // 40 from offset 60.
  for (size_t done = 0; done < size;) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail_errno("Cannot write", name);
    }
    done += static_cast<size_t>(put);
  }
}

// The SHA-256 of the first `size` bytes of a file, read on a worker thread
// of its own beside the copy or the cipher that reads the same file: both
// find its pages in the page cache, whichever comes first reading them from
// disk. (Read, not mapped: a file cut short meanwhile is an error here, not
// a SIGBUS.)
class SideDigest {
 public:
  SideDigest(int fd, size_t size, std::string source) : fd_(fd), size_(size), source_(std::move(source)) {
    worker_ = std::thread([this] { run(); });
  }
  ~SideDigest() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
  }
  SideDigest(const SideDigest&) = delete;
  SideDigest& operator=(const SideDigest&) = delete;

  // Waits until at least `bytes` are digested (or the digest failed).
  void wait_for(size_t bytes) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return digested_ >= bytes || failure_; });
  }
  std::string finish() {
    worker_.join();
    if (failure_) std::rethrow_exception(failure_);
    return sha_.hex();
  }

 private:
  void run() {
    try {
      std::vector<unsigned char> buffer(1 << 20);
      for (size_t at = 0; at < size_ && !stop_;) {
        const ssize_t got = ::pread(fd_, buffer.data(), std::min(buffer.size(), size_ - at), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail_errno("Cannot read", source_);
        if (got == 0) throw std::runtime_error(fmt::format("{} shrank while it was read", source_));
        sha_.update(buffer.data(), static_cast<size_t>(got));
        at += static_cast<size_t>(got);
        std::lock_guard lock(mutex_);
        digested_ = at;
        cv_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
      cv_.notify_all();
    }
  }

  int fd_;
  size_t size_;
  std::string source_;
  Sha256 sha_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t digested_ = 0;
  std::exception_ptr failure_;
  std::thread worker_;
};

// Streams `source` through AES-128-CFB128 into `target`; with `digests`,
// the SHA-256 of what was read (read again beside the cipher, see
// SideDigest) and of what was written (on a worker thread, a mebibyte
// batch at a time while the next one is ciphered).
void transform_file(const std::string& source, const std::string& target, const std::string& key,
                    const std::string& iv, int chunk_size_kb, bool encrypt, const ChunkHook& hook,
                    StreamDigests* digests, bool durable) {
  check_key(key, iv);
  if (chunk_size_kb <= 0) throw std::invalid_argument("The chunk size must be positive");
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail_errno("Cannot open", source);
  write_through_tmp(target, durable, [&](int out, Writeback& writeback) {
    CfbCipher cipher(key, iv, encrypt);
    const size_t chunk = static_cast<size_t>(chunk_size_kb) * 1024;
    std::optional<SideDigest> read_sha;
    std::optional<BackgroundSha256> written_sha;
    size_t size = 0;
    if (digests) {
      struct stat st {};
      if (::fstat(in.fd, &st) != 0) fail_errno("Cannot read", source);
      size = static_cast<size_t>(st.st_size);
      read_sha.emplace(in.fd, size, source);
      written_sha.emplace();
    }
    // With digests, the ciphered chunks fill a batch of several; a full
    // batch goes to the worker while the next one fills (two batches used
    // in turn), so that the worker is woken per mebibyte, not per chunk.
    const size_t per_batch = digests ? std::max<size_t>(1, (1 << 20) / chunk) : 1;
    const int batches = digests ? 2 : 1;
    std::vector<unsigned char> plain(chunk), ciphered[2];
    for (int i = 0; i < batches; ++i) ciphered[i].resize(chunk * per_batch);
    int turn = 0;
    size_t filled = 0;  // bytes of the current batch
    size_t total = 0;
    auto hand_over = [&] {
      if (digests && filled > 0) {
        written_sha->submit(ciphered[turn].data(), filled);
        turn = (turn + 1) % batches;
      }
      filled = 0;
    };
    for (;;) {
      if (filled + chunk > ciphered[turn].size()) hand_over();
      unsigned char* out_at = ciphered[turn].data() + filled;
      ssize_t got = ::read(in.fd, plain.data(), chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail_errno("Cannot read", source);
      }
      if (got == 0) break;
      const auto n = static_cast<size_t>(got);
      cipher.update(plain.data(), n, out_at);
      write_all(out, out_at, n, target + TMP_SUFFIX);
      writeback.written(n);
      filled += n;
      total += n;
      if (!digests) filled = 0;
      if (hook) hook(static_cast<std::uint64_t>(got));
    }
    hand_over();
    if (digests) {
      if (total != size) throw std::runtime_error(fmt::format("{} changed size while it was read", source));
      writeback.flush(target + TMP_SUFFIX);
      digests->input_sha256 = read_sha->finish();
      digests->output_sha256 = written_sha->finish();
    }
  });
}

}  // namespace

struct CfbCipher::Ctx {
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> evp{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
};

CfbCipher::CfbCipher(const std::string& key, const std::string& iv, bool encrypt) : ctx_(std::make_unique<Ctx>()) {
  check_key(key, iv);
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  // CFB is a stream mode: no padding, the output has the input's length, and
  // the final call has nothing left to write.
  if (!ctx_->evp || EVP_CipherInit_ex(ctx_->evp.get(), EVP_aes_128_cfb128(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("Cannot set up the AES-128-CFB cipher");
  }
}

// Defined where Ctx is complete, as the unique_ptr needs its full type to delete it.
CfbCipher::~CfbCipher() = default;

void CfbCipher::update(const void* in, std::size_t size, void* out) {
  auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out);
  constexpr std::size_t max_step = 1 << 30;  // the cipher takes int lengths
  while (size > 0) {
    // 2.5 GiB goes in steps of 1, 1 and 0.5 GiB, each within the range of int.
    const std::size_t step = size < max_step ? size : max_step;
    int len = 0;
    if (EVP_CipherUpdate(ctx_->evp.get(), dst, &len, src, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(len) != step) {
      throw std::runtime_error("Cipher failure");
    }
    src += step;
    dst += step;
    size -= step;
  }
}

void encrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb, const ChunkHook& hook, StreamDigests* digests,
                     bool durable) {
  transform_file(source, target, key, iv, chunk_size_kb, true, hook, digests, durable);
}

void decrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb, const ChunkHook& hook, StreamDigests* digests) {
  transform_file(source, target, key, iv, chunk_size_kb, false, hook, digests, false);
}

void with_progress(const std::string& description, const std::string& sized_by,
                   const std::function<void(const ChunkHook&)>& work) {
  std::error_code ec;
  // Stays empty when the size of a file cannot be read; the display then gets no total and the
  // work still runs.
  std::optional<std::uint64_t> total;
  if (fs::is_directory(sized_by, ec)) {
    total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(sized_by, ec)) {
      if (entry.is_regular_file(ec)) *total += entry.file_size(ec);
    }
  } else if (const std::uintmax_t size = fs::file_size(sized_by, ec); !ec) {
    total = size;
  }
  cli::Progress item(description, total);
  work([&item](std::uint64_t bytes) { item.add(bytes); });
  item.finish();
}

namespace {

// The in-kernel copy, digested beside it (see SideDigest). The copy may run
// ahead of the digest by a bounded stretch, so that what it copied is still
// cached when the digest reaches it; a durable copy is flushed before the
// digest's tail is awaited.
void copy_digested(int in, int out, const std::string& source, const std::string& tmp, const ChunkHook& hook,
                   Writeback& writeback, std::string& sha256) {
  struct stat st {};
  if (::fstat(in, &st) != 0) fail_errno("Cannot copy", source);
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fail_errno("Cannot copy", source);
  }
  const auto size = static_cast<size_t>(st.st_size);
  constexpr size_t step = 16 << 20;
  // How far the copy may run ahead of the digest: an eighth of the memory,
  // at most 1 GiB, so that what it copied is still cached for the digest.
  const size_t lead = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    const size_t memory = pages > 0 && page > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page) : 0;
    return std::clamp<size_t>(memory / 8, 64u << 20, 1u << 30);
  }();
  SideDigest digest(in, size, source);
  std::vector<unsigned char> buffer;
  size_t done = 0;
  bool in_kernel = true;
  while (done < size) {
    const size_t want = std::min(step, size - done);
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      got = ::read(in, buffer.data(), std::min(want, buffer.size()));
      if (got > 0) write_all(out, buffer.data(), static_cast<size_t>(got), tmp);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_errno("Cannot copy", source);
    }
    if (got == 0) throw std::runtime_error(fmt::format("{} shrank while it was copied", source));
    writeback.written(static_cast<std::uint64_t>(got));
    done += static_cast<size_t>(got);
    if (hook) hook(static_cast<std::uint64_t>(got));
    if (done > lead) digest.wait_for(done - lead);
  }
  // A file that grew meanwhile is no copy of what was digested.
  unsigned char extra;
  if (::read(in, &extra, 1) > 0) throw std::runtime_error(fmt::format("{} grew while it was copied", source));
  writeback.flush(tmp);
  sha256 = digest.finish();
}

}  // namespace

void copy_file_to(const std::string& source, const std::string& target, const ChunkHook& hook, bool durable,
                  std::string* sha256) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail_errno("Cannot open", source);
  write_through_tmp(target, durable, [&](int out, Writeback& writeback) {
    if (sha256) {
      copy_digested(in.fd, out, source, target + TMP_SUFFIX, hook, writeback, *sha256);
      return;
    }
    // In the kernel where it can (no copy through this process), in steps
    // so that the caller sees progress and can stop between them.
    constexpr size_t step = 16 << 20;
    bool in_kernel = true;
    std::vector<unsigned char> buffer;
    for (;;) {
      ssize_t got = -1;
      if (in_kernel) {
        got = ::copy_file_range(in.fd, nullptr, out, nullptr, step, 0);
        if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
          in_kernel = false;
          continue;
        }
      } else {
        if (buffer.empty()) buffer.resize(1 << 20);
        got = ::read(in.fd, buffer.data(), buffer.size());
        if (got > 0) write_all(out, buffer.data(), static_cast<size_t>(got), target + TMP_SUFFIX);
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        fail_errno("Cannot copy", source);
      }
      if (got == 0) break;
      writeback.written(static_cast<std::uint64_t>(got));
      if (hook) hook(static_cast<std::uint64_t>(got));
    }
  });
}

void Writeback::written(std::uint64_t bytes) {
  if (!durable_) return;
  flushed_ = false;
  pending_ += bytes;
  if (pending_ < STEP) return;
  // Advisory: a file system without it writes back at the fdatasync.
  (void)::sync_file_range(fd_, static_cast<off_t>(start_), static_cast<off_t>(pending_), SYNC_FILE_RANGE_WRITE);
  start_ += pending_;
  pending_ = 0;
}

void Writeback::flush(const std::string& name) {
  if (!durable_ || flushed_) return;
  if (::fdatasync(fd_) != 0) fail_errno("Cannot write", name);
  flushed_ = true;
}

void start_writeback(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd >= 0) (void)::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void sync_file(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) fail_errno("Cannot open", path);
  if (::fdatasync(f.fd) != 0) fail_errno("Cannot write", path);
}

void sync_dir(const std::string& dir) {
  Fd d;
  d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d.fd < 0) fail_errno("Cannot open", dir);
  // Some file systems cannot sync a directory; their entries are as safe
  // as they make them.
  if (::fsync(d.fd) != 0 && errno != EINVAL && errno != EROFS) fail_errno("Cannot write", dir);
}

void sync_tree(const std::string& dir) {
  std::vector<std::string> dirs{dir};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto status = entry.symlink_status();
    if (fs::is_directory(status)) {
      dirs.push_back(entry.path().string());
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    sync_file(entry.path().string());
  }
  // Deepest first: a directory's entry in its parent is synced after its own.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) sync_dir(*it);
}

void encrypt_file(const std::string& path, const std::string& key, const std::string& iv, int chunk_size_kb,
                  const std::string& extension) {
  transform_file(path, path + extension, key, iv, chunk_size_kb, true, {}, nullptr, false);
}

std::string decrypt_file(const std::string& path, const std::string& key, const std::string& iv, int chunk_size_kb,
                         const std::string& extension) {
  check_key(key, iv);
  std::string plain = path;
  const std::string name = fs::path(path).filename().string();
  if (!extension.empty() && name.size() > extension.size() &&
      name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
    plain = path.substr(0, path.size() - extension.size());
  }
  transform_file(path, plain, key, iv, chunk_size_kb, false, {}, nullptr, false);
  return plain;
}

}  // namespace zelvorn::backup
