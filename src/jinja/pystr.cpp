/*
 * Text and number routines over UTF-8 bytes: case mapping, character classes, trimming, splitting,
 * replacing, quoted and JSON output, and number parsing. Nearly everything that looks at
 * characters goes through next_cp, which turns bytes into code points, and append_utf8, which
 * writes them back. Because next_cp accepts malformed input one byte at a time, loops built on it
 * make progress and do not throw on bad UTF-8. No mutable state is shared. The parsers report bad
 * input by returning false and write their result only on success.
 */
#include "jinja/pystr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zelvorn::jinja::py {

// Reads one code point at s[i] and moves i past it; i must be below s.size(). A byte that starts
// no complete sequence is returned as its own value, 0x80 to 0xFF, and i moves by one, so callers'
// loops end.
char32_t next_cp(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // need is the number of continuation bytes the lead byte announces. 0xC0, 0xC1 and 0xF5 upwards
  // get 0, as does a stray continuation byte, and are treated as single bytes.
  int need = b0 >= 0xF0 && b0 < 0xF5 ? 3 : b0 >= 0xE0 && b0 < 0xF0 ? 2 : b0 >= 0xC2 && b0 < 0xE0 ? 1 : 0;
  if (need == 0 || i + need > s.size() - 1) {
    ++i;
    return b0;
  }
  // The mask keeps the payload bits of the lead byte: 5, 4 or 3 bits for need 1, 2 or 3. For C3
  // A9, 0xC3 & 0x1F is 3, and shifting in 0x29 gives 0xE9.
  char32_t cp = b0 & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      // i has not moved yet, so a broken sequence costs just its lead byte and the following bytes
      // are read afresh.
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += need + 1;
  return cp;
}

// Picks the shortest form by value: 0xE9 becomes C3 A9. A malformed byte that next_cp returned as
// 0x80 to 0xFF is therefore written as two bytes, so decoding and encoding such text does not give
// back the same bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  // The byte count is an upper bound, since each code point uses at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(next_cp(s, i));
  return out;
}

std::string encode(const std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Counts code points the way decode would produce them, without building the vector; a malformed
// byte counts as one.
size_t length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      next_cp(s, i);
    }
    ++n;
  }
  return n;
}

// Walks from the start, so the cost grows with cp_index. An index past the end gives s.size(),
// which stays valid for substr.
size_t byte_offset(std::string_view s, size_t cp_index) {
  size_t i = 0;
  for (size_t n = 0; n < cp_index && i < s.size(); ++n) next_cp(s, i);
  return i;
}

// The separators 0x1C to 0x1F count as space here, while is_line_break stops at 0x1E, so 0x1F
// separates words but not lines.
bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

namespace {

// Simple one-to-one case pairs. Returns the other case or the character.
char32_t to_upper_cp(char32_t c) {
  // Ranges are tested in rising order, and fixed offsets or parity give the partner. Characters
  // whose upper case is several characters long come back unchanged; append_upper handles those
  // first.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 0x20 : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // The partner of 0xFF lies outside the Latin-1 block, so the offset of 0x20 used above does not
  // fit.
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x131) return 'I';
    if (c == 0x17F) return 'S';
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? c - 1 : c;
    // Parity flips in these runs: the odd code is upper case, so 0x13A maps to 0x139, whereas in
    // the runs above 0x101 maps to 0x100.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    return c;
  }
  if (c >= 0x180 && c <= 0x24F) {
    if ((c >= 0x1CD && c <= 0x1DC)) return (c & 1) ? c : c - 1;
    if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
        (c >= 0x246 && c <= 0x24F))
      return (c & 1) ? c - 1 : c;
    return c;
  }
  if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return c - 0x20;
  // Final sigma shares its capital with ordinary sigma, and 0x3A2, where the offset would lead, is
  // no letter.
  if (c == 0x3C2) return 0x3A3;
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x3D8 && c <= 0x3EF) return (c & 1) ? c - 1 : c;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return (c & 1) ? c - 1 : c;
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : c - 1;
  if (c == 0x4CF) return 0x4C0;
  if (c >= 0x561 && c <= 0x586) return c - 0x30;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? c - 1 : c;
  if (c >= 0x2170 && c <= 0x217F) return c - 0x10;
  if (c >= 0x24D0 && c <= 0x24E9) return c - 0x1A;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 0x20;
  return c;
}

