/*
 * Turns template source into a flat token sequence on demand. TokenStream buffers tokens in the
 * Lexer's deque and calls step() when the buffer runs short; a step lexes the text up to the next
 * tag plus that whole tag, a comment or a raw block. lex_root picks the branch, and its helpers
 * push tokens and move pos_ forward with advance(), which also keeps the line count. Pushing comes
 * before advancing, so a token carries the line it starts on.
 */
#include "jinja/lexer.hpp"

#include <cstdlib>

#include "jinja/error.hpp"
#include "jinja/pystr.hpp"

namespace zelvorn::jinja {

namespace {

// Newlines become "\n"; one trailing newline goes unless it is kept.
std::string normalize_source(std::string_view src, bool keep_trailing_newline) {
  // A lone "\r" counts as a newline too, so "a\r\nb\rc" becomes "a\nb\nc". With the trailing
  // newline dropped, "x\n\n" still keeps one.
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Digits are word characters but cannot start a name; py::is_digit covers those outside ASCII.
bool is_id_start(char32_t c) { return c == '_' || (py::is_word(c) && !(c >= '0' && c <= '9') && !py::is_digit(c)); }

}  // namespace

class TokenStream::Lexer {
 public:
  Lexer(std::string_view source, const LexOptions& opts, const std::string& name)
      : src_(normalize_source(source, opts.keep_trailing_newline)), opts_(opts), name_(name) {}

  // Lexes one more piece of the source; false once the end token is out.
  bool step() {
    // A step may add no token at all, as for a comment, so callers loop until they have enough.
    if (pos_ < src_.size()) {
      lex_root();
      return true;
    }
    if (done_) return false;
    push(Tok::Eof, "");
    done_ = true;
    return true;
  }

  std::deque<Token> tokens_;

 private:
  [[noreturn]] void fail(const std::string& msg, int line = 0) {
    throw TemplateError(msg, name_, line ? line : line_);
  }

  void push(Tok t, std::string text, int line = 0) {
    tokens_.push_back(Token{t, line ? line : line_, std::move(text)});
  }

  // Advances over src_[pos_, to), counting lines.
  void advance(size_t to) {
    for (size_t i = pos_; i < to; ++i)
      if (src_[i] == '\n') ++line_;
    pos_ = to;
    // Remembers whether the next text starts a line, which lstrip_blocks needs when that text
    // holds no newline itself.
    if (to > 0) line_starting_ = src_[to - 1] == '\n';
  }

  // Whitespace is tested per code point, so a multi-byte space is passed whole; q reads ahead
  // while p stays on the last accepted boundary.
  size_t skip_spaces(size_t p) const {
    while (p < src_.size()) {
      size_t q = p;
      if (!py::is_space(py::next_cp(src_, q))) break;
      p = q;
    }
    return p;
  }

  // Matches `{%` [-+] \s* word \s* (`-%}` \s* | `+%}` | `%}` [\n]) at p; returns the end or npos.
  // `sign` receives the sign after `{%`; `raw_begin` selects the raw-begin form
  // (no `+%}` and no trimmed newline after it).
  size_t match_word_tag(size_t p, std::string_view word, char& sign, bool raw_begin) const {
    if (src_.compare(p, 2, "{%") != 0) return std::string::npos;
    p += 2;
    sign = 0;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) sign = src_[p++];
    p = skip_spaces(p);
    if (src_.compare(p, word.size(), word) != 0) return std::string::npos;
    p += word.size();
    // The word must end here: "{% rawdata %}" is no raw tag because "d" follows "raw".
    if (p < src_.size()) {
      size_t q = p;
      char32_t c = py::next_cp(src_, q);
      if (!py::is_space(c) && c != '-' && c != '+' && c != '%') return std::string::npos;
    }
    p = skip_spaces(p);
    if (src_.compare(p, 3, "-%}") == 0) return skip_spaces(p + 3);
    if (!raw_begin && src_.compare(p, 3, "+%}") == 0) return p + 3;
    if (src_.compare(p, 2, "%}") == 0) {
      p += 2;
      if (!raw_begin && opts_.trim_blocks && p < src_.size() && src_[p] == '\n') ++p;
      return p;
    }
    return std::string::npos;
  }

