/*
 * Reads a backup run back from its gzip-compressed tar in a single pass, checking it on the way
 * and optionally unpacking it. Bytes flow from the gzip source through libarchive into a visitor,
 * which answers each member with a sink for its data and its end. For a run, that sink either
 * collects the manifest or digests, deciphers and writes one file. Unpacking and scanning share
 * this path and differ only in whether a destination is given. Errors raised inside libarchive's
 * read callback are parked in the source and rethrown outside it.
 */
#include "backup/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "backup/digest.hpp"
#include "backup/names.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

// Size of the gzip input and output buffers and the largest run of zeros handed on at once: 1 MiB.
constexpr std::size_t BLOCK = 1 << 20;
// The manifest is held in memory as a whole, so its size is capped, at 16 MiB.
constexpr std::size_t MANIFEST_LIMIT = 16u << 20;

// The decompressed bytes of a gzip file: every member in turn, zlib checking
// each one's CRC-32 and length; the end is reached only at the end of the
// file, after a complete member.
class GzipSource {
 public:
  explicit GzipSource(const std::string& path) : path_(path), in_(BLOCK), out_(BLOCK) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
    std::memset(&zs_, 0, sizeof zs_);
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer. If setup fails,
    // the descriptor is closed by hand, since the destructor does not run for an object whose
    // constructor throws.
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) {
      ::close(fd_);
      throw std::runtime_error("Cannot set up the gzip reader");
    }
  }
  ~GzipSource() {
    inflateEnd(&zs_);
    ::close(fd_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // The next decompressed bytes; size 0 at the true end.
  std::pair<const unsigned char*, std::size_t> next() {
    // Each pass is either between members, looking for a header or the true end, or inside one,
    // inflating. It repeats until there is output to return or the file ends.
    for (;;) {
      if (zs_.avail_in == 0 && !eof_) fill();
      if (!in_member_) {
        if (zs_.avail_in == 0 && eof_) {
          if (members_ == 0) throw std::runtime_error(fmt::format("{} is empty", path_));
          return {nullptr, 0};
        }
        // The gzip signature takes two bytes. When a read ends after the first one, more is read
        // before judging it.
        if (zs_.avail_in < 2 && !eof_) {
          fill();
          continue;
        }
        if (zs_.avail_in < 2 || zs_.next_in[0] != 0x1f || zs_.next_in[1] != 0x8b) {
          throw std::runtime_error(members_ == 0 ? fmt::format("{} is not a gzip-compressed archive", path_)
                                                 : fmt::format("{} holds other data after its gzip stream", path_));
        }
        // The first member uses the state fresh from setup. The reset keeps the input position, so
        // bytes already read for the next member are not lost.
        if (members_ > 0 && inflateReset(&zs_) != Z_OK) throw std::runtime_error("Cannot reset the gzip reader");
        in_member_ = true;
        ++members_;
      }
      // Input has run out while a member is still open, so its trailer was not seen.
      if (zs_.avail_in == 0 && eof_) {
        throw std::runtime_error(fmt::format("{} is cut short: its gzip stream does not end", path_));
      }
      // The same buffer is used for each call, so a returned block is valid only until the next
      // one.
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int r = inflate(&zs_, Z_NO_FLUSH);
      const std::size_t produced = out_.size() - zs_.avail_out;
      // zlib has compared the trailer by now. The next pass decides between another member and the
      // end of the file.
      if (r == Z_STREAM_END) {
        in_member_ = false;
      } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
        throw std::runtime_error(
            fmt::format("{} is damaged: {}", path_, zs_.msg ? zs_.msg : "invalid compressed data"));
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        // Z_BUF_ERROR is let through above because it only means no progress was possible; the
        // next pass reads more input.
        throw std::runtime_error(fmt::format("Cannot decompress {} (zlib error {})", path_, r));
      }
      // A pass may consume only header or trailer bytes. Returning size 0 for it would look like
      // the end, so the loop goes on.
      if (produced > 0) return {out_.data(), produced};
    }
  }

  // Counts compressed bytes read from the file, which can be set against the archive's size to
  // show progress.
  std::uint64_t bytes_read() const { return read_; }
  std::exception_ptr failure;  // what stopped the tar reader, if it came from here

 private:
  // Called with at most one byte left over, so there is room in the buffer and a read of 0 can
  // only mean the end of the file.
  void fill() {
    // Bytes not yet inflated move to the front.
    const std::size_t left = zs_.avail_in;
    if (left > 0 && zs_.next_in != in_.data()) std::memmove(in_.data(), zs_.next_in, left);
    for (;;) {
      const ssize_t got = ::read(fd_, in_.data() + left, in_.size() - left);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::runtime_error(fmt::format("Cannot read {}: {}", path_, std::strerror(errno)));
      if (got == 0) eof_ = true;
      read_ += static_cast<std::uint64_t>(got);
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(left + static_cast<std::size_t>(got));
      return;
    }
  }

  std::string path_;
  int fd_ = -1;
  z_stream zs_;
  std::vector<unsigned char> in_, out_;
  bool eof_ = false;
  bool in_member_ = false;
  int members_ = 0;
  std::uint64_t read_ = 0;
};

