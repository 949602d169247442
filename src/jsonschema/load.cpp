/*
 * Turns YAML or JSON text into one JSON tree and reports bad input as LoadError, prefixed with the
 * source name. A file is read whole, then parsed according to its extension. For YAML, yaml-cpp
 * builds a node tree that YamlConverter walks recursively, and plain scalars get their type from
 * resolve_plain_scalar, which tests the text against the null, bool, int and float forms in turn.
 * The to_ functions do no checking of their own: they rely on the matching form having accepted
 * the text first.
 */
#include "jsonschema/load.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "jsonschema/regex.hpp"

namespace zelvorn::jsonschema {
namespace {

using json = nlohmann::ordered_json;

constexpr int kMaxLoadDepth = 1000;
constexpr std::size_t kMaxValues = 1'000'000;

// Any search result other than found counts as no match, so the text falls through to the next
// form.
bool matches(const Regex& regex, const std::string& text) { return regex.search(text) == Regex::Result::found; }

// The empty last alternative makes an empty scalar null, as in a key with nothing after its colon.
const Regex& null_form() {
    static const Regex r("^(?:~|null|Null|NULL|)$");
    return r;
}
const Regex& bool_form() {
    static const Regex r("^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$");
    return r;
}
// The alternatives are binary, octal, decimal, hexadecimal and base 60. A text such as 089 fits
// none of them, nor a float, and stays a string.
const Regex& int_form() {
    static const Regex r(
        "^(?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
        "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$");
    return r;
}
const Regex& float_form() {
    static const Regex r(
        "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
        "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN))$");
    return r;
}

// Splits off the sign and drops '_' separators.
std::pair<bool, std::string> unsign(const std::string& text) {
    std::string value;
    for (char c : text)
        if (c != '_') value += c;
    bool negative = !value.empty() && value[0] == '-';
    if (!value.empty() && (value[0] == '-' || value[0] == '+')) value.erase(0, 1);
    return {negative, value};
}

// Picks the narrowest loss: exact is used while it fits 64 bits, and magnitude, the same number in
// floating point, only when it does not.
json make_integer(bool negative, long double magnitude, std::uint64_t exact, bool overflow) {
    if (!overflow) {
        if (!negative) return json(exact);
        // The negative range reaches one further than the positive, to 2^63. Subtracting from 0 in
        // unsigned arithmetic avoids negating a signed minimum: for 5 it wraps to 2^64 - 5, which
        // the cast turns into -5.
        if (exact <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            return json(static_cast<std::int64_t>(0 - exact));
    }
    return json(static_cast<double>(negative ? -magnitude : magnitude));  // beyond 64 bits
}

json to_integer(const std::string& text) {
    auto [negative, value] = unsign(text);
    unsigned base = 10;
    std::string digits = value;
    if (value.rfind("0b", 0) == 0) {
        base = 2;
        digits = value.substr(2);
    } else if (value.rfind("0x", 0) == 0) {
        base = 16;
        digits = value.substr(2);
    } else if (value.size() > 1 && value[0] == '0') {
        // The leading 0 stays in digits, where it adds nothing: "010" gives 0, 1, then 8.
        base = 8;
    } else if (value.find(':') != std::string::npos) {
        // Base 60, each part worth sixty of the next: "1:30:00" runs through 1 and 90 to 5400.
        long double total = 0;
        std::uint64_t exact = 0;
        bool overflow = false;
        std::stringstream parts(value);
        for (std::string part; std::getline(parts, part, ':');) {
            std::uint64_t n = std::stoull(part);
            total = total * 60 + static_cast<long double>(n);
            overflow = overflow || __builtin_mul_overflow(exact, 60u, &exact) || __builtin_add_overflow(exact, n, &exact);
        }
        return make_integer(negative, total, exact, overflow);
    }
    long double total = 0;
    std::uint64_t exact = 0;
    bool overflow = false;
    for (char c : digits) {
        unsigned d = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        total = total * base + d;
        // Once overflow is set, the short circuit stops updating exact, which is then meaningless;
        // total carries on as the approximate result.
        overflow = overflow || __builtin_mul_overflow(exact, base, &exact) || __builtin_add_overflow(exact, d, &exact);
    }
    return make_integer(negative, total, exact, overflow);
}

json to_float(const std::string& text) {
    auto [negative, value] = unsign(text);
    // Lower case lets one comparison cover .inf, .Inf and .INF.
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double sign = negative ? -1.0 : 1.0;
    if (value == ".inf") return json(sign * std::numeric_limits<double>::infinity());
    if (value == ".nan") return json(std::numeric_limits<double>::quiet_NaN());
    // Base 60 with a fraction in the last part: "1:30.5" is 1 * 60 + 30.5 = 90.5.
    if (value.find(':') != std::string::npos) {
        double total = 0;
        std::stringstream parts(value);
        for (std::string part; std::getline(parts, part, ':');) total = total * 60 + std::stod(part);
        return json(sign * total);
    }
    double d = 0;
    std::from_chars(value.data(), value.data() + value.size(), d);
    return json(sign * d);
}

// Expects text that bool_form accepted, so it is not empty and the first letter decides, except
// that "on" and "off" need the second.
bool is_true(const std::string& text) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return c == 'y' || c == 't' || (c == 'o' && std::tolower(static_cast<unsigned char>(text[1])) == 'n');
}

}  // namespace

json resolve_plain_scalar(const std::string& text) {
    // Each form can only start with certain characters; most text starts with none of them.
    char first = text.empty() ? '\0' : text[0];
    auto starts_with_one_of = [&](std::string_view set) { return set.find(first) != std::string_view::npos; };
    if ((text.empty() || starts_with_one_of("~nN")) && matches(null_form(), text)) return nullptr;
    if (starts_with_one_of("yYnNtTfFoO") && matches(bool_form(), text)) return is_true(text);
    // Integers are tried before floats, so 10 stays an integer while 10.0 becomes a float. Text
    // that fits no form, such as 1.2.3, is returned as a string.
    if (starts_with_one_of("-+0123456789") && matches(int_form(), text)) return to_integer(text);
    if (starts_with_one_of("-+0123456789.") && matches(float_form(), text)) return to_float(text);
    return text;
}

namespace {

// Converts one document per instance, since values_ is not reset. It holds source_ by reference,
// so the string must outlive the converter.
class YamlConverter {
public:
    explicit YamlConverter(const std::string& source) : source_(source) {}

