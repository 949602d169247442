/*
 * Downloads a URL into a part file that survives a failed attempt, and clears out parts nobody
 * needs any more. download_resumable() locks the part, reads the validator saved beside it, and
 * lets HttpClient::download_part() continue or restart the transfer; only a result that passes the
 * size check is moved to the target. sweep_parts() tries the same lock without waiting, which is
 * how it recognises a part in use. Both depend on the naming scheme of part_name() and the two
 * suffixes.
 */
#include "api/resumable.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/crypto.hpp"
#include "cli/errors.hpp"

namespace zelvorn::api {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartSuffix = ".part";
// Has to equal kPartSuffix plus ".json", because other places build this name by appending ".json"
// to the part's path.
constexpr const char* kInfoSuffix = ".part.json";

// An exclusive lock on a file, held for the object's lifetime.
class FileLock {
 public:
  FileLock(const std::string& path, bool wait) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw ZelvornException(fmt::format("Cannot write {}: {}", path, std::strerror(errno)));
    // A signal can interrupt the wait, so EINTR tries again. Any other failure, including a lock
    // held elsewhere when `wait` is false, closes the descriptor and makes held() false instead of
    // throwing.
    while (::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      if (errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      break;
    }
  }
  ~FileLock() {
    // Closing the descriptor also releases the flock; the file itself stays.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The validator an answer offers for If-Range: a strong ETag, else
// Last-Modified; empty when it offers none.
std::string validator_of(const Response& response) {
  // If-Range demands a strong comparison, so an ETag such as W/"abc" cannot vouch for a byte range
  // and is passed over for Last-Modified.
  if (auto etag = response.header("etag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) return *etag;
  if (auto modified = response.header("last-modified"); modified && !modified->empty()) return *modified;
  return "";
}

struct PartInfo {
  std::string url, validator;
};

// A missing, damaged or wrongly typed file gives an empty PartInfo rather than an error; the
// caller then starts the download afresh.
PartInfo read_info(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  try {
    auto data = json::parse(in);
    return {data.value("url", ""), data.value("validator", "")};
  } catch (const std::exception&) {
    return {};
  }
}

// Written under a temporary name and renamed, so that a kill leaves either
// the old or the new validator, never half of one.
void write_info(const fs::path& path, const PartInfo& info) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << json{{"url", info.url}, {"validator", info.validator}}.dump();
    // The flush forces buffered bytes out, so a full disk or a failed open shows up here, before
    // the rename could replace a good file. The enclosing block closes the stream first.
    if (!out.flush()) throw ZelvornException(fmt::format("Cannot write {}", tmp.string()));
  }
  fs::rename(tmp, path);
}

}  // namespace

// The hash gives each URL a fixed-length name free of slashes and query characters, and the same
// URL finds its part again on a later run.
std::string part_name(const std::string& url) { return sha256_hex(url).substr(0, 32) + kPartSuffix; }

int sweep_parts(const std::string& parts_dir, const std::set<std::string>& keep,
                std::optional<std::chrono::hours> older_than) {
  std::error_code ec;
  if (!fs::is_directory(parts_dir, ec)) return 0;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(parts_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kPartSuffix)) continue;
    if (keep.count(name)) continue;
    if (older_than) {
      const auto written = fs::last_write_time(entry.path(), ec);
      // With a limit of 24 hours, a part written 3 hours ago stays. One whose time cannot be read
      // stays too.
      if (ec || fs::file_time_type::clock::now() - written < *older_than) continue;
    }
    FileLock lock(entry.path().string(), false);
    if (!lock.held()) continue;  // a live download
    fs::remove(entry.path(), ec);
    fs::remove(entry.path().string() + ".json", ec);
    fs::remove(entry.path().string() + ".json.tmp", ec);
    ++removed;
  }
  // Validators whose part is gone.
  for (const auto& entry : fs::directory_iterator(parts_dir, ec)) {
    const std::string name = entry.path().filename().string();
    for (const std::string& suffix : {std::string(kInfoSuffix), std::string(kInfoSuffix) + ".tmp"}) {
      if (!name.ends_with(suffix)) continue;
      // For "abc.part.json.tmp" the 14-character suffix is cut off and ".part" added, so
      // "abc.part" is looked up. These leftovers do not count towards the result.
      const std::string part = name.substr(0, name.size() - suffix.size()) + kPartSuffix;
      if (!fs::exists(fs::path(parts_dir) / part)) fs::remove(entry.path(), ec);
    }
  }
  if (removed) spdlog::debug("Removed {} stale partial downloads from {}", removed, parts_dir);
  return removed;
}

ResumableResult download_resumable(HttpClient& http, const std::string& url, const std::string& target,
                                   const std::string& parts_dir, const ProgressCallback& progress) {
  fs::create_directories(parts_dir);
  const fs::path part = fs::path(parts_dir) / part_name(url);
  const fs::path info_path = part.string() + ".json";
  // One run at a time per part; a second one waits for the first.
  FileLock lock(part.string(), true);
  PartInfo info = read_info(info_path);
  std::error_code ec;
  // A validator recorded for another URL says nothing about these bytes, so it is treated as
  // absent.
  const std::string validator = info.url == url ? info.validator : "";
  // Bytes without a validator cannot be matched to the server's current file, so they are dropped
  // here.
  if (validator.empty()) fs::resize_file(part, 0, ec);

  std::uint64_t received = 0;
  std::optional<std::uint64_t> expected;
  PartDownload got;
  try {
    got = http.download_part(
        url, part.string(), validator,
        [&](const Response& answer) {
          // Kept before the first byte, so that even a kill can be resumed.
          write_info(info_path, {url, validator_of(answer)});
        },
        [&](std::uint64_t done, std::optional<std::uint64_t> total) {
          // Kept outside the lambda because download_part() returns nothing when it throws; the
          // handler below builds its message from these two values.
          received = done;
          if (total) expected = total;
          if (progress) progress(done, total);
        });
  } catch (const TransportError& e) {
    if (expected && received < *expected)
      throw TransportError(fmt::format("Download of {} ended after {} of {} bytes ({})", mask_url(url), received,
                                       *expected, e.what()));
    throw TransportError(fmt::format("Download of {} failed: {}", mask_url(url), e.what()));
  }
  if (got.restarted) spdlog::debug("The server sent {} whole again", mask_url(url));
  // Catches a transfer that ended without an exception but with the wrong length. When the server
  // announced no size, this check is skipped.
  if (got.total && got.size != *got.total)
    throw TransportError(
        fmt::format("Download of {} ended after {} of {} bytes", mask_url(url), got.size, *got.total));
  // Only a complete file takes the final name.
  fs::path destination(target);
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  try {
    fs::rename(part, destination);
  } catch (const fs::filesystem_error&) {
    // Another file system: copy beside the target, then rename.
    const fs::path tmp = destination.string() + ".download";
    // Overwriting lets a ".download" file left by an interrupted copy be replaced. The slow copy
    // happens under that name, so the target changes only by the rename.
    fs::copy_file(part, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, destination);
    fs::remove(part, ec);
  }
  // Comes last: if moving the file fails, part and validator are both still there for the next
  // call.
  fs::remove(info_path, ec);
  return {got.offset, got.size};
}

}  // namespace zelvorn::api
