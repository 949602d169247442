// The element manager's and the secret service's behaviour in the sandbox:
//
//   GET /v1/em/manifests/schema/   the platform's manifest schema: a small
//        OpenAPI-style document whose properties.resources.properties maps
//        resource types to models under components.schemas (with
//        `example`s and a `readOnly` property).
//   (access keys of /v1/secret/ssh_keys/ step on as sandbox/ssh_keys.hpp says)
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

}  // namespace zelvorn::sandbox
