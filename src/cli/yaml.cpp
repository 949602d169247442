#include "cli/yaml.hpp"


#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cli/errors.hpp"
#include "cli/pyrepr.hpp"
#include "jsonschema/load.hpp"

namespace zelvorn::cli {

using json = nlohmann::ordered_json;

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point (or -1 for a
// malformed byte) and advances `i`.
long next_code_point(const std::string& s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  if (extra < 0 || i + extra >= s.size()) {
    ++i;
    return -1;
  }
  long cp = c & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) {
    auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (t & 0x3f);
  }
  i += extra + 1;
  return cp;
}

// Characters a YAML file may not hold as they are (controls, the C1 block,
// the Unicode line and paragraph separators, the byte-order mark and the
// non-characters): a double-quoted scalar writes them as escapes.
bool needs_escape(long cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0xfeff ||
         cp == 0xfffe || cp == 0xffff || (cp >= 0xd800 && cp <= 0xdfff);
}

bool has_escapes(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    long cp = next_code_point(s, i);
    if (cp >= 0 && needs_escape(cp)) return true;
  }
  return false;
}

// Texts that other YAML 1.1 readers type although this program's loader
// keeps them as text: timestamps ("2001-12-14", …), "=", "<<" and the
// one-letter booleans.
bool typed_by_other_readers(const std::string& s) {
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  if (digit(0) && digit(1) && digit(2) && digit(3) && s.size() > 5 && s[4] == '-' && digit(5)) return true;
  return s == "=" || s == "<<" || s == "y" || s == "Y" || s == "n" || s == "N";
}

// Whether a plain (unquoted) scalar reads back as this very text. The type
// comes from the loader's own resolution, so writer and reader cannot
// disagree; the rest is the syntax of plain scalars.
bool plain_ok(const std::string& s) {
  if (s.empty()) return false;
  json back = jsonschema::resolve_plain_scalar(s);
  if (!back.is_string() || back.get_ref<const std::string&>() != s) return false;
  if (typed_by_other_readers(s)) return false;
  static const std::string lead = "-?:,[]{}#&*!|>'\"%@`";
  if (lead.find(s[0]) != std::string::npos) {
    // "-x", "?x", ":x" are fine when followed by a non-blank.
    if (!((s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' ')) return false;
  }
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  if (s.rfind("---", 0) == 0 || s.rfind("...", 0) == 0) return false;
  return !has_escapes(s);
}

std::string double_quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    long cp = next_code_point(s, i);
    switch (cp) {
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
        if (cp >= 0 && needs_escape(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, cp <= 0xff ? "\\x%02lX" : "\\u%04lX", cp);
          out += buf;
        } else {
          out.append(s, start, i - start);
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
      if (has_escapes(s)) return double_quoted(s);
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
  static constexpr size_t kLongestImplicitKey = 1000;  // below the readers' limit of 1024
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
      std::string key = scalar_text(json(kv->first));
      if (key.size() > kLongestImplicitKey) {
        // A reader takes an implicit key of at most 1024 characters: a
        // longer one is written as an explicit key ("? key" then ": value").
        out += "? " + key + "\n" + pad(indent) + ":";
      } else {
        out += key + ":";
      }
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
