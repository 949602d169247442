/*
 * Keeps a JSON list of the objects a run is about to make, so that a later run can remove what an
 * interrupted one left on the host. A run takes the lock, clears an old journal, then calls
 * record() before making each object and finish() once the list is no longer needed. Clearing
 * reads the list back, walks it from newest to oldest and deletes only objects that still match
 * their entry. The same entry checks apply when writing and when reading, because the names end up
 * as arguments of commands run with sudo.
 */
#include "stand/journal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"
#include "cli/utils.hpp"
#include "stand/libvirt.hpp"

namespace zelvorn::stand {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Indexed by the value of JournalEntry::Kind, so the order must follow the enumerators, and
// kind_of's loop bound must follow the length. The strings are stored in journal files: after
// renaming one, read() refuses older files that contain it.
constexpr const char* KIND_NAMES[] = {"network", "volume", "domain", "config-drive"};

const char* kind_name(JournalEntry::Kind kind) { return KIND_NAMES[static_cast<int>(kind)]; }

std::optional<JournalEntry::Kind> kind_of(const std::string& name) {
  for (int i = 0; i < 4; ++i)
    if (name == KIND_NAMES[i]) return static_cast<JournalEntry::Kind>(i);
  return std::nullopt;
}

// A name handed to virsh as one argument: not taken for an option, not a
// path, nothing unprintable.
bool plain_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name.front() == '-' || name == "." || name == "..") return false;
  // Taking bytes as unsigned char matters: as signed values, the bytes of a UTF-8 letter would be
  // negative and fail the test against 0x20. Names with such letters are accepted.
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

// Checks length and characters, not the layout: 36 is the usual text form, 32 hex digits and 4
// hyphens.
bool plain_uuid(const std::string& uuid) {
  return !uuid.empty() && uuid.size() <= 36 &&
         std::all_of(uuid.begin(), uuid.end(), [](unsigned char c) { return std::isxdigit(c) || c == '-'; });
}

// A config drive copy: a plain file name directly in the config-drive directory.
bool config_drive_path(const std::string& path) {
  const std::string dir = std::string(CONFIG_DRIVE_DIR) + "/";
  if (!path.starts_with(dir)) return false;
  const std::string file = path.substr(dir.size());
  // plain_name refuses "/", so neither a subdirectory nor a climb such as "../x" gets through
  // after the directory prefix. This bounds what remove_object can hand to rm.
  return plain_name(file) && file.ends_with("-config-drive.iso");
}

// Why the entry may not be acted on; empty when it may.
std::string entry_fault(const JournalEntry& e) {
  switch (e.kind) {
    case JournalEntry::Kind::Network:
      return plain_name(e.name) ? "" : "a network name that is not a plain name";
    case JournalEntry::Kind::Volume:
      return plain_name(e.name) && plain_name(e.pool) ? "" : "a volume or pool name that is not a plain name";
    case JournalEntry::Kind::Domain:
      return plain_name(e.name) && plain_uuid(e.uuid) ? "" : "a domain name or UUID that is not plain";
    case JournalEntry::Kind::ConfigDrive:
      return config_drive_path(e.path) ? "" : fmt::format("a config drive outside {}", CONFIG_DRIVE_DIR);
  }
  // Reached when `kind` holds a value outside the enumerators, which is then refused like any
  // other fault.
  return "an unknown kind";
}

// Writes just the members that matter for the kind; entry_from_json requires the same ones, so
// both must change together.
json entry_json(const JournalEntry& e) {
  json j{{"kind", kind_name(e.kind)}};
  if (e.kind == JournalEntry::Kind::ConfigDrive) {
    j["path"] = e.path;
  } else {
    j["name"] = e.name;
  }
  if (e.kind == JournalEntry::Kind::Volume) j["pool"] = e.pool;
  if (e.kind == JournalEntry::Kind::Domain) j["uuid"] = e.uuid;
  return j;
}

std::string text_member(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throw InvalidValue(fmt::format("an entry without a text '{}'", key));
  return it->get<std::string>();
}

