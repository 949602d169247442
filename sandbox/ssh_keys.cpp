/*
 * Moves access keys from one status to the next as they are read and mirrors active ones as lines
 * in a text file. The create hook marks the body before it is stored, the read hook edits stored
 * records in place and then tells the store, and the delete hook needs the record still present to
 * know which line to drop. None of them acts on other collections.
 */
#include "sandbox/ssh_keys.hpp"

#include <fstream>
#include <sstream>

namespace zelvorn::sandbox {

namespace {

constexpr const char* SSH_KEYS = "/v1/secret/ssh_keys/";

// Adding and deleting both go through here, so the line written is the line later compared:
// "ssh-rsa AAA\r\n" gives "ssh-rsa AAA" each time. An absent or non-text key gives "".
std::string key_line(const json& record) {
  const json key = record.value("target_public_key", json());
  if (!key.is_string()) return "";
  std::string line = key.get<std::string>();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // One line only: a key with a line break could add more than itself.
  return line.find('\n') == std::string::npos ? line : "";
}

// One step on (NEW, IN_PROGRESS, ACTIVE); a key whose name holds "stuck"
// never moves. True when the status changed.
bool activate(json& record, const std::string& authorized_keys) {
  if (!record.is_object()) return false;
  const json name = record.value("name", json(""));
  if (name.is_string() && name.get<std::string>().find("stuck") != std::string::npos) return false;
  const json status = record.value("status", json());
  if (status == "NEW") {
    record["status"] = "IN_PROGRESS";
    return true;
  }
  if (status != "IN_PROGRESS") return false;
  record["status"] = "ACTIVE";
  std::string line = key_line(record);
  // The status moves on even when no file is set or the key is unusable; only the append is
  // skipped.
  if (!authorized_keys.empty() && !line.empty()) std::ofstream(authorized_keys, std::ios::app) << line << "\n";
  return true;
}

}  // namespace

void ssh_key_on_create(const std::string& collection, json& body) {
  // Store::create fills in "ACTIVE" when there is no status, so "NEW" has to be set before that.
  if (collection != SSH_KEYS || !body.is_object() || body.contains("status")) return;
  body["status"] = "NEW";
}

void ssh_key_on_read(Store& store, const std::string& collection, const std::string& id,
                     const std::string& authorized_keys) {
  if (collection != SSH_KEYS) return;
  bool changed = false;
  if (!id.empty()) {
    if (json* record = store.find(collection, id)) changed = activate(*record, authorized_keys);
  } else {
    // The list holds copies, so each uuid is looked up again to reach the stored record.
    for (const auto& listed : store.records(collection)) {
      const json uuid = listed.value("uuid", json());
      if (json* record = uuid.is_string() ? store.find(collection, uuid.get<std::string>()) : nullptr)
        changed = activate(*record, authorized_keys) || changed;
    }
  }
  if (changed) store.changed(collection);
}

void ssh_key_on_delete(Store& store, const std::string& collection, const std::string& id,
                       const std::string& authorized_keys) {
  if (collection != SSH_KEYS || authorized_keys.empty()) return;
  const json* record = store.find(collection, id);
  std::string gone = record ? key_line(*record) : "";
  if (gone.empty()) return;
  std::ifstream in(authorized_keys);
  std::ostringstream kept;
  for (std::string line; std::getline(in, line);) {
    // The comparison covers the whole line, and repeated copies of the key all go.
    if (line != gone) kept << line << "\n";
  }
  in.close();
  std::ofstream(authorized_keys, std::ios::trunc) << kept.str();
}

}  // namespace zelvorn::sandbox