    json convert(const YAML::Node& node, int depth) {
        if (depth > kMaxLoadDepth) fail(node, fmt::format("nested more than {} levels deep", kMaxLoadDepth));
        // An aliased node is converted again at each use, so this limits the expanded size, which
        // can far exceed that of the text.
        if (++values_ > kMaxValues) fail(node, fmt::format("expands to more than {} values", kMaxValues));
        switch (node.Type()) {
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: return nullptr;
        case YAML::NodeType::Scalar: return scalar(node);
        case YAML::NodeType::Sequence: {
            json out = json::array();
            for (const auto& item : node) out.push_back(convert(item, depth + 1));
            return out;
        }
        case YAML::NodeType::Map: return mapping(node, depth);
        }
        return nullptr;
    }

private:
    [[noreturn]] void fail(const YAML::Node& node, const std::string& what) const {
        // yaml-cpp counts lines and columns from 0, messages from 1. A null mark has no position
        // to report.
        auto mark = node.Mark();
        if (mark.is_null()) throw LoadError(fmt::format("{}: {}", source_, what));
        throw LoadError(fmt::format("{}: line {}, column {}: {}", source_, mark.line + 1, mark.column + 1, what));
    }

    json scalar(const YAML::Node& node) const {
        const std::string& text = node.Scalar();
        const std::string& tag = node.Tag();
        // yaml-cpp gives quoted scalars the tag "!" and plain ones "?", so "123" in quotes stays a
        // string while a bare 123 becomes a number.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
        if (tag == "?" || tag.empty()) return resolve_plain_scalar(text);
        if (tag == "tag:yaml.org,2002:null" && matches(null_form(), text)) return nullptr;
        if (tag == "tag:yaml.org,2002:bool" && matches(bool_form(), text)) return is_true(text);
        if (tag == "tag:yaml.org,2002:int" && matches(int_form(), text)) return to_integer(text);
        // Integer forms are accepted too, so 3 tagged as a float gives 3.0. Text that does not fit
        // its tag, and unknown tags, end in the failure below.
        if (tag == "tag:yaml.org,2002:float" && (matches(float_form(), text) || matches(int_form(), text)))
            return to_float(text);
        fail(node, fmt::format("cannot read '{}' with the tag '{}'", text, tag));
    }

