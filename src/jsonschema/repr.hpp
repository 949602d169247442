// JSON values written as Python literals, the way validation messages show
// them: 'text', 1.0, True, None, ['a', 1], {'k': 'v'}.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::jsonschema {

std::string python_repr(const nlohmann::ordered_json& value);

// A float as Python prints it: shortest round-trip digits, "1.0", "1e+16", "1e-05".
std::string python_float_repr(double value);

}  // namespace zelvorn::jsonschema
