#include "jsonschema/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace zelvorn::jsonschema {
namespace {

// Effort bounds for one match: the match limit caps the time (a backtracking
// blow-up such as ^(a|aa)+$ against "aaa...b" stops within milliseconds), the
// heap limit the memory for backtracking frames. Ordinary patterns on
// subjects of many thousand characters stay far below both.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = kMatchLimit;
constexpr uint32_t kHeapLimitKiB = 16 * 1024;

// ECMA-262 WhiteSpace and LineTerminator, as class members.
constexpr std::string_view kSpaceMembers =
    "\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
    "\\x{3000}\\x{feff}";
// Their complement over all code points, for `\S` inside a class.
constexpr std::string_view kNonSpaceMembers =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}"
    "\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}\\x{3001}-\\x{fefe}\\x{ff00}-\\x{10ffff}";

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

long hex_value(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Reads exactly n hex digits at p[i]; returns -1 when they are not there.
long read_hex(std::string_view p, size_t i, size_t n) {
    if (i + n > p.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < n; ++k) {
        if (!is_hex(p[i + k])) return -1;
        v = v * 16 + hex_value(p[i + k]);
    }
    return v;
}

struct MatchContext {
    pcre2_match_context* ctx;
    MatchContext() : ctx(pcre2_match_context_create(nullptr)) {
        pcre2_set_match_limit(ctx, kMatchLimit);
        pcre2_set_depth_limit(ctx, kDepthLimit);
        pcre2_set_heap_limit(ctx, kHeapLimitKiB);
    }
    ~MatchContext() { pcre2_match_context_free(ctx); }
};

struct MatchData {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

std::string translate_ecma_regex(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) {
                out += '\\';  // PCRE2 reports the dangling escape
                break;
            }
            char e = p[++i];
            switch (e) {
            case 's':
                out += in_class ? std::string(kSpaceMembers) : fmt::format("[{}]", kSpaceMembers);
                break;
            case 'S':
                out += in_class ? std::string(kNonSpaceMembers) : fmt::format("[^{}]", kSpaceMembers);
                break;
            case 'v':
                out += "\\x{0b}";
                break;
            case 'c':
                if (i + 1 < p.size() && std::isalpha(static_cast<unsigned char>(p[i + 1]))) {
                    out += "\\c";
                    out += p[++i];
                } else {
                    out += "\\\\c";  // a lone \c is a backslash and a 'c'
                }
                break;
            case 'x': {
                long v = read_hex(p, i + 1, 2);
                if (v < 0) {
                    out += 'x';
                } else {
                    out += fmt::format("\\x{{{:x}}}", v);
                    i += 2;
                }
                break;
            }
            case 'u': {
                if (i + 1 < p.size() && p[i + 1] == '{') {
                    size_t close = p.find('}', i + 2);
                    bool ok = close != std::string_view::npos && close > i + 2 && close - (i + 2) <= 6;
                    for (size_t k = i + 2; ok && k < close; ++k) ok = is_hex(p[k]);
                    if (ok) {
                        out += fmt::format("\\x{{{}}}", p.substr(i + 2, close - (i + 2)));
                        i = close;
                        break;
                    }
                }
                long v = read_hex(p, i + 1, 4);
                if (v < 0) {
                    out += 'u';
                    break;
                }
                i += 4;
                if (v >= 0xd800 && v <= 0xdbff && i + 2 < p.size() && p[i + 1] == '\\' && p[i + 2] == 'u') {
                    long low = read_hex(p, i + 3, 4);
                    if (low >= 0xdc00 && low <= 0xdfff) {
                        v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
                        i += 6;
                    }
                }
                out += fmt::format("\\x{{{:x}}}", v);
                break;
            }
            case '0':
                if (i + 1 < p.size() && std::isdigit(static_cast<unsigned char>(p[i + 1]))) {
                    out += "\\0";
                } else {
                    out += "\\x{0}";
                }
                break;
            case 'd': case 'D': case 'w': case 'W': case 'b': case 'B':
            case 'f': case 'n': case 'r': case 't': case 'k': case 'p': case 'P':
            case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
                out += '\\';
                out += e;
                break;
            default:
                if (std::isalpha(static_cast<unsigned char>(e)) || static_cast<unsigned char>(e) >= 0x80) {
                    out += e;  // identity escape; a multi-byte character continues in the main loop
                } else {
                    out += '\\';
                    out += e;
                }
                break;
            }
            continue;
        }
        if (in_class) {
            if (c == ']') {
                in_class = false;
                out += ']';
            } else if (c == '[') {
                out += "\\[";
            } else {
                out += c;
            }
            continue;
        }
        if (c == '[') {
            if (p.substr(i, 2) == "[]") {
                out += "(?!)";
                i += 1;
            } else if (p.substr(i, 3) == "[^]") {
                out += "[\\s\\S]";
                i += 2;
            } else {
                in_class = true;
                out += '[';
                if (i + 1 < p.size() && p[i + 1] == '^') {
                    out += '^';
                    ++i;
                }
            }
        } else if (c == '.') {
            out += "[^\\n\\r\\x{2028}\\x{2029}]";
        } else {
            out += c;
        }
    }
    return out;
}

Regex::Regex(std::string pattern) : pattern_(std::move(pattern)) {
    std::string translated = translate_ecma_regex(pattern_);
    int error = 0;
    PCRE2_SIZE offset = 0;
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &error,
                          &offset, nullptr);
    if (code_ == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw RegexError(reinterpret_cast<const char*>(message));
    }
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Regex::Result Regex::search(std::string_view subject) const {
    static const MatchContext context;
    thread_local MatchData match;
    int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                         subject.size(), 0, 0, match.data, context.ctx);
    if (rc >= 0) return Result::found;
    if (rc == PCRE2_ERROR_NOMATCH) return Result::not_found;
    return Result::too_complex;
}

}  // namespace zelvorn::jsonschema
