/*
 * Turns the parsed options of the backup, decrypt, verify and restore commands into calls on the
 * backup drivers, the restore and verify code and the decryption helpers. For a backup, the
 * handler picks one driver, then either runs it once or passes it to an endless schedule loop that
 * selects the domains anew before each run. Decryption walks a file or a tree and, where a run's
 * manifest lists the file, writes to a temporary name and renames it only after the digests match.
 * Encryption keys come from environment variables: backup with --encrypt and decrypt refuse to go
 * on without valid ones, while verify and restore carry on with none.
 */
#include "backup/commands.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "backup/format.hpp"
#include "backup/manifest.hpp"
#include "backup/incremental.hpp"
#include "backup/restore.hpp"
#include "backup/verify.hpp"
#include "backup/schedule.hpp"
#include "cli/console.hpp"
#include "cli/drivers.hpp"
#include "cli/errors.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

// Shared by creds_from_env, which throws it, and backup_restore_cmd, which hands it on as the text
// for a run that turns out to need keys.
std::string env_usage_message() {
  return fmt::format(
      "Define environment variables {} and {}. Key and IV must be greater or equal than {} bytes and less or "
      "equal to {} bytes.",
      ENV_BACKUP_KEY, ENV_BACKUP_IV, EncryptionCreds::MIN_LEN, EncryptionCreds::LEN);
}

// Validates before building, so that a missing or badly sized variable reaches the user as a usage
// error with the accepted lengths instead of a bare InvalidValue.
EncryptionCreds creds_from_env() {
  try {
    EncryptionCreds::validate_env();
  } catch (const InvalidValue&) {
    throw UsageError(env_usage_message());
  }
  return EncryptionCreds::from_env();
}

// Takes the keys of backup_periods() as the choices of both --period and --offset; period_of later
// turns the chosen one into seconds.
std::vector<std::string> period_names() {
  std::vector<std::string> names;
  for (const auto& period : backup_periods()) names.push_back(period.first);
  return names;
}

// Choice values are matched without regard to case; the table's are lower case.
int period_of(const std::string& value) {
  std::string lower = value;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return period_seconds(lower);
}

// Checks the option combinations first, then builds one driver, reads the keys, and ends in a
// single run or in the schedule. Conflicts are thrown as UsageError before a driver exists, so a
// wrong command line starts no backup.
void backup_cmd(cli::Params& p) {
  const auto names = p.list("name");
  auto excludes = p.list("exclude_name");
  // --no is registered as an option of its own, so its values arrive under a separate key. They
  // must be merged before the check below, or --name together with --no would slip through.
  for (auto& pattern : p.list("no")) excludes.push_back(pattern);
  if (!names.empty() && !excludes.empty()) {
    throw UsageError("Cannot specify both --name and --no/--exclude-name options at the same time.");
  }
  std::optional<int> start;
  if (p.has("start")) {
    start = parse_time_of_day(p.str("start"));
    if (!start) throw UsageError("Invalid '--start' format. Use HH:MM:SS, e.g., 16:00:00");
  }

  // Held through the abstract base, since a driver loaded from a configuration file may be of a
  // kind known only at run time.
  std::shared_ptr<AbstractBackuper> backuper;
  const bool incremental = p.flag("incremental");
  if (p.has("full_every") && !incremental) throw UsageError("--full-every works only with --incremental.");
  if (incremental && p.has("config")) {
    throw UsageError("Cannot use --incremental together with --config: choose the driver kind local_incremental in "
                     "the configuration file.");
  }
  // On this path --backup-dir and --min-free-space are not read; the driver is built from the
  // configuration file alone. The drivers are registered first so that the loader can find them.
  if (p.has("config")) {
    register_backup_drivers();
    backuper = cli::load_driver_as<AbstractBackuper>(p.str("config"), cli::EP_BACKUP_DRIVERS);
  } else if (incremental) {
    // Kept as long long until it is range checked: 0 or less is refused, and anything above 100000
    // is cut to 100000 before the cast to int, so a huge value cannot wrap into a negative one.
    const long long full_every = p.integer("full_every").value_or(IncrementalBackuper::DEFAULT_FULL_EVERY);
    if (full_every < 1) throw UsageError("--full-every must be at least 1.");
    backuper = std::make_shared<IncrementalBackuper>(IncrementalBackuper::Options{
        .local = {.backup_dir = p.str("backup_dir", "."),
                  .min_free_disk_space_gb = p.integer("min_free_space").value_or(50)},
        .full_every = static_cast<int>(std::min(full_every, 100000LL)),
    });
  } else {
    backuper = std::make_shared<LocalQcowBackuper>(LocalQcowBackuper::Options{
        .backup_dir = p.str("backup_dir", "."),
        .min_free_disk_space_gb = p.integer("min_free_space").value_or(50),
    });
  }
  std::optional<EncryptionCreds> encryption;
  // Read once, before any domain is touched, so bad keys stop the command at the start; a schedule
  // then keeps using this copy for its later runs.
  if (p.flag("encrypt")) encryption = creds_from_env();
  const bool compress = p.flag("compress");
  const VirtOps ops = libvirt_ops();

  if (p.flag("oneshot")) {
    // A single run passes check_absent as true, so a mistyped --name is a usage error instead of a
    // backup that quietly leaves the domain out.
    backuper->backup(select_domains(ops, names, excludes, true), compress, encryption);
    // What went wrong is already logged; the exit status must not say success.
    if (!backuper->last_run_complete()) throw ZelvornException("The backup run did not complete");
    return;
  }
  Schedule schedule;
  schedule.period = period_of(p.str("period", "1d"));
  // Left unset when the option is absent, so that first_wait can tell "no offset" from a given
  // one.
  if (p.has("offset")) schedule.offset = period_of(p.str("offset"));
  schedule.start = start;
  schedule.rotate = static_cast<int>(p.integer("rotate").value_or(5));
  schedule.compress = compress;
  schedule.encryption = encryption;
  // The rules of --start are checked before anything is printed.
  first_wait(schedule.period, schedule.offset, schedule.start, 0);
  // The lambda lists the domains again for each run, so ones defined later are picked up.
  // check_absent is false here: a named domain that has been removed must not end the schedule.
  // Capturing locals by reference is fine because run_schedule never returns and they outlive its
  // calls.
  run_schedule(schedule, *backuper, [&] { return select_domains(ops, names, excludes, false); }, Clock{});
}

