#include "cli/yaml.hpp"


#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "cli/errors.hpp"
#include "cli/pyrepr.hpp"
#include "jsonschema/load.hpp"

namespace zelvorn::cli {

using json = nlohmann::ordered_json;

namespace {

const std::regex& int_re() {
  static const std::regex re(R"(^[-+]?(0|[1-9][0-9_]*)$)");
  return re;
}
const std::regex& float_re() {
  static const std::regex re(R"(^[-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?$)");
  return re;
}

bool is_null_word(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_word(const std::string& s) {
  static const char* yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* no[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  for (auto* w : yes)
    if (s == w) return true;
  for (auto* w : no)
    if (s == w) return false;
  return std::nullopt;
}

// Resolves a plain scalar to the type a YAML 1.1 safe loader gives it.
json resolve_plain(const std::string& s) {
  if (is_null_word(s)) return nullptr;
  if (auto b = bool_word(s)) return *b;
  if (std::regex_match(s, int_re())) {
    std::string digits;
    for (char c : s)
      if (c != '_') digits += c;
    try {
      return std::stoll(digits);
    } catch (...) {
      return s;
    }
  }
  if (s.size() > 2 && (s.rfind("0x", 0) == 0 || s.rfind("0o", 0) == 0)) {
    try {
      size_t pos = 0;
      long long v = std::stoll(s.substr(2), &pos, s[1] == 'x' ? 16 : 8);
      if (pos == s.size() - 2) return v;
    } catch (...) {
    }
  }
  if (s != "." && std::regex_match(s, float_re())) {
    std::string digits;
    for (char c : s)
      if (c != '_') digits += c;
    try {
      return std::stod(digits);
    } catch (...) {
      return s;
    }
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return INFINITY;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  return s;
}

// Whether a plain (unquoted) scalar would read back as this very text.
bool plain_ok(const std::string& s) {
  if (s.empty()) return false;
  json back = resolve_plain(s);
  if (!back.is_string()) return false;
  static const std::string lead = "-?:,[]{}#&*!|>'\"%@`";
  if (lead.find(s[0]) != std::string::npos) {
    // "-x", "?x", ":x" are fine when followed by a non-blank.
    if (!((s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' ')) return false;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (s == "-" || s == "---" || s == "...") return false;
  if (s.find(", ") != std::string::npos && false) return false;
  return true;
}

std::string double_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string scalar_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return v.dump();
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      std::string s = py_float(d);
      // YAML 1.1 wants a dot and a signed exponent.
      auto e = s.find('e');
      if (e != std::string::npos && s.find('.') == std::string::npos) s.insert(e, ".0");
      return s;
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (plain_ok(s)) return s;
      for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return double_quoted(s);
      }
      std::string out = "'";
      for (char c : s) {
        out += c;
        if (c == '\'') out += '\'';
      }
      return out + "'";
    }
    default:
      return v.dump();
  }
}

struct Emitter {
  const YamlStyle& style;
  std::string out;

  static std::string pad(int n) { return std::string(std::max(n, 0), ' '); }

  std::vector<const std::pair<const std::string, json>*> keys_of(const json& m) {
    std::vector<const std::pair<const std::string, json>*> keys;
    for (auto it = m.begin(); it != m.end(); ++it) {
      (void)it;
    }
    for (const auto& kv : m.get_ref<const json::object_t&>()) keys.push_back(&kv);
    if (style.sort_keys) {
      std::stable_sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    return keys;
  }

  static bool is_scalar(const json& v) {
    return !(v.is_object() || v.is_array()) || v.empty();
  }

  static std::string inline_text(const json& v) {
    if (v.is_object()) return "{}";
    if (v.is_array()) return "[]";
    return scalar_text(v);
  }

  // Writes a mapping whose first line continues the current one when
  // `first_inline` (after a list dash).
  void mapping(const json& m, int indent, bool first_inline) {
    bool first = true;
    for (auto* kv : keys_of(m)) {
      if (!(first && first_inline)) out += pad(indent);
      first = false;
      out += scalar_text(json(kv->first)) + ":";
      value_after_key(kv->second, indent);
    }
  }

  void value_after_key(const json& v, int indent) {
    if (is_scalar(v)) {
      out += " " + inline_text(v) + "\n";
    } else if (v.is_object()) {
      out += "\n";
      mapping(v, indent + style.indent, false);
    } else {
      out += "\n";
      sequence(v, indent + style.seq_indent, false);
    }
  }

  void sequence(const json& s, int indent, bool first_inline) {
    bool first = true;
    for (const auto& item : s) {
      if (!(first && first_inline)) out += pad(indent);
      first = false;
      out += "-";
      if (is_scalar(item)) {
        out += " " + inline_text(item) + "\n";
      } else if (item.is_object()) {
        out += " ";
        mapping(item, indent + 2, true);
      } else {
        out += " ";
        sequence(item, indent + 2, true);
      }
    }
  }
};

}  // namespace

json parse_yaml(const std::string& text, const std::string& source) {
  // One loader for the whole program: plain data, YAML 1.1 scalars, limits.
  return jsonschema::parse_yaml(text, source);
}

json load_yaml_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFound("File " + path + " not found");
  std::stringstream buf;
  buf << in.rdbuf();
  return parse_yaml(buf.str(), path);
}

std::string dump_yaml(const json& value, const YamlStyle& style) {
  Emitter e{style, {}};
  if (value.is_object() && !value.empty()) {
    e.mapping(value, 0, false);
  } else if (value.is_array() && !value.empty()) {
    e.sequence(value, style.seq_indent, false);
  } else {
    e.out = Emitter::inline_text(value) + "\n";
  }
  return e.out;
}

std::string dump_yaml_to_str(const json& value) { return dump_yaml(value, kListingStyle); }

}  // namespace zelvorn::cli
