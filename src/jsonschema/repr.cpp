#include "jsonschema/repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace zelvorn::jsonschema {
namespace {

// Containers nested deeper than this are written as [...] / {...}, so that a
// hostile instance cannot exhaust the stack through a message.
constexpr int kMaxReprDepth = 100;

// Code points Python's str.isprintable() rejects, among those that matter in
// practice: controls, the Latin-1 and general format characters, separators.
bool is_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return false;
    if (cp == 0x1680 || cp == 0x180e || (cp >= 0x2000 && cp <= 0x200f)) return false;
    if ((cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x2064)) return false;
    if (cp == 0x3000 || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    if (cp >= 0xe000 && cp <= 0xf8ff) return false;  // private use
    return true;
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// A malformed byte is returned as itself (0x80-0xff) and consumes one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    int extra = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0 || i + static_cast<size_t>(extra) >= s.size()) {
        ++i;
        return b;
    }
    char32_t cp = extra == 0 ? b : b & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
        if (i + k >= s.size() || (byte(i + k) & 0xc0) != 0x80) {
            ++i;
            return b;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3f);
    }
    i += extra + 1;
    return cp;
}

void append_string_repr(std::string& out, const std::string& s) {
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    for (size_t i = 0; i < s.size();) {
        size_t start = i;
        char32_t cp = next_code_point(s, i);
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (i - start == 1 && cp >= 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));  // malformed byte
        } else if (is_printable(cp)) {
            out.append(s, start, i - start);
        } else if (cp <= 0xff) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xffff) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    out += quote;
}

void append_repr(std::string& out, const nlohmann::ordered_json& v, int depth) {
    using value_t = nlohmann::ordered_json::value_t;
    switch (v.type()) {
    case value_t::null:
        out += "None";
        return;
    case value_t::boolean:
        out += v.get<bool>() ? "True" : "False";
        return;
    case value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return;
    case value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return;
    case value_t::number_float:
        out += python_float_repr(v.get<double>());
        return;
    case value_t::string:
        append_string_repr(out, v.get_ref<const std::string&>());
        return;
    case value_t::array: {
        if (depth >= kMaxReprDepth) {
            out += "[...]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            append_repr(out, item, depth + 1);
        }
        out += ']';
        return;
    }
    case value_t::object: {
        if (depth >= kMaxReprDepth) {
            out += "{...}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            append_string_repr(out, key);
            out += ": ";
            append_repr(out, item, depth + 1);
        }
        out += '}';
        return;
    }
    case value_t::binary:
        out += "b''";
        return;
    case value_t::discarded:
        out += "None";
        return;
    }
}

}  // namespace

std::string python_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest round-trip digits in scientific form: "-1.2345e+17".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    std::string out = sign;
    if (exponent >= -5 + 1 && exponent < 16) {
        int point = exponent + 1;  // digits before the decimal point
        int n = static_cast<int>(digits.size());
        if (point <= 0) {
            out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        } else if (point >= n) {
            out += digits + std::string(static_cast<size_t>(point - n), '0') + ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    return out;
}

std::string python_repr(const nlohmann::ordered_json& value) {
    std::string out;
    append_repr(out, value, 0);
    return out;
}

}  // namespace zelvorn::jsonschema