void backup_decrypt_cmd(cli::Params& p) {
  const std::string path = p.str("path");
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone passes this check; the
  // error then comes from the decryption.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    throw UsageError(fmt::format("Invalid value for 'PATH': Path '{}' does not exist.", path));
  }
  decrypt_path(path, creds_from_env());
}

void backup_verify_cmd(cli::Params& p) {
  // Without the keys, encrypted files are checked as stored.
  std::optional<EncryptionCreds> decryption;
  // An InvalidValue leaves `decryption` empty instead of ending the command, which is why
  // creds_from_env, with its UsageError, is not used here.
  try {
    EncryptionCreds::validate_env();
    decryption = EncryptionCreds::from_env();
  } catch (const InvalidValue&) {
  }
  if (!verify_paths(p.list("path"), decryption)) throw CommandError("Verification failed");
}

// Collects the options and leaves the work to restore_run. An unset target_dir is meaningful: the
// disks then go back to the paths in the domain XML.
void backup_restore_cmd(cli::Params& p) {
  RestoreOptions options;
  options.path = p.str("path");
  options.names = p.list("name");
  if (p.has("target_dir")) options.target_dir = p.str("target_dir");
  options.force = p.flag("force");
  // The keys are needed only when the run holds encrypted files.
  try {
    EncryptionCreds::validate_env();
    options.decryption = EncryptionCreds::from_env();
  } catch (const InvalidValue&) {
  }
  options.missing_keys = env_usage_message();
  restore_run(options, libvirt_ops());
}

}  // namespace

// Filters the host's list instead of walking `names`, so the result keeps the host's order and
// repeated names do no harm: with a, b, c on the host and names b, a, b the result is a, b. Empty
// `names` means no restriction.
std::vector<std::string> select_domains(const VirtOps& ops, const std::vector<std::string>& names,
                                        const std::vector<std::string>& excludes, bool check_absent) {
  std::vector<std::string> domains = ops.list_domains("all");
  if (check_absent) {
    std::vector<std::string> missing;
    for (const auto& name : names) {
      // The second search keeps a name given twice from showing up twice in the error message.
      if (std::find(domains.begin(), domains.end(), name) == domains.end() &&
          std::find(missing.begin(), missing.end(), name) == missing.end()) {
        missing.push_back(name);
      }
    }
    if (!missing.empty()) throw UsageError(fmt::format("Domains {} not found", fmt::join(missing, ", ")));
  }
  std::vector<std::string> selected;
  for (const auto& domain : domains) {
    if (!names.empty() && std::find(names.begin(), names.end(), domain) == names.end()) continue;
    // Flags of 0 make fnmatch compare the whole name, with '*' matching any characters: "web*"
    // drops web1 but not myweb. A plain name excludes just itself.
    bool excluded = std::any_of(excludes.begin(), excludes.end(), [&](const std::string& pattern) {
      return ::fnmatch(pattern.c_str(), domain.c_str(), 0) == 0;
    });
    if (!excluded) selected.push_back(domain);
  }
  return selected;
}

