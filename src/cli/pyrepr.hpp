// Text forms of data values as the platform's users know them from its
// other tools: True/False/None, floats in shortest round-trip form with
// Python's switch to exponent notation, lists and mappings in literal form.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {

std::string py_float(double value);                   // 1.0, 0.1, 1e-07, inf, nan
std::string py_repr(const nlohmann::ordered_json& v);  // 'text', ['a', 1], {'k': True}
std::string py_str(const nlohmann::ordered_json& v);   // like py_repr, but a text is bare

}  // namespace zelvorn::cli