// A C++ exception must not pass through libarchive's C code. It is stored here and reported as -1,
// and read_run_archive rethrows it. A size of 0 tells libarchive that the input has ended.
la_ssize_t read_callback(struct archive*, void* client, const void** buffer) {
  auto* source = static_cast<GzipSource*>(client);
  try {
    auto [data, size] = source->next();
    *buffer = data;
    return static_cast<la_ssize_t>(size);
  } catch (...) {
    source->failure = std::current_exception();
    return -1;
  }
}

// A member name relative to the run: "./" and trailing '/' dropped; empty
// for the run's root itself.
std::string member_name(const char* raw) {
  // "./a/b/" becomes "a/b", and both "./" and "." become empty.
  std::string name = raw ? raw : "";
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.ends_with("/")) name.pop_back();
  if (name == ".") name.clear();
  return name;
}

}  // namespace

void read_run_archive(const std::string& archive, const MemberVisitor& visit, const ChunkHook& hook) {
  GzipSource source(archive);
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) throw std::runtime_error("Cannot create an archive reader");
  // Only tar is enabled; the gzip layer is already removed by the source, so libarchive sees plain
  // tar bytes.
  archive_read_support_format_tar(a.get());
  std::uint64_t reported = 0;
  auto report = [&] {
    // Passes on the growth since the last report. After one read of 1,048,576 bytes the hook gets
    // that number once, and further blocks from the same read report nothing.
    if (hook && source.bytes_read() > reported) hook(source.bytes_read() - reported);
    reported = std::max(reported, source.bytes_read());
  };
  // An error stored by the source comes first, because it names the real cause, while libarchive
  // only knows that its callback failed.
  auto fail = [&](const std::string& what) -> std::runtime_error {
    if (source.failure) std::rethrow_exception(source.failure);
    const char* reason = archive_error_string(a.get());
    return std::runtime_error(fmt::format("{}: {}", what, reason ? reason : "not a tar archive"));
  };
  if (archive_read_open(a.get(), &source, nullptr, read_callback, nullptr) != ARCHIVE_OK) {
    throw fail("Cannot read " + archive);
  }
  bool any = false;
  std::vector<unsigned char> zeros;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw fail("Cannot read " + archive);
    // Set before the root entry is skipped, so an archive of an empty run still counts as holding
    // one.
    any = true;
    const std::string name = member_name(archive_entry_pathname(entry));
    if (name.empty()) continue;
    // Checked before the visitor sees the name, because read_run joins it to the destination
    // directory.
    check_relative_path("The archive member", name);
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      visit(name, true);
      continue;
    }
    // A hard link can carry the type of a regular file, so it needs a test of its own.
    if (type != AE_IFREG || archive_entry_hardlink(entry)) {
      throw std::runtime_error(fmt::format("{} holds {}, which is neither a directory nor a regular file", archive,
                                           shown_name(name)));
    }
    MemberSink sink = visit(name, false);
    std::uint64_t position = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(a.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK) throw fail("Cannot read " + archive);
      if (sink.data) {
        // A sparse member's holes are zeros.
        while (static_cast<std::uint64_t>(offset) > position) {
          // Fills in steps of at most one block: a hole of 2.5 MiB is delivered as 1 MiB, 1 MiB
          // and 0.5 MiB.
          const std::size_t gap = static_cast<std::size_t>(
              std::min<std::uint64_t>(static_cast<std::uint64_t>(offset) - position, BLOCK));
          zeros.resize(BLOCK);
          sink.data(zeros.data(), gap);
          position += gap;
        }
        sink.data(static_cast<const unsigned char*>(block), size);
      }
      position += size;
      report();
    }
    // Also runs for an empty member, which delivers no blocks, so it still gets its digest and its
    // entry.
    if (sink.end) sink.end();
  }
  // Past the tar's end marker: the rest of the gzip stream, to its trailer.
  while (source.next().second > 0) {
  }
  if (source.failure) std::rethrow_exception(source.failure);
  // Covers the bytes read after the last member, so the reported total reaches the size of the
  // file.
  report();
  if (!any) throw std::runtime_error(fmt::format("{} holds no backup run", archive));
}

