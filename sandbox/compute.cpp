/*
 * Gives new nodes and sets a first status and moves stored ones along at each read. The create
 * hook edits the body before it is stored, while the read hook hands the local advance function to
 * step_records. That walker knows nothing of statuses, so other collections can use it with a step
 * of their own.
 */
#include "sandbox/compute.hpp"

namespace zelvorn::sandbox {

namespace {

bool provisioned(const std::string& collection) {
  return collection == "/v1/compute/nodes/" || collection == "/v1/compute/sets/";
}

// One step on; true when the status changed.
bool advance(json& record) {
  if (!record.is_object()) return false;
  const json status = record.value("status", json());
  if (status == "BUILDING") {
    record["status"] = "STARTING";
  } else if (status == "STARTING") {
    record["status"] = "ACTIVE";
  } else {
    return false;
  }
  return true;
}

}  // namespace

void provision_on_create(const std::string& collection, json& body) {
  if (!provisioned(collection) || !body.is_object() || body.contains("status")) return;
  const json name = body.value("name", json(""));
  // The prefix has to stand at the very start: "stuck-1" matches, "unstuck" does not.
  const bool stuck = name.is_string() && name.get<std::string>().rfind("stuck", 0) == 0;
  body["status"] = stuck ? "ERROR" : "BUILDING";
}

void step_records(Store& store, const std::string& collection, const std::string& id,
                  const std::function<bool(json&)>& advance) {
  bool changed = false;
  if (!id.empty()) {
    if (json* record = store.find(collection, id)) changed = advance(*record);
  } else {
    for (const auto& listed : store.records(collection)) {
      const json uuid = listed.value("uuid", json());
      // The step is called before "|| changed", since the other order would skip the remaining
      // records after the first change.
      if (json* record = uuid.is_string() ? store.find(collection, uuid.get<std::string>()) : nullptr)
        changed = advance(*record) || changed;
    }
  }
  if (changed) store.changed(collection);
}

void provision_on_read(Store& store, const std::string& collection, const std::string& id) {
  if (provisioned(collection)) step_records(store, collection, id, advance);
}

}  // namespace zelvorn::sandbox
