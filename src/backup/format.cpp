#include "backup/format.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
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
  std::strftime(name, sizeof name, RUN_NAME_FORMAT, &local);
  return (fs::path(backup_dir) / name).string();
}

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
  return name.size() == run_length || name.substr(run_length) == ARCHIVE_SUFFIX;
}

namespace {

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

// Writes `target` through "<target>.tmp", renamed into place once complete:
// `fill` writes the content into the open descriptor.
void write_through_tmp(const std::string& target, bool durable, const std::function<void(int fd)>& fill) {
  const std::string tmp = target + TMP_SUFFIX;
  Fd out;
  out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out.fd < 0) fail_errno("Cannot create", tmp);
  try {
    fill(out.fd);
    if (durable && ::fdatasync(out.fd) != 0) fail_errno("Cannot write", tmp);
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
  for (size_t done = 0; done < size;) {
    ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail_errno("Cannot write", name);
    }
    done += static_cast<size_t>(put);
  }
}

// Streams `source` through AES-128-CFB128 into `target`; with `digests`,
// the SHA-256 of what was read and of what was written, each computed on a
// worker thread while the next chunk is read and ciphered.
void transform_file(const std::string& source, const std::string& target, const std::string& key,
                    const std::string& iv, int chunk_size_kb, bool encrypt, const ChunkHook& hook,
                    StreamDigests* digests) {
  check_key(key, iv);
  if (chunk_size_kb <= 0) throw std::invalid_argument("The chunk size must be positive");
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail_errno("Cannot open", source);
  write_through_tmp(target, false, [&](int out) {
    CfbCipher cipher(key, iv, encrypt);
    const size_t chunk = static_cast<size_t>(chunk_size_kb) * 1024;
    // Chunks are read and ciphered one by one into a batch of several; with
    // digests, a full batch goes to the worker threads while the next one
    // fills (two batches used in turn), so that a thread is woken per
    // mebibyte rather than per chunk.
    const size_t per_batch = digests ? std::max<size_t>(1, (1 << 20) / chunk) : 1;
    const int batches = digests ? 2 : 1;
    std::vector<unsigned char> plain[2], ciphered[2];
    for (int i = 0; i < batches; ++i) plain[i].resize(chunk * per_batch), ciphered[i].resize(chunk * per_batch);
    std::optional<BackgroundSha256> read_sha, written_sha;
    if (digests) read_sha.emplace(), written_sha.emplace();
    int turn = 0;
    size_t filled = 0;  // bytes of the current batch
    auto hand_over = [&] {
      if (digests && filled > 0) {
        read_sha->submit(plain[turn].data(), filled);
        written_sha->submit(ciphered[turn].data(), filled);
        turn = (turn + 1) % batches;
      }
      filled = 0;
    };
    for (;;) {
      if (filled + chunk > plain[turn].size()) hand_over();
      unsigned char* in_at = plain[turn].data() + filled;
      unsigned char* out_at = ciphered[turn].data() + filled;
      ssize_t got = ::read(in.fd, in_at, chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        fail_errno("Cannot read", source);
      }
      if (got == 0) break;
      const auto size = static_cast<size_t>(got);
      cipher.update(in_at, size, out_at);
      write_all(out, out_at, size, target + TMP_SUFFIX);
      filled += size;
      if (!digests) filled = 0;
      if (hook) hook(static_cast<std::uint64_t>(got));
    }
    hand_over();
    if (digests) {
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

CfbCipher::~CfbCipher() = default;

void CfbCipher::update(const void* in, std::size_t size, void* out) {
  auto* src = static_cast<const unsigned char*>(in);
  auto* dst = static_cast<unsigned char*>(out);
  constexpr std::size_t max_step = 1 << 30;  // the cipher takes int lengths
  while (size > 0) {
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
                     const std::string& iv, int chunk_size_kb, const ChunkHook& hook, StreamDigests* digests) {
  transform_file(source, target, key, iv, chunk_size_kb, true, hook, digests);
}

void decrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb, const ChunkHook& hook, StreamDigests* digests) {
  transform_file(source, target, key, iv, chunk_size_kb, false, hook, digests);
}

void with_progress(const std::string& description, const std::string& sized_by,
                   const std::function<void(const ChunkHook&)>& work) {
  std::error_code ec;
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

// The in-kernel copy, digested from the page cache: the source is mapped
// and each copied step is hashed on a worker thread while the kernel copies
// the next one (the bytes the kernel copied are those of the mapping).
void copy_digested(int in, int out, const std::string& source, const std::string& tmp, const ChunkHook& hook,
                   std::string& sha256) {
  struct stat st {};
  if (::fstat(in, &st) != 0) fail_errno("Cannot copy", source);
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fail_errno("Cannot copy", source);
  }
  const auto size = static_cast<size_t>(st.st_size);
  // Each step is mapped on its own and unmapped once digested, so that the
  // pages do not add up in this process's resident size.
  struct Mapping {
    void* p = nullptr;
    size_t n = 0;
    void reset() {
      if (p) ::munmap(p, n);
      p = nullptr;
      n = 0;
    }
    ~Mapping() { reset(); }
  } maps[2];
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  BackgroundSha256 sha;
  constexpr size_t step = 16 << 20;
  size_t done = 0;
  int turn = 0;
  bool in_kernel = true;
  while (done < size) {
    const size_t want = std::min(step, size - done);
    const size_t start = done / page * page;
    Mapping& map = maps[turn];
    map.reset();  // digested: the block after it was handed over since
    map.n = done + want - start;
    map.p = ::mmap(nullptr, map.n, PROT_READ, MAP_SHARED, in, static_cast<off_t>(start));
    if (map.p == MAP_FAILED) {
      map.p = nullptr;
      fail_errno("Cannot copy", source);
    }
    const auto* bytes = static_cast<const unsigned char*>(map.p) + (done - start);
    ssize_t got = -1;
    if (in_kernel) {
      got = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        in_kernel = false;
        continue;
      }
    } else {
      write_all(out, bytes, want, tmp);
      if (::lseek(in, static_cast<off_t>(want), SEEK_CUR) < 0) fail_errno("Cannot read", source);
      got = static_cast<ssize_t>(want);
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_errno("Cannot copy", source);
    }
    if (got == 0) throw std::runtime_error(fmt::format("{} shrank while it was copied", source));
    sha.submit(bytes, static_cast<size_t>(got));
    done += static_cast<size_t>(got);
    turn ^= 1;
    if (hook) hook(static_cast<std::uint64_t>(got));
  }
  // A file that grew meanwhile is no copy of what was digested.
  unsigned char extra;
  if (::read(in, &extra, 1) > 0) throw std::runtime_error(fmt::format("{} grew while it was copied", source));
  sha256 = sha.finish();
}

}  // namespace

void copy_file_to(const std::string& source, const std::string& target, const ChunkHook& hook, bool durable,
                  std::string* sha256) {
  Fd in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) fail_errno("Cannot open", source);
  write_through_tmp(target, durable, [&](int out) {
    if (sha256) {
      copy_digested(in.fd, out, source, target + TMP_SUFFIX, hook, *sha256);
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
      if (hook) hook(static_cast<std::uint64_t>(got));
    }
  });
}

void encrypt_file(const std::string& path, const std::string& key, const std::string& iv, int chunk_size_kb,
                  const std::string& extension) {
  transform_file(path, path + extension, key, iv, chunk_size_kb, true, {}, nullptr);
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
  transform_file(path, plain, key, iv, chunk_size_kb, false, {}, nullptr);
  return plain;
}

}  // namespace zelvorn::backup
