// Compute nodes and sets in the sandbox go through the states a scheduler
// reports: a new one is "BUILDING", each read of it (by id, or any listing
// of its collection) moves it on, to "STARTING" and then "ACTIVE". One whose
// name starts with "stuck" is "ERROR" from the start and stays there, for
// the waits that never end. A status sent by the caller is kept.
#pragma once

#include <functional>
#include <string>

#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

// Applies `advance` (true when it changed the record) to the record `id`,
// or to every record of the collection when `id` is empty.
void step_records(Store& store, const std::string& collection, const std::string& id,
                  const std::function<bool(json&)>& advance);

// Called with a body about to be created in `collection`.
void provision_on_create(const std::string& collection, json& body);
// Called before a record (`id`) or the whole collection (empty `id`) is read.
void provision_on_read(Store& store, const std::string& collection, const std::string& id = {});

}  // namespace zelvorn::sandbox
