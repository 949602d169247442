// Schemas every validator knows by URI without fetching them.
#pragma once

#include <optional>
#include <string_view>

namespace zelvorn::jsonschema {

// The JSON text of a well-known schema, by its URI without fragment.
std::optional<std::string_view> builtin_schema(std::string_view uri);

}  // namespace zelvorn::jsonschema
