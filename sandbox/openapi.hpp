// The API description the sandbox serves at "<prefix>/specifications/3.0.3"
// (authenticated, like the index): a small OpenAPI 3.0.3 document naming the
// collections it knows.
#pragma once

#include <nlohmann/json.hpp>

namespace zelvorn::sandbox {

nlohmann::ordered_json openapi_document();

}  // namespace zelvorn::sandbox