// Sleeps until the first run, then loops: select, back up, rotate, sleep until `due`. An exception
// from any of these steps is not caught here and ends the schedule.
void run_schedule(const Schedule& schedule, AbstractBackuper& backuper,
                  const std::function<std::vector<std::string>()>& select, const Clock& clock) {
  using std::chrono::seconds;
  auto now = clock.now();
  cli::echo(fmt::format("Current time: {}", format_local(now)));
  const int wait = first_wait(schedule.period, schedule.offset, schedule.start, local_time_of_day(now));
  cli::echo(fmt::format("Next backup at: {}", format_local(now + seconds(wait))));
  clock.sleep(seconds(wait));
  // Taken after the first sleep, so it marks the start of the first run plus one period; how long
  // a run takes does not enter into it.
  auto due = clock.now() + seconds(schedule.period);
  for (;;) {
    const auto domains = select();
    cli::echo(fmt::format("Backup started at {}", format_local(clock.now())));
    backuper.backup(domains, schedule.compress, schedule.encryption);
    cli::echo(fmt::format("Next backup at: {}", format_local(due)));
    backuper.rotate(schedule.rotate);
    // Negative when the run overran. With a period of 3600 and a first run at 01:00, `due` is
    // 02:00; if the run ends at 02:20, `left` is -20 minutes, the sleep is skipped, `due` becomes
    // 03:00 and the next run starts at once.
    auto left = due - clock.now();
    if (left > left.zero()) clock.sleep(left);
    due += seconds(schedule.period);
  }
}

namespace {

// The manifest of the run a file belongs to (in the file's directory or the
// one above it: a run's files sit in its domain directories) and the file's
// path in it. Each manifest is read once.
class ManifestFinder {
 public:
  // Looks in the file's own directory, then one level up, and returns the first manifest found
  // with the path relative to it: for /b/run/vm/disk with the manifest in /b/run, the path is
  // "vm/disk". A load that throws passes through to the caller and nothing is stored for that
  // directory.
  std::optional<std::pair<const Manifest*, std::string>> find(const std::string& file) {
    const fs::path path = fs::absolute(file).lexically_normal();
    fs::path dir = path.parent_path();
    for (int up = 0; up < 2 && !dir.empty(); ++up, dir = dir.parent_path()) {
      auto it = loaded_.find(dir.string());
      // A directory without a manifest is stored as an empty optional, so it is not looked up on
      // disk again for the next file.
      if (it == loaded_.end()) it = loaded_.emplace(dir.string(), Manifest::load(dir.string())).first;
      if (it->second) return std::make_pair(&*it->second, path.lexically_relative(dir).generic_string());
    }
    return std::nullopt;
  }

