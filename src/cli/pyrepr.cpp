/*
 * Renders doubles and JSON values as Python literal text. py_repr recurses through lists and
 * objects, passing floats to py_float and both strings and object keys to quote_text. py_str
 * differs at the top level only: a lone string comes out bare, while strings inside a list keep
 * their quotes.
 */
#include "cli/pyrepr.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelvorn::cli {

std::string py_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest digits that round-trip, then laid out the way repr() does.
  char buf[64];
  // Scientific form separates digits from exponent: 1234.5 becomes "1.2345e+03", so digits is
  // "12345" and exponent is 3, from which the code below rebuilds "1234.5".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Fixed notation covers exponents -4 to 15: 0.0001 stays "0.0001" but 0.00001 gives "1e-05", and
  // 1e15 is written out while 1e16 gives "1e+16".
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // No digits are left for the fraction, so zeros fill up to the point: 1500 has digits "15"
      // and exponent 3, gets two zeros and ends as "1500.0".
      if (static_cast<int>(digits.size()) <= exponent + 1) {
        out = digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
      }
    } else {
      // For 0.0025 the exponent is -3, so two zeros go before "25".
      out = "0." + std::string(-exponent - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // The exponent has at least two digits: 1e-7 gives "1e-07", 1e100 gives "1e+100".
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp;
  }
  return negative ? "-" + out : out;
}

// A text holding both kinds of quote is put in single quotes with its single quotes escaped. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 sequences whole.
static std::string quote_text(const std::string& s) {
  // Single quotes unless the text holds a single quote and no double quote.
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(q) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

std::string py_repr(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "None";
    case nlohmann::ordered_json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::number_integer:
      return std::to_string(v.get<long long>());
    // Kept apart from signed integers so that values above the signed 64-bit range do not turn
    // negative.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return std::to_string(v.get<unsigned long long>());
    case nlohmann::ordered_json::value_t::number_float:
      return py_float(v.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return quote_text(v.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (auto& item : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(item);
      }
      return out + "]";
    }
    case nlohmann::ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(key) + ": " + py_repr(item);
      }
      return out + "}";
    }
    // Reached by binary and discarded values, which have no case above.
    default:
      return v.dump();
  }
}

std::string py_str(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return py_repr(v);
}

}  // namespace zelvorn::cli
