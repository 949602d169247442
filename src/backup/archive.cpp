#include "backup/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "backup/format.hpp"
#include "build/gzip_writer.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void archive_failure(struct archive* a, const std::string& what) {
  const char* reason = archive_error_string(a);
  throw std::runtime_error(fmt::format("{}: {}", what, reason ? reason : "unknown error"));
}

void add_file_data(struct archive* a, const fs::path& path, std::vector<char>& buffer, const ChunkHook& hook) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot open {}: {}", path.string(), std::strerror(errno)));
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    if (got == 0) break;
    if (archive_write_data(a, buffer.data(), static_cast<size_t>(got)) < 0) {
      archive_failure(a, "Cannot write " + path.string());
    }
    if (hook) hook(static_cast<std::uint64_t>(got));
  }
}

void write_tree(struct archive* a, const fs::path& root, const ChunkHook& hook) {
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  std::vector<char> buffer(1 << 20);
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      throw std::runtime_error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    archive_entry_clear(entry.get());
    std::string name = path.lexically_relative(root).generic_string();
    archive_entry_copy_stat(entry.get(), &st);
    if (S_ISDIR(st.st_mode)) name += '/';
    archive_entry_copy_pathname(entry.get(), name.c_str());
    if (S_ISLNK(st.st_mode)) {
      archive_entry_copy_symlink(entry.get(), fs::read_symlink(path).c_str());
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      continue;  // sockets, fifos and devices have no place in a backup
    }
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) archive_failure(a, "Cannot add " + path.string());
    if (S_ISREG(st.st_mode)) add_file_data(a, path, buffer, hook);
  }
}

}  // namespace

std::string compress_dir(const std::string& dir, const std::string& output_dir) {
  fs::create_directories(output_dir);
  const fs::path root = fs::path(dir).lexically_normal();
  std::string base = root.filename().string();
  if (base.empty()) base = root.parent_path().filename().string();
  const std::string target = (fs::path(output_dir) / (base + ARCHIVE_SUFFIX)).string();
  compress_dir_to(dir, target);
  return target;
}

void compress_dir_to(const std::string& dir, const std::string& target, const ChunkHook& hook) {
  const fs::path root = fs::path(dir).lexically_normal();
  const std::string part = target + PART_SUFFIX;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", part, std::strerror(errno)));
  try {
    // The tar stream is compressed on the CPUs the process may use by the
    // streaming gzip writer, in bounded memory; the archive is freed before
    // the writer it streams into.
    build::GzipWriter gz(build::GzipWriter::fd_sink(fd), {});
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
    if (!a) throw std::runtime_error("Cannot create an archive writer");
    archive_write_set_format_pax_restricted(a.get());
    // Unblocked: libarchive hands every header and data chunk straight to the
    // gzip writer instead of copying it into 10 KiB records first.
    archive_write_set_bytes_per_block(a.get(), 0);
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open(a.get(), &gz, nullptr, build::GzipWriter::archive_write,
                           build::GzipWriter::archive_close) != ARCHIVE_OK) {
      archive_failure(a.get(), "Cannot write " + target);
    }
    write_tree(a.get(), root, hook);
    const bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
    gz.finish();  // rethrows a failure of the writer or of the file
    if (!closed) archive_failure(a.get(), "Cannot write " + target);
    const int written = ::close(fd);
    fd = -1;
    if (written != 0) throw std::runtime_error(fmt::format("Cannot write {}: {}", target, std::strerror(errno)));
    if (::rename(part.c_str(), target.c_str()) != 0) {
      throw std::runtime_error(fmt::format("Cannot rename {} to {}: {}", part, target, std::strerror(errno)));
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
    throw;
  }
}

void unpack_run_archive(const std::string& archive, const std::string& dest,
                        const std::optional<EncryptionCreds>& decryption, const ChunkHook& hook) {
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  if (!a) throw std::runtime_error("Cannot create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 20) != ARCHIVE_OK) {
    archive_failure(a.get(), "Cannot read " + archive);
  }
  const fs::path root = fs::path(dest).lexically_normal();
  const std::string encrypted = ENCRYPTED_EXTENSION;
  std::vector<unsigned char> plain(1 << 20);
  std::uint64_t reported = 0;  // bytes of the archive file passed to `hook`
  auto report_read = [&] {
    if (!hook) return;
    const auto read = static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_filter_bytes(a.get(), -1)));
    if (read > reported) hook(read - reported);
    reported = std::max(reported, read);
  };
  bool gzip_checked = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) {
      report_read();
      break;
    }
    if (r != ARCHIVE_OK) archive_failure(a.get(), "Cannot read " + archive);
    if (!gzip_checked) {
      gzip_checked = true;
      if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
        throw std::runtime_error(fmt::format("{} is not a gzip-compressed archive", archive));
      }
    }
    const char* raw_name = archive_entry_pathname(entry);
    const fs::path name = fs::path(raw_name ? raw_name : "").lexically_normal();
    if (name.empty() || name == ".") continue;
    if (name.is_absolute() || *name.begin() == "..") {
      throw std::runtime_error(fmt::format("{} holds a member outside the run: {}", archive, name.string()));
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      fs::create_directories(root / name);
      continue;
    }
    if (type != AE_IFREG) continue;  // a run holds only directories and files
    std::string target = (root / name).string();
    std::optional<CfbCipher> cipher;
    if (decryption && target.size() > encrypted.size() && target.ends_with(encrypted)) {
      target.resize(target.size() - encrypted.size());
      cipher.emplace(decryption->key, decryption->iv, false);
    }
    fs::create_directories(fs::path(target).parent_path());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", target, std::strerror(errno)));
    std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int got = archive_read_data_block(a.get(), &block, &size, &offset);
      if (got == ARCHIVE_EOF) break;
      if (got != ARCHIVE_OK) archive_failure(a.get(), "Cannot read " + archive);
      if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        throw std::runtime_error(fmt::format("Cannot write {}: {}", target, std::strerror(errno)));
      }
      const unsigned char* data = static_cast<const unsigned char*>(block);
      if (cipher) {
        if (plain.size() < size) plain.resize(size);
        cipher->update(block, size, plain.data());
        data = plain.data();
      }
      for (size_t done = 0; done < size;) {
        ssize_t put = ::write(fd, data + done, size - done);
        if (put < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error(fmt::format("Cannot write {}: {}", target, std::strerror(errno)));
        }
        done += static_cast<size_t>(put);
      }
      report_read();
    }
    const int done = ::close(fd);
    fd = -1;
    guard.release();
    if (done != 0) throw std::runtime_error(fmt::format("Cannot write {}: {}", target, std::strerror(errno)));
  }
  if (!gzip_checked) {
    // An empty tar still names its compression: an empty run is no run.
    throw std::runtime_error(fmt::format("{} holds no backup run", archive));
  }
}

}  // namespace zelvorn::backup