  // Emits the text before a tag, applying `-` and lstrip_blocks.
  void emit_text(size_t tag_pos, char sign, bool is_variable) {
    std::string_view text(src_.data() + pos_, tag_pos - pos_);
    int start_line = line_;
    // The sign is the one just inside the tag's opening: "-" cuts whitespace off the end of the
    // text, "+" turns lstrip_blocks off for this tag.
    if (sign == '-') {
      text = py::strip(text, nullptr, false, true);
    } else if (sign != '+' && opts_.lstrip_blocks && !is_variable) {
      // Drops the indent before a block tag if nothing else precedes it on its line. "a\n  {% if"
      // gives the text "a\n  ": the newline is at 1, l_pos is 2 and the rest is blank, so "a\n"
      // stays. Without a newline l_pos is 0, and line_starting_ tells whether the text really
      // begins a line.
      size_t nl = text.rfind('\n');
      size_t l_pos = nl == std::string_view::npos ? 0 : nl + 1;
      if (l_pos > 0 || line_starting_) {
        bool only_blank = true;
        for (size_t i = l_pos; i < text.size(); ++i)
          if (text[i] != ' ' && text[i] != '\t') only_blank = false;
        if (only_blank) text = text.substr(0, l_pos);
      }
    }
    if (!text.empty()) push(Tok::Data, std::string(text), start_line);
  }

  // Finds the next "{{", "{%" or "{#"; another "{" is plain text, including one at the very end.
  void lex_root() {
    size_t p = pos_;
    while (true) {
      p = src_.find('{', p);
      if (p == std::string::npos || p + 1 >= src_.size()) {
        push(Tok::Data, src_.substr(pos_));
        advance(src_.size());
        return;
      }
      char c = src_[p + 1];
      if (c == '{' || c == '%' || c == '#') break;
      ++p;
    }
    char kind = src_[p + 1];
    char sign = 0;
    // Raw is tried before ordinary block tags, since its body must not be tokenized.
    if (kind == '%') {
      size_t end = match_word_tag(p, "raw", sign, true);
      if (end != std::string::npos) {
        emit_text(p, sign, false);
        advance(end);
        lex_raw();
        return;
      }
    }
    size_t after = p + 2;
    sign = 0;
    if (after < src_.size() && (src_[after] == '-' || src_[after] == '+')) sign = src_[after++];
    emit_text(p, sign, kind == '{');
    // The tag's begin token must get the tag's line, so newlines in the text before it are counted
    // first.
    advance(p);
    if (kind == '#') {
      lex_comment(after);
      return;
    }
    push(kind == '{' ? Tok::VariableBegin : Tok::BlockBegin, "");
    advance(after);
    lex_tag(kind == '{');
  }

  void lex_comment(size_t p) {
    int start = line_;
    // Marks where the body starts, so that in "{#-#}" the one "-" counts as the opening sign and
    // not as a closing sign too.
    const size_t body = p;
    while (true) {
      p = src_.find('#', p);
      if (p == std::string::npos) fail("Missing end of comment tag", start);
      if (p + 1 < src_.size() && src_[p + 1] == '}') break;
      ++p;
    }
    size_t end = p + 2;
    if (p > body && src_[p - 1] == '-') {
      end = skip_spaces(end);
    } else if (p > body && src_[p - 1] == '+') {
      // "+#}" keeps the newline after the comment
    } else if (opts_.trim_blocks && end < src_.size() && src_[end] == '\n') {
      ++end;
    }
    advance(end);
  }

  void lex_raw() {
    size_t p = pos_;
    int start = line_;
    while (true) {
      p = src_.find("{%", p);
      if (p == std::string::npos) fail("Missing end of raw directive", start);
      char sign = 0;
      // Other tags inside the block, such as "{% if %}", fail this match and stay text. The sign
      // after the "{%" of endraw trims the raw text before it.
      size_t end = match_word_tag(p, "endraw", sign, false);
      if (end != std::string::npos) {
        emit_text(p, sign, false);
        advance(end);
        return;
      }
      p += 2;
    }
  }

