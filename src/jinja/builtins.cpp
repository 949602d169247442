// Built-in filters, tests and global functions.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "jinja/format.hpp"
#include "jinja/pystr.hpp"
#include "jinja/render.hpp"

namespace zelvorn::jinja {

namespace {

// Binds call arguments to named parameters the way Python does.
class Params {
 public:
  // Size of vals_, so no function may list more than six names. The longest list here, truncate's,
  // has four; raise this before adding a longer one than six.
  static constexpr size_t kMax = 6;
  // Positional arguments fill the slots from the left, then each keyword finds its slot by name.
  // The piped value is not part of Args, so the message adds one to both counts: abs called with
  // one argument reports at most 1 and 2 given. The slots point into `a`, which must outlive this
  // object.
  Params(const Args& a, std::string_view fn, std::initializer_list<const char*> names) : n_(names.size()) {
    if (a.positional.size() > n_)
      throw TemplateError(std::string(fn) + "() takes at most " + std::to_string(n_ + 1) + " arguments (" +
                          std::to_string(a.positional.size() + 1) + " given)");
    for (size_t i = 0; i < a.positional.size(); ++i) vals_[i] = &a.positional[i];
    for (auto& [k, v] : a.keywords) {
      size_t idx = n_;
      for (size_t i = 0; i < n_; ++i)
        if (k == names.begin()[i]) idx = i;
      if (idx == n_) throw TemplateError(std::string(fn) + "() got an unexpected keyword argument '" + k + "'");
      // A filled slot means the argument came twice, for example once by position and once by
      // keyword.
      if (vals_[idx]) throw TemplateError(std::string(fn) + "() got multiple values for argument '" + k + "'");
      vals_[idx] = &v;
    }
  }
  // Null when the argument was left out. An explicit none gives a pointer to a none value instead,
  // which is why several filters test is_none() as well.
  const Value* operator[](size_t i) const { return vals_[i]; }
  Value get(size_t i, Value dflt) const { return vals_[i] ? *vals_[i] : std::move(dflt); }
  // Judges a given argument by its truthiness, so it need not be a boolean; dflt counts only when
  // the argument is absent.
  bool flag(size_t i, bool dflt = false) const { return vals_[i] ? vals_[i]->truthy() : dflt; }

 private:
  size_t n_;
  const Value* vals_[kMax] = {};
};

// Accepts integers and booleans; a float raises even when it is whole, as where Python asks for an
// index. Undefined is tested separately so that it is not reported as a wrong type.
int64_t to_index(const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_undefined()) Renderer::undefined_error(v);
  throw TemplateError("'" + v.type_name() + "' object cannot be interpreted as an integer");
}

const Value kNone(nullptr);

// Marks finished results as a generator. The items are already computed and stored; the flavor is
// what makes py_len() and f_last() refuse them, as Python would.
Value generator(std::vector<Value> items) {
  return Value(std::make_shared<ListObject>(std::move(items), ListObject::Flavor::Generator));
}

// Key normaliser for the filters that ignore case unless told otherwise. Other types pass through
// unchanged, and a byte above 0x7F forces the full lower(), since the ASCII test cannot judge it.
Value lower_if_string(const Value& v) {
  if (!v.is_string()) return v;
  std::string_view s = v.as_string();
  // Plain ASCII text without capitals is its own lower case.
  if (std::none_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c & 0x80); })) return v;
  return Value(py::lower(s));
}

// Looks up "a.b.0"-style attribute paths with item-then-attribute lookup.
struct AttrGetter {
  // Splits the path once, so that applying it to many items needs no parsing: "a.b.0" becomes "a",
  // "b" and the integer 0. An omitted or none attribute leaves parts_ empty, and the getter then
  // returns items unchanged. An attribute that is not a string, such as the integer 2, is a single
  // key.
  AttrGetter(Renderer& r, const Value* attribute) : r_(r) {
    if (!attribute || attribute->is_none()) return;
    if (attribute->is_string()) {
      std::string dot(".");
      for (auto& part : py::split(attribute->as_string(), &dot, -1)) {
        // Pure digits become an index, while "-1" stays a string key. Digits that parse_int()
        // refuses also stay text.
        bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        int64_t n = 0;
        if (digits && py::parse_int(part, 10, n))
          parts_.emplace_back(n);
        else
          parts_.emplace_back(part);
      }
    } else {
      parts_.push_back(*attribute);
    }
  }
  // The default replaces an undefined result after each step and not just at the end, so later
  // steps look inside it. With path "a.b" and the default {"b": 1}, an item without "a" yields 1.
  Value operator()(Value item, const Value* dflt = nullptr) const {
    for (auto& p : parts_) {
      item = r_.getitem(item, p);
      if (dflt && !dflt->is_none() && item.is_undefined()) item = *dflt;
    }
    return item;
  }
  bool empty() const { return parts_.empty(); }
  Renderer& r_;
  std::vector<Value> parts_;
};

// Python's sorted() with a key function; ties keep their order.
// Stable sort of `items` by `key(item)` (a Value); reverse keeps ties in order.
template <class T, class Key>
void stable_sort_by(std::vector<T>& items, Key key, bool reverse) {
  // Reversing swaps the operands instead of negating the answer. Equal keys then still do not come
  // before each other, which is what keeps ties in order.
  auto before = [&](const T& a, const T& b) {
    return reverse ? ops::compare(key(b), key(a)) < 0 : ops::compare(key(a), key(b)) < 0;
  };
  if (items.size() <= 16) {  // insertion sort: no allocation for the usual small lists
    // x is lifted out and elements that belong after it shift right until its place is found.
    // Because before() is strict, x stops behind an equal element, so this branch is as stable as
    // the library sort below.
    for (size_t i = 1; i < items.size(); ++i) {
      T x = std::move(items[i]);
      size_t j = i;
      while (j > 0 && before(x, items[j - 1])) {
        items[j] = std::move(items[j - 1]);
        --j;
      }
      items[j] = std::move(x);
    }
    return;
  }
  std::stable_sort(items.begin(), items.end(), before);
}

// Requires one key per item, at the same index. Items come back sorted, but keys keeps its old
// order and no longer lines up with them afterwards.
void sort_values(std::vector<Value>& items, const std::vector<Value>& keys, bool reverse) {
  std::vector<std::pair<Value, Value>> pairs;
  pairs.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) pairs.emplace_back(keys[i], std::move(items[i]));
  stable_sort_by(pairs, [](const std::pair<Value, Value>& p) -> const Value& { return p.first; }, reverse);
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(pairs[i].second);
}

std::string join_strings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Length in Python's terms: code points for text, entries for mappings and 0 for undefined. Pure
// ASCII has one byte per character, so its byte count is used without decoding. Numbers and none
// raise.
int64_t py_len(Renderer& r, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Undefined: return 0;
    case Value::Kind::String: {
      std::string_view s = v.as_string();
      return static_cast<int64_t>(py::is_ascii(s) ? s.size() : py::length(s));
    }
    case Value::Kind::List:
      if (auto* l = v.as<ListObject>(); l && l->flavor == ListObject::Flavor::Generator)
        throw TemplateError("object of type 'generator' has no len()");
      return static_cast<int64_t>(r.iterate(v).size());
    case Value::Kind::Dict: return static_cast<int64_t>(v.json() ? v.json()->size() : v.as<DictObject>()->items.size());
    default: throw TemplateError("object of type '" + v.type_name() + "' has no len()");
  }
}

// Requires a mapping, which comes in two forms: a view of JSON data, where json() is not null, or
// a DictObject. Code that reads entries directly has to handle both.
std::vector<Value> dict_items(const Value& v) {
  std::vector<Value> out;
  if (const Json* j = v.json()) {
    out.reserve(j->size());
    for (auto it = j->begin(); it != j->end(); ++it)
      out.push_back(Value::pair(Value(it.key()), Value::child(v, it.value())));
  } else {
    for (auto& [k, val] : v.as<DictObject>()->items) out.push_back(Value::pair(k, val));
  }
  return out;
}