JournalEntry entry_from_json(const json& j) {
  if (!j.is_object()) throw InvalidValue("an entry that is not an object");
  const auto kind = kind_of(text_member(j, "kind"));
  if (!kind) throw InvalidValue(fmt::format("an entry of unknown kind '{}'", text_member(j, "kind")));
  JournalEntry e;
  e.kind = *kind;
  if (e.kind == JournalEntry::Kind::ConfigDrive) {
    e.path = text_member(j, "path");
  } else {
    e.name = text_member(j, "name");
  }
  if (e.kind == JournalEntry::Kind::Volume) e.pool = text_member(j, "pool");
  if (e.kind == JournalEntry::Kind::Domain) e.uuid = text_member(j, "uuid");
  // The file may have been edited since it was written, so its entries pass the same test as new
  // ones before anything acts on them.
  if (const std::string fault = entry_fault(e); !fault.empty()) throw InvalidValue(fault);
  return e;
}

// Makes a stand name usable as part of a file name: "a/b" becomes "a%2Fb". Since "%" itself is
// encoded too, a stand really called "a%2Fb" becomes "a%252Fb", and the two do not share a
// journal.
std::string file_part(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Whether the object the entry names is there and is still the one the run
// made (a network carries the stand's tag, a domain the recorded UUID).
bool present(const JournalEntry& e, const std::string& stand) {
  switch (e.kind) {
    case JournalEntry::Kind::Network:
      return has_net(e.name) && network_stand(e.name) == stand;
    case JournalEntry::Kind::Volume: {
      std::vector<std::string> volumes;
      try {
        volumes = list_volumes(e.pool);
      } catch (const RunException&) {
        return false;  // no such pool: no such volume
      }
      return std::find(volumes.begin(), volumes.end(), e.name) != volumes.end();
    }
    case JournalEntry::Kind::Domain: {
      if (!has_domain(e.name)) return false;
      try {
        // A domain of the same name but another UUID was made by someone else, so it counts as not
        // present and is left alone. Case is levelled because the recorded UUID may be in upper
        // case.
        return lower(cli::trim(run_sudo({"virsh", "domuuid", e.name}))) == lower(e.uuid);
      } catch (const RunException&) {
        return false;
      }
    }
    case JournalEntry::Kind::ConfigDrive:
      return host_path_exists(e.path);
  }
  return false;
}

// Deletion steps: failures are ignored; what is left is found afterwards.
void remove_object(const JournalEntry& e) {
  switch (e.kind) {
    case JournalEntry::Kind::Network:
      destroy_net(e.name);
      break;
    case JournalEntry::Kind::Volume:
      delete_volume(e.pool, e.name);
      break;
    case JournalEntry::Kind::Domain:
      // Its volumes and config drive are entries of their own.
      if (is_active_domain(e.name)) run_sudo_ignoring_failure({"virsh", "destroy", e.name});
      // Comes after the destroy above, since undefining a running domain leaves it running.
      // --nvram is there because virsh refuses to undefine a domain that has an NVRAM file unless
      // told what to do with it.
      run_sudo_ignoring_failure({"virsh", "undefine", "--nvram", e.name});
      break;
    case JournalEntry::Kind::ConfigDrive:
      run_sudo_ignoring_failure({"rm", "-f", e.path});
      break;
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

}  // namespace

std::string JournalEntry::describe() const {
  switch (kind) {
    case Kind::Network:
      return "network " + name;
    case Kind::Volume:
      return fmt::format("volume {} of pool {}", name, pool);
    case Kind::Domain:
      return "domain " + name;
    case Kind::ConfigDrive:
      return "config drive " + path;
  }
  return name;
}

RunJournal::RunJournal(std::string command, std::string stand, std::string dir)
    : command_(std::move(command)), stand_(std::move(stand)) {
  if (dir.empty()) dir = cli::config_dir() + "/runs";
  // For command "bootstrap" and stand "dev" the file is bootstrap-dev.json, so each command has
  // one journal per stand.
  path_ = fmt::format("{}/{}-{}.json", dir, command_, file_part(stand_));
}

// Removes the file only if this object wrote it, so a journal merely opened for reading survives.
// A process killed before this runs leaves its file behind, and that is how an interruption shows.
// The lock is a member and is released after this body, so the removal happens under it.
RunJournal::~RunJournal() {
  if (written_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

bool RunJournal::try_lock() {
  if (!lock_) {
    lock_ = std::make_unique<cli::FileLock>(path_, false);
    // A lock that was not obtained is dropped at once, which keeps "lock_ is set" equal to "the
    // lock is held", the test locked() makes. Calling try_lock() again while holding it changes
    // nothing.
    if (!lock_->held()) lock_.reset();
  }
  return locked();
}

bool RunJournal::locked() const { return lock_ != nullptr; }

std::optional<std::vector<JournalEntry>> RunJournal::read() const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as a journal that cannot be
  // read, not as no journal.
  if (!fs::exists(fs::symlink_status(path_, ec))) return std::nullopt;
  try {
    const json doc = json::parse(cli::read_file(path_, {}, 1u << 20));
    if (!doc.is_object()) throw InvalidValue("not a JSON object");
    if (text_member(doc, "command") != command_ || text_member(doc, "stand") != stand_)
      throw InvalidValue("the journal of another run");
    const auto objects = doc.find("objects");
    if (objects == doc.end() || !objects->is_array()) throw InvalidValue("no list of objects");
    std::vector<JournalEntry> entries;
    // One bad entry throws and rejects the whole list, so cleanup does not start on a part of it.
    for (const auto& o : *objects) entries.push_back(entry_from_json(o));
    return entries;
  } catch (const std::exception& e) {
    throw ZelvornException(fmt::format(
        "The journal {} of an interrupted {} of {} cannot be used ({}): remove what it lists by hand, then the file",
        path_, command_, stand_, e.what()));
  }
}

// To be called before the object is made: a crash in between then leaves an entry without an
// object, which clearing skips, rather than an object nobody knows of. The whole file is rewritten
// from entries_ each time, so the first call replaces an older journal; clear that one beforehand.
void RunJournal::record(JournalEntry entry) {
  if (!locked()) throw ZelvornException(fmt::format("The journal {} is not locked by this run", path_));
  if (const std::string fault = entry_fault(entry); !fault.empty())
    throw InvalidValue(fmt::format("Refusing to make {}: {}", entry.describe(), fault));
  entries_.push_back(std::move(entry));
  json objects = json::array();
  for (const auto& e : entries_) objects.push_back(entry_json(e));
  const json doc{{"command", command_}, {"stand", stand_}, {"pid", static_cast<long long>(::getpid())},
                 {"objects", objects}};
  try {
    cli::write_file_atomically(path_, doc.dump(2) + "\n", 0600);
  } catch (const std::exception& e) {
    // Takes the entry back so that entries_ keeps matching the file; the exception tells the
    // caller not to make the object.
    entries_.pop_back();
    throw ZelvornException(fmt::format("Cannot write the run journal {}: {}", path_, e.what()));
  }
  written_ = true;
}

void RunJournal::finish() {
  std::error_code ec;
  fs::remove(path_, ec);
  // Leaves nothing for the destructor to remove. The lock stays held until the journal object is
  // destroyed.
  written_ = false;
  entries_.clear();
}

// Returns true when a journal was found and dealt with, even if none of its objects existed any
// more, and false when there was none.
bool clear_interrupted_run(RunJournal& journal) {
  const auto listed = journal.read();
  if (!listed) return false;
  std::vector<std::string> removed, left;
  // Newest first, so that users go before what they use. With network, volume and domain listed
  // and the run killed before the domain was made, the domain is skipped, then the volume and the
  // network are removed.
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    if (!present(*it, journal.stand())) continue;
    spdlog::debug("Removing {}, left by an interrupted {} of {}", it->describe(), journal.command(), journal.stand());
    // Ignores failures, so the presence check that follows decides whether the object counts as
    // removed or left.
    remove_object(*it);
    (present(*it, journal.stand()) ? left : removed).push_back(it->describe());
  }
  if (!left.empty())
    throw ZelvornException(fmt::format("Could not remove what an interrupted {} of {} left: {} (listed in {})",
                                       journal.command(), journal.stand(), joined(left), journal.path()));
  if (!removed.empty())
    cli::logger().info(fmt::format("Removed what an interrupted {} of {} left: {}", journal.command(),
                                   journal.stand(), joined(removed)));
  else
    spdlog::debug("An interrupted {} of {} left nothing behind", journal.command(), journal.stand());
  // Not reached when something was left: the exception above keeps the file, so the next attempt
  // can use the same list.
  std::error_code ec;
  fs::remove(journal.path(), ec);
  return true;
}

bool clear_interrupted_bootstrap(const std::string& stand) {
  RunJournal journal("bootstrap", stand);
  std::error_code ec;
  if (!fs::exists(journal.path(), ec)) return false;
  // A lock held elsewhere means the run is alive, and its journal describes objects in use, not
  // leftovers. The caller gets false, the same as when there is no journal.
  if (!journal.try_lock()) {
    cli::logger().warning(
        fmt::format("A bootstrap of {} is running: what it makes is left to it ({})", stand, journal.path()));
    return false;
  }
  return clear_interrupted_run(journal);
}

}  // namespace zelvorn::stand
