// YAML reading (plain data only, with limits against hostile documents) and
// the block-style writer whose layouts the program's files and outputs use.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {

struct YamlStyle {
  bool sort_keys = false;
  int indent = 2;      // indentation of nested mappings
  int seq_indent = 0;  // where a list's dash stands, relative to its parent key
};

// The settings file's layout: sorted keys, two-space indentation, list items
// at the indentation of their parent key.
inline constexpr YamlStyle kSettingsStyle{true, 2, 0};
// Listings: list items indented by four, their dash two columns in.
inline constexpr YamlStyle kListingStyle{false, 2, 2};

// Parses one YAML document into plain data (mappings keep their key order;
// scalars resolve as a YAML 1.1 safe loader resolves them). An empty
// document gives null. Throws std::runtime_error (jsonschema::LoadError)
// naming `source` on malformed input, and refuses documents that nest
// deeper than 1000 levels or expand aliases into more than a million values.
nlohmann::ordered_json parse_yaml(const std::string& text, const std::string& source = "<text>");
// Reads and parses a file; throws FileNotFound when it is missing.
nlohmann::ordered_json load_yaml_file(const std::string& path);

std::string dump_yaml(const nlohmann::ordered_json& value, const YamlStyle& style = {});
// Listing form of a list or mapping.
std::string dump_yaml_to_str(const nlohmann::ordered_json& value);

}  // namespace zelvorn::cli