// Encodes byte by byte, so a multi-byte character becomes several escapes. With for_qs the text is
// meant for a query string: "a b/c" gives "a+b%2Fc", and otherwise "a%20b/c".
std::string url_quote(std::string_view s, bool for_qs) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                c == '-' || c == '~' || (!for_qs && c == '/');
    if (safe) {
      out.push_back(static_cast<char>(c));
    } else if (for_qs && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half of the byte first, then the low half: a space is 0x20 and becomes %20.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Works in one pass over the input and does not rescan the output, so the ampersands of the
// inserted entities are not escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Filters

Value f_abs(Renderer&, const Value& v, const Args& a) {
  // Binding against an empty name list has an effect of its own: it raises if the filter is given
  // an argument.
  Params p(a, "abs", {});
  if (v.is_undefined()) Renderer::undefined_error(v);
  if (v.is_float()) return Value(std::fabs(v.as_float()));
  if (v.is_int() || v.is_bool()) {
    // The smallest int64 has no positive counterpart, so negating it would overflow; it must be
    // refused before the next line.
    if (v.as_int() == std::numeric_limits<int64_t>::min()) throw TemplateError("integer result is too large");
    return Value(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  throw TemplateError("bad operand type for abs(): '" + v.type_name() + "'");
}

Value f_attr(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "attr", {"name"});
  if (!p[0]) throw TemplateError("attr() missing 1 required positional argument: 'name'");
  if (v.is_undefined()) Renderer::undefined_error(v);
  std::string name = p[0]->str();
  // Only attributes, never items: dict keys are not attributes.
  if (v.is_dict() || v.is_list() || v.is_string()) {
    // The lookup may also return a mapping's entry, so for these types nothing but a callable is
    // accepted: attr("x") on {"x": 1} is undefined.
    Value got = r.getattr(v, name);
    if (got.kind() == Value::Kind::Callable) return got;
    return Value::undefined("'" + v.type_name() + " object' has no attribute '" + name + "'");
  }
  return r.getattr(v, name);
}

// Collects items into rows of linecount. A full row is emitted when the next item arrives, so the
// last row is still in tmp after the loop and can be padded. The numbers 1 to 5 with linecount 2
// and fill 0 give [1, 2], [3, 4], [5, 0].
Value f_batch(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "batch", {"linecount", "fill_with"});
  if (!p[0]) throw TemplateError("do_batch() missing 1 required positional argument: 'linecount'");
  int64_t n = to_index(*p[0]);
  Value fill = p.get(1, kNone);
  std::vector<Value> out, tmp;
  Seq s = r.iterate(v);
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<int64_t>(tmp.size()) == n) {
      out.push_back(Value::list(std::move(tmp)));
      // A moved-from vector has unspecified content, so it is cleared before the next row is
      // collected.
      tmp.clear();
    }
    tmp.push_back(s.at(i));
  }
  if (!tmp.empty()) {
    // A none fill, whether given or by default, leaves the last row short.
    if (!fill.is_none())
      while (static_cast<int64_t>(tmp.size()) < n) tmp.push_back(fill);
    out.push_back(Value::list(std::move(tmp)));
  }
  return generator(std::move(out));
}

Value f_capitalize(Renderer&, const Value& v, const Args& a) {
  Params p(a, "capitalize", {});
  return Value(py::capitalize(v.str()));
}

Value f_center(Renderer&, const Value& v, const Args& a) {
  Params p(a, "center", {"width"});
  int64_t width = p[0] ? to_index(*p[0]) : 80;
  std::string s = v.str();
  int64_t len = static_cast<int64_t>(py::length(s));
  if (width <= len) return Value(std::move(s));
  int64_t marg = width - len;
  // An odd margin cannot be split evenly; the spare space goes left when the width is odd too, as
  // in Python's str.center. "ab" in 5 has margin 3 and gets 2 left, 1 right; "abc" in 6 also has
  // margin 3 but gets 1 left, 2 right.
  int64_t left = marg / 2 + (marg & width & 1);
  return Value(std::string(static_cast<size_t>(left), ' ') + s + std::string(static_cast<size_t>(marg - left), ' '));
}

// Undefined is replaced in either mode; false, 0, empty text and other falsy values are replaced
// only when the second argument is true.
Value f_default(Renderer&, const Value& v, const Args& a) {
  Params p(a, "default", {"default_value", "boolean"});
  if (v.is_undefined() || (p.flag(1) && !v.truthy())) return p.get(0, Value(std::string()));
  return v;
}

Value f_dictsort(Renderer&, const Value& v, const Args& a) {
  Params p(a, "dictsort", {"case_sensitive", "by", "reverse"});
  bool cs = p.flag(0);
  bool by_key = true;
  if (p[1]) {
    std::string by = p[1]->str();
    if (by != "key" && by != "value") throw TemplateError("You can only sort by either \"key\" or \"value\"");
    by_key = by == "key";
  }
  if (!v.is_dict()) {
    if (v.is_undefined()) Renderer::undefined_error(v);
    throw TemplateError("'" + v.type_name() + "' object has no attribute 'items'");
  }
  struct Entry {
    Value key, value, sort_key;
  };
  std::vector<Entry> entries;
  auto add = [&](Value k, Value val) {
    const Value& sk = by_key ? k : val;
    // sk refers to k or val, so the sort key has to be copied out before both are moved into the
    // entry.
    Value lowered = cs ? sk : lower_if_string(sk);
    entries.push_back(Entry{std::move(k), std::move(val), std::move(lowered)});
  };
  if (const Json* j = v.json()) {
    entries.reserve(j->size());
    for (auto it = j->begin(); it != j->end(); ++it) add(Value(it.key()), Value::child(v, it.value()));
  } else {
    for (auto& [k, val] : v.as<DictObject>()->items) add(k, val);
  }
  stable_sort_by(entries, [](const Entry& e) -> const Value& { return e.sort_key; }, p.flag(2));
  std::vector<Value> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(Value::pair(std::move(e.key), std::move(e.value)));
  return Value::list(std::move(out));
}

// Text already marked as markup returns as it is, so applying the filter twice escapes once.
// f_forceescape() leaves that check out and escapes such text again.
Value f_escape(Renderer&, const Value& v, const Args& a) {
  Params p(a, "escape", {});
  if (v.is_markup()) return v;
  return Value::markup(html_escape(v.str()));
}

Value f_forceescape(Renderer&, const Value& v, const Args& a) {
  Params p(a, "forceescape", {});
  return Value::markup(html_escape(v.str()));
}

Value f_filesizeformat(Renderer&, const Value& v, const Args& a) {
  Params p(a, "filesizeformat", {"binary"});
  double bytes;
  if (v.is_number())
    bytes = v.as_float();
  else if (!v.is_string() || !py::parse_float(v.as_string(), bytes))
    throw TemplateError("could not convert " + v.type_name() + " to float");
  bool binary = p.flag(0);
  double base = binary ? 1024 : 1000;
  static const char* dec[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static const char* bin[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  if (bytes == 1) return Value("1 Byte");
  // Below the first unit the size prints without decimals, and a fraction is cut off: 999.9 gives
  // 999 Bytes.
  if (bytes < base) return Value(std::to_string(static_cast<int64_t>(bytes)) + " Bytes");
  double unit = base;
  // i selects the unit and the bound is the next power up, so base * bytes / unit is the size in
  // unit i. For 1500000 in decimal, i = 0 has the bound 1000000 and fails; i = 1 has 1000000000
  // and prints 1.5 MB. The last unit takes whatever is larger.
  for (int i = 0; i < 8; ++i) {
    unit = std::pow(base, i + 2);
    if (bytes < unit || i == 7) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit, binary ? bin[i] : dec[i]);
      return Value(std::string(buf));
    }
  }
  return Value();
}

Value f_first(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "first", {});
  if (!v.is_undefined() && v.kind() != Value::Kind::String && !v.is_list() && !v.is_dict())
    throw TemplateError("'" + v.type_name() + "' object is not iterable");
  Seq s = r.iterate(v);
  // An empty input is not an error here: the undefined result lets a following default filter
  // supply a replacement.
  if (s.size() == 0) return Value::undefined("No first item, sequence was empty.");
  return s.at(0);
}

// Refuses generators although their items are stored, because Python cannot reverse one, while
// f_first() accepts them. The result of map or select therefore has to go through list before
// last.
Value f_last(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "last", {});
  if (auto* l = v.as<ListObject>(); l && l->flavor == ListObject::Flavor::Generator)
    throw TemplateError("'generator' object is not reversible");
  if (!v.is_undefined() && v.kind() != Value::Kind::String && !v.is_list() && !v.is_dict())
    throw TemplateError("'" + v.type_name() + "' object is not reversible");
  Seq s = r.iterate(v);
  if (s.size() == 0) return Value::undefined("No last item, sequence was empty.");
  return s.at(s.size() - 1);
}

Value f_float(Renderer&, const Value& v, const Args& a) {
  Params p(a, "float", {"default"});
  if (v.is_undefined()) Renderer::undefined_error(v);
  if (v.is_number()) return Value(v.as_float());
  double d;
  if (v.is_string() && py::parse_float(v.as_string(), d)) return Value(d);
  return p.get(0, Value(0.0));
}