 private:
  // Keyed by directory. The pointers handed out by find point into this map; std::map does not
  // move its elements on insertion, so they stay valid as long as the finder lives.
  std::map<std::string, std::optional<Manifest>> loaded_;
};

// Deciphers `file` into `plain`; when its run's manifest lists it, the
// plain file is put in place only once both digests match.
void decrypt_checked(const std::string& file, const EncryptionCreds& creds, ManifestFinder& manifests,
                     bool& warned) {
  // Stays equal to `file` when the extension is missing, which means deciphering in place. The
  // strict size comparison keeps a file named just like the extension from ending up with an empty
  // name.
  std::string plain = file;
  const std::string ext = ENCRYPTED_EXTENSION;
  if (file.size() > ext.size() && file.ends_with(ext)) plain = file.substr(0, file.size() - ext.size());
  const std::string name = fs::path(file).filename().string();
  if (plain == file && is_complete_run_name(name) && name.ends_with(ARCHIVE_SUFFIX)) {
    // Deciphering it in place would garble the whole archive.
    throw std::runtime_error("it is a backup run archive, not an encrypted file (backup-restore and backup-verify "
                             "read it with the keys)");
  }
  std::optional<std::pair<const Manifest*, std::string>> listed;
  try {
    // A manifest that exists but cannot be loaded stops the file here, so it does not fall through
    // to the unverified path below.
    listed = manifests.find(file);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: nothing was decrypted", e.what()));
  }
  // Null in two cases, no manifest nearby or a manifest that does not list this file; both take
  // the unverified path.
  const ManifestEntry* entry = listed ? listed->first->find(listed->second) : nullptr;
  if (!entry) {
    if (!warned) {
      cli::logger().warning(fmt::format("{} is listed in no manifest (made by an older version?): decrypted files "
                                        "cannot be verified",
                                        file));
      warned = true;
    }
    decrypt_file(file, creds.key, creds.iv);
    return;
  }
  // Sits beside the final name, hence normally on the same filesystem, so the rename below can
  // replace the target in one step.
  const std::string tmp = plain + TMP_SUFFIX;
  StreamDigests digests;
  // One pass yields the digest of the bytes read and of the bytes written, so neither file has to
  // be read again for the check.
  decrypt_file_to(file, tmp, creds.key, creds.iv, 128, {}, &digests);
  ObservedFile seen;
  seen.stored_sha256 = digests.input_sha256;
  seen.plain_sha256 = digests.output_sha256;
  std::error_code ec;
  seen.size = fs::file_size(tmp, ec);
  // A manifest with just this entry limits the check to the file at hand, whatever else the run
  // contains.
  Manifest one;
  one.add(*entry);
  for (const auto& check : check_against(one, {{entry->path, seen}})) {
    if (check.ok) continue;
    // The temporary file goes before the error is raised, so unverified content is not left behind
    // and an existing plain file stays as it was.
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("it does not match its run's manifest: {}", check.problem));
  }
  if (::rename(tmp.c_str(), plain.c_str()) != 0) {
    // Saved first, because the removal that follows may overwrite errno.
    const int err = errno;
    fs::remove(tmp, ec);
    throw std::runtime_error(fmt::format("Cannot rename {} to {}: {}", tmp, plain, std::strerror(err)));
  }
}

}  // namespace