// Mirrors to_upper_cp range by range, so a change in one table normally needs the same change in
// the other. Some mappings go one way: 0x131 upper-cases to 'I', but 'I' lower-cases to 'i'.
char32_t to_lower_cp(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F) {
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return (c & 1) ? c : c + 1;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
    return c;
  }
  if (c >= 0x180 && c <= 0x24F) {
    if ((c >= 0x1CD && c <= 0x1DC)) return (c & 1) ? c + 1 : c;
    if ((c >= 0x1DE && c <= 0x1EF) || (c >= 0x1F8 && c <= 0x21F) || (c >= 0x222 && c <= 0x233) ||
        (c >= 0x246 && c <= 0x24F))
      return (c & 1) ? c : c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x3D8 && c <= 0x3EF) return (c & 1) ? c : c + 1;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
    return (c & 1) ? c : c + 1;
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? c : c + 1;
  // The capital sharp s sits between the two paired runs above and has its partner in Latin-1.
  if (c == 0x1E9E) return 0xDF;
  if (c >= 0x2160 && c <= 0x216F) return c + 0x10;
  if (c >= 0x24B6 && c <= 0x24CF) return c + 0x1A;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// Handles the characters whose upper case is longer than one code point before falling back to the
// table, so the text can grow in characters.
void append_upper(std::string& out, char32_t c) {
  if (c == 0xDF) {
    out += "SS";
  } else if (c == 0x149) {
    out += "\xCA\xBCN";
  } else if (c >= 0xFB00 && c <= 0xFB06) {
    // Indexed by the offset from 0xFB00, so the order must follow the code points; both 0xFB05 and
    // 0xFB06 give "ST".
    static const char* lig[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
    out += lig[c - 0xFB00];
  } else {
    append_utf8(out, to_upper_cp(c));
  }
}

// Lower-cases c; `prev_cased`/`next_cased` decide the final form of sigma.
void append_lower(std::string& out, char32_t c, bool prev_cased, bool next_cased) {
  if (c == 0x130) {
    // Writes 'i' followed by the combining dot U+0307, which a one-to-one table cannot express.
    out += "i\xCC\x87";
  } else if (c == 0x3A3) {
    append_utf8(out, prev_cased && !next_cased ? 0x3C2 : 0x3C3);
  } else {
    append_utf8(out, to_lower_cp(c));
  }
}

}  // namespace

// A character is upper case when lower-casing changes it. 0x130 is named separately because
// to_lower_cp leaves it alone.
bool is_upper(char32_t c) { return to_lower_cp(c) != c || c == 0x130; }
bool is_lower(char32_t c) {
  // The extra codes are lower-case letters that the one-to-one table leaves unchanged, either
  // because their capital is several characters or because they have none, as with 0x138. Without
  // them is_cased would miss these letters.
  return to_upper_cp(c) != c || c == 0xDF || c == 0x138 || c == 0x149 || c == 0x3C2 || (c >= 0xFB00 && c <= 0xFB06);
}
bool is_cased(char32_t c) { return is_upper(c) || is_lower(c); }

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (c >= 0x660 && c <= 0x669) || (c >= 0x6F0 && c <= 0x6F9) || (c >= 0x966 && c <= 0x96F) ||
         (c >= 0xFF10 && c <= 0xFF19);
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // The case tables cover the scripts with upper and lower case; the ranges below add letters of
  // scripts without it.
  if (is_cased(c) || c == 0xAA || c == 0xBA) return true;
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3041 && c <= 0x3096) ||
         (c >= 0x30A1 && c <= 0x30FA) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x620 && c <= 0x64A) ||
         (c >= 0x5D0 && c <= 0x5EA) || (c >= 0x904 && c <= 0x939) || (c >= 0xE01 && c <= 0xE30) ||
         (c >= 0x10D0 && c <= 0x10FA);
}