Value f_format(Renderer& r, const Value& v, const Args& a) {
  if (!a.positional.empty() && !a.keywords.empty())
    throw TemplateError("can't handle positional and keyword arguments at the same time");
  std::string fmt = v.str();
  if (!a.keywords.empty()) {
    // The keywords form one mapping argument.
    std::vector<std::pair<Value, Value>> kw;
    for (auto& [k, val] : a.keywords) kw.emplace_back(Value(k), val);
    Value mapping = Value::dict(std::move(kw));
    // The mapping goes in twice: as the one positional value and, by pointer, as the source for
    // directives that name a key.
    return Value(percent_format(r, fmt, {mapping}, &mapping));
  }
  return Value(percent_format(r, fmt, a.positional, nullptr));
}

// Sorts by the attribute and then cuts the list wherever the key changes, so members that were
// apart in the input end up in one group. The values Rome, Oslo, rome give a group Oslo with one
// member and a group Rome with two.
Value f_groupby(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "groupby", {"attribute", "default", "case_sensitive"});
  if (!p[0]) throw TemplateError("groupby() missing 1 required positional argument: 'attribute'");
  AttrGetter get(r, p[0]);
  const Value* dflt = p[1];
  bool cs = p.flag(2);
  std::vector<Value> items = r.to_list(v);
  std::vector<Value> keys;
  for (auto& it : items) keys.push_back(cs ? get(it, dflt) : lower_if_string(get(it, dflt)));
  sort_values(items, keys, false);
  // sort_values() reordered the items but not the keys, so the keys are computed again to match by
  // index before neighbours are compared.
  keys.clear();
  for (auto& it : items) keys.push_back(cs ? get(it, dflt) : lower_if_string(get(it, dflt)));
  std::vector<Value> groups;
  for (size_t i = 0; i < items.size();) {
    size_t j = i;
    std::vector<Value> members;
    while (j < items.size() && ops::equal(keys[j], keys[i])) members.push_back(items[j++]);
    // Without case sensitivity the keys are lower-cased, so the label is taken from the first
    // member in its original spelling. This has to happen before members is moved into the tuple.
    Value grouper = cs ? keys[i] : get(members[0], dflt);
    auto tup = std::make_shared<ListObject>(std::vector<Value>{grouper, Value::list(std::move(members))},
                                            ListObject::Flavor::Tuple);
    // The names let a template read the two tuple elements as attributes besides indexing them
    // with 0 and 1.
    tup->fields = {"grouper", "list"};
    groups.emplace_back(std::shared_ptr<Object>(std::move(tup)));
    i = j;
  }
  return Value::list(std::move(groups));
}

Value f_indent(Renderer&, const Value& v, const Args& a) {
  Params p(a, "indent", {"width", "first", "blank"});
  if (v.is_undefined()) Renderer::undefined_error(v);
  std::string indention;
  // A string width is the prefix itself, such as "> ". A number is a count of spaces, with 4 as
  // the default and negative counts taken as 0.
  if (p[0] && p[0]->is_string())
    indention = std::string(p[0]->as_string());
  else
    indention = std::string(static_cast<size_t>(std::max<int64_t>(0, p[0] ? to_index(*p[0]) : 4)), ' ');
  // Only text can be indented: the filter appends a newline to its input.
  if (!v.is_string())
    throw TemplateError("unsupported operand type(s) for +=: '" + v.type_name() + "' and 'str'");
  std::string_view s = v.as_string();
  bool blank = p.flag(2);
  std::string rv;
  // An estimate of one line per eight bytes; text with shorter lines just makes the string grow
  // later.
  rv.reserve(s.size() + s.size() / 8 * indention.size() + 16);
  size_t n = 0;
  // n counts the lines so far. Lines after the first write the separating newline, then the indent
  // unless the line is empty and blank is off: the lines a, empty, b with width 2 leave the middle
  // one bare and put two spaces before b.
  auto line = [&](std::string_view text) {
    if (n++) {
      rv += '\n';
      if (blank || !text.empty()) rv += indention;
    }
    rv += text;
  };
  py::for_each_line(s, line);
  // The text gets a newline appended first, as the filter always did: an
  // empty text or one ending in a line break gains one empty line.
  if (s.empty() || (s.back() != '\r' && py::ends_with_line_break(s))) line(std::string_view());
  // line() left the first line without an indent, so this option just prefixes the finished text.
  if (p.flag(1)) rv = indention + rv;
  return Value(std::move(rv));
}

Value f_int(Renderer&, const Value& v, const Args& a) {
  Params p(a, "int", {"default", "base"});
  if (v.is_undefined()) Renderer::undefined_error(v);
  // The base matters for text alone; integers and floats are converted without it.
  int64_t base = p[1] ? to_index(*p[1]) : 10;
  if (v.is_int() || v.is_bool()) return Value(v.as_int());
  if (v.is_float()) {
    double d = v.as_float();
    // The bound lies just below 2^63, about 9.22e18, so the cast cannot overflow. Truncation goes
    // toward zero: -2.7 gives -2. Infinities and NaN are not finite and end in the default.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return Value(static_cast<int64_t>(std::trunc(d)));
    if (std::isfinite(d)) throw TemplateError("integer result is too large");
    return p.get(0, Value(int64_t{0}));
  }
  if (v.is_string()) {
    int64_t n;
    if (py::parse_int(v.as_string(), static_cast<int>(base), n)) return Value(n);
    double d;
    // Text that is no integer in the given base is tried as a decimal number, so "3.9" gives 3 and
    // "1e3" gives 1000. The default applies if that fails too or the number is not finite.
    if (py::parse_float(v.as_string(), d) && std::isfinite(d)) {
      if (std::fabs(d) >= 9.2e18) throw TemplateError("integer result is too large");
      return Value(static_cast<int64_t>(std::trunc(d)));
    }
  }
  return p.get(0, Value(int64_t{0}));
}

Value f_items(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "items", {});
  // Undefined input gives an empty sequence, so a loop over it does not run, while other values
  // that are not mappings raise.
  if (v.is_undefined()) return generator({});
  if (!v.is_dict()) throw TemplateError("Can only get item pairs from a mapping.");
  return generator(dict_items(v));
}

Value f_join(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "join", {"d", "attribute"});
  std::string sep = p[0] ? p[0]->str() : "";
  AttrGetter get(r, p[1]);
  Seq s = r.iterate(v);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += sep;
    // Items are written straight into out, which spares a temporary string per item; the path
    // lookup is skipped when no attribute was given.
    if (get.empty())
      s.at(i).append_str(out);
    else
      get(s.at(i)).append_str(out);
  }
  return Value(std::move(out));
}

Value f_length(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "length", {});
  return Value(py_len(r, v));
}

Value f_list(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "list", {});
  if (!v.is_undefined() && !v.is_string() && !v.is_list() && !v.is_dict())
    throw TemplateError("'" + v.type_name() + "' object is not iterable");
  // Generators pass the check above and come out as a real list, which then has a length and can
  // be reversed.
  return Value::list(r.to_list(v));
}

Value f_lower(Renderer&, const Value& v, const Args& a) {
  Params p(a, "lower", {});
  return Value(v.is_string() ? py::lower(v.as_string()) : py::lower(v.str()));
}

Value f_upper(Renderer&, const Value& v, const Args& a) {
  Params p(a, "upper", {});
  return Value(v.is_string() ? py::upper(v.as_string()) : py::upper(v.str()));
}

// Falsy input returns an empty result before the arguments are looked at, so a wrong keyword or
// filter name raises only when there is something to map. An attribute keyword without positional
// arguments replaces items by their attribute; otherwise the first positional argument names a
// filter to apply.
Value f_map(Renderer& r, const Value& v, const Args& a) {
  if (!v.truthy()) return generator({});
  std::vector<Value> out;
  Seq s = r.iterate(v);
  if (a.positional.empty() && a.keyword("attribute")) {
    const Value* attribute = a.keyword("attribute");
    const Value* dflt = a.keyword("default");
    for (auto& [k, val] : a.keywords)
      if (k != "attribute" && k != "default") throw TemplateError("Unexpected keyword argument '" + k + "'");
    AttrGetter get(r, attribute);
    for (size_t i = 0; i < s.size(); ++i) out.push_back(get(s.at(i), dflt));
    return generator(std::move(out));
  }
  if (a.positional.empty()) throw TemplateError("map requires a filter argument");
  std::string name = a.positional[0].str();
  // The filter must not see its own name: map("replace", "a", "b") leaves "a" and "b" here.
  // Keywords are passed on unchanged.
  Args rest;
  rest.positional.assign(a.positional.begin() + 1, a.positional.end());
  rest.keywords = a.keywords;
  // Resolved once, ahead of the loop, so the name is not looked up again for each item.
  const FilterEntry& filter = r.filter(name);
  for (size_t i = 0; i < s.size(); ++i) out.push_back(r.apply_filter(filter, s.at(i), rest));
  return generator(std::move(out));
}

