#include "backup/driver.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backup/archive.hpp"
#include "backup/format.hpp"
#include "backup/schedule.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

AbstractQcowBackuper::AbstractQcowBackuper(std::string backup_dir, std::string snapshot_name,
                                           std::shared_ptr<cli::AbstractLogger> logger, VirtOps ops)
    : backup_dir_(std::move(backup_dir)),
      snapshot_name_(std::move(snapshot_name)),
      logger_(std::move(logger)),
      ops_(std::move(ops)) {}

std::string AbstractQcowBackuper::snapshot_path(const std::string& disk_path) const {
  return fs::path(disk_path).replace_extension("." + snapshot_name_).string();
}

std::vector<DomainRow> AbstractQcowBackuper::backup_domains(const std::string& backup_path,
                                                            const std::vector<std::string>& domains,
                                                            const std::optional<EncryptionCreds>& encryption) {
  cli::Table table = cli::get_table({"domain", "time start", "time end", "duration (s)", "size", "status"});
  std::vector<DomainRow> rows;
  for (const auto& domain : domains) {
    try {
      DomainRow row = backup_domain(backup_path, domain, encryption);
      table.add_row({row.domain, row.time_start, row.time_end, row.duration, row.size, row.status});
      rows.push_back(std::move(row));
    } catch (const std::exception& e) {
      log().error(fmt::format("Failed to backup domain {}: {}", domain, e.what()));
    }
  }
  log().info(fmt::format("Summary: {}", backup_path));
  cli::print_table(table);
  return rows;
}