// Above 0xBF this works by exclusion: a code point counts as a word character unless it falls in a
// listed range of punctuation, symbols, surrogates or private use.
bool is_word(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  if (is_space(c)) return false;
  if (c < 0xC0)
    return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA || (c >= 0xBC && c <= 0xBE);
  if (c == 0xD7 || c == 0xF7) return false;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x2000 && c <= 0x206F) || (c >= 0x20A0 && c <= 0x20FF) ||
      (c >= 0x2190 && c <= 0x23FF) || (c >= 0x2500 && c <= 0x27BF) || (c >= 0x2900 && c <= 0x2BFF) ||
      (c >= 0x3000 && c <= 0x3004) || (c >= 0x3008 && c <= 0x3020) || c == 0x3030 || c == 0x30FB ||
      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
      (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || (c >= 0xD800 && c <= 0xF8FF) ||
      (c >= 0x1F000 && c <= 0x1FAFF) || c == 0xFEFF || (c >= 0x2E00 && c <= 0x2E7F))
    return false;
  return true;
}

// Decides what repr_string writes as it is. The plain space is printable, but the other spaces,
// such as 0xA0 and 0x3000, are not and get escaped.
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c <= 0xA0 || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB))
    return false;
  if ((c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
  if ((c >= 0xD800 && c <= 0xF8FF) || c == 0xFFFE || c == 0xFFFF || c >= 0xF0000) return false;
  if (c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F)) return false;
  return true;
}

namespace {

// Characters without case are ignored, but at least one cased character is required. "A1" is upper
// text, while "12" and the empty string are neither upper nor lower.
bool all_cased_as(std::string_view s, bool upper_case) {
  bool cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    if (upper_case ? is_lower(c) : is_upper(c)) return false;
    if (is_cased(c)) cased = true;
  }
  return cased;
}

}  // namespace

bool is_lower_text(std::string_view s) { return all_cased_as(s, false); }
bool is_upper_text(std::string_view s) { return all_cased_as(s, true); }

std::string upper(std::string_view s) {
  std::string out;
  // ASCII text keeps its length, so the result can be sized once and filled by index. The general
  // path below appends, because a character may grow.
  if (is_ascii(s)) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
    }
    return out;
  }
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 0x20) : static_cast<char>(b));
      ++i;
    } else {
      append_upper(out, next_cp(s, i));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c;
    }
    return out;
  }
  out.reserve(s.size());
  // The form of sigma depends on both neighbours, so the text is decoded first to allow a look
  // back and ahead.
  auto cps = decode(s);
  for (size_t k = 0; k < cps.size(); ++k) {
    bool prev = false, next = false;
    if (cps[k] == 0x3A3) {
      // A sigma that ends a word takes the final form: with a letter before it and a space or the
      // end after it, 0x3C2 is written. Only the directly adjacent characters are examined.
      prev = k > 0 && is_cased(cps[k - 1]);
      next = k + 1 < cps.size() && is_cased(cps[k + 1]);
    }
    append_lower(out, cps[k], prev, next);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::string out;
  if (s.empty()) return out;
  size_t i = 0;
  append_upper(out, next_cp(s, i));
  out += lower(s.substr(i));
  return out;
}

// Sigma always becomes 0x3C3 here, since no neighbours are passed. The result may not swap back:
// 0xDF becomes "SS", which then becomes "ss".
std::string swapcase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    if (is_upper(c))
      append_lower(out, c, false, false);
    else if (is_lower(c))
      append_upper(out, c);
    else
      append_utf8(out, c);
  }
  return out;
}

std::string title(std::string_view s) {
  std::string out;
  bool prev_cased = false;
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    if (prev_cased)
      append_lower(out, c, false, false);
    else
      append_upper(out, c);
    // Uses the source character, not the written one. Any uncased character starts a new word, so
    // "it's" becomes "It'S".
    prev_cased = is_cased(c);
  }
  return out;
}

// Returns a view into s, so the text behind s must outlive the result. A null chars means white
// space; otherwise chars is a set of code points, not a prefix or suffix, and an empty set removes
// nothing.
std::string_view strip(std::string_view s, const std::string* chars, bool left, bool right) {
  auto in_set = [&](char32_t c) {
    if (!chars) return is_space(c);
    for (size_t i = 0; i < chars->size();)
      if (next_cp(*chars, i) == c) return true;
    return false;
  };
  size_t begin = 0, end = s.size();
  if (left) {
    while (begin < end) {
      // Decodes with a copy of the index, so begin stays in front of the first character that is
      // kept.
      size_t j = begin;
      if (!in_set(next_cp(s, j))) break;
      begin = j;
    }
  }
  if (right) {
    while (end > begin) {
      // Finds the last character by stepping back over at most three continuation bytes, and not
      // past begin, so bytes already trimmed on the left are not read again.
      size_t start = end - 1;
      while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      size_t j = start;
      char32_t c = next_cp(s, j);
      // The decoded character must end exactly at end. When it does not, as for a stray 0x80 after
      // 'a', the last byte is judged alone, as a forward read would treat it.
      if (j != end) {
        start = end - 1;
        c = static_cast<unsigned char>(s[start]);
      }
      if (!in_set(c)) break;
      end = start;
    }
  }
  return s.substr(begin, end - begin);
}

