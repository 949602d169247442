/*
 * Turns values into text in three formatting styles and as JSON. percent_format parses printf-like
 * conversions itself, while str_format splits out replacement fields, resolves them through the
 * renderer and leaves the layout to format_spec. These share int_conv, float_conv and pad, so
 * digits and padding are produced in one place. dump_json walks engine values and switches to
 * dump_json_node once it meets a value backed by plain JSON. Bad input is reported as a
 * TemplateError.
 */
#include "jinja/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "jinja/error.hpp"
#include "jinja/objects.hpp"
#include "jinja/pystr.hpp"
#include "jinja/render.hpp"

namespace zelvorn::jinja {

namespace {

// Never shortens: text already wide enough comes back as it is. The fill is a string because one
// character may take several bytes. When centring leaves an odd count, the extra fill goes right:
// "abc" in width 6 gets one before and two after. An align other than '<' or '^' means
// right-aligned.
std::string pad(std::string s, size_t width, char align, const std::string& fill) {
  size_t len = py::length(s);
  if (len >= width) return s;
  size_t total = width - len;
  auto rep = [&](size_t n) {
    std::string r;
    for (size_t i = 0; i < n; ++i) r += fill;
    return r;
  };
  if (align == '<') return s + rep(total);
  if (align == '^') return rep(total / 2) + s + rep(total - total / 2);
  return rep(total) + s;
}

std::string c_format(const char* spec, double d) {
  char buf[512];
  // snprintf returns the length the full text needs, without the terminator, even when it had to
  // cut. A large number with many decimals gets there: 1e308 with 400 decimals needs 309 + 1 + 400
  // = 710 characters, so it is printed again into a string of the right size.
  int n = std::snprintf(buf, sizeof buf, spec, d);
  if (n >= static_cast<int>(sizeof buf)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec, d);
    big.resize(static_cast<size_t>(n));
    return big;
  }
  return std::string(buf, static_cast<size_t>(n));
}

// Formats a float with a printf conversion (e, f, g, E, F, G).
std::string float_conv(double d, char conv, int precision, bool alt) {
  // Infinity and NaN are spelled here, so the text does not depend on the C library. Precision and
  // the alternate form do not apply, NaN never shows a sign, and an upper-case conversion gives
  // "INF" or "NAN".
  if (std::isinf(d) || std::isnan(d)) {
    std::string s = std::isnan(d) ? "nan" : "inf";
    if (std::isupper(static_cast<unsigned char>(conv))) s = py::upper(s);
    return std::signbit(d) && !std::isnan(d) ? "-" + s : s;
  }
  std::string spec = "%";
  if (alt) spec += "#";
  // The cap of 400 bounds the length of the result however large a precision the template asks
  // for.
  spec += "." + std::to_string(std::min(precision, 400)) + conv;
  return c_format(spec.c_str(), d);
}

std::string int_conv(int64_t v, char conv, bool alt) {
  bool neg = v < 0;
  // Negating as unsigned keeps the lowest int64_t correct: 0 minus 2^63 wraps to 2^63, whereas
  // negating the signed value would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  int base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : conv == 'b' ? 2 : 10;
  const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // Digits come out lowest first and are reversed afterwards. The test sits at the end of the loop
  // so that zero still yields "0".
  do {
    digits.push_back(set[u % base]);
    u /= base;
  } while (u);
  std::reverse(digits.begin(), digits.end());
  std::string prefix;
  if (alt && base != 10) prefix = std::string("0") + (conv == 'X' ? 'X' : conv == 'x' ? 'x' : conv == 'o' ? 'o' : 'b');
  // The sign precedes the base prefix, so -255 in alternate hex is "-0xff". Callers rely on this
  // order when they take the text apart again.
  return (neg ? "-" : "") + prefix + digits;
}

std::string group_digits(const std::string& digits, char sep, int every) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // A separator goes in where the digits still to come are a multiple of the group size: in
    // "1234567" six remain at index 1 and three at index 4, giving "1,234,567". Testing i prevents
    // a leading separator when the length is itself a multiple. The input must hold digits only,
    // without sign or prefix.
    if (i && (n - i) % every == 0) out.push_back(sep);
    out.push_back(digits[i]);
  }
  return out;
}

