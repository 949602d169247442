// The element manager's and the secret service's behaviour in the sandbox:
//
//   GET /v1/em/manifests/schema/   the platform's manifest schema: a small
//        OpenAPI-style document whose properties.resources.properties maps
//        resource types to models under components.schemas (with
//        `example`s and a `readOnly` property).
//   /v1/secret/ssh_keys/           a new access key is "NEW"; each read of
//        it (by id, or a listing) moves it on, to "IN_PROGRESS" and then
//        "ACTIVE", as the platform installs it on its targets. One whose
//        name contains "stuck" stays "NEW". A status sent is kept.
//
// Installed elements' resources, imports and exports are the nested
// collections /v1/em/elements/<uuid>/{resources,imports,exports}/; services,
// configs, rules and the ua collections are plain collections.
#pragma once

#include <optional>
#include <string>

#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

// A fixed document served at `path`, or nothing.
std::optional<json> em_document(const std::string& path);
// Called with a body about to be created in `collection`.
void em_on_create(const std::string& collection, json& body);
// Called before a record (`id`) or the whole collection (empty `id`) is read.
void em_on_read(Store& store, const std::string& collection, const std::string& id = {});

}  // namespace zelvorn::sandbox
