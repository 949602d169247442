// URI references as `$ref` and `id` use them.
#pragma once

#include <string>
#include <string_view>

namespace zelvorn::jsonschema {

// Resolves `reference` against `base` (RFC 3986, section 5.2). Either may be
// relative; an empty base leaves the reference as it is, minus dot segments.
std::string resolve_uri(std::string_view base, std::string_view reference);

// Decodes %XX sequences; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace zelvorn::jsonschema
