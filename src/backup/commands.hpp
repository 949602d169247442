// The `backup` and `backup-decrypt` commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/creds.hpp"
#include "backup/driver.hpp"
#include "cli/command.hpp"

namespace zelvorn::backup {

std::shared_ptr<cli::Command> make_backup_command();
std::shared_ptr<cli::Command> make_backup_decrypt_command();
std::shared_ptr<cli::Command> make_backup_restore_command();
std::shared_ptr<cli::Command> make_backup_verify_command();

// The domains to back up: all of the host's (active or not), only `names`
// when given, without those matching one of the shell-style `excludes`.
// With `check_absent`, names the host lacks are a UsageError
// "Domains <a, b> not found".
std::vector<std::string> select_domains(const VirtOps& ops, const std::vector<std::string>& names,
                                        const std::vector<std::string>& excludes, bool check_absent);

// What the scheduled mode needs from the world; tests turn time.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<void(std::chrono::system_clock::duration)> sleep = [](std::chrono::system_clock::duration d) {
    std::this_thread::sleep_for(d);
  };
};

struct Schedule {
  int period = 86400;
  std::optional<int> offset;
  std::optional<int> start;  // seconds since midnight
  int rotate = 5;
  bool compress = false;
  std::optional<EncryptionCreds> encryption;
};

// Backs up on the schedule until the process ends (or `clock` throws).
// Due times advance by whole periods from the first backup, so the schedule
// does not drift and a late run is followed at once by the next one.
[[noreturn]] void run_schedule(const Schedule& schedule, AbstractBackuper& backuper,
                               const std::function<std::vector<std::string>()>& select, const Clock& clock);

// Decrypts a file, or every regular "*.encrypted" file under a directory
// (recursing into the domain directories of a run); anything else in a
// directory is skipped and reported. Throws CommandError when a file could
// not be decrypted (after trying all of them).
void decrypt_path(const std::string& path, const EncryptionCreds& creds);

}  // namespace zelvorn::backup
