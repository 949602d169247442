// Loads JSON text into an ordered document without the quadratic copying
// that building ordered objects key by key causes for large inputs.
#pragma once

#include <string_view>

#include "jinja/value.hpp"

namespace zelvorn::jinja {

// Parses `text`; throws nlohmann::json::parse_error on malformed input.
// Keys keep their order; a repeated key keeps its first place and last value.
Json load_json(std::string_view text);

}  // namespace zelvorn::jinja