// Shared body of four filters. by_attr shifts the argument positions by one to make room for the
// attribute name, and select says which outcome is kept. selectattr("age", "gt", 30) has off = 1,
// the test "gt" and 30 left in rest.
Value select_or_reject(Renderer& r, const Value& v, const Args& a, bool select, bool by_attr) {
  if (!v.truthy()) return generator({});
  size_t off = 0;
  std::unique_ptr<AttrGetter> get;
  if (by_attr) {
    if (a.positional.empty()) throw TemplateError("Missing parameter for attribute name");
    get = std::make_unique<AttrGetter>(r, &a.positional[0]);
    off = 1;
  }
  bool has_test = a.positional.size() > off;
  std::string test = has_test ? a.positional[off].str() : "";
  Args rest;
  if (has_test) rest.positional.assign(a.positional.begin() + off + 1, a.positional.end());
  rest.keywords = a.keywords;
  std::vector<Value> out;
  Seq s = r.iterate(v);
  const TestEntry* entry = has_test ? &r.test(test) : nullptr;
  for (size_t i = 0; i < s.size(); ++i) {
    Value item = s.at(i);
    // The test, or plain truthiness when no test is named, sees the attribute, but what gets kept
    // is the whole item.
    Value x = get ? (*get)(item) : item;
    bool ok = entry ? r.apply_test(*entry, x, rest) : x.truthy();
    if (ok == select) out.push_back(std::move(item));
  }
  return generator(std::move(out));
}

Value f_select(Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, true, false); }
Value f_reject(Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, false, false); }
Value f_selectattr(Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, true, true); }
Value f_rejectattr(Renderer& r, const Value& v, const Args& a) { return select_or_reject(r, v, a, false, true); }

// Compares normalised keys but returns the original item, so the maximum of "b" and "C" is "C"
// with its capital.
Value min_max(Renderer& r, const Value& v, const Args& a, bool want_max, const char* name) {
  Params p(a, name, {"case_sensitive", "attribute"});
  Seq s = r.iterate(v);
  if (s.size() == 0) return Value::undefined("No aggregated item, sequence was empty.");
  AttrGetter get(r, p[1]);
  bool cs = p.flag(0);
  auto key = [&](const Value& x) {
    Value k = get.empty() ? x : get(x);
    return cs ? k : lower_if_string(k);
  };
  Value best = s.at(0);
  Value best_key = key(best);
  for (size_t i = 1; i < s.size(); ++i) {
    Value x = s.at(i);
    Value k = key(x);
    int c = ops::compare(k, best_key);
    // A strict comparison keeps the earliest of several equal items, for the minimum and the
    // maximum alike.
    if (want_max ? c > 0 : c < 0) {
      best = std::move(x);
      best_key = std::move(k);
    }
  }
  return best;
}

Value f_min(Renderer& r, const Value& v, const Args& a) { return min_max(r, v, a, false, "min"); }
Value f_max(Renderer& r, const Value& v, const Args& a) { return min_max(r, v, a, true, "max"); }

// pprint.pformat(): sorted dict keys, and containers too wide for 80
// columns broken over lines. (Long strings are not split into pieces.)
class PrettyPrinter {
 public:
  explicit PrettyPrinter(Renderer& r) : r_(r) {}

  // One-line form with sorted keys at each dict level. format() measures with it first and breaks
  // lines when the result is too wide. The depth is passed down so that extreme nesting raises an
  // error instead of exhausting the stack.
  std::string repr(const Value& v, int depth = 0) {
    if (depth > 512) throw TemplateError("value is nested too deeply");
    if (v.is_dict()) {
      std::string out = "{";
      bool first = true;
      for (auto& [k, val] : sorted_items(v)) {
        if (!first) out += ", ";
        first = false;
        out += repr(k, depth + 1) + ": " + repr(val, depth + 1);
      }
      return out + "}";
    }
    auto* l = v.as<ListObject>();
    // A list from JSON data has no ListObject, so its elements are fetched through the renderer;
    // the next branch reads stored items directly. Generators and ranges match neither and use
    // their own repr().
    if (v.json() && v.is_list()) {
      std::string out = "[";
      auto items = r_.to_list(v);
      for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + repr(items[i], depth + 1);
      return out + "]";
    }
    if (l && (l->flavor == ListObject::Flavor::List || l->flavor == ListObject::Flavor::Tuple)) {
      bool tuple = l->flavor == ListObject::Flavor::Tuple;
      std::string out = tuple ? "(" : "[";
      for (size_t i = 0; i < l->items.size(); ++i) out += (i ? ", " : "") + repr(l->items[i], depth + 1);
      // A one-element tuple needs its comma, since (1) would read as a plain number in Python.
      if (tuple && l->items.size() == 1) out += ",";
      return out + (tuple ? ")" : "]");
    }
    return v.repr();
  }

  // Appends v as if it starts at column indent. allowance is the number of characters that must
  // still follow it on its last line, such as a comma or closing brackets, and is taken off the
  // available width.
  void format(std::string& out, const Value& v, size_t indent, size_t allowance, int depth = 0) {
    std::string rep = repr(v, depth);
    // Deep nesting can use up the 80 columns. An unsigned subtraction would wrap to a huge width
    // there, so it stops at 0.
    size_t max_width = kWidth > indent + allowance ? kWidth - indent - allowance : 0;
    if (py::length(rep) > max_width) {
      if (v.is_dict()) {
        auto items = sorted_items(v);
        out += "{";
        size_t inner = indent + 1;
        for (size_t i = 0; i < items.size(); ++i) {
          bool last = i + 1 == items.size();
          std::string key = repr(items[i].first, depth + 1);
          out += key + ": ";
          // The value starts behind the key and its ": ", hence the 2: a six-character key at
          // inner column 1 puts it at column 9. One column is kept for the comma, or for the last
          // entry the closing brace plus what the caller still needs.
          format(out, items[i].second, inner + py::length(key) + 2, last ? allowance + 1 : 1, depth + 1);
          if (!last) out += ",\n" + std::string(inner, ' ');
        }
        out += "}";
        return;
      }
      auto* l = v.as<ListObject>();
      bool list = (v.json() && v.is_list()) || (l && l->flavor == ListObject::Flavor::List);
      bool tuple = l && l->flavor == ListObject::Flavor::Tuple;
      if (list || tuple) {
        auto items = r_.to_list(v);
        // The closing text is two characters long for a one-element tuple, so the last item
        // reserves end.size() and not a fixed 1.
        std::string end = tuple ? (items.size() == 1 ? ",)" : ")") : "]";
        out += tuple ? "(" : "[";
        size_t inner = indent + 1;
        for (size_t i = 0; i < items.size(); ++i) {
          bool last = i + 1 == items.size();
          if (i) out += ",\n" + std::string(inner, ' ');
          format(out, items[i], inner, last ? allowance + end.size() : 1, depth + 1);
        }
        out += end;
        return;
      }
    }
    // Reached when the one-line form fits, and also by values that are too wide but have no place
    // to break, such as long strings.
    out += rep;
  }

 private:
  static constexpr size_t kWidth = 80;

  // Sorts a copy of the entries, so printing does not reorder the template's own mapping.
  std::vector<std::pair<Value, Value>> sorted_items(const Value& v) {
    std::vector<std::pair<Value, Value>> items;
    if (const Json* j = v.json()) {
      for (auto it = j->begin(); it != j->end(); ++it) items.emplace_back(Value(it.key()), Value::child(v, it.value()));
    } else {
      items = v.as<DictObject>()->items;
    }
    // Keys of different types order by type name, as pprint's safe ordering does.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      try {
        return ops::compare(a.first, b.first) < 0;
      } catch (const TemplateError&) {
        return a.first.type_name() < b.first.type_name();
      }
    });
    return items;
  }

  Renderer& r_;
};

Value f_pprint(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "pprint", {});
  std::string out;
  PrettyPrinter(r).format(out, v, 0, 0);
  return Value(std::move(out));
}