bool is_real(const Value& v) { return v.is_number(); }

}  // namespace

// ---------------------------------------------------------------------------
// "%" formatting

std::string percent_format(Renderer& r, std::string_view fmt, const std::vector<Value>& args, const Value* mapping) {
  std::string out;
  size_t argi = 0;
  // Widths and precisions given as '*' draw from the same sequence as the values, in reading
  // order. With "%*.*f" and the arguments 8, 2 and 3.14159, the first two set the layout and the
  // third prints as "3.14" behind four spaces.
  auto next_arg = [&]() -> Value {
    if (argi >= args.size()) throw TemplateError("not enough arguments for format string");
    return args[argi++];
  };
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) throw TemplateError("incomplete format");
    Value arg;
    bool have_arg = false;
    if (fmt[i] == '(') {
      if (!mapping) throw TemplateError("format requires a mapping");
      // Parentheses are counted so that a key may contain balanced pairs: "%(a(b))s" looks up
      // "a(b)". The loop stops one past the closing parenthesis, hence the i - 1 when the key is
      // cut out.
      int level = 1;
      size_t start = ++i;
      while (i < fmt.size() && level) {
        if (fmt[i] == '(') ++level;
        if (fmt[i] == ')') --level;
        ++i;
      }
      if (level) throw TemplateError("incomplete format key");
      std::string key(fmt.substr(start, i - 1 - start));
      arg = r.getitem(*mapping, Value(key));
      if (arg.is_undefined()) throw TemplateError("'" + key + "'");
      have_arg = true;
    }
    // Flags may come in any order and repeat. A '0' at this point is a flag and not part of the
    // width, so "%05d" means zero padding in a width of 5.
    bool left = false, plus = false, space = false, alt = false, zero = false;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        left = true;
      else if (f == '+')
        plus = true;
      else if (f == ' ')
        space = true;
      else if (f == '#')
        alt = true;
      else if (f == '0')
        zero = true;
      else
        break;
    }
    int64_t width = 0;
    if (i < fmt.size() && fmt[i] == '*') {
      Value w = next_arg();
      if (!w.is_int()) throw TemplateError("* wants int");
      width = w.as_int();
      // A negative '*' width asks for left alignment: -6 acts like the '-' flag with width 6.
      if (width < 0) {
        left = true;
        width = -width;
      }
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + (fmt[i++] - '0');
    }
    // -1 records that no precision was given, which differs from 0: a lone '.' means zero, so
    // "%.f" prints no decimals.
    int64_t precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        Value p = next_arg();
        if (!p.is_int()) throw TemplateError("* wants int");
        precision = std::max<int64_t>(0, p.as_int());
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision = precision * 10 + (fmt[i++] - '0');
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) throw TemplateError("incomplete format");
    char conv = fmt[i];
    // Checked before an argument is fetched, so "%%" consumes none.
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    if (!have_arg) arg = next_arg();
    // Only the text conversions accept an undefined value; for the others it is reported before
    // the number checks could complain about its type.
    if (arg.is_undefined() && conv != 's' && conv != 'r' && conv != 'a') Renderer::undefined_error(arg);
    std::string body;
    bool numeric = false;
    switch (conv) {
      case 's':
        body = arg.str();
        // Precision limits text by characters and not bytes, hence the conversion to a byte
        // offset; cutting by bytes could split a UTF-8 sequence. "%.2s" turns "abc" into "ab".
        if (precision >= 0) body = body.substr(0, py::byte_offset(body, static_cast<size_t>(precision)));
        break;
      case 'r':
      case 'a':
        body = arg.repr();
        if (precision >= 0) body = body.substr(0, py::byte_offset(body, static_cast<size_t>(precision)));
        break;
      case 'c':
        // An integer is taken as a code point, while a string must be exactly one character long,
        // however many bytes that takes.
        if (arg.is_int()) {
          py::append_utf8(body, static_cast<char32_t>(arg.as_int()));
        } else if (arg.is_string() && py::length(arg.as_string()) == 1) {
          body = std::string(arg.as_string());
        } else {
          throw TemplateError("%c requires int or char");
        }
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        if (!is_real(arg))
          throw TemplateError(std::string("%") + conv + " format: " +
                              (conv == 'd' || conv == 'i' || conv == 'u' ? "a real number" : "an integer") +
                              " is required, not " + arg.type_name());
        // The decimal conversions accept a float and drop its fraction towards zero, so -3.7
        // prints as -3. The other bases refuse it.
        if (arg.is_float() && conv != 'd' && conv != 'i' && conv != 'u')
          throw TemplateError(std::string("%") + conv + " format: an integer is required, not float");
        int64_t v = arg.is_float() ? static_cast<int64_t>(std::trunc(arg.as_float())) : arg.as_int();
        body = int_conv(v, conv == 'i' || conv == 'u' ? 'd' : conv, alt);
        // For integers the precision is a minimum count of digits. Zeros go in behind sign and
        // prefix: "%.5d" turns -42 into "-00042", and "%#.4x" turns 255 into "0x00ff".
        if (precision >= 0) {
          bool neg = body[0] == '-';
          size_t digits_at = (neg ? 1 : 0) + ((alt && conv != 'd') ? 2 : 0);
          size_t nd = body.size() - digits_at;
          if (static_cast<size_t>(precision) > nd) body.insert(digits_at, static_cast<size_t>(precision) - nd, '0');
        }
        numeric = true;
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
        if (!is_real(arg)) throw TemplateError("must be real number, not " + arg.type_name());
        body = float_conv(arg.as_float(), conv, precision < 0 ? 6 : static_cast<int>(precision), alt);
        numeric = true;
        break;
      default: {
        char buf[96];
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", conv,
                      static_cast<unsigned>(static_cast<unsigned char>(conv)), i);
        throw TemplateError(buf);
      }
    }
    if (numeric) {
      // The sign is split off so that the '+' and space flags apply only to numbers without a
      // minus, and so that zero padding lands behind it.
      bool neg = !body.empty() && body[0] == '-';
      std::string sign = neg ? "-" : plus ? "+" : space ? " " : "";
      std::string digits = neg ? body.substr(1) : body;
      // Left alignment overrides the zero flag. Zeros fill the gap between sign or base prefix and
      // the digits: "%+06d" turns 42 into "+00042", and "%#08x" turns 255 into "0x0000ff".
      if (zero && !left && static_cast<int64_t>(sign.size() + digits.size()) < width) {
        size_t prefix = 0;
        if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X' || digits[1] == 'o'))
          prefix = 2;
        digits.insert(prefix, static_cast<size_t>(width) - sign.size() - digits.size(), '0');
      }
      body = sign + digits;
    }
    // Adds spaces only where the width is not yet reached, so a zero-padded number passes through
    // unchanged.
    out += pad(body, static_cast<size_t>(width), left ? '<' : '>', " ");
  }
  // Leftover positional arguments are an error, but a mapping may hold keys the format never
  // mentions.
  if (argi < args.size() && !mapping) throw TemplateError("not all arguments converted during string formatting");
  return out;
}