namespace {

// Splits on runs of white space (the form without a separator).
std::vector<std::string> split_ws(std::string_view s, int64_t maxsplit) {
  std::vector<std::string> out;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size()) {
      size_t j = i;
      if (!is_space(next_cp(s, j))) break;
      i = j;
    }
  };
  // Leading space is dropped first, so it yields no empty piece, and text of nothing but space
  // gives an empty list.
  skip_ws();
  while (i < s.size()) {
    // When the limit is reached the rest goes in untouched, trailing space included: "a b  c "
    // with maxsplit 1 gives "a" and "b  c ".
    if (maxsplit >= 0 && static_cast<int64_t>(out.size()) == maxsplit) {
      out.emplace_back(s.substr(i));
      return out;
    }
    size_t start = i;
    while (i < s.size()) {
      size_t j = i;
      if (is_space(next_cp(s, j))) break;
      i = j;
    }
    out.emplace_back(s.substr(start, i - start));
    skip_ws();
  }
  return out;
}

}  // namespace

// A null sep selects the white space form. With a separator, empty pieces are kept and the last
// piece is always added, so empty text gives one empty string. A negative maxsplit means no limit:
// "a,b,c" with limit 1 gives "a" and "b,c".
std::vector<std::string> split(std::string_view s, const std::string* sep, int64_t maxsplit) {
  if (!sep) return split_ws(s, maxsplit);
  std::vector<std::string> out;
  size_t pos = 0;
  while (maxsplit < 0 || static_cast<int64_t>(out.size()) < maxsplit) {
    size_t hit = s.find(*sep, pos);
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep->size();
  }
  out.emplace_back(s.substr(pos));
  return out;
}