  // Tokens inside {{ }} or {% %} up to the closing delimiter.
  void lex_tag(bool variable) {
    // Closing brackets still owed. The end delimiter is looked for just when this is empty: in {{
    // {"a": {}} }} the first "}}" closes two dicts and the last one ends the tag.
    std::vector<char> balance;
    const char close = variable ? '}' : '%';
    while (true) {
      if (pos_ >= src_.size()) fail("unexpected end of template, expected end of tag");
      if (balance.empty()) {
        size_t p = pos_;
        char sign = 0;
        if (src_[p] == '-' || src_[p] == '+') sign = src_[p++];
        // "+%}" ends a block tag and keeps the newline after it, but "+}}" is no end: there the
        // "+" is an operator.
        if (p + 1 < src_.size() && src_[p] == close && src_[p + 1] == '}' && !(variable && sign == '+')) {
          size_t end = p + 2;
          if (sign == '-')
            end = skip_spaces(end);
          else if (!variable && sign == 0 && opts_.trim_blocks && end < src_.size() && src_[end] == '\n')
            ++end;
          push(variable ? Tok::VariableEnd : Tok::BlockEnd, "");
          advance(end);
          return;
        }
      }
      size_t q = pos_;
      char32_t c = py::next_cp(src_, q);
      if (py::is_space(c)) {
        advance(skip_spaces(pos_));
        continue;
      }
      if (c >= '0' && c <= '9') {
        lex_number();
        continue;
      }
      if (is_id_start(c)) {
        size_t e = q;
        while (e < src_.size()) {
          size_t n = e;
          if (!py::is_word(py::next_cp(src_, n))) break;
          e = n;
        }
        push(Tok::Name, src_.substr(pos_, e - pos_));
        advance(e);
        continue;
      }
      if (c == '\'' || c == '"') {
        lex_string(static_cast<char>(c));
        continue;
      }
      // Two-character operators come first because the first match wins; otherwise "//" would lex
      // as two "/".
      static const char* ops[] = {"//", "**", "==", "!=", ">=", "<=", "+", "-", "/", "*", "%", "~", "[", "]", "(",
                                  ")", "{", "}", ">", "<", "=", ".", ":", "|", ",", ";"};
      bool matched = false;
      for (const char* op : ops) {
        size_t n = std::char_traits<char>::length(op);
        if (src_.compare(pos_, n, op) == 0) {
          std::string o(op);
          if (o == "{" || o == "(" || o == "[") {
            balance.push_back(o == "{" ? '}' : o == "(" ? ')' : ']');
          } else if (o == "}" || o == ")" || o == "]") {
            if (balance.empty()) fail("unexpected '" + o + "'");
            char want = balance.back();
            balance.pop_back();
            if (want != o[0]) fail("unexpected '" + o + "', expected '" + std::string(1, want) + "'");
          }
          push(Tok::Operator, o);
          advance(pos_ + n);
          matched = true;
          break;
        }
      }
      if (!matched) {
        std::string ch;
        py::append_utf8(ch, c);
        fail("unexpected char " + py::repr_string(ch) + " at " + std::to_string(pos_));
      }
    }
  }

