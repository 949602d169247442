// JSON equality as JSON Schema defines it: numbers compare by value (1 == 1.0),
// object members regardless of order, booleans never equal numbers.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

namespace zelvorn::jsonschema {

bool json_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

// Consistent with json_equal: equal values have equal hashes.
std::size_t json_hash(const nlohmann::ordered_json& value);

// Numeric comparison without rounding between integers and floats: <0, 0, >0.
int compare_numbers(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace zelvorn::jsonschema