// ---------------------------------------------------------------------------
// format(value, spec)

std::string format_spec(const Value& v, std::string_view spec) {
  if (spec.empty()) return v.str();
  // [[fill]align][sign][z][#][0][width][grouping][.precision][type]
  std::string fill = " ";
  // Zero means that no alignment was given, which lets finish choose by type: text goes left,
  // numbers go right.
  char align = 0;
  size_t i = 0;
  {
    size_t j = 0;
    char32_t first = py::next_cp(spec, j);
    // The second character is tested first, because an alignment sign may itself be the fill:
    // "<>5" fills with '<' and aligns right. In "*^10" the fill is '*' and parsing resumes at the
    // width. next_cp has moved j past the whole first character, so the fill may be multi-byte.
    if (j < spec.size() && (spec[j] == '<' || spec[j] == '>' || spec[j] == '^' || spec[j] == '=')) {
      fill.clear();
      py::append_utf8(fill, first);
      align = spec[j];
      i = j + 1;
    } else if (spec[0] == '<' || spec[0] == '>' || spec[0] == '^' || spec[0] == '=') {
      align = spec[0];
      i = 1;
    }
  }
  // The default '-' shows a sign on negative numbers only.
  char sign = '-';
  if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) sign = spec[i++];
  if (i < spec.size() && spec[i] == 'z') ++i;
  bool alt = false;
  if (i < spec.size() && spec[i] == '#') {
    alt = true;
    ++i;
  }
  if (i < spec.size() && spec[i] == '0') {
    // A '0' before the width stands for zero fill placed after the sign, unless the spec named an
    // alignment. That one wins together with its fill: "<05" prints 42 as "42" and three spaces.
    if (!align) {
      fill = "0";
      align = '=';
    }
    ++i;
  }
  size_t width = 0;
  while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') width = width * 10 + (spec[i++] - '0');
  char grouping = 0;
  if (i < spec.size() && (spec[i] == ',' || spec[i] == '_')) grouping = spec[i++];
  int precision = -1;
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    precision = 0;
    if (i >= spec.size() || spec[i] < '0' || spec[i] > '9') throw TemplateError("Format specifier missing precision");
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') precision = precision * 10 + (spec[i++] - '0');
  }
  char type = 0;
  if (i < spec.size()) type = spec[i++];
  // A single type character may end the spec; anything left after it makes the whole spec invalid.
  if (i != spec.size()) throw TemplateError("Invalid format specifier");

  // Last step for each type: numeric says whether the body may start with a sign or base prefix
  // and which way it aligns by default.
  auto finish = [&](std::string body, bool numeric) {
    if (!numeric) return pad(std::move(body), width, align ? align : '<', fill);
    char a = align ? align : '>';
    // '=' puts the fill between the sign or prefix and the digits. For -255 with "#010x" the body
    // is "-0xff": "-0x" is set aside, five zeros make up the width of 10, and the result is
    // "-0x00000ff".
    if (a == '=') {
      std::string prefix;
      if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
        prefix = body.substr(0, 1);
        body = body.substr(1);
      }
      if (body.size() > 1 && body[0] == '0' && std::string("xXobB").find(body[1]) != std::string::npos) {
        prefix += body.substr(0, 2);
        body = body.substr(2);
      }
      size_t len = py::length(prefix) + py::length(body);
      std::string mid;
      for (size_t k = len; k < width; ++k) mid += fill;
      return prefix + mid + body;
    }
    return pad(std::move(body), width, a, fill);
  };

  if (v.is_string()) {
    if (type && type != 's') throw TemplateError(std::string("Unknown format code '") + type + "' for object of type 'str'");
    std::string s(v.as_string());
    if (precision >= 0) s = s.substr(0, py::byte_offset(s, static_cast<size_t>(precision)));
    return finish(std::move(s), false);
  }
  bool is_int = v.is_int() || v.is_bool();
  if (is_int && (type == 0 || type == 'd' || type == 'n' || type == 'x' || type == 'X' || type == 'o' || type == 'b' ||
                 type == 'c')) {
    // A bool with a plain spec prints as its word. A type, a width, a '+' or space sign, or
    // grouping sends it on to be formatted as a number.
    if (v.is_bool() && !type && !width && sign == '-' && !grouping) return v.str();
    int64_t n = v.as_int();
    if (type == 'c') {
      std::string s;
      py::append_utf8(s, static_cast<char32_t>(n));
      return finish(s, false);
    }
    char conv = type == 0 || type == 'n' ? 'd' : type;
    std::string body = int_conv(n, conv, alt);
    // The minus is taken off before grouping, since group_digits would count it as a digit, and
    // put back with the sign chosen below.
    bool neg = body[0] == '-';
    if (neg) body = body.substr(1);
    if (grouping) {
      // Decimal digits are grouped by three, the other bases by four, and an alternate-form prefix
      // stays outside the groups: 65536 with "_x" becomes "1_0000", and with "#_x" it becomes
      // "0x1_0000".
      size_t p = alt && conv != 'd' ? 2 : 0;
      body = body.substr(0, p) + group_digits(body.substr(p), grouping, conv == 'd' ? 3 : 4);
    }
    std::string s = neg ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
    return finish(s + body, true);
  }
  if (v.is_number()) {
    // Integers also arrive here when the spec names a float type, so 3 with ".2f" prints as
    // "3.00".
    double d = v.as_float();
    std::string body;
    if (type == '%') {
      // The value is scaled first and the precision applies to the percentage: 0.256 with ".1%"
      // gives "25.6%".
      body = float_conv(d * 100, 'f', precision < 0 ? 6 : precision, alt) + "%";
    } else if (type == 0 && precision < 0) {
      body = py::repr_float(d);
    } else if (type == 0 || type == 'n') {
      int p = precision < 0 ? 12 : std::max(precision, 1);
      body = float_conv(d, 'g', p, alt);
      // Without a type the text must still read as a float, so 3.0 with ".3" comes out of 'g' as
      // "3" and becomes "3.0". The search for '.', 'e', 'n' and 'i' leaves alone decimals,
      // exponents, "nan" and "inf".
      if (type == 0 && body.find_first_of("e.ni") == std::string::npos) body += ".0";
    } else if (std::string("eEfFgG").find(type) != std::string::npos) {
      body = float_conv(d, type, precision < 0 ? 6 : precision, alt);
    } else {
      throw TemplateError(std::string("Unknown format code '") + type + "' for object of type '" + v.type_name() + "'");
    }
    bool neg = !body.empty() && body[0] == '-';
    if (neg) body = body.substr(1);
    if (grouping) {
      // Only the leading digits are grouped; the fraction, exponent or percent sign is put back as
      // it was. 1234567.891 with ",.2f" gives "1,234,567.89". For "inf" and "nan" the digit part
      // is empty.
      size_t end = body.find_first_not_of("0123456789");
      if (end == std::string::npos) end = body.size();
      body = group_digits(body.substr(0, end), grouping, 3) + body.substr(end);
    }
    std::string s = neg ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
    return finish(s + body, true);
  }
  throw TemplateError("unsupported format string passed to " + v.type_name() + ".__format__");
}

