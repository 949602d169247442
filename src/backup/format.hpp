// File-level formats of backups: run directory names, the compressed archive
// of a run and single-file encryption.
//
// An encrypted file is the plain content enciphered with AES-128-CFB128
// (16-byte key and IV, no header, no stored IV, no padding, no tag): it has
// exactly the plain file's length. Files written by earlier backups must keep
// decrypting, so this format does not change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zelvorn::backup {

inline constexpr const char* ENCRYPTED_EXTENSION = ".encrypted";
inline constexpr const char* ARCHIVE_SUFFIX = ".tar.gz";
inline constexpr const char* RUN_NAME_FORMAT = "%Y-%m-%d-%H-%M-%S";

// "<backup_dir>/<local time as YYYY-mm-dd-HH-MM-SS>" (not created).
std::string backup_path(const std::string& backup_dir);
// Whether a name begins like a run: four digits, then five groups of two
// digits, all separated by '-' (run directories and archives alike).
bool is_run_name(std::string_view name);

// Called after each chunk a file operation has written, with the bytes of
// that chunk; may throw to stop the operation (which then cleans up).
using ChunkHook = std::function<void(std::uint64_t bytes)>;

// Runs `work` (a file operation given a ChunkHook) as one item of the
// progress display, its total the size of `sized_by` (a file, or the
// regular files under a directory): on a terminal
// a line redrawn as the chunks go, elsewhere one finished line; ✗ when
// `work` throws (the exception passes on).
void with_progress(const std::string& description, const std::string& sized_by,
                   const std::function<void(const ChunkHook&)>& work);

// Temporary names: a file is written as "<name>.tmp" and renamed into place
// once complete; a run directory is built as "<run>.part" and its archive
// as "<run>.tar.gz.part".
inline constexpr const char* TMP_SUFFIX = ".tmp";
inline constexpr const char* PART_SUFFIX = ".part";

// Whether a name is that of a finished run: exactly a run name (a
// directory) or a run name followed by the archive suffix.
bool is_complete_run_name(std::string_view name);

// AES-128-CFB128 over a stream of chunks, for callers that do not read
// whole files (the restore of an archive deciphers while it unpacks).
class CfbCipher {
 public:
  CfbCipher(const std::string& key, const std::string& iv, bool encrypt);
  ~CfbCipher();
  CfbCipher(const CfbCipher&) = delete;
  CfbCipher& operator=(const CfbCipher&) = delete;
  // Enciphers or deciphers `size` bytes of `in` into `out` (same size).
  void update(const void* in, std::size_t size, void* out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Writes "<path><extension>" (replacing a file of that name); the plain file
// stays. Throws std::invalid_argument "Key and IV must be 16 bytes long"
// before touching any file, std::runtime_error on read or write failures;
// no partial output is left behind.
void encrypt_file(const std::string& path, const std::string& key, const std::string& iv,
                  int chunk_size_kb = 128, const std::string& extension = ENCRYPTED_EXTENSION);
// The SHA-256 (lower-case hex) of the bytes a file operation read and of
// those it wrote, computed while they streamed past.
struct StreamDigests {
  std::string input_sha256;
  std::string output_sha256;
};
// Same as encrypt_file, but writes the enciphered content of `source` to
// `target` (the target is replaced only once complete, and on disk first
// when `durable`); with `digests`, the digests of the plain and the
// enciphered bytes.
void encrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb = 128, const ChunkHook& hook = {},
                     StreamDigests* digests = nullptr, bool durable = false);
// The reverse: the deciphered content of `source` into `target`, the same way.
void decrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb = 128, const ChunkHook& hook = {},
                     StreamDigests* digests = nullptr);
// Copies `source` to `target` through "<target>.tmp" (in-kernel where the
// file systems allow), renamed into place once complete and on disk when
// `durable`. With `sha256`, the data goes through this process and its
// digest is stored there. Throws std::runtime_error; no partial target is left.
void copy_file_to(const std::string& source, const std::string& target, const ChunkHook& hook = {},
                  bool durable = false, std::string* sha256 = nullptr);
// Paces the writeback of a file written in one stream that must end up on
// disk: every few mebibytes written, the kernel is told to start writing
// them, so that the disk works while the next ones are produced and the
// closing fdatasync has little left to wait for. Does nothing when not
// `durable`.
class Writeback {
 public:
  Writeback(int fd, bool durable) : fd_(fd), durable_(durable) {}
  void written(std::uint64_t bytes);
  // The file on disk now (when durable; once, unless more was written
  // since); `name` is the one errors give.
  void flush(const std::string& name);

 private:
  static constexpr std::uint64_t STEP = 8u << 20;
  int fd_;
  bool durable_;
  bool flushed_ = false;
  std::uint64_t start_ = 0, pending_ = 0;
};

// Puts what is under `dir` on disk: every regular file's data and every
// directory's entries (`dir` itself included). A backup is complete only
// once it is there: the old runs a new one replaces are removed after it.
// Throws std::runtime_error naming the file that could not be written.
void sync_tree(const std::string& dir);
// Puts a file's data on disk. Throws std::runtime_error naming it.
void sync_file(const std::string& path);
// Tells the kernel to start writing a file's dirty pages to disk (written by
// another process, say), so that a later sync_tree waits less. Advisory:
// nothing is reported.
void start_writeback(const std::string& path);
// Puts a directory's entries (names created, renamed or removed in it) on disk.
void sync_dir(const std::string& dir);

// The plain path is `path` without `extension` when it ends with it, else
// `path` itself (decryption in place). Written through "<plain>.tmp" and a
// rename; the encrypted file stays. Returns the plain path.
std::string decrypt_file(const std::string& path, const std::string& key, const std::string& iv,
                         int chunk_size_kb = 128, const std::string& extension = ENCRYPTED_EXTENSION);

}  // namespace zelvorn::backup