Value f_replace(Renderer&, const Value& v, const Args& a) {
  Params p(a, "replace", {"old", "new", "count"});
  if (!p[0] || !p[1]) throw TemplateError("do_replace() missing required arguments 'old' and 'new'");
  // An omitted or none count becomes -1, Python's convention for replacing without a limit.
  int64_t count = p[2] && !p[2]->is_none() ? to_index(*p[2]) : -1;
  return Value(py::replace(v.str(), p[0]->str(), p[1]->str(), count));
}

Value f_reverse(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "reverse", {});
  if (v.is_string()) {
    std::string_view s = v.as_string();
    // ASCII can be reversed byte by byte. Other text is decoded first, because reversing the bytes
    // of a multi-byte character would break it.
    if (py::is_ascii(s)) return Value(std::string(s.rbegin(), s.rend()));
    auto cps = py::decode(s);
    std::reverse(cps.begin(), cps.end());
    return Value(py::encode(std::u32string(cps.begin(), cps.end())));
  }
  if (!v.is_undefined() && !v.is_list() && !v.is_dict()) throw TemplateError("argument must be iterable");
  auto items = r.to_list(v);
  std::reverse(items.begin(), items.end());
  return generator(std::move(items));
}

Value f_round(Renderer&, const Value& v, const Args& a) {
  Params p(a, "round", {"precision", "method"});
  int64_t precision = p[0] ? to_index(*p[0]) : 0;
  std::string method = p[1] ? p[1]->str() : "common";
  if (method != "common" && method != "ceil" && method != "floor")
    throw TemplateError("method must be common, ceil or floor");
  if (v.is_undefined()) Renderer::undefined_error(v);
  if (!v.is_number()) throw TemplateError("type " + v.type_name() + " doesn't define __round__ method");
  if (method == "common") {
    if (v.is_int() || v.is_bool()) {
      int64_t n = v.as_int();
      // An integer has no decimals to round, so it returns unchanged and stays an integer.
      if (precision >= 0) return Value(n);
      // A negative precision rounds to tens, hundreds and so on. In the default rounding mode
      // halves go to the even neighbour: at -2, 1250 is 12.5 and gives 1200, while 1350 is 13.5
      // and gives 1400.
      double pw = std::pow(10.0, static_cast<double>(-precision));
      return Value(static_cast<int64_t>(std::nearbyint(static_cast<double>(n) / pw) * pw));
    }
    return Value(py::round_float(v.as_float(), precision));
  }
  // ceil and floor produce a float even for integer input. With precision 1, floor takes 2.37 to
  // 23.7, then 23, then 2.3.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = v.as_float() * scale;
  double y = method == "ceil" ? std::ceil(x) : std::floor(x);
  return Value(y / scale);
}

// Changes the marking and not a character of the text; f_escape() then returns it as it is.
Value f_safe(Renderer&, const Value& v, const Args& a) {
  Params p(a, "safe", {});
  if (v.is_markup()) return v;
  return Value::markup(v.str());
}

Value f_slice(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "slice", {"slices", "fill_with"});
  if (!p[0]) throw TemplateError("slice() missing 1 required positional argument: 'slices'");
  int64_t slices = to_index(*p[0]);
  Value fill = p.get(1, kNone);
  auto seq = r.to_list(v);
  int64_t length = static_cast<int64_t>(seq.size());
  // Has to come before the division below, which is undefined for a zero divisor.
  if (slices <= 0) throw TemplateError("integer division or modulo by zero");
  int64_t per = length / slices, extra = length % slices, offset = 0;
  std::vector<Value> out;
  // The first `extra` columns take one item more, and offset counts how many of those have been
  // handed out. Ten items in 3 slices have per = 3 and extra = 1: column 0 covers 0 to 4, column 1
  // covers 4 to 7 and column 2 covers 7 to 10, ends excluded.
  for (int64_t n = 0; n < slices; ++n) {
    int64_t start = offset + n * per;
    if (n < extra) ++offset;
    int64_t end = offset + (n + 1) * per;
    std::vector<Value> tmp(seq.begin() + start, seq.begin() + end);
    // In that example columns 1 and 2 receive one fill value and reach the length of column 0.
    if (!fill.is_none() && n >= extra) tmp.push_back(fill);
    out.push_back(Value::list(std::move(tmp)));
  }
  return generator(std::move(out));
}

Value f_sort(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "sort", {"reverse", "case_sensitive", "attribute"});
  if (!v.is_undefined() && !v.is_string() && !v.is_list() && !v.is_dict())
    throw TemplateError("'" + v.type_name() + "' object is not iterable");
  auto items = r.to_list(v);
  bool cs = p.flag(1);
  // One getter per sort level: the attribute "last,first" sorts by last and, among equals, by
  // first. An integer attribute is a single index.
  std::vector<AttrGetter> getters;
  if (p[2] && p[2]->is_string()) {
    std::string comma(",");
    for (auto& part : py::split(p[2]->as_string(), &comma, -1)) {
      // pv may end with this iteration, because the getter stores its own parts and not the
      // pointer.
      Value pv(part);
      getters.emplace_back(r, &pv);
    }
  } else if (p[2] && !p[2]->is_none()) {
    getters.emplace_back(r, p[2]);
  }
  std::vector<Value> keys;
  keys.reserve(items.size());
  for (auto& it : items) {
    std::vector<Value> k;
    if (getters.empty()) {
      k.push_back(cs ? it : lower_if_string(it));
    } else {
      for (auto& g : getters) k.push_back(cs ? g(it) : lower_if_string(g(it)));
    }
    // The key is a list even for a single value, so that several attributes compare element by
    // element like a Python list.
    keys.push_back(Value::list(std::move(k)));
  }
  sort_values(items, keys, p.flag(0));
  return Value::list(std::move(items));
}

Value f_string(Renderer&, const Value& v, const Args& a) {
  Params p(a, "string", {});
  if (v.is_markup()) return v;
  return Value(v.str());
}

Value f_striptags(Renderer&, const Value& v, const Args& a) {
  Params p(a, "striptags", {});
  std::string s = v.str(), out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Comments are handled ahead of tags, since they may contain a > of their own. An opening
    // without its end is kept as ordinary text.
    if (s.compare(i, 4, "<!--") == 0) {
      size_t e = s.find("-->", i + 4);
      if (e != std::string::npos) {
        // Points at the last character of the marker, because the loop's ++i steps past it.
        i = e + 2;
        continue;
      }
    }
    if (s[i] == '<') {
      size_t e = s.find('>', i);
      if (e != std::string::npos) {
        i = e;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  std::string joined;
  // Splitting at white space and joining with single spaces trims both ends and folds the gaps and
  // line breaks around removed tags.
  for (auto& w : py::split(out, nullptr, -1)) joined += (joined.empty() ? "" : " ") + w;
  return Value(std::move(joined));
}

Value f_sum(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "sum", {"attribute", "start"});
  AttrGetter get(r, p[0]);
  Value total = p.get(1, Value(int64_t{0}));
  Seq s = r.iterate(v);
  for (size_t i = 0; i < s.size(); ++i) {
    Value x = get.empty() ? s.at(i) : get(s.at(i));
    // An item without the attribute raises here instead of counting as 0.
    if (x.is_undefined()) Renderer::undefined_error(x);
    // Two integers add exactly, and leaving the int64 range raises. Once a float takes part, the
    // total is a float from then on.
    if ((total.is_int() || total.is_bool()) && (x.is_int() || x.is_bool())) {
      int64_t out;
      if (__builtin_add_overflow(total.as_int(), x.as_int(), &out)) throw TemplateError("integer result is too large");
      total = Value(out);
    } else if (total.is_number() && x.is_number()) {
      total = Value(total.as_float() + x.as_float());
    } else if (total.is_list() && x.is_list() && total.type_name() == x.type_name()) {
      // Lists add by concatenation, which needs a list as the start value: the default 0 plus a
      // list raises below. A list and a tuple do not mix, since the type names must match.
      auto items = r.to_list(total);
      auto more = r.to_list(x);
      items.insert(items.end(), more.begin(), more.end());
      total = total.type_name() == "tuple" ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    } else {
      throw TemplateError("unsupported operand type(s) for +: '" + total.type_name() + "' and '" + x.type_name() + "'");
    }
  }
  return total;
}

Value f_title(Renderer&, const Value& v, const Args& a) {
  Params p(a, "title", {});
  // Words start after "-", white space, "(", "{", "[" or "<".
  std::string s = v.str(), out;
  out.reserve(s.size());
  bool at_start = true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // ASCII letters change case here by 32, the distance between the two cases; characters beyond
    // ASCII go through the Unicode functions below.
    if (b < 0x80) {
      ++i;
      bool sep = b == '-' || b == '(' || b == '{' || b == '[' || b == '<' || b == ' ' || (b >= 0x09 && b <= 0x0D) ||
                 (b >= 0x1C && b <= 0x1F);
      if (sep) {
        out.push_back(static_cast<char>(b));
        at_start = true;
      } else {
        char c = static_cast<char>(b);
        if (at_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!at_start && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        out.push_back(c);
        // Digits and punctuation outside the separator set also end the word start, so "3d" keeps
        // its small d and "it's" becomes "It's".
        at_start = false;
      }
      continue;
    }
    size_t st = i;
    // next_cp() moves i past the character, so st to i spans its bytes, which are copied or
    // converted as one unit.
    char32_t c = py::next_cp(s, i);
    if (py::is_space(c)) {
      out.append(s, st, i - st);
      at_start = true;
    } else if (at_start) {
      out += py::upper(std::string_view(s).substr(st, i - st));
      at_start = false;
    } else {
      out += py::lower(std::string_view(s).substr(st, i - st));
    }
  }
  return Value(std::move(out));
}

Value f_tojson(Renderer&, const Value& v, const Args& a) {
  Params p(a, "tojson", {"indent"});
  // -1 marks that no indent was given. A negative argument is raised to 0, so it cannot be
  // mistaken for that mark.
  int indent = p[0] && !p[0]->is_none() ? static_cast<int>(std::max<int64_t>(0, to_index(*p[0]))) : -1;
  std::string json;
  dump_json(json, v, indent);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out.push_back(c);
    }
  }
  return Value::markup(std::move(out));
}