  static bool is_digit_at(const std::string& s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

  // Digits with single underscores between them, from p; returns the end.
  size_t scan_digits(size_t p) const {
    // "1_000" is taken whole; "1__0" and "1_" stop after the 1.
    if (!is_digit_at(src_, p)) return p;
    while (true) {
      while (is_digit_at(src_, p)) ++p;
      if (p < src_.size() && src_[p] == '_' && is_digit_at(src_, p + 1)) {
        ++p;
        continue;
      }
      return p;
    }
  }

  void lex_number() {
    size_t start = pos_;
    // Float: digits ((. digits)? e[+-]digits | . digits), not preceded by "."
    size_t int_end = scan_digits(start);
    // After a dot the digits are an index, so "a.1.2" lexes as a . 1 . 2 instead of holding the
    // float 1.2.
    bool preceded_by_dot = start > 0 && src_[start - 1] == '.';
    size_t p = int_end;
    bool is_float = false;
    if (!preceded_by_dot) {
      size_t frac_end = p;
      if (p < src_.size() && src_[p] == '.' && is_digit_at(src_, p + 1)) frac_end = scan_digits(p + 1);
      size_t q = frac_end;
      if (q < src_.size() && (src_[q] == 'e' || src_[q] == 'E')) {
        size_t r = q + 1;
        if (r < src_.size() && (src_[r] == '+' || src_[r] == '-')) ++r;
        size_t exp_end = scan_digits(r);
        // An "e" without digits is left for the next token: "1.5e" gives 1.5 and then the name e.
        if (exp_end > r) {
          p = exp_end;
          is_float = true;
        }
      }
      if (!is_float && frac_end > int_end) {
        p = frac_end;
        is_float = true;
      }
    }
    if (is_float) {
      std::string text;
      for (size_t i = start; i < p; ++i)
        if (src_[i] != '_') text.push_back(src_[i]);
      Token t{Tok::Float, line_, src_.substr(start, p - start)};
      t.float_value = std::strtod(text.c_str(), nullptr);
      tokens_.push_back(std::move(t));
      advance(p);
      return;
    }
    // Integer: 0b/0o/0x prefixed, decimal without leading zeros, or zeros.
    int base = 10;
    size_t digits_from = start;
    if (src_[start] == '0' && start + 1 < src_.size()) {
      // OR with 0x20 folds ASCII letters to lower case, so 0X1F works like 0x1f.
      char x = static_cast<char>(src_[start + 1] | 0x20);
      if (x == 'b' || x == 'o' || x == 'x') {
        base = x == 'b' ? 2 : x == 'o' ? 8 : 16;
        digits_from = start + 2;
      }
    }
    size_t end = start;
    if (base != 10) {
      auto ok = [&](char ch) {
        ch = static_cast<char>(ch | 0x20);
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : 99;
        return d < base;
      };
      size_t q = digits_from;
      while (q < src_.size()) {
        if (src_[q] == '_' && q + 1 < src_.size() && ok(src_[q + 1])) {
          q += 2;
        } else if (ok(src_[q])) {
          ++q;
        } else {
          break;
        }
      }
      // "0x" without a valid digit gives the integer 0, and the x starts the next token.
      if (q == digits_from) {
        base = 10;  // just "0"
      } else {
        end = q;
      }
    }
    if (base == 10) {
      if (src_[start] == '0') {
        // A leading zero takes just further zeros, so "007" becomes the integers 00 and 7.
        end = start + 1;
        while (end < src_.size()) {
          if (src_[end] == '0') {
            ++end;
          } else if (src_[end] == '_' && end + 1 < src_.size() && src_[end + 1] == '0') {
            end += 2;
          } else {
            break;
          }
        }
      } else {
        end = int_end;
      }
    }
    std::string text;
    for (size_t i = base == 10 ? start : digits_from; i < end; ++i)
      if (src_[i] != '_') text.push_back(src_[i]);
    // strtoull reports overflow through errno but does not clear it, hence the reset. INT64_MAX,
    // 9223372036854775807, is the largest literal accepted; a minus sign is a separate operator.
    errno = 0;
    char* stop = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &stop, base);
    if (errno == ERANGE || v > static_cast<unsigned long long>(INT64_MAX))
      fail("integer literal is too large: " + src_.substr(start, end - start));
    Token t{Tok::Integer, line_, src_.substr(start, end - start)};
    t.int_value = static_cast<int64_t>(v);
    tokens_.push_back(std::move(t));
    advance(end);
  }

