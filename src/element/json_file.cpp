/*
 * Reads JSON files into ordered_json and writes them back as indented ASCII text. A write first
 * builds the whole text in json_text, through sorted_copy when keys must be sorted, and then hands
 * it to write_file_atomically. Failures to open, parse or write are turned into errors that name
 * the path.
 */
#include "element/json_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "element/errors.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"

namespace zelvorn::build {

namespace {

// std::map keeps object members sorted by their UTF-8 bytes, which is the
// order of their code points.
nlohmann::json sorted_copy(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& item : value.items()) out[item.key()] = sorted_copy(item.value());
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : value) out.push_back(sorted_copy(item));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    // Signed and unsigned numbers are copied apart, so that values above the int64 range, such as
    // 18446744073709551615, survive.
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

}  // namespace

nlohmann::ordered_json read_json_file(const std::string& path, const std::string& what) {
  std::error_code ec;
  // A directory also ends here as not found, because only regular files pass.
  if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFound(what + " " + path + " not found");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InventoryError("Unable to read " + path + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return nlohmann::ordered_json::parse(buffer.str());
  } catch (const nlohmann::json::parse_error& e) {
    throw InventoryError(what + " " + path + " is not valid JSON: " + e.what());
  }
}

std::string json_text(const nlohmann::ordered_json& value, bool sort_keys) {
  if (sort_keys) return sorted_copy(value).dump(2, ' ', true);
  return value.dump(2, ' ', true);
}

void write_json_file(const std::string& path, const nlohmann::ordered_json& value, bool sort_keys) {
  // Built before the file is touched: dump throws on a string that is not valid UTF-8, and the old
  // file then stays as it was. That exception is passed on without the "Unable to write" text.
  const std::string text = json_text(value, sort_keys);
  try {
    cli::write_file_atomically(path, text, 0644);
  } catch (const std::exception& e) {
    throw ZelvornException("Unable to write " + path + ": " + e.what());
  }
}

}  // namespace zelvorn::build
