// Reading and writing the JSON files of inventories and repositories.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::build {

// Parses the JSON file at `path`. Throws FileNotFound "<what> <path> not
// found" when it is missing and InventoryError "<what> <path> is not valid
// JSON: <reason>" when it cannot be parsed (empty or truncated files included).
nlohmann::ordered_json read_json_file(const std::string& path, const std::string& what = "File");

// The JSON text with two-space indentation (no final line break); with
// `sort_keys` the members of every object are sorted. Non-ASCII characters
// are written as \u escapes.
std::string json_text(const nlohmann::ordered_json& value, bool sort_keys);

// Writes json_text(value, sort_keys) to `path`, replacing the file whole
// (temporary file beside it, forced to disk, renamed over it, mode 0644): an
// interrupted write leaves the old file or the new one, never a part.
void write_json_file(const std::string& path, const nlohmann::ordered_json& value, bool sort_keys);

}  // namespace zelvorn::build