DomainRow AbstractQcowBackuper::backup_domain(const std::string& backup_path, const std::string& domain,
                                              const std::optional<EncryptionCreds>& encryption) {
  const auto started = std::chrono::steady_clock::now();
  DomainRow row{domain, format_local(std::chrono::system_clock::now()), "-", "-", "0", "failed"};
  const std::string domain_dir = (fs::path(backup_path) / domain).string();

  backup_domain_spec(ops_.domain_xml(domain), domain_dir, encryption);
  const std::vector<std::string> disks = ops_.get_domain_disks(domain);
  if (disks.empty()) {
    log().error(fmt::format("No disks found for domain {}", domain));
    return row;
  }
  bool snapshot = false;
  if (ops_.is_active_domain(domain)) {
    ops_.create_snapshot(domain, snapshot_name_);
    snapshot = true;
  }
  std::exception_ptr copy_failure;
  try {
    backup_domain_disks(disks, domain_dir, encryption);
    row.status = "success";
  } catch (...) {
    copy_failure = std::current_exception();
  }
  if (snapshot) {
    // The domain writes into the snapshot files until they are merged back.
    for (size_t i = 0; i < disks.size(); ++i) {
      std::string device = "vd";
      device += static_cast<char>('a' + i);
      ops_.merge_disk_snapshot(domain, device, disks[i], snapshot_path(disks[i]));
    }
    backup_domain_snapshot(disks, domain_dir, encryption);
    for (const auto& disk : disks) ops_.remove_file(snapshot_path(disk));
    ops_.delete_snapshot(domain, snapshot_name_);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  row.duration = fmt::format("{:.2f}", seconds);
  log().info(fmt::format("Backup of {} done with status {} ({} s)", domain, row.status, row.duration));
  if (copy_failure) std::rethrow_exception(copy_failure);

  row.time_end = format_local(std::chrono::system_clock::now());
  std::uintmax_t size = 0;
  for (const auto& disk : disks) {
    std::error_code ec;
    auto bytes = fs::file_size(disk, ec);
    if (!ec) size += bytes;
  }
  row.size = cli::human_readable_size(static_cast<double>(size));
  return row;
}

// ---- LocalQcowBackuper ---------------------------------------------------------

std::uint64_t LocalQcowBackuper::statvfs_free_bytes(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    throw std::runtime_error(fmt::format("Cannot measure the free space of {}: {}", path, std::strerror(errno)));
  }
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

LocalQcowBackuper::LocalQcowBackuper(Options options)
    : AbstractQcowBackuper(std::move(options.backup_dir), std::move(options.snapshot_name),
                           std::move(options.logger), std::move(options.ops)),
      min_free_gb_(options.min_free_disk_space_gb),
      free_space_(std::move(options.free_space)),
      poll_interval_(options.poll_interval),
      terminate_grace_(options.terminate_grace) {}

long long LocalQcowBackuper::free_gb(const std::string& path) const {
  return static_cast<long long>(free_space_(path) >> 30);
}

namespace {

void flush_output() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

// Waits up to `limit` for the child; true when it has ended.
bool wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

void LocalQcowBackuper::backup(const std::vector<std::string>& domains, bool compress,
                               const std::optional<EncryptionCreds>& encryption, const json& options) {
  const std::string run = backup_path(backup_dir_);
  fs::create_directories(run);
  long long free = free_gb(run);
  if (free < min_free_gb_) {
    log().error(fmt::format("Unable to start backup due to low disk space {} GB", free));
    return;
  }

  flush_output();
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(fmt::format("Cannot start the backup process: {}", std::strerror(errno)));
  if (child == 0) {
    // The child dies with its parent.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    int code = 1;
    try {
      code = backup_work(run, domains, compress, encryption) ? 0 : 1;
    } catch (const std::exception& e) {
      log().error(fmt::format("Backup of {} failed: {}", run, e.what()));
    } catch (...) {
    }
    flush_output();
    ::_exit(code);
  }

  for (;;) {
    if (wait_child(child, poll_interval_)) break;
    free = free_gb(run);
    if (free < min_free_gb_) {
      log().warning("Terminating backup process");
      ::kill(child, SIGTERM);
      if (!wait_child(child, terminate_grace_)) {
        log().error("Backup process timed out!");
        ::kill(child, SIGKILL);
        wait_child(child, std::chrono::hours(1));
      }
      cleanup_failed_run(run, domains);
      log().error(fmt::format("Backup process stopped due to low disk space ({} GB)", free));
      return;
    }
  }
  log().info("Backup finished");
}

bool LocalQcowBackuper::backup_work(const std::string& backup_path, const std::vector<std::string>& domains,
                                    bool compress, const std::optional<EncryptionCreds>& encryption) {
  fs::create_directories(backup_path);
  backup_domains(backup_path, domains, encryption);
  if (!compress) return true;
  log().info(fmt::format("Compressing {}", backup_path));
  try {
    compress_dir(backup_path, fs::path(backup_path).parent_path().string());
  } catch (const std::exception& e) {
    log().error(fmt::format("Compression of {} failed", backup_path));
    log().error(e.what());
    std::error_code ec;
    fs::remove(backup_path + ARCHIVE_SUFFIX, ec);
    return false;
  }
  log().info(fmt::format("Compression of {} done", backup_path));
  fs::remove_all(backup_path);
  return true;
}

void LocalQcowBackuper::cleanup_failed_run(const std::string& backup_path, const std::vector<std::string>& domains) {
  std::error_code ec;
  fs::remove_all(backup_path, ec);
  fs::remove(backup_path + ARCHIVE_SUFFIX, ec);
  for (const auto& domain : domains) {
    std::vector<std::string> disks;
    try {
      disks = ops_.get_domain_disks(domain);
    } catch (const std::exception& e) {
      log().error(fmt::format("Failed to list the disks of domain {}: {}", domain, e.what()));
      continue;
    }
    if (disks.empty()) {
      log().warning(fmt::format("No disks found for domain {}", domain));
      continue;
    }
    const fs::path top = disks.front();
    if (!fs::exists(top, ec)) continue;
    std::string base;
    for (const char* extension : {".raw", ".qcow2"}) {
      fs::path candidate = top;
      candidate.replace_extension(extension);
      if (fs::exists(candidate, ec)) {
        base = candidate.string();
        break;
      }
    }
    if (base.empty()) {
      log().error(fmt::format("The original disk hasn't been found for domain {}", domain));
      continue;
    }
    const std::string failed = fmt::format("Failed to merge snapshot {} for domain {}", top.string(), domain);
    // Only a disk running on this driver's own snapshot file is merged back
    // and removed: an overlay of any other name is not ours to delete.
    if (top.extension() != "." + snapshot_name_) {
      log().error(failed);
      continue;
    }
    try {
      ops_.merge_disk_snapshot(domain, "vda", base, top.string());
      ops_.remove_file(top.string());
      ops_.delete_snapshot(domain, snapshot_name_);
    } catch (const std::exception& e) {
      log().error(failed);
    }
  }
}

void LocalQcowBackuper::save_file(const std::string& source, const std::string& domain_dir,
                                  const std::optional<EncryptionCreds>& encryption) {
  const std::string copy = (fs::path(domain_dir) / fs::path(source).filename()).string();
  if (!encryption) {
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    return;
  }
  // Enciphered straight from the source: the same file as encrypting a plain
  // copy, without writing (and needing room for) the plain copy first.
  encrypt_file_to(source, copy + ENCRYPTED_EXTENSION, encryption->key, encryption->iv);
  log().info(fmt::format("Encryption of {} done", copy));
}

void LocalQcowBackuper::backup_domain_spec(const std::string& xml, const std::string& domain_dir,
                                           const std::optional<EncryptionCreds>& encryption,
                                           const std::string& file_name) {
  fs::create_directories(domain_dir);
  const std::string path = (fs::path(domain_dir) / file_name).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << xml << '\n';
    if (!out.flush()) throw std::runtime_error("Cannot write " + path);
  }
  if (!encryption) return;
  try {
    encrypt_file(path, encryption->key, encryption->iv);
  } catch (...) {
    fs::remove(path);
    throw;
  }
  fs::remove(path);
  log().info(fmt::format("Encryption of {} done", domain_dir));
}

void LocalQcowBackuper::backup_domain_disks(const std::vector<std::string>& disks, const std::string& domain_dir,
                                            const std::optional<EncryptionCreds>& encryption) {
  for (const auto& disk : disks) save_file(disk, domain_dir, encryption);
}

void LocalQcowBackuper::backup_domain_snapshot(const std::vector<std::string>& disks, const std::string& domain_dir,
                                               const std::optional<EncryptionCreds>& encryption) {
  if (!disks.empty()) save_file(snapshot_path(disks.front()), domain_dir, encryption);
}

void LocalQcowBackuper::rotate(int limit) {
  if (limit <= 0) return;
  std::vector<fs::path> runs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(backup_dir_, ec)) {
    if (is_run_name(entry.path().filename().string())) runs.push_back(entry.path());
  }
  if (runs.size() <= static_cast<size_t>(limit)) return;
  // The run's start time is in its name (fixed width, so names sort by
  // time); a file time would change when a run is copied back or touched.
  std::sort(runs.begin(), runs.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (size_t i = 0; i + static_cast<size_t>(limit) < runs.size(); ++i) {
    fs::remove_all(runs[i]);
    log().info(fmt::format("The backup {} was rotated", runs[i].string()));
  }
}

void LocalQcowBackuper::cleanup() { throw ZelvornException("LocalQcowBackuper does not implement cleanup"); }

void LocalQcowBackuper::restore(const json&) { throw ZelvornException("LocalQcowBackuper does not implement restore"); }

// ---- registry --------------------------------------------------------------------

namespace {

std::shared_ptr<void> make_local_qcow(const json& params) {
  if (!params.is_null() && !params.is_object()) {
    throw InvalidValue("local_qcow: the driver settings must be a mapping");
  }
  LocalQcowBackuper::Options options;
  const json settings = params.is_null() ? json::object() : params;  // items() must not outlive it
  for (const auto& [key, value] : settings.items()) {
    if (key == "backup_dir" && value.is_string()) {
      options.backup_dir = value.get<std::string>();
    } else if (key == "snapshot_name" && value.is_string() && !value.get<std::string>().empty()) {
      options.snapshot_name = value.get<std::string>();
    } else if (key == "min_free_disk_space_gb" && value.is_number_integer() && value.get<long long>() >= 0) {
      options.min_free_disk_space_gb = value.get<long long>();
    } else {
      throw InvalidValue(fmt::format("local_qcow: unsupported setting '{}' = {}", key, value.dump()));
    }
  }
  std::shared_ptr<AbstractBackuper> driver = std::make_shared<LocalQcowBackuper>(std::move(options));
  return driver;
}

}  // namespace

void register_backup_drivers() {
  static std::once_flag once;
  std::call_once(once, [] { cli::register_driver(cli::EP_BACKUP_DRIVERS, "local_qcow", make_local_qcow); });
}

}  // namespace zelvorn::backup