Value f_trim(Renderer&, const Value& v, const Args& a) {
  Params p(a, "trim", {"chars"});
  std::string s = v.str();
  std::string chars;
  // A null pointer selects white space. Otherwise chars is a set, as in Python's strip: its
  // characters are removed from both ends in whatever order they occur.
  const std::string* cp = nullptr;
  if (p[0] && !p[0]->is_none()) {
    chars = p[0]->str();
    cp = &chars;
  }
  return Value(std::string(py::strip(s, cp, true, true)));
}

Value f_truncate(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "truncate", {"length", "killwords", "end", "leeway"});
  int64_t length = p[0] ? to_index(*p[0]) : 255;
  std::string end = p[2] ? p[2]->str() : "...";
  int64_t leeway = p[3] && !p[3]->is_none() ? to_index(*p[3]) : 5;
  int64_t end_len = static_cast<int64_t>(py::length(end));
  // The length counts the end marker too, so it has to hold at least that; this also keeps length
  // - end_len below from going negative.
  if (length < end_len) throw TemplateError("expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
  if (leeway < 0) throw TemplateError("expected leeway >= 0, got " + std::to_string(leeway));
  if (!v.is_string()) {
    // Only the length of other values is looked at: short ones come back as
    // they are, longer ones cannot be cut.
    if (py_len(r, v) <= length + leeway) return v;
    throw TemplateError("can only truncate text, not " + v.type_name());
  }
  std::string s = v.str();
  // Text over the length by no more than the leeway is returned whole.
  if (static_cast<int64_t>(py::length(s)) <= length + leeway) return Value(std::move(s));
  // byte_offset() turns a character count into a byte position, so the cut does not split a
  // multi-byte character. "one two three four" with length 10 has 18 characters, more than 10 + 5,
  // and head is its first 7, "one two".
  std::string head = s.substr(0, py::byte_offset(s, static_cast<size_t>(length - end_len)));
  if (p.flag(1)) return Value(head + end);
  std::string space(" ");
  // Drops the last word, which may have been cut: "one two" becomes "one" and the result "one...",
  // where killwords gives "one two...". A head without a space stays whole.
  auto parts = py::rsplit(head, &space, 1);
  return Value(parts[0] + end);
}

// Keeps the first item for each key, in input order. With the default folding, "Foo" followed by
// "foo" yields just "Foo".
Value f_unique(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "unique", {"case_sensitive", "attribute"});
  bool cs = p.flag(0);
  AttrGetter get(r, p[1]);
  Seq s = r.iterate(v);
  std::vector<Value> out, seen;
  std::unordered_set<std::string> seen_strings;
  for (size_t i = 0; i < s.size(); ++i) {
    Value item = s.at(i);
    Value key = get.empty() ? item : get(item);
    if (!cs) key = lower_if_string(key);
    // String keys use a hash set. Other keys are compared with the earlier ones one by one, so
    // their cost grows with the square of the number of distinct keys.
    if (key.is_string()) {
      if (!seen_strings.insert(std::string(key.as_string())).second) continue;
    } else {
      check_hashable(key);
      bool dup = false;
      for (auto& k : seen)
        if (ops::equal(k, key)) dup = true;
      if (dup) continue;
      seen.push_back(key);
    }
    out.push_back(std::move(item));
  }
  return generator(std::move(out));
}

Value f_urlencode(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "urlencode", {});
  // Text and single values are quoted as a path, with slashes kept; containers go on to become a
  // query string.
  if (v.is_string() || (!v.is_list() && !v.is_dict() && !v.is_undefined())) return Value(url_quote(v.str(), false));
  std::vector<Value> items = v.is_dict() ? dict_items(v) : r.to_list(v);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // A list has to hold pairs already, while a mapping was turned into them above. {"q": "a b",
    // "n": 1} gives "q=a+b&n=1".
    Seq kv = r.iterate(items[i]);
    if (kv.size() != 2) throw TemplateError("expected (key, value) pairs");
    if (i) out += "&";
    out += url_quote(kv.at(0).str(), true) + "=" + url_quote(kv.at(1).str(), true);
  }
  return Value(std::move(out));
}

Value f_wordcount(Renderer&, const Value& v, const Args& a) {
  Params p(a, "wordcount", {});
  std::string s = v.str();
  int64_t n = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    bool w = py::is_word(py::next_cp(s, i));
    // A word is counted at its first character, when the one before was not part of a word.
    // in_word starts out false so that a word at the very beginning counts.
    if (w && !in_word) ++n;
    in_word = w;
  }
  return Value(n);
}

Value f_xmlattr(Renderer& r, const Value& v, const Args& a) {
  Params p(a, "xmlattr", {"autospace"});
  std::vector<std::string> parts;
  for (auto& it : dict_items(v)) {
    auto& kv = it.as<ListObject>()->items;
    // None and undefined drop the attribute entirely; false and empty text are still written.
    if (kv[1].is_none() || kv[1].is_undefined()) continue;
    std::string key = kv[0].str();
    // These characters would end the attribute name or the tag, and html_escape() leaves most of
    // them as they are, so such a key raises.
    if (key.find_first_of(" \t\n\r\f\v/>=") != std::string::npos)
      throw TemplateError("Invalid character in attribute name: " + py::repr_string(key));
    parts.push_back(html_escape(key) + "=\"" + html_escape(kv[1].str()) + "\"");
  }
  std::string rv = join_strings(parts, " ");
  // The leading space lets the result follow a tag name directly. It is left out when no attribute
  // remains.
  if (p.flag(0, true) && !rv.empty()) rv = " " + rv;
  return Value(std::move(rv));
}

// ---------------------------------------------------------------------------
// Tests

bool is_odd_even(const Value& v, bool odd) {
  if (v.is_undefined()) Renderer::undefined_error(v);
  // In C++ the remainder takes the sign of the dividend, -3 % 2 being -1, so oddness is tested
  // against 0 and not against 1.
  if (v.is_int() || v.is_bool()) return (v.as_int() % 2 != 0) == odd;
  if (v.is_float()) {
    double m = std::fmod(v.as_float(), 2.0);
    // Shifts a negative remainder into Python's range: -3.0 leaves -1, then 1, which is odd. 2.5
    // leaves 0.5 and is neither odd nor even.
    if (m < 0) m += 2;
    return odd ? m == 1 : m == 0;
  }
  throw TemplateError("not all arguments converted during string formatting");
}

// A keyword is accepted in place of the positional argument, whatever its name. The reference
// points into the arguments and must not outlive them.
const Value& arg0(const Args& a, const char* test) {
  if (a.positional.empty() && a.keywords.empty())
    throw TemplateError(std::string(test) + "() missing 1 required positional argument");
  return a.positional.empty() ? a.keywords[0].second : a.positional[0];
}