// ---------------------------------------------------------------------------
// str.format

std::string str_format(Renderer& r, std::string_view fmt, const Args& args) {
  std::string out;
  size_t auto_index = 0;
  // One format string may number its fields by hand or leave them to be counted, but not both;
  // these two remember which style has been seen. Named fields set neither and mix with both.
  bool manual = false, automatic = false;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c == '}') {
      if (i + 1 < fmt.size() && fmt[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      throw TemplateError("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    // Find the matching close brace (format specs may nest one level).
    size_t start = i + 1, j = start;
    int level = 1;
    while (j < fmt.size() && level) {
      if (fmt[j] == '{') ++level;
      if (fmt[j] == '}') --level;
      // j stays on the closing brace instead of moving past it, so the field ends right before it
      // and the outer loop's increment steps over it.
      if (level) ++j;
    }
    if (level) throw TemplateError("expected '}' before end of string");
    std::string_view field = fmt.substr(start, j - start);
    i = j;
    size_t colon = std::string_view::npos, bang = std::string_view::npos;
    for (size_t k = 0; k < field.size(); ++k) {
      // Text in square brackets is skipped, so a ':' or '!' within a key does not end the name:
      // "{a[x:y]}" has no spec at all.
      if (field[k] == '[') {
        while (k < field.size() && field[k] != ']') ++k;
        continue;
      }
      // A '!' counts only before the first colon. Whatever follows the colon belongs to the spec,
      // where '!' may serve as the fill.
      if (field[k] == '!' && bang == std::string_view::npos && colon == std::string_view::npos) bang = k;
      if (field[k] == ':') {
        colon = k;
        break;
      }
    }
    // npos is the largest possible value, so the minimum picks whichever separator exists, or the
    // whole field when there is none.
    std::string_view name = field.substr(0, std::min(bang, colon));
    char conversion = 0;
    if (bang != std::string_view::npos) {
      size_t end = colon == std::string_view::npos ? field.size() : colon;
      // Exactly one character must stand between the '!' and the colon or the end of the field.
      if (end != bang + 2) throw TemplateError("expected ':' after conversion specifier");
      conversion = field[bang + 1];
    }
    std::string spec(colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1));
    // Fields inside a spec are filled in before it is interpreted: with w = 5, "{:>{w}}" formats
    // with ">5".
    if (spec.find('{') != std::string::npos) spec = str_format(r, spec, args);
    // Field name: first part, then .attr and [key] parts.
    size_t k = 0;
    while (k < name.size() && name[k] != '.' && name[k] != '[') ++k;
    std::string_view first = name.substr(0, k);
    Value v;
    // An empty first part takes the next positional argument, also when a path follows, as in
    // "{.title}".
    if (first.empty()) {
      if (manual) throw TemplateError("cannot switch from manual field numbering to automatic field numbering");
      automatic = true;
      if (auto_index >= args.positional.size())
        throw TemplateError("Replacement index " + std::to_string(auto_index) + " out of range for positional args tuple");
      v = args.positional[auto_index++];
    } else if (std::all_of(first.begin(), first.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      if (automatic) throw TemplateError("cannot switch from automatic field numbering to manual field numbering");
      manual = true;
      size_t idx = std::stoul(std::string(first));
      if (idx >= args.positional.size())
        throw TemplateError("Replacement index " + std::to_string(idx) + " out of range for positional args tuple");
      v = args.positional[idx];
    } else {
      const Value* kw = args.keyword(first);
      if (!kw) throw TemplateError("'" + std::string(first) + "'");
      v = *kw;
    }
    // Follows the path from left to right, each step working on the result of the one before:
    // "{user.tags[0]}" reads the attribute and then the item.
    while (k < name.size()) {
      if (name[k] == '.') {
        size_t e = k + 1;
        while (e < name.size() && name[e] != '.' && name[e] != '[') ++e;
        v = r.getattr(v, name.substr(k + 1, e - k - 1));
        k = e;
      } else {
        size_t e = name.find(']', k);
        if (e == std::string_view::npos) throw TemplateError("Missing ']' in format string");
        std::string_view key = name.substr(k + 1, e - k - 1);
        int64_t n = 0;
        // A key made of digits alone is looked up as an integer, otherwise as a string. The digit
        // test keeps "-1" a string, and so does a number that parse_int rejects.
        if (!key.empty() && py::parse_int(key, 10, n) && key.find_first_not_of("0123456789") == std::string_view::npos)
          v = r.getitem(v, Value(n));
        else
          v = r.getitem(v, Value(std::string(key)));
        k = e + 1;
      }
      // Checked after each step, so the failure is raised where the path breaks and not on a later
      // lookup.
      if (v.is_undefined()) Renderer::undefined_error(v);
    }
    // A conversion replaces the value with text, so format_spec applies its string rules
    // afterwards: 5 with "!s:4" is aligned left, while without the conversion it goes right.
    if (conversion == 'r' || conversion == 'a')
      v = Value(v.repr());
    else if (conversion == 's')
      v = Value(v.str());
    else if (conversion)
      throw TemplateError(std::string("Unknown conversion specifier ") + conversion);
    // An undefined value may pass through a bare field, but asking for a layout makes it an error.
    if (v.is_undefined() && !spec.empty()) Renderer::undefined_error(v);
    out += format_spec(v, spec);
  }
  return out;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

// Callers must check that indent is not negative, since it is cast to an unsigned size here. An
// indent of 0 gives line breaks without spaces.
void newline_indent(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * level, ' ');
}

void dump_float(std::string& out, double d) {
  // Standard JSON has no notation for these values; the words written here are the ones Python's
  // json module uses.
  if (std::isnan(d))
    out += "NaN";
  else if (std::isinf(d))
    out += d < 0 ? "-Infinity" : "Infinity";
  else
    out += py::repr_float(d);
}

void dump_json_node(std::string& out, const Json& j, int indent, int level) {
  // Bounds the recursion. dump_json passes its own level in, so nesting is counted across both
  // functions.
  if (level > 512) throw TemplateError("value is nested too deeply");
  switch (j.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return;
    // Kept apart from the signed case because values above the int64_t range, such as
    // 18446744073709551615, would not survive a conversion to it.
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return;
    case Json::value_t::number_float: dump_float(out, j.get<double>()); return;
    case Json::value_t::string: py::json_string(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      if (j.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (auto& e : j) {
        // With an indent a line break follows the comma, so the space is left out to avoid
        // trailing blanks. A negative indent keeps everything on one line, as in "[1, 2]".
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        dump_json_node(out, e, indent, level + 1);
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      // Sorts pointers and not copies of keys and values; they stay valid because j is not changed
      // meanwhile. Sorting by key makes the output independent of the order in which the object
      // stores its members.
      std::vector<std::pair<const std::string*, const Json*>> items;
      items.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) items.emplace_back(&it.key(), &it.value());
      std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
      out.push_back('{');
      bool first = true;
      for (auto& [k, v] : items) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        py::json_string(out, *k);
        out += ": ";
        dump_json_node(out, *v, indent, level + 1);
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out.push_back('}');
      return;
    }
    default: out += "null"; return;
  }
}

}  // namespace

void dump_json(std::string& out, const Value& v, int indent, int level) {
  if (level > 512) throw TemplateError("value is nested too deeply");
  // JSON-backed data is written straight from its nodes, without wrapping each element in a Value
  // first.
  if (const Json* j = v.json()) {
    dump_json_node(out, *j, indent, level);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::None: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case Value::Kind::Float: dump_float(out, v.as_float()); return;
    case Value::Kind::String: py::json_string(out, v.as_string()); return;
    case Value::Kind::List: {
      auto* l = v.as<ListObject>();
      // Lists of any other flavor leave the switch and end in the error below.
      if (l->flavor != ListObject::Flavor::List && l->flavor != ListObject::Flavor::Tuple) break;
      if (l->items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (size_t i = 0; i < l->items.size(); ++i) {
        if (i) out += indent >= 0 ? "," : ", ";
        if (indent >= 0) newline_indent(out, indent, level + 1);
        dump_json(out, l->items[i], indent, level + 1);
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out.push_back(']');
      return;
    }
    case Value::Kind::Dict: {
      auto* d = v.as<DictObject>();
      if (d->items.empty()) {
        out += "{}";
        return;
      }
      std::vector<const std::pair<Value, Value>*> items;
      for (auto& kv : d->items) items.push_back(&kv);
      // Keys are values of possibly different types here, so the order comes from ops::compare and
      // not from comparing strings.
      std::stable_sort(items.begin(), items.end(),
                       [](auto* a, auto* b) { return ops::compare(a->first, b->first) < 0; });
      out.push_back('{');
      bool first = true;
      for (auto* kv : items) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline_indent(out, indent, level + 1);
        const Value& key = kv->first;
        // JSON allows only strings as keys, so other scalars are written as quoted text: the
        // integer 1 becomes "1" in quotes, and None becomes "null" in quotes. Containers and other
        // objects are refused.
        if (key.is_string())
          py::json_string(out, key.as_string());
        else if (key.is_bool())
          out += key.as_bool() ? "\"true\"" : "\"false\"";
        else if (key.is_none())
          out += "\"null\"";
        else if (key.is_int() || key.is_float())
          py::json_string(out, key.str());
        else
          throw TemplateError("keys must be str, int, float, bool or None, not " + key.type_name());
        out += ": ";
        dump_json(out, kv->second, indent, level + 1);
      }
      if (indent >= 0) newline_indent(out, indent, level);
      out.push_back('}');
      return;
    }
    default: break;
  }
  // Reached by the kinds and list flavors that broke out of the switch. Output of enclosing
  // containers may already be in out by then, so a caller that catches this must discard it.
  throw TemplateError("Object of type " + v.type_name() + " is not JSON serializable");
}

}  // namespace zelvorn::jinja
