// Reading schemas and instances from JSON or YAML files into ordered_json,
// keeping the order of mapping keys.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvorn::jsonschema {

// The file cannot be read or does not parse; the message names the file.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Plain scalars resolve as a YAML 1.1 loader of plain data resolves them:
// null/~/empty, true/false/yes/no/on/off, decimal, 0x, 0-prefixed octal, 0b and
// sexagesimal integers, floats with a '.', .inf and .nan; everything else,
// timestamps included, stays text. Quoted and block scalars are text. Merge
// keys (<<) are applied. Documents nested more than 1000 levels deep or
// expanding (through aliases) to more than a million values are refused.
// Throws LoadError; `source` names the text in messages.
nlohmann::ordered_json parse_yaml(std::string_view text, const std::string& source = "<text>");

// What `parse_yaml` makes of this text written as an untagged plain scalar.
// Writers decide with it whether a text may stand unquoted.
nlohmann::ordered_json resolve_plain_scalar(const std::string& text);

// Strict JSON, with the same depth bound.
nlohmann::ordered_json parse_json(std::string_view text, const std::string& source = "<text>");

// A ".json" file is read as JSON, anything else as YAML.
nlohmann::ordered_json load_json_or_yaml_file(const std::string& path);

}  // namespace zelvorn::jsonschema