// One finder and one `warned` flag serve the whole call, so manifests are cached across files and
// the warning about unlisted files appears once. A single file fails with its own error; in a
// directory, failures are collected and reported together at the end.
void decrypt_path(const std::string& path, const EncryptionCreds& creds) {
  ManifestFinder manifests;
  bool warned = false;
  auto decrypt_one = [&](const std::string& file) {
    decrypt_checked(file, creds, manifests, warned);
    cli::echo(fmt::format("The {} file has been decrypted.", file), cli::Color::Green);
  };
  if (!fs::is_directory(path)) {
    try {
      decrypt_one(path);
    } catch (const std::invalid_argument& e) {
      throw ZelvornException(e.what());
    } catch (const std::runtime_error& e) {
      throw ZelvornException(fmt::format("Failed to decrypt {}: {}", path, e.what()));
    }
    return;
  }
  std::vector<fs::path> entries;
  // The tree is listed in full before the first file is deciphered, because decrypting creates and
  // renames files in it, and a running iterator may or may not see such changes. Sorting makes the
  // order of work and messages repeatable.
  for (const auto& entry : fs::recursive_directory_iterator(path)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> skipped, failed;
  size_t tried = 0;
  for (const auto& entry : entries) {
    std::error_code ec;
    // Does not follow links, so a symbolic link is skipped even when it points to an encrypted
    // file.
    const auto status = fs::symlink_status(entry, ec);
    if (fs::is_directory(status)) continue;
    const std::string name = entry.filename().string();
    const std::string ext = ENCRYPTED_EXTENSION;
    const bool encrypted_name = name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
    if (!fs::is_regular_file(status) || !encrypted_name) {
      skipped.push_back(entry.string());
      continue;
    }
    // Counts attempts, failed ones included, to give the total in the final message: 2 failures
    // among 5 encrypted files read "2 of 5".
    ++tried;
    try {
      decrypt_one(entry.string());
    } catch (const std::exception& e) {
      cli::echo(fmt::format("Failed to decrypt {}: {}", entry.string(), e.what()), cli::Color::Red);
      failed.push_back(entry.string());
    }
  }
  for (const auto& entry : skipped) {
    cli::echo(fmt::format("Skipped {}: not an encrypted file", entry), cli::Color::Yellow);
  }
  if (!failed.empty()) {
    throw CommandError(fmt::format("{} of {} encrypted files could not be decrypted", failed.size(), tried));
  }
}

// The handler reads these options by name without the leading dashes and with '_' for '-', such as
// "backup_dir" for --backup-dir, so renaming one here means changing backup_cmd as well.
std::shared_ptr<cli::Command> make_backup_command() {
  auto command = cli::make_command("backup", "Backup the current installation", backup_cmd);
  auto path_option = [](std::string long_name, std::string short_name, std::string help) {
    cli::Option o = cli::option(std::move(long_name), std::move(short_name), std::move(help), cli::Kind::Path);
    return o;
  };
  command->opt(path_option("--config", "", "Path to the backuper configuration file"));
  cli::Option name = cli::option("--name", "-n", "Name of the libvirt domain, if not provided, all will be backed up",
                                 cli::Kind::Multi);
  command->opt(name);
  cli::Option dir = path_option("--backup-dir", "-d", "Directory where backups will be stored");
  // This default and those of --period, --min-free-space and --rotate are repeated as fallbacks in
  // backup_cmd; change both places together.
  dir.default_value = ".";
  command->opt(dir);
  cli::Option period = cli::option("--period", "-p", "the regularity of backups", cli::Kind::Choice);
  period.choices = period_names();
  period.default_value = "1d";
  period.show_default = true;
  command->opt(period);
  cli::Option offset = cli::option(
      "--offset", "-o",
      "The time offset of the first backup. If not provided, the same value as the period will be used",
      cli::Kind::Choice);
  offset.choices = period_names();
  offset.show_default = true;
  command->opt(offset);
  command->opt(cli::option("--start", "",
                           "Time of day to start backup in format HH:MM:SS. Cannot be used together with --offset. "
                           "If provided, period must be >= 1d."));
  command->opt(cli::flag_option("--oneshot", "", "Do a backup once and exit"));
  command->opt(cli::flag_option("--compress", "-c", "Compress the backup."));
  command->opt(cli::flag_option(
      "--encrypt", "-e",
      "Encrypt the backup. Works only with the compress flag. Use environment variable to specify the encryption "
      "key and the initialization vector: VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV"));
  cli::Option space = cli::option("--min-free-space", "-s",
                                  "Free disk space shouldn't be lower than this threshold. If the space becomes "
                                  "lower, the backup process is stopped. The value is in GB.",
                                  cli::Kind::Int);
  space.default_value = "50";
  space.show_default = true;
  command->opt(space);
  cli::Option rotate = cli::option(
      "--rotate", "-r", "Maximum number of backups to keep. The oldest backups are deleted. `0` means no rotation.",
      cli::Kind::Int);
  rotate.default_value = "5";
  rotate.show_default = true;
  command->opt(rotate);
  command->opt(cli::flag_option("--incremental", "",
                                "Copy only what changed since the previous run (changed-block tracking of running "
                                "qcow2 disks); the first run and every --full-every-th copy the disks whole."));
  // Has no default_value: backup_cmd uses the option's presence to refuse it without
  // --incremental, and fills in DEFAULT_FULL_EVERY itself.
  command->opt(cli::option("--full-every", "",
                           "With --incremental: every how many runs of a domain the disks are copied whole, "
                           "starting a new chain. Default 7.",
                           cli::Kind::Int));
  cli::Option exclude = cli::option("--exclude-name", "--no", "Name or pattern of libvirt domains to exclude from backup",
                                    cli::Kind::Multi);
  command->opt(exclude);
  // "--no" is the short spelling of --exclude-name (shown with it above).
  cli::Option no = cli::option("--no", "", exclude.help, cli::Kind::Multi);
  no.hidden = true;
  command->opt(no);
  return command;
}

std::shared_ptr<cli::Command> make_backup_decrypt_command() {
  auto command = cli::make_command("backup-decrypt", "Decrypt a backup file", backup_decrypt_cmd);
  command->arg(cli::argument("PATH", "", cli::Kind::Path));
  return command;
}

std::shared_ptr<cli::Command> make_backup_verify_command() {
  auto command = cli::make_command("backup-verify", "Verify backup runs and archives against their manifests",
                                   backup_verify_cmd);
  // backup_verify_cmd reads this argument as a list, while decrypt and restore take a single path.
  command->arg(cli::argument("PATH", "", cli::Kind::Path, true));
  return command;
}

std::shared_ptr<cli::Command> make_backup_restore_command() {
  auto command = cli::make_command("backup-restore", "Restore domains from a backup run", backup_restore_cmd);
  command->arg(cli::argument("PATH", "", cli::Kind::Path));
  command->opt(cli::option("--name", "-n",
                           "Name of a domain of the run to restore, if not provided, all will be restored",
                           cli::Kind::Multi));
  command->opt(cli::option("--target-dir", "",
                           "Directory for the restored disk files (the paths in the domain XML are rewritten). "
                           "By default the disks go back to the paths in the domain XML",
                           cli::Kind::Path));
  command->opt(cli::flag_option("--force", "",
                                "Replace an existing domain of the same name and existing disk files"));
  return command;
}

}  // namespace zelvorn::backup
