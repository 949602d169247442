/*
 * Packs a directory into a gzip-compressed tar without holding it in memory, and gives the result
 * its final name only once it is complete. File contents pass from a shared read buffer through
 * libarchive to the gzip writer and on to the open descriptor, while a writeback object is told of
 * each compressed chunk. The public entry points differ only in who picks the target name. A
 * failure at any step travels as an exception to one handler, which removes the partial file and
 * passes the failure on.
 */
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
  // Closes the descriptor on each way out, including a throw from the hook or from libarchive.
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
    // Reports uncompressed bytes, after libarchive has taken them. A throw from here abandons the
    // archive.
    if (hook) hook(static_cast<std::uint64_t>(got));
  }
}

void write_tree(struct archive* a, const fs::path& root, const ChunkHook& hook) {
  // Listed in full and sorted first, because directory iteration has no defined order. Sorting
  // fixes the member order and puts a directory before its contents.
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
  std::vector<char> buffer(1 << 20);
  for (const auto& path : paths) {
    struct stat st {};
    // lstat, so that a symbolic link is stored as a link and not as the file it points to.
    if (::lstat(path.c_str(), &st) != 0) {
      throw std::runtime_error(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    // One entry object serves all members; without clearing, a link target from an earlier member
    // would carry over.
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
    // Even a libarchive warning ends the run, so a member is not stored with part of its metadata
    // missing.
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) archive_failure(a, "Cannot add " + path.string());
    if (S_ISREG(st.st_mode)) add_file_data(a, path, buffer, hook);
  }
}

}  // namespace

std::string compress_dir(const std::string& dir, const std::string& output_dir) {
  fs::create_directories(output_dir);
  const fs::path root = fs::path(dir).lexically_normal();
  std::string base = root.filename().string();
  // A trailing slash leaves the last component empty: for "/data/run/" the file name is "", the
  // parent is "/data/run", and the base becomes "run".
  if (base.empty()) base = root.parent_path().filename().string();
  const std::string target = (fs::path(output_dir) / (base + ARCHIVE_SUFFIX)).string();
  compress_dir_to(dir, target);
  return target;
}

void compress_dir_to(const std::string& dir, const std::string& target, const ChunkHook& hook) {
  const fs::path root = fs::path(dir).lexically_normal();
  const std::string part = target + PART_SUFFIX;
  // Truncates what an interrupted run left under the same name. Mode 0600 applies from creation,
  // so other users cannot read the data while it is written.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", part, std::strerror(errno)));
  try {
    // The tar stream is compressed on the CPUs the process may use by the
    // streaming gzip writer, in bounded memory; the archive is freed before
    // the writer it streams into.
    Writeback writeback(fd, true);
    // Declared after `writeback`, which its sink refers to, and so destroyed before it.
    build::GzipWriter gz(
        [sink = build::GzipWriter::fd_sink(fd), &writeback](const void* data, size_t size) {
          sink(data, size);
          writeback.written(size);
        },
        {});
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
    // The result is kept, not thrown at once: finish() below can raise the writer's own error,
    // which says more than libarchive's general one.
    const bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
    gz.finish();  // rethrows a failure of the writer or of the file
    if (!closed) archive_failure(a.get(), "Cannot write " + target);
    // On disk before it takes the place of the run it holds.
    writeback.flush(target);
    // close can report a late write error, so it is checked before the rename. Clearing `fd` keeps
    // the handler from closing the number a second time.
    const int written = ::close(fd);
    fd = -1;
    if (written != 0) throw std::runtime_error(fmt::format("Cannot write {}: {}", target, std::strerror(errno)));
    if (::rename(part.c_str(), target.c_str()) != 0) {
      throw std::runtime_error(fmt::format("Cannot rename {} to {}: {}", part, target, std::strerror(errno)));
    }
    // Makes the rename itself durable. The absolute path is needed because a bare file name has no
    // parent directory to sync.
    sync_dir(fs::absolute(target).parent_path().string());
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
    throw;
  }
}

}  // namespace zelvorn::backup