bool t_odd(Renderer&, const Value& v, const Args&) { return is_odd_even(v, true); }
bool t_even(Renderer&, const Value& v, const Args&) { return is_odd_even(v, false); }
bool t_divisibleby(Renderer&, const Value& v, const Args& a) {
  const Value& n = arg0(a, "divisibleby");
  if (v.is_undefined()) Renderer::undefined_error(v);
  if (!v.is_number() || !n.is_number()) throw TemplateError("unsupported operand type(s) for %");
  if ((v.is_int() || v.is_bool()) && (n.is_int() || n.is_bool())) {
    // An integer remainder by zero is undefined in C++, so it has to be caught first; floats have
    // their own check with Python's wording.
    if (n.as_int() == 0) throw TemplateError("integer division or modulo by zero");
    return v.as_int() % n.as_int() == 0;
  }
  if (n.as_float() == 0) throw TemplateError("float modulo");
  return std::fmod(v.as_float(), n.as_float()) == 0;
}
bool t_defined(Renderer&, const Value& v, const Args&) { return !v.is_undefined(); }
bool t_undefined(Renderer&, const Value& v, const Args&) { return v.is_undefined(); }
bool t_none(Renderer&, const Value& v, const Args&) { return v.is_none(); }
bool t_boolean(Renderer&, const Value& v, const Args&) { return v.is_bool(); }
// Requires a real boolean, so 0, empty text and none do not pass.
bool t_false(Renderer&, const Value& v, const Args&) { return v.is_bool() && !v.as_bool(); }
bool t_true(Renderer&, const Value& v, const Args&) { return v.is_bool() && v.as_bool(); }
bool t_integer(Renderer&, const Value& v, const Args&) { return v.is_int(); }
bool t_float(Renderer&, const Value& v, const Args&) { return v.is_float(); }
bool t_number(Renderer&, const Value& v, const Args&) { return v.is_number(); }
bool t_string(Renderer&, const Value& v, const Args&) { return v.is_string(); }
bool t_mapping(Renderer&, const Value& v, const Args&) { return v.is_dict(); }
bool t_lower(Renderer&, const Value& v, const Args&) { return py::is_lower_text(v.str()); }
bool t_upper(Renderer&, const Value& v, const Args&) { return py::is_upper_text(v.str()); }
bool t_sequence(Renderer&, const Value& v, const Args&) {
  // A generator is a ListObject too, but does not count as a sequence. JSON lists have no
  // ListObject and are accepted by the return below.
  if (auto* l = v.as<ListObject>()) return l->flavor == ListObject::Flavor::List || l->flavor == ListObject::Flavor::Tuple ||
                                           l->flavor == ListObject::Flavor::Range;
  return v.is_undefined() || v.is_string() || v.is_list() || v.is_dict();
}
bool t_iterable(Renderer&, const Value& v, const Args&) {
  return v.is_undefined() || v.is_string() || v.is_list() || v.is_dict();
}
bool t_callable(Renderer&, const Value& v, const Args&) {
  // Undefined counts as callable, as in Jinja, where calling it is what raises. The loop object
  // counts because a recursive loop is called to descend.
  return v.kind() == Value::Kind::Callable || v.is_undefined() ||
         (v.kind() == Value::Kind::Object && v.object()->type() == Object::Type::Loop);
}
bool t_sameas(Renderer&, const Value& v, const Args& a) {
  const Value& o = arg0(a, "sameas");
  if (v.is_none() || o.is_none()) return v.is_none() && o.is_none();
  if (v.is_bool() || o.is_bool()) return v.is_bool() && o.is_bool() && v.as_bool() == o.as_bool();
  // Imitates object identity: CPython shares one object per integer from -5 to 256, so equal
  // integers are the same only in that range. 256 passes against 256, but 257 against 257 does
  // not.
  if (v.is_int() && o.is_int()) return v.as_int() == o.as_int() && v.as_int() >= -5 && v.as_int() <= 256;
  // Compares addresses, not content, so two equal but separate nodes are not the same.
  if (v.json() && o.json()) return v.json() == o.json();
  if (v.object() && o.object()) return v.object() == o.object();
  return false;
}
bool t_escaped(Renderer&, const Value& v, const Args&) { return v.is_markup(); }
// The operands swap: the tested value is the element and the argument is the container.
bool t_in(Renderer&, const Value& v, const Args& a) { return ops::contains(arg0(a, "in"), v); }
bool t_eq(Renderer&, const Value& v, const Args& a) { return ops::equal(v, arg0(a, "eq")); }
bool t_ne(Renderer&, const Value& v, const Args& a) { return !ops::equal(v, arg0(a, "ne")); }
// Ordering raises for undefined, whereas t_eq and t_ne hand it to ops::equal(). The tested value
// is checked first, so its error wins when both are undefined.
int order(const Value& v, const Value& o) {
  if (v.is_undefined()) Renderer::undefined_error(v);
  if (o.is_undefined()) Renderer::undefined_error(o);
  return ops::compare(v, o);
}
bool t_lt(Renderer&, const Value& v, const Args& a) { return order(v, arg0(a, "lt")) < 0; }
bool t_le(Renderer&, const Value& v, const Args& a) { return order(v, arg0(a, "le")) <= 0; }
bool t_gt(Renderer&, const Value& v, const Args& a) { return order(v, arg0(a, "gt")) > 0; }
bool t_ge(Renderer&, const Value& v, const Args& a) { return order(v, arg0(a, "ge")) >= 0; }
bool t_filter(Renderer& r, const Value& v, const Args&) {
  return v.is_string() && r.env().find_filter(std::string(v.as_string())) != nullptr;
}
bool t_test(Renderer& r, const Value& v, const Args&) {
  return v.is_string() && r.env().find_test(std::string(v.as_string())) != nullptr;
}

// ---------------------------------------------------------------------------
// Globals

}  // namespace

// Collects entries in the order Python applies them, the positional source first and keywords
// last. Duplicate keys are kept, and resolving them is left to the receiver. fn serves just to
// name the function in messages.
std::vector<std::pair<Value, Value>> mapping_items(const Args& a, const char* fn) {
  std::vector<std::pair<Value, Value>> items;
  if (a.positional.size() > 1)
    throw TemplateError(std::string(fn) + " expected at most 1 argument, got " + std::to_string(a.positional.size()));
  if (a.positional.size() == 1) {
    const Value& src = a.positional[0];
    if (src.is_dict()) {
      if (const Json* j = src.json()) {
        for (auto it = j->begin(); it != j->end(); ++it)
          items.emplace_back(Value(it.key()), Value::child(src, it.value()));
      } else {
        items = src.as<DictObject>()->items;
      }
    } else if (src.is_list()) {
      std::vector<Value> pairs;
      if (const Json* j = src.json()) {
        for (auto& e : *j) pairs.push_back(Value::child(src, e));
      } else {
        pairs = src.as<ListObject>()->items;
      }
      for (size_t i = 0; i < pairs.size(); ++i) {
        std::vector<Value> kv;
        // An element may be a JSON array, a list object or a string of two characters, which
        // splits into key and value: "ab" gives key "a" and value "b".
        if (const Json* j = pairs[i].json(); j && j->is_array()) {
          for (auto& e : *j) kv.push_back(Value::child(pairs[i], e));
        } else if (auto* l = pairs[i].as<ListObject>()) {
          kv = l->items;
        } else if (pairs[i].is_string() && py::length(pairs[i].as_string()) == 2) {
          auto cps = py::decode(pairs[i].as_string());
          kv = {Value(py::encode(std::u32string(1, cps[0]))), Value(py::encode(std::u32string(1, cps[1])))};
        } else {
          throw TemplateError("cannot convert " + std::string(fn) + " update sequence element #" + std::to_string(i) +
                              " to a sequence");
        }
        // Tested after unpacking so that the different forms share one check; reading kv[0] and
        // kv[1] below depends on it.
        if (kv.size() != 2)
          throw TemplateError(std::string(fn) + " update sequence element #" + std::to_string(i) + " has length " +
                              std::to_string(kv.size()) + "; 2 is required");
        items.emplace_back(kv[0], kv[1]);
      }
    } else if (!src.is_undefined()) {
      // Undefined does not get here and adds no entries; numbers, none and text raise.
      throw TemplateError("'" + src.type_name() + "' object is not iterable");
    }
  }
  for (auto& [k, v] : a.keywords) items.emplace_back(Value(k), v);
  return items;
}