    // Keys keep their written text and skip type resolution, so 1 becomes "1" and yes stays "yes".
    std::string key_text(const YAML::Node& key) const {
        if (key.IsScalar()) return key.Scalar();
        if (key.IsNull()) return "null";
        fail(key, "a mapping key must be a scalar");
    }

    // A quoted "<<" carries the tag "!" and is therefore an ordinary key.
    static bool is_merge_key(const YAML::Node& key) {
        return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
    }

    json mapping(const YAML::Node& node, int depth) {
        json merged = json::object();  // pairs taken from `<<` keys come first
        json own = json::object();
        bool has_merge = false;
        for (auto it = node.begin(); it != node.end(); ++it) {
            const YAML::Node key = it->first;
            const YAML::Node value = it->second;
            if (is_merge_key(key)) {
                has_merge = true;
                std::vector<json> sources;
                if (value.IsMap()) {
                    sources.push_back(convert(value, depth + 1));
                } else if (value.IsSequence()) {
                    for (const auto& item : value) {
                        if (!item.IsMap()) fail(item, "a merge key takes a mapping or a list of mappings");
                        sources.push_back(convert(item, depth + 1));
                    }
                    // Later writes replace earlier ones, so for [A, B] the order becomes B, A and
                    // A's value stays on a shared key.
                    std::reverse(sources.begin(), sources.end());  // earlier mappings win
                } else {
                    fail(value, "a merge key takes a mapping or a list of mappings");
                }
                for (auto& source : sources)
                    for (auto& [k, v] : source.items()) merged[k] = std::move(v);
                continue;
            }
            // Two keys with the same text share one entry, which keeps the first position and the
            // last value.
            own[key_text(key)] = convert(value, depth + 1);
        }
        if (!has_merge) return own;
        // Own pairs are written last so that they override merged ones wherever `<<` stands:
        // merging {a: 1, b: 2} into {b: 3} gives {a: 1, b: 3}.
        for (auto& [k, v] : own.items()) merged[k] = std::move(v);
        return merged;
    }

    const std::string& source_;
    std::size_t values_ = 0;
};

std::string read_file(const std::string& path) {
    std::error_code ec;
    // Opening a directory can succeed on some platforms and fail only on reading, hence the early
    // test. With ec, a missing path yields false and is reported by the open below.
    if (std::filesystem::is_directory(path, ec)) throw LoadError(fmt::format("cannot read {}: is a directory", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw LoadError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw LoadError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    return text.str();
}

}  // namespace

json parse_yaml(std::string_view text, const std::string& source) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        if (e.mark.is_null()) throw LoadError(fmt::format("{}: invalid YAML: {}", source, e.msg));
        throw LoadError(
            fmt::format("{}: invalid YAML at line {}, column {}: {}", source, e.mark.line + 1, e.mark.column + 1, e.msg));
    }
    // Conversion runs outside the try block because its errors already carry the source and
    // position.
    return YamlConverter(source).convert(root, 0);
}

json parse_json(std::string_view text, const std::string& source) {
    try {
        // The callback runs during parsing, so throwing from it stops the parser as soon as the
        // limit is passed. The source name is added in the handler below.
        return json::parse(text, [](int depth, json::parse_event_t, json&) {
            if (depth > kMaxLoadDepth)
                throw LoadError(fmt::format("nested more than {} levels deep", kMaxLoadDepth));
            return true;
        });
    } catch (const LoadError& e) {
        throw LoadError(fmt::format("{}: {}", source, e.what()));
    } catch (const json::exception& e) {
        std::string what = e.what();
        // Drops the library's bracketed exception name and number, leaving only the readable
        // message.
        if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        throw LoadError(fmt::format("{}: invalid JSON: {}", source, what));
    }
}

json load_json_or_yaml_file(const std::string& path) {
    std::string text = read_file(path);
    // The comparison is case-sensitive; every other extension, or none, is read as YAML.
    if (std::filesystem::path(path).extension() == ".json") return parse_json(text, path);
    return parse_yaml(text, path);
}

}  // namespace zelvorn::jsonschema