  // -1 marks a non-digit, which lex_string reports as a truncated escape.
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  void lex_string(char quote) {
    // pos_ stays on the opening quote until the string is complete, so an unterminated string is
    // reported at its quote.
    size_t p = pos_ + 1;
    std::string value;
    int start_line = line_;
    while (true) {
      if (p >= src_.size()) {
        std::string ch(1, quote);
        fail("unexpected char " + py::repr_string(ch) + " at " + std::to_string(pos_));
      }
      char c = src_[p];
      if (c == quote) break;
      if (c != '\\') {
        value.push_back(c);
        ++p;
        continue;
      }
      if (p + 1 >= src_.size()) {
        std::string ch(1, quote);
        fail("unexpected char " + py::repr_string(ch) + " at " + std::to_string(pos_));
      }
      char e = src_[p + 1];
      p += 2;
      switch (e) {
        // A backslash before a newline joins the lines: neither ends up in the value.
        case '\n': break;
        case '\\': value.push_back('\\'); break;
        case '\'': value.push_back('\''); break;
        case '"': value.push_back('"'); break;
        case 'a': value.push_back('\a'); break;
        case 'b': value.push_back('\b'); break;
        case 'f': value.push_back('\f'); break;
        case 'n': value.push_back('\n'); break;
        case 'r': value.push_back('\r'); break;
        case 't': value.push_back('\t'); break;
        case 'v': value.push_back('\v'); break;
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          // The digits name a code point, not a byte: "\xe9" adds the two UTF-8 bytes of U+00E9.
          char32_t cp = 0;
          for (int k = 0; k < n; ++k) {
            int d = p + k < src_.size() ? hex_value(src_[p + k]) : -1;
            if (d < 0) {
              const char* what = e == 'x' ? "truncated \\xXX escape" : e == 'u' ? "truncated \\uXXXX escape"
                                                                                  : "truncated \\UXXXXXXXX escape";
              fail(what, start_line);
            }
            cp = cp * 16 + d;
          }
          if (cp > 0x10FFFF) fail("illegal Unicode character", start_line);
          p += n;
          py::append_utf8(value, cp);
          break;
        }
        default:
          // Octal takes up to three digits: "\101" goes 1, 1*8+0=8, 8*8+1=65, which is "A".
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && p < src_.size() && src_[p] >= '0' && src_[p] <= '7'; ++k) v = v * 8 + (src_[p++] - '0');
            py::append_utf8(value, static_cast<char32_t>(v));
          } else {
            // An unknown escape keeps its backslash, so "\d" stays two characters.
            value.push_back('\\');
            value.push_back(e);
          }
      }
    }
    push(Tok::String, std::move(value), start_line);
    advance(p + 1);
  }

  std::string src_;
  LexOptions opts_;
  // Kept by reference for error messages, so the caller's string must outlive the stream.
  const std::string& name_;
  // Byte offset in src_, not in the caller's text, as newline normalization can shift it.
  size_t pos_ = 0;
  int line_ = 1;
  bool line_starting_ = true;
  bool done_ = false;
};

TokenStream::TokenStream(std::string_view source, const LexOptions& options, const std::string& name)
    : lexer_(std::make_unique<Lexer>(source, options, name)) {}

// Defined here because unique_ptr needs the complete Lexer type to delete it.
TokenStream::~TokenStream() = default;

// Lexes until k+1 tokens are buffered or the end token is out, then clamps k to that end token.
// The reference survives later peeks, since a deque's push_back leaves its elements in place, but
// not the take() that removes the token.
const Token& TokenStream::peek(size_t k) {
  auto& buf = lexer_->tokens_;
  while (buf.size() <= k && lexer_->step()) {
  }
  return buf[std::min(k, buf.size() - 1)];
}

Token TokenStream::take() {
  // Looking one further tells whether the current token is the last: a buffer of one after this
  // holds just the end token, which is copied and kept.
  peek(1);
  auto& buf = lexer_->tokens_;
  if (buf.size() == 1) return buf.front();  // the end token stays
  Token t = std::move(buf.front());
  buf.pop_front();
  return t;
}

// Names and operators are described by their own spelling, the other types by a fixed phrase.
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Data: return "template data / text";
    case Tok::VariableBegin: return "begin of print statement";
    case Tok::VariableEnd: return "end of print statement";
    case Tok::BlockBegin: return "begin of statement block";
    case Tok::BlockEnd: return "end of statement block";
    case Tok::Name: return t.text;
    case Tok::String: return "string";
    case Tok::Integer: return "integer";
    case Tok::Float: return "float";
    case Tok::Operator: return t.text;
    case Tok::Eof: return "end of template";
  }
  return "?";
}

}  // namespace zelvorn::jinja