namespace {

Value g_range(const Args& a) {
  RangeBounds b = range_bounds(a);
  auto l = std::make_shared<ListObject>(std::vector<Value>{}, ListObject::Flavor::Range);
  l->range_start = b.start;
  l->range_stop = b.stop;
  l->range_step = b.step;
  l->items.reserve(b.count);
  // The numbers are stored although start, stop and step describe them, because code such as
  // mapping_items() reads items directly.
  for (size_t i = 0; i < b.count; ++i) l->items.emplace_back(b.start + static_cast<int64_t>(i) * b.step);
  return Value(std::shared_ptr<Object>(std::move(l)));
}

Value g_dict(const Args& a) { return Value::dict(mapping_items(a, "dict")); }

Value g_namespace(const Args& a) {
  auto ns = std::make_shared<NamespaceObject>();
  for (auto& [k, v] : mapping_items(a, "dict")) {
    // A mapping argument can bring keys of other types, but a namespace is addressed by attribute
    // name, so they must be text.
    if (!k.is_string()) throw TemplateError("keywords must be strings");
    ns->set(k.as_string(), v);
  }
  return Value(std::shared_ptr<Object>(std::move(ns)));
}

// Hands out its items in turn. The position lives in a shared State, so the functions returned for
// next and reset act on the same cycle and stay usable after the Cycler itself is gone. The
// pointer also lets a const attribute() lead to changes of the position.
class Cycler : public CustomObject {
 public:
  std::string str() const override { return "<jinja2.utils.Cycler object>"; }
  Value attribute(std::string_view name) const override {
    auto st = state;
    if (name == "items") return Value::tuple(st->items);
    if (name == "current") return st->items[st->pos];
    if (name == "next")
      return Value::function("next", [st](const Args&) {
        // Takes the item first and then advances with wrap-around: items a and b give a, b, a, and
        // after the first call current is b. The modulo needs at least one item, which g_cycler()
        // ensures.
        Value v = st->items[st->pos];
        st->pos = (st->pos + 1) % st->items.size();
        return v;
      });
    if (name == "reset")
      return Value::function("reset", [st](const Args&) {
        st->pos = 0;
        return Value(nullptr);
      });
    return CustomObject::attribute(name);
  }
  struct State {
    std::vector<Value> items;
    size_t pos = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

Value g_cycler(const Args& a) {
  if (a.positional.empty()) throw TemplateError("at least one item has to be provided");
  auto c = std::make_shared<Cycler>();
  c->state->items = a.positional;
  return Value(std::shared_ptr<Object>(std::move(c)));
}

Value g_joiner(const Args& a) {
  Params p(a, "joiner", {"sep"});
  std::string sep = p[0] ? p[0]->str() : ", ";
  // The flag is shared so that copies of the function value act as one joiner: the first call
  // returns empty text and later ones the separator. A new joiner() call starts with a flag of its
  // own.
  auto used = std::make_shared<bool>(false);
  return Value::function("joiner", [sep, used](const Args&) {
    if (!*used) {
      *used = true;
      return Value(std::string());
    }
    return Value(sep);
  });
}

}  // namespace

// The table is built on first use and is constant afterwards, so a pointer to an entry, as
// FilterExpr holds one, stays valid while the program runs.
const std::unordered_map<std::string, FilterEntry>& builtin_filters() {
  static const std::unordered_map<std::string, FilterEntry> table = [] {
    std::unordered_map<std::string, FilterEntry> t;
    // Indexing creates the entry, so a name added twice would keep the later function without an
    // error.
    auto add = [&](const char* n, FilterFn f) { t[n].builtin = f; };
    add("abs", f_abs);
    add("attr", f_attr);
    add("batch", f_batch);
    add("capitalize", f_capitalize);
    add("center", f_center);
    add("count", f_length);
    add("d", f_default);
    add("default", f_default);
    add("dictsort", f_dictsort);
    add("e", f_escape);
    add("escape", f_escape);
    add("filesizeformat", f_filesizeformat);
    add("first", f_first);
    add("float", f_float);
    add("forceescape", f_forceescape);
    add("format", f_format);
    add("groupby", f_groupby);
    add("indent", f_indent);
    add("int", f_int);
    add("items", f_items);
    add("join", f_join);
    add("last", f_last);
    add("length", f_length);
    add("list", f_list);
    add("lower", f_lower);
    add("map", f_map);
    add("max", f_max);
    add("min", f_min);
    add("pprint", f_pprint);
    add("reject", f_reject);
    add("rejectattr", f_rejectattr);
    add("replace", f_replace);
    add("reverse", f_reverse);
    add("round", f_round);
    add("safe", f_safe);
    add("select", f_select);
    add("selectattr", f_selectattr);
    add("slice", f_slice);
    add("sort", f_sort);
    add("string", f_string);
    add("striptags", f_striptags);
    add("sum", f_sum);
    add("title", f_title);
    add("tojson", f_tojson);
    add("trim", f_trim);
    add("truncate", f_truncate);
    add("unique", f_unique);
    add("upper", f_upper);
    add("urlencode", f_urlencode);
    add("wordcount", f_wordcount);
    add("xmlattr", f_xmlattr);
    return t;
  }();
  return table;
}

const std::unordered_map<std::string, TestEntry>& builtin_tests() {
  static const std::unordered_map<std::string, TestEntry> table = [] {
    std::unordered_map<std::string, TestEntry> t;
    auto add = [&](const char* n, TestFn f) { t[n].builtin = f; };
    add("odd", t_odd);
    add("even", t_even);
    add("divisibleby", t_divisibleby);
    add("defined", t_defined);
    add("undefined", t_undefined);
    add("filter", t_filter);
    add("test", t_test);
    add("none", t_none);
    add("boolean", t_boolean);
    add("false", t_false);
    add("true", t_true);
    add("integer", t_integer);
    add("float", t_float);
    add("lower", t_lower);
    add("upper", t_upper);
    add("string", t_string);
    add("mapping", t_mapping);
    add("number", t_number);
    add("sequence", t_sequence);
    add("iterable", t_iterable);
    add("callable", t_callable);
    add("sameas", t_sameas);
    add("escaped", t_escaped);
    add("in", t_in);
    // The operator spellings let a comparison be named by its symbol: selectattr("n", ">", 3)
    // reaches the same function as "gt".
    for (const char* n : {"==", "eq", "equalto"}) add(n, t_eq);
    for (const char* n : {"!=", "ne"}) add(n, t_ne);
    for (const char* n : {">", "gt", "greaterthan"}) add(n, t_gt);
    for (const char* n : {">=", "ge"}) add(n, t_ge);
    for (const char* n : {"<", "lt", "lessthan"}) add(n, t_lt);
    for (const char* n : {"<=", "le"}) add(n, t_le);
    return t;
  }();
  return table;
}

// Reads the arguments as Python's range does: one is the stop, two are start and stop, and a third
// is the step. What is not given keeps the initial value from RangeBounds.
RangeBounds range_bounds(const Args& a) {
  if (!a.keywords.empty()) throw TemplateError("range() takes no keyword arguments");
  size_t n = a.positional.size();
  if (n < 1 || n > 3) throw TemplateError("range expected 1 to 3 arguments, got " + std::to_string(n));
  RangeBounds b;
  if (n == 1) {
    b.stop = to_index(a.positional[0]);
  } else {
    b.start = to_index(a.positional[0]);
    b.stop = to_index(a.positional[1]);
    if (n == 3) b.step = to_index(a.positional[2]);
  }
  if (b.step == 0) throw TemplateError("range() arg 3 must not be zero");
  // Rounds the distance up to whole steps. range(0, 10, 3) has (10 + 2) / 3 = 4 numbers: 0, 3, 6,
  // 9. range(5, 0, -2) has (5 + 1) / 2 = 3: 5, 3, 1. A stop that lies against the step's direction
  // gives 0. The distance is taken in long double because it may exceed int64.
  long double count = b.step > 0 ? (b.stop > b.start ? ((long double)b.stop - b.start + b.step - 1) / b.step : 0)
                                 : (b.stop < b.start ? ((long double)b.start - b.stop - b.step - 1) / -b.step : 0);
  // Tested before the cast, which would be undefined for a count that does not fit, and before
  // g_range() reserves memory for it.
  if (count > 10'000'000) throw TemplateError("range is too large");
  b.count = static_cast<size_t>(count);
  return b;
}

std::vector<std::pair<std::string, Value>> builtin_globals() {
  auto range = std::make_shared<FunctionObject>("range", g_range);
  // The object is made by hand because the flag must be set before it is wrapped in a Value;
  // Value::function() receives just a name and a function.
  range->is_range = true;
  return {
      {"range", Value(std::shared_ptr<Object>(std::move(range)))},
      {"dict", Value::function("dict", g_dict)},
      {"namespace", Value::function("namespace", g_namespace)},
      {"cycler", Value::function("cycler", g_cycler)},
      {"joiner", Value::function("joiner", g_joiner)},
  };
}

}  // namespace zelvorn::jinja