// Without a limit the direction is treated as irrelevant and split does the work. Otherwise pieces
// are collected from the right and reversed at the end.
std::vector<std::string> rsplit(std::string_view s, const std::string* sep, int64_t maxsplit) {
  if (maxsplit < 0) return split(s, sep, -1);
  std::vector<std::string> out;
  if (!sep) {
    // Split from the right on runs of white space.
    auto cps = decode(s);
    // A signed index lets the loops count down to zero.
    long end = static_cast<long>(cps.size());
    while (end > 0 && is_space(cps[end - 1])) --end;
    while (end > 0) {
      if (static_cast<int64_t>(out.size()) == maxsplit) {
        // Everything still to the left becomes the first piece. Its trailing space is already
        // trimmed but leading space stays: " a b c" with maxsplit 1 gives " a b" and "c".
        out.push_back(encode(std::u32string_view(cps.data(), end)));
        end = 0;
        break;
      }
      long start = end;
      while (start > 0 && !is_space(cps[start - 1])) --start;
      out.push_back(encode(std::u32string_view(cps.data() + start, end - start)));
      end = start;
      while (end > 0 && is_space(cps[end - 1])) --end;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  size_t end = s.size();
  while (static_cast<int64_t>(out.size()) < maxsplit) {
    // Stops before end - sep->size() can wrap around below zero.
    if (end < sep->size()) break;
    // The start position is limited so that a match lies wholly before end and cannot overlap the
    // previous one. Splitting "aaa" on "aa" once gives "a" and "" here, but "" and "a" from split.
    size_t hit = s.rfind(*sep, end - sep->size());
    if (hit == std::string_view::npos) break;
    out.emplace_back(s.substr(hit + sep->size(), end - hit - sep->size()));
    end = hit;
  }
  out.emplace_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_cp(s, i);
    if (!is_line_break(c)) continue;
    size_t end_of_break = i;
    // A carriage return followed by a newline is one break, so i moves past both; otherwise an
    // empty line would appear between them.
    if (c == '\r' && i < s.size() && s[i] == '\n') end_of_break = ++i;
    out.emplace_back(s.substr(start, (keepends ? end_of_break : at) - start));
    start = i;
  }
  // Text after the last break forms a line, but a break at the very end adds no empty one: "a\n"
  // gives just "a".
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

bool ends_with_line_break(std::string_view s) {
  if (s.empty()) return false;
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t c = next_cp(s, i);
  // If the sequence does not reach exactly to the end, the last byte counts as a character of its
  // own, as in strip.
  if (i != s.size()) c = static_cast<unsigned char>(s.back());
  return is_line_break(c);
}

std::string replace(std::string_view s, std::string_view old, std::string_view repl, int64_t count) {
  std::string out;
  // An empty pattern matches before each character and at the end: "ab" with "-" gives "-a-b-", or
  // "-a-b" when count is 2. A negative count means no limit.
  if (old.empty()) {
    int64_t done = 0;
    size_t i = 0;
    while (true) {
      if (count < 0 || done < count) {
        out += repl;
        ++done;
      }
      if (i >= s.size()) break;
      size_t j = i;
      // Only the width of the character is needed; copying the original bytes leaves malformed
      // ones unchanged.
      next_cp(s, j);
      out.append(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  size_t pos = 0;
  int64_t done = 0;
  while (count < 0 || done < count) {
    size_t hit = s.find(old, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(repl);
    // The search resumes after the match in the source, so inserted text is never searched again.
    pos = hit + old.size();
    ++done;
  }
  out.append(s.substr(pos));
  return out;
}

size_t count(std::string_view s, std::string_view sub) {
  // Matches the number of places where replace would insert for an empty pattern. Other matches do
  // not overlap: "aaaa" holds "aa" twice.
  if (sub.empty()) return length(s) + 1;
  size_t n = 0;
  for (size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
  return n;
}

std::string repr_string(std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when the text has single quotes and no double ones. With both
  // present, single quotes are used and the inner ones are escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != static_cast<unsigned char>(quote)) {
      out.push_back(static_cast<char>(b));  // printable ASCII as it is
      ++i;
      continue;
    }
    char32_t c = next_cp(s, i);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80 ? (c < 0x20 || c == 0x7F) : !is_printable(c)) {
      char buf[16];
      if (c < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // scientific form makes digits and exponent easy to separate.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // decpt is the position of the decimal point counted from the first digit. For 123.5 the digits
  // are 1235 and exp is 2, so decpt is 3 and the point goes after "123".
  int decpt = exp + 1;
  int nd = static_cast<int>(digits.size());
  // Plain notation covers decpt from -3 to 16: 0.0001 stays as it is while 0.00001 becomes 1e-05,
  // and 1e15 is written out while 1e16 becomes 1e+16.
  if (decpt <= -4 || decpt > 16) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= nd) {
    out += digits;
    out.append(static_cast<size_t>(decpt - nd), '0');
    // Whole numbers keep a ".0", so the text still reads as a float.
    out += ".0";
  } else {
    out.append(digits, 0, decpt);
    out.push_back('.');
    out.append(digits, decpt, std::string::npos);
  }
  return out;
}

void json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto u = [&](unsigned v) {
    out += "\\u";
    out.push_back(hex[(v >> 12) & 0xF]);
    out.push_back(hex[(v >> 8) & 0xF]);
    out.push_back(hex[(v >> 4) & 0xF]);
    out.push_back(hex[v & 0xF]);
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t c = next_cp(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || (c >= 0x80 && c < 0x10000)) {
          u(c);
        } else if (c >= 0x10000) {
          char32_t v = c - 0x10000;
          u(0xD800 + (v >> 10));
          u(0xDC00 + (v & 0x3FF));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

double round_float(double x, int64_t ndigits) {
  if (!std::isfinite(x) || x == 0) return x;
  if (ndigits > 22) return x;
  // Beyond this limit the power of ten would overflow a double, so the result is zero with the
  // sign of x.
  if (ndigits < -308) return std::copysign(0.0, x);
  if (ndigits >= 0) {
    char buf[512];
    // Formatting rounds the exact stored value, avoiding the error of multiplying by a power of
    // ten: 2.675 is stored slightly below that, so two digits give 2.67. At most 309 integer
    // digits and 22 decimals are written, which fits buf.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(ndigits), x);
    double r = std::strtod(buf, nullptr);
    return r == 0 ? std::copysign(0.0, x) : r;
  }
  double p = std::pow(10.0, static_cast<double>(-ndigits));
  // In the default rounding mode nearbyint sends ties to the even neighbour: 1250 with ndigits -2
  // is 12.5 hundreds and gives 1200.
  double r = std::nearbyint(x / p) * p;
  return r == 0 ? std::copysign(0.0, x) : r;
}

namespace {

// Removes underscores that sit between two digits; false when one does not.
bool strip_underscores(std::string_view s, std::string& out, bool (*digit)(char)) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Both neighbours must be digits, which rejects a leading, trailing or doubled underscore as
      // well as one beside a point or exponent. "1_000" becomes "1000".
      if (i == 0 || i + 1 >= s.size() || !digit(s[i - 1]) || !digit(s[i + 1])) return false;
      continue;
    }
    out.push_back(s[i]);
  }
  return true;
}

bool dec_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_ws(std::string_view s) { return strip(s, nullptr, true, true); }

}  // namespace

bool parse_float(std::string_view s, double& out) {
  s = trim_ws(s);
  if (s.empty()) return false;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Makes the special words case-insensitive; they are handled before the digit scan, which would
  // refuse them.
  std::string low = lower(body);
  if (low == "inf" || low == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (low == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // digits [. digits] [e [+-] digits], at least one digit in the mantissa
  size_t i = 0;
  bool mant = false;
  auto digits = [&] {
    size_t st = i;
    while (i < body.size() && (dec_digit(body[i]) || body[i] == '_')) ++i;
    return i > st;
  };
  mant |= digits();
  if (i < body.size() && body[i] == '.') {
    ++i;
    mant |= digits();
  }
  // Accepts "5." and ".5" but not a lone "." or a bare sign.
  if (!mant) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!digits()) return false;
  }
  // The whole text must match this grammar before strtod sees it, because strtod also takes hex
  // forms and ignores trailing text.
  if (i != body.size()) return false;
  std::string clean;
  if (!strip_underscores(body, clean, dec_digit)) return false;
  // A value too large for a double becomes infinity and still counts as success.
  out = std::strtod(clean.c_str(), nullptr);
  if (neg) out = -out;
  return true;
}

bool parse_int(std::string_view s, int base, int64_t& out) {
  s = trim_ws(s);
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto has_prefix = [&](char p) {
    // p is a lower-case letter, and p - 32 is its ASCII capital.
    return s.size() >= 2 && s[0] == '0' && (s[1] == p || s[1] == p - 32);
  };
  if (base == 0) {
    if (has_prefix('x'))
      base = 16;
    else if (has_prefix('o'))
      base = 8;
    else if (has_prefix('b'))
      base = 2;
    else
      base = 10;
    // With base 0 a decimal number may not start with zero unless it is all zeros: "010" fails and
    // "00" gives 0.
    if (base == 10 && s.size() > 1 && s[0] == '0') {
      for (char c : s)
        if (c != '0' && c != '_') return false;
    }
  }
  // A prefix is dropped only when it fits the base. With base 16, "0b1" keeps its 'b' as a digit
  // and gives 177.
  if ((base == 16 && has_prefix('x')) || (base == 8 && has_prefix('o')) || (base == 2 && has_prefix('b'))) {
    s.remove_prefix(2);
    if (!s.empty() && s[0] == '_') s.remove_prefix(1);
  }
  // Rejects a prefix or sign with nothing after it, and checks base before the overflow test below
  // divides by it.
  if (s.empty() || base < 2 || base > 36) return false;
  uint64_t v = 0;
  bool prev_digit = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prev_digit || i + 1 >= s.size()) return false;
      prev_digit = false;
      continue;
    }
    // Other characters map to 99, above any permitted base, so the next test rejects them.
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'z' ? c - 'a' + 10 : c >= 'A' && c <= 'Z' ? c - 'A' + 10 : 99;
    if (d >= base) return false;
    // Tested before multiplying, because unsigned overflow would wrap silently.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
    prev_digit = true;
  }
  if (!prev_digit) return false;
  if (neg) {
    // The negative side reaches one further than the positive. For -9223372036854775808 v is 2^63,
    // which cannot be negated as int64_t, so the subtraction is done unsigned and then converted.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

}  // namespace zelvorn::jinja::py
