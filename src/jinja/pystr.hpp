// Text and number helpers that reproduce how templates see strings and
// numbers: code points rather than bytes, Unicode white space and case, and
// the shortest round-trip float text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelvorn::jinja::py {

// Decodes one UTF-8 sequence at s[i], advancing i. A malformed byte is
// returned as itself (0x80..0xFF) so that nothing is ever lost.
char32_t next_cp(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);
std::vector<char32_t> decode(std::string_view s);
std::string encode(const std::u32string_view cps);
bool is_ascii(std::string_view s);
// Number of code points.
size_t length(std::string_view s);
// Byte offset of the code point with index `cp_index` (clamped to size).
size_t byte_offset(std::string_view s, size_t cp_index);

bool is_space(char32_t c);
bool is_word(char32_t c);  // what a regular expression's \w matches
bool is_printable(char32_t c);
bool is_line_break(char32_t c);  // where splitlines() breaks
bool is_upper(char32_t c);
bool is_lower(char32_t c);
bool is_cased(char32_t c);
bool is_digit(char32_t c);
bool is_alpha(char32_t c);

// str.islower() / str.isupper(): some cased character, none of the other case.
bool is_lower_text(std::string_view s);
bool is_upper_text(std::string_view s);

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string capitalize(std::string_view s);  // first upper, rest lower
std::string swapcase(std::string_view s);
std::string title(std::string_view s);       // str.title()

// str.strip/lstrip/rstrip; `chars` null means white space.
std::string_view strip(std::string_view s, const std::string* chars, bool left, bool right);
// str.split(sep, maxsplit) and str.rsplit; `sep` null splits on runs of white space.
std::vector<std::string> split(std::string_view s, const std::string* sep, int64_t maxsplit);
std::vector<std::string> rsplit(std::string_view s, const std::string* sep, int64_t maxsplit);
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);
bool ends_with_line_break(std::string_view s);
// Calls fn(line) for each line as splitlines() would split, without line ends.
template <class Fn>
void for_each_line(std::string_view s, Fn fn);
std::string replace(std::string_view s, std::string_view old, std::string_view repl, int64_t count = -1);
size_t count(std::string_view s, std::string_view sub);

// repr() of a string: quoted and escaped.
std::string repr_string(std::string_view s);
// repr() of a float: "1.0", "0.1", "1e-07", "inf", "nan".
std::string repr_float(double d);
// json.dumps() of a string with ensure_ascii.
void json_string(std::string& out, std::string_view s);

// Python's round(x, ndigits) for floats (round half to even on the exact value).
double round_float(double x, int64_t ndigits);
// Python's float(str): accepts white space, underscores between digits,
// "inf", "nan", "infinity"; false when the text is not a number.
bool parse_float(std::string_view s, double& out);
// Python's int(str, base); false when not a valid integer or out of range.
bool parse_int(std::string_view s, int base, int64_t& out);

// Bytes that may start a line break: \n \v \f \r, \x1c-\x1e, and every
// non-ASCII lead byte (U+0085, U+2028 and U+2029 are multi-byte).
inline constexpr struct LineBreakStarts {
  bool at[256] = {};
  constexpr LineBreakStarts() {
    for (int b = 0x0A; b <= 0x0D; ++b) at[b] = true;
    for (int b = 0x1C; b <= 0x1E; ++b) at[b] = true;
    for (int b = 0x80; b < 0x100; ++b) at[b] = true;
  }
} kLineBreakStarts;

template <class Fn>
void for_each_line(std::string_view s, Fn fn) {
  size_t start = 0, i = 0;
  const size_t n = s.size();
  while (i < n) {
    while (i < n && !kLineBreakStarts.at[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    size_t at = i;
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c;
    if (b < 0x80) {
      ++i;
      c = b;
    } else {
      c = next_cp(s, i);
    }
    if (!is_line_break(c)) continue;
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    fn(s.substr(start, at - start));
    start = i;
  }
  if (start < s.size()) fn(s.substr(start));
}

}  // namespace zelvorn::jinja::py