namespace {

// The digests of one member as it streams past, optionally deciphered and
// written to a file. The stored bytes are copied into buffers of its own
// (the reader's block is gone after the call) and digested on worker
// threads, two buffers in turn.
class MemberReader {
 public:
  // Takes over the descriptor. With -1 nothing is written and the member is only digested; without
  // credentials there is no deciphering.
  MemberReader(const std::optional<EncryptionCreds>& decryption, int fd, std::string target)
      : fd_(fd), target_(std::move(target)) {
    if (decryption) cipher_.emplace(decryption->key, decryption->iv, false);
  }
  ~MemberReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  void data(const unsigned char* block, std::size_t size) {
    auto& stored = stored_[turn_];
    // Buffers grow but do not shrink, so after the largest block no more memory is allocated.
    if (stored.size() < size) stored.resize(size);
    std::memcpy(stored.data(), block, size);
    stored_sha_.submit(stored.data(), size);
    const unsigned char* out = stored.data();
    if (cipher_) {
      auto& plain = plain_[turn_];
      if (plain.size() < size) plain.resize(size);
      cipher_->update(stored.data(), size, plain.data());
      plain_sha_.submit(plain.data(), size);
      // What goes to the file is the deciphered text if there is a cipher, and the stored bytes if
      // not.
      out = plain.data();
    }
    if (fd_ >= 0) {
      // write may take only part of the data: if 600 of 1000 bytes go out, the next turn writes
      // the remaining 400 from offset 600.
      for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd_, out + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) throw std::runtime_error(fmt::format("Cannot write {}: {}", target_, std::strerror(errno)));
        done += static_cast<std::size_t>(put);
      }
    }
    size_ += size;
    // Switches between 0 and 1, so the next block does not land in the buffer just handed to the
    // worker.
    turn_ ^= 1;
  }
  ObservedFile end() {
    if (fd_ >= 0) {
      const int fd = fd_;
      // Cleared before the close, so that the destructor does not close the number again if this
      // throws.
      fd_ = -1;
      if (::close(fd) != 0) throw std::runtime_error(fmt::format("Cannot write {}: {}", target_, std::strerror(errno)));
    }
    ObservedFile seen;
    seen.size = size_;
    seen.stored_sha256 = stored_sha_.finish();
    // Left unset for a member that was not deciphered, which tells the two cases apart.
    if (cipher_) seen.plain_sha256 = plain_sha_.finish();
    return seen;
  }

 private:
  int fd_;
  std::string target_;
  std::optional<CfbCipher> cipher_;
  std::vector<unsigned char> stored_[2], plain_[2];
  // Declared after the buffers and so destroyed before them, while the memory the workers read
  // still exists.
  BackgroundSha256 stored_sha_, plain_sha_;
  int turn_ = 0;
  std::uint64_t size_ = 0;
};

// Reads (and with `dest` unpacks) a run archive.
UnpackedRun read_run(const std::string& archive, const std::string* dest,
                     const std::optional<EncryptionCreds>& decryption, const ChunkHook& hook) {
  UnpackedRun run;
  const std::string encrypted = ENCRYPTED_EXTENSION;
  // One reader is enough because members arrive strictly one after another; the sinks refer to it
  // until the member's end resets it.
  std::unique_ptr<MemberReader> current;
  std::string manifest_text;
  read_run_archive(
      archive,
      [&](const std::string& name, bool directory) -> MemberSink {
        if (directory) {
          if (dest) fs::create_directories(fs::path(*dest) / name);
          return {};
        }
        if (name == MANIFEST_NAME) {
          // The manifest is set when its member ends, so a second one is noticed as soon as its
          // header is met.
          if (run.manifest) throw std::runtime_error(fmt::format("{} holds two manifests", archive));
          manifest_text.clear();
          return {[&](const unsigned char* data, std::size_t size) {
                    // Tested before appending, so the text stays within the limit.
                    if (manifest_text.size() + size > MANIFEST_LIMIT) {
                      throw std::runtime_error(fmt::format("The manifest of {} is too large", archive));
                    }
                    manifest_text.append(reinterpret_cast<const char*>(data), size);
                  },
                  [&] { run.manifest = Manifest::parse(manifest_text, archive + ": " + MANIFEST_NAME); }};
        }
        // Compares stored names, and so also finds repeats in a scan, where no file is created
        // that could collide.
        if (run.files.count(name)) throw std::runtime_error(fmt::format("{} holds {} twice", archive, shown_name(name)));
        // The name must be longer than the extension, or stripping it would leave an empty file
        // name.
        const bool decipher = decryption && name.size() > encrypted.size() && name.ends_with(encrypted);
        int fd = -1;
        std::string target;
        if (dest) {
          target = (fs::path(*dest) / (decipher ? name.substr(0, name.size() - encrypted.size()) : name)).string();
          fs::create_directories(fs::path(target).parent_path());
          // A name met twice (also "x" beside a deciphered "x.encrypted") is refused.
          fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
          if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", target, std::strerror(errno)));
        }
        // A member without the extension is read as stored, even when credentials were given.
        current = std::make_unique<MemberReader>(decipher ? decryption : std::nullopt, fd, target);
        return {[&](const unsigned char* data, std::size_t size) { current->data(data, size); },
                [&, name] {
                  // Filed under the stored name, encryption extension included, although the
                  // unpacked file has lost it.
                  run.files[name] = current->end();
                  current.reset();
                }};
      },
      hook);
  return run;
}

}  // namespace

// A failure part way is thrown on, and files already unpacked stay in `dest`.
UnpackedRun unpack_run_archive(const std::string& archive, const std::string& dest,
                               const std::optional<EncryptionCreds>& decryption, const ChunkHook& hook) {
  return read_run(archive, &dest, decryption, hook);
}

UnpackedRun scan_run_archive(const std::string& archive, const std::optional<EncryptionCreds>& decryption,
                             const ChunkHook& hook) {
  // Without a destination the same checks and digests are made, deciphering included, but no file
  // or directory is created.
  return read_run(archive, nullptr, decryption, hook);
}

}  // namespace zelvorn::backup
