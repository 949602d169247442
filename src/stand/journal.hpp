// The journal of a run that makes objects on the libvirt host. Each object
// is written down (its kind, name and pool or path) before it is made, so a
// run killed at any moment, even by SIGKILL, leaves a file naming everything
// it may have made. The run holds an advisory lock on its journal while it
// lives and removes the journal when it ends (after its undo list was
// committed or unwound). A later run that takes the lock and still finds the
// journal knows that the run which wrote it is dead, and removes what it
// lists (clear_interrupted_run).
//
// The undo list (rollback.hpp) stays the record within the process; the
// journal holds data, not closures, and is what survives the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvorn::cli {
class FileLock;
}

namespace zelvorn::stand {

struct JournalEntry {
  enum class Kind { Network, Volume, Domain, ConfigDrive };
  Kind kind = Kind::Network;
  std::string name;  // network, volume or domain name
  std::string pool;  // a volume's storage pool
  std::string uuid;  // a domain's UUID
  std::string path;  // a config drive's path
  // "network <name>", "volume <name> of pool <pool>", "domain <name>",
  // "config drive <path>".
  std::string describe() const;
  bool operator==(const JournalEntry&) const = default;
};

class RunJournal {
 public:
  // The journal of `command` runs on the stand `stand`:
  // "<dir>/<command>-<stand>.json", `dir` being ~/.zelvorn/runs unless
  // given. Characters of the stand name other than letters, digits, '-', '_'
  // and '.' are written as %XX, so any name gives one plain file name.
  RunJournal(std::string command, std::string stand, std::string dir = {});
  // Removes the journal when this run wrote one (the run is over: its undo
  // list ran), then releases the lock. A journal found on disk that this
  // run did not write stays.
  ~RunJournal();
  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  const std::string& path() const { return path_; }
  const std::string& command() const { return command_; }
  const std::string& stand() const { return stand_; }

  // Takes the run's lock without waiting (creating the journal's directory,
  // owner-only, when missing); false when a live run holds it.
  bool try_lock();
  bool locked() const;

  // The entries of the journal on disk, oldest first; nothing when there is
  // no journal. Read under the lock before this run records anything, they
  // are what a dead run left. Throws ZelvornException naming the file when
  // it cannot be read or holds anything but plain names (and config drive
  // paths in the config-drive directory): nothing is removed on its word.
  std::optional<std::vector<JournalEntry>> read() const;

  // Adds `entry` and replaces the journal (atomically, owner-only, forced to
  // disk) before the object is made. Needs the lock.
  void record(JournalEntry entry);
  const std::vector<JournalEntry>& entries() const { return entries_; }

  // The run is over: removes the journal.
  void finish();

 private:
  std::string command_, stand_, path_;
  std::unique_ptr<cli::FileLock> lock_;
  std::vector<JournalEntry> entries_;
  bool written_ = false;
};

// Under the journal's lock, before this run records anything: when the
// journal of a dead run is there, removes what it lists and still exists
// (newest first, each only when it is still the object the run made: a
// network carrying the stand's tag, a domain with the recorded UUID),
// ignoring failures of the deletion steps, then says what was removed
// ("Removed what an interrupted <command> of <stand> left: …") and removes
// the journal. Throws ZelvornException, keeping the journal for the next
// run, when something it lists is still there afterwards. Returns whether
// a journal was found.
bool clear_interrupted_run(RunJournal& journal);

// The same for `realms delete`: nothing when no journal of a bootstrap of
// `stand` is there; a warning, and the journal left alone, when a live run
// holds it.
bool clear_interrupted_bootstrap(const std::string& stand);

}  // namespace zelvorn::stand
