// Methods templates call on values: "text".upper(), dict.items(), list.append(x).
#include <algorithm>
#include <unordered_set>

#include "jinja/format.hpp"
#include "jinja/pystr.hpp"
#include "jinja/render.hpp"

namespace zelvorn::jinja {

namespace {

// Names treated as string methods. str_method handles these except encode, expandtabs, maketrans
// and translate, which call_method reports as unsupported; a name missing here is not treated as a
// string method at all. The views point at literals, so they stay valid for the program's life.
const std::unordered_set<std::string_view> kStrMethods = {
    "capitalize", "casefold",  "center",     "count",        "encode",     "endswith",  "expandtabs", "find",
    "format",     "format_map", "index",     "isalnum",      "isalpha",    "isascii",   "isdecimal",  "isdigit",
    "isidentifier", "islower", "isnumeric",  "isprintable",  "isspace",    "istitle",   "isupper",    "join",
    "ljust",      "lower",     "lstrip",     "maketrans",    "partition",  "removeprefix", "removesuffix",
    "replace",    "rfind",     "rindex",     "rjust",        "rpartition", "rsplit",    "rstrip",     "split",
    "splitlines", "startswith", "strip",     "swapcase",     "title",      "translate", "upper",      "zfill"};
// fromkeys is listed but not handled by dict_method, so calling it gives the unsupported error.
const std::unordered_set<std::string_view> kDictMethods = {"clear", "copy",    "fromkeys",   "get",    "items", "keys",
                                                              "pop",   "popitem", "setdefault", "update", "values"};
const std::unordered_set<std::string_view> kListMethods = {"append", "clear",  "copy",    "count", "extend", "index",
                                                              "insert", "pop",    "remove",  "reverse", "sort"};

// Builds the message from the bounds: strip() with two arguments gives "strip() takes at most 1
// argument (2 given)".
[[noreturn]] void arg_count(std::string_view name, size_t lo, size_t hi, size_t got) {
  std::string want = lo == hi ? std::to_string(lo) : "at most " + std::to_string(hi);
  throw TemplateError(std::string(name) + "() takes " + want + " argument" + (hi == 1 ? "" : "s") + " (" +
                      std::to_string(got) + " given)");
}

// For methods that take positional arguments alone, between lo and hi inclusive. Methods with
// keywords, such as split, sort, format and update, do not go through here.
void check_args(std::string_view name, const Args& a, size_t lo, size_t hi) {
  if (!a.keywords.empty()) throw TemplateError(std::string(name) + "() takes no keyword arguments");
  if (a.positional.size() < lo || a.positional.size() > hi) arg_count(name, lo, hi, a.positional.size());
}

// Booleans pass as 0 or 1, while floats are refused even when whole. An undefined value is
// reported as undefined rather than as a wrong type.
int64_t int_arg(const Value& v) {
  if (v.is_int() || v.is_bool()) return v.as_int();
  if (v.is_undefined()) Renderer::undefined_error(v);
  throw TemplateError("'" + v.type_name() + "' object cannot be interpreted as an integer");
}

// Copies the text into buf and returns buf, so the result lasts until the caller reuses that
// buffer. Two arguments needed together take two buffers, as replace does with b1 and b2.
const std::string& str_arg(const Value& v, std::string& buf, std::string_view method) {
  if (!v.is_string()) {
    if (v.is_undefined()) Renderer::undefined_error(v);
    throw TemplateError(std::string(method) + " arg must be str, not " + v.type_name());
  }
  buf = std::string(v.as_string());
  return buf;
}

// Code-point index of a byte offset.
int64_t cp_index(std::string_view s, size_t byte) { return static_cast<int64_t>(py::length(s.substr(0, byte))); }

// Byte range of s[start:end] with Python's clamping of code-point indices.
std::pair<size_t, size_t> sub_range(std::string_view s, const Args& a, size_t first) {
  // first is the position of the start argument, and the end argument follows it; a missing or
  // none one leaves that side open. For "héllo" (5 code points, 6 bytes) with start -3: -3+5=2,
  // the end defaults to 5, and the byte range is 3 to 6.
  int64_t n = static_cast<int64_t>(py::length(s));
  auto norm = [&](size_t i, int64_t dflt) {
    if (a.positional.size() <= i || a.positional[i].is_none()) return dflt;
    int64_t v = int_arg(a.positional[i]);
    if (v < 0) v = std::max<int64_t>(0, v + n);
    return std::min(v, n);
  };
  int64_t b = norm(first, 0), e = norm(first + 1, n);
  // A start past the end gives an empty range; otherwise eb - bb in the callers would wrap around.
  if (e < b) e = b;
  return {py::byte_offset(s, static_cast<size_t>(b)), py::byte_offset(s, static_cast<size_t>(e))};
}

// Dispatches by name and works on UTF-8 bytes, converting to code points where Python counts
// characters. found stays true unless no branch takes the name, which call_method turns into an
// error.
Value str_method(Renderer& r, std::string_view s, std::string_view m, const Args& a, bool& found) {
  found = true;
  std::string b1, b2;
  // Argument of the strip family; null stands for an absent or none argument.
  auto opt_chars = [&](const char* name) -> const std::string* {
    check_args(name, a, 0, 1);
    if (a.positional.empty() || a.positional[0].is_none()) return nullptr;
    return &str_arg(a.positional[0], b1, name);
  };
  if (m == "upper") return check_args(m, a, 0, 0), Value(py::upper(s));
  if (m == "lower" || m == "casefold") return check_args(m, a, 0, 0), Value(py::lower(s));
  if (m == "title") return check_args(m, a, 0, 0), Value(py::title(s));
  if (m == "capitalize") return check_args(m, a, 0, 0), Value(py::capitalize(s));
  if (m == "swapcase") return check_args(m, a, 0, 0), Value(py::swapcase(s));
  if (m == "strip") return Value(std::string(py::strip(s, opt_chars("strip"), true, true)));
  if (m == "lstrip") return Value(std::string(py::strip(s, opt_chars("lstrip"), true, false)));
  if (m == "rstrip") return Value(std::string(py::strip(s, opt_chars("rstrip"), false, true)));
  if (m == "split" || m == "rsplit") {
    const Value* sep = a.positional.size() > 0 ? &a.positional[0] : a.keyword("sep");
    const Value* maxs = a.positional.size() > 1 ? &a.positional[1] : a.keyword("maxsplit");
    if (a.positional.size() > 2) arg_count(m, 0, 2, a.positional.size());
    const std::string* sp = nullptr;
    if (sep && !sep->is_none()) {
      // sp stays null without a separator, so an empty string is refused instead of being taken as
      // that case.
      sp = &str_arg(*sep, b1, m);
      if (sp->empty()) throw TemplateError("empty separator");
    }
    int64_t maxsplit = maxs ? int_arg(*maxs) : -1;
    auto parts = m == "split" ? py::split(s, sp, maxsplit) : py::rsplit(s, sp, maxsplit);
    std::vector<Value> out;
    for (auto& p : parts) out.emplace_back(std::move(p));
    return Value::list(std::move(out));
  }
  if (m == "splitlines") {
    check_args(m, a, 0, 1);
    std::vector<Value> out;
    for (auto& p : py::splitlines(s, !a.positional.empty() && a.positional[0].truthy())) out.emplace_back(std::move(p));
    return Value::list(std::move(out));
  }
  if (m == "replace") {
    check_args(m, a, 2, 3);
    int64_t count = a.positional.size() > 2 ? int_arg(a.positional[2]) : -1;
    return Value(py::replace(s, str_arg(a.positional[0], b1, m), str_arg(a.positional[1], b2, m), count));
  }
  if (m == "startswith" || m == "endswith") {
    check_args(m, a, 1, 3);
    auto [bb, eb] = sub_range(s, a, 1);
    std::string_view part = s.substr(bb, eb - bb);
    std::vector<std::string> options;
    const Value& what = a.positional[0];
    if (what.is_string()) {
      options.emplace_back(what.as_string());
    } else if (what.type_name() == "tuple") {
      for (auto& v : r.to_list(what)) options.push_back(str_arg(v, b1, m));
    } else {
      throw TemplateError(std::string(m) + " first arg must be str or a tuple of str, not " + what.type_name());
    }
    for (auto& o : options) {
      // substr clamps at the end, so a prefix longer than part simply compares unequal. The suffix
      // test needs the size check, since part.size() - o.size() would wrap around.
      if (m == "startswith" ? part.substr(0, o.size()) == o
                            : part.size() >= o.size() && part.substr(part.size() - o.size()) == o)
        return Value(true);
    }
    return Value(false);
  }
  if (m == "find" || m == "rfind" || m == "index" || m == "rindex") {
    check_args(m, a, 1, 3);
    const std::string& sub = str_arg(a.positional[0], b1, m);
    auto [bb, eb] = sub_range(s, a, 1);
    std::string_view part = s.substr(bb, eb - bb);
    // hit is a byte offset within part. Adding bb makes it an offset in s, which cp_index turns
    // into characters: "héllo".find("l") hits byte 3 and returns 2.
    size_t hit = m[0] == 'r' ? part.rfind(sub) : part.find(sub);
    if (hit == std::string_view::npos) {
      if (m == "index" || m == "rindex") throw TemplateError("substring not found");
      return Value(int64_t{-1});
    }
    return Value(cp_index(s, bb + hit));
  }
  if (m == "count") {
    check_args(m, a, 1, 3);
    const std::string& sub = str_arg(a.positional[0], b1, m);
    auto [bb, eb] = sub_range(s, a, 1);
    return Value(static_cast<int64_t>(py::count(s.substr(bb, eb - bb), sub)));
  }
  if (m == "join") {
    check_args(m, a, 1, 1);
    Seq items = r.iterate(a.positional[0]);
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      Value v = items.at(i);
      // Items are not converted: a number in the list is an error, as in Python.
      if (!v.is_string())
        throw TemplateError("sequence item " + std::to_string(i) + ": expected str instance, " + v.type_name() +
                            " found");
      if (i) out += s;
      out += v.as_string();
    }
    return Value(std::move(out));
  }
  if (m == "format") return Value(str_format(r, s, a));
  if (m == "format_map") {
    check_args(m, a, 1, 1);
    // Each key of the mapping becomes a keyword argument, so values are looked up beforehand, even
    // for fields the format does not name.
    Args kw;
    Seq keys = r.iterate(a.positional[0]);
    for (size_t i = 0; i < keys.size(); ++i)
      kw.keywords.emplace_back(keys.at(i).str(), r.getitem(a.positional[0], keys.at(i)));
    return Value(str_format(r, s, kw));
  }
  if (m == "center" || m == "ljust" || m == "rjust") {
    check_args(m, a, 1, 2);
    int64_t width = int_arg(a.positional[0]);
    std::string fill = " ";
    if (a.positional.size() > 1) {
      fill = str_arg(a.positional[1], b1, m);
      // Counted in code points, so a multi-byte fill character is accepted; that is why padding
      // appends fill as a string.
      if (py::length(fill) != 1) throw TemplateError("The fill character must be exactly one character long");
    }
    int64_t len = static_cast<int64_t>(py::length(s));
    if (width <= len) return Value(std::string(s));
    int64_t marg = width - len;
    // When the margin is odd, center puts the extra character left if width is odd as well, else
    // right. "ab" in 5: margin 3, left 1+1=2, right 1. "a" in 4: margin 3, left 1, right 2.
    int64_t left = m == "ljust" ? 0 : m == "rjust" ? marg : marg / 2 + (marg & width & 1);
    std::string out;
    for (int64_t i = 0; i < left; ++i) out += fill;
    out += s;
    for (int64_t i = left; i < marg; ++i) out += fill;
    return Value(std::move(out));
  }
  if (m == "zfill") {
    check_args(m, a, 1, 1);
    int64_t width = int_arg(a.positional[0]);
    int64_t len = static_cast<int64_t>(py::length(s));
    if (width <= len) return Value(std::string(s));
    std::string out(s);
    // Zeros go behind a leading sign, which counts towards the width: "-5".zfill(4) gives "-005".
    size_t at = !out.empty() && (out[0] == '-' || out[0] == '+') ? 1 : 0;
    out.insert(at, static_cast<size_t>(width - len), '0');
    return Value(std::move(out));
  }
  if (m == "partition" || m == "rpartition") {
    check_args(m, a, 1, 1);
    const std::string& sep = str_arg(a.positional[0], b1, m);
    if (sep.empty()) throw TemplateError("empty separator");
    size_t hit = m == "partition" ? s.find(sep) : s.rfind(sep);
    // Without a hit the whole text goes first for partition and last for rpartition, so the result
    // is a triple in each case.
    if (hit == std::string_view::npos) {
      if (m == "partition") return Value::tuple({Value(std::string(s)), Value(""), Value("")});
      return Value::tuple({Value(""), Value(""), Value(std::string(s))});
    }
    return Value::tuple(
        {Value(std::string(s.substr(0, hit))), Value(sep), Value(std::string(s.substr(hit + sep.size())))});
  }
  if (m == "removeprefix" || m == "removesuffix") {
    check_args(m, a, 1, 1);
    const std::string& x = str_arg(a.positional[0], b1, m);
    if (m == "removeprefix" && s.substr(0, x.size()) == x) return Value(std::string(s.substr(x.size())));
    if (m == "removesuffix" && !x.empty() && s.size() >= x.size() && s.substr(s.size() - x.size()) == x)
      return Value(std::string(s.substr(0, s.size() - x.size())));
    return Value(std::string(s));
  }
  if (m.substr(0, 2) == "is") {
    check_args(m, a, 0, 0);
    auto cps = py::decode(s);
    // Predicates run through all() are false for an empty string. isprintable skips it, because
    // Python counts an empty string as printable.
    auto all = [&](auto pred) { return !cps.empty() && std::all_of(cps.begin(), cps.end(), pred); };
    if (m == "isdigit" || m == "isdecimal" || m == "isnumeric") return Value(all(py::is_digit));
    if (m == "isalpha") return Value(all(py::is_alpha));
    if (m == "isalnum") return Value(all([](char32_t c) { return py::is_alpha(c) || py::is_digit(c); }));
    if (m == "isspace") return Value(all(py::is_space));
    if (m == "isascii") return Value(py::is_ascii(s));
    if (m == "isprintable") return Value(std::all_of(cps.begin(), cps.end(), py::is_printable));
    if (m == "isidentifier")
      return Value(!cps.empty() && (py::is_alpha(cps[0]) || cps[0] == '_') &&
                   std::all_of(cps.begin(), cps.end(), py::is_word));
    if (m == "isupper") return Value(py::is_upper_text(s));
    if (m == "islower") return Value(py::is_lower_text(s));
    // The title form alone is not enough: "123" equals its own title form but has no cased letter,
    // so it is no title.
    if (m == "istitle") return Value(!cps.empty() && py::title(s) == s && std::any_of(cps.begin(), cps.end(), py::is_cased));
  }
  found = false;
  return Value();
}

// Takes a snapshot: entries added to or removed from the dict later do not show in the returned
// view. The flavor marks the result as keys, values or items, which is_method_name uses to refuse
// list methods on it.
Value dict_view(const Value& d, ListObject::Flavor flavor) {
  std::vector<Value> out;
  // A dict has one of two storages: Json for data from the render context, or a DictObject that
  // templates can change.
  if (const Json* j = d.json()) {
    out.reserve(j->size());
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (flavor == ListObject::Flavor::DictKeys)
        out.emplace_back(it.key());
      else if (flavor == ListObject::Flavor::DictValues)
        out.push_back(Value::child(d, it.value()));
      else
        out.push_back(Value::pair(Value(it.key()), Value::child(d, it.value())));
    }
  } else {
    for (auto& [k, v] : d.as<DictObject>()->items) {
      if (flavor == ListObject::Flavor::DictKeys)
        out.push_back(k);
      else if (flavor == ListObject::Flavor::DictValues)
        out.push_back(v);
      else
        out.push_back(Value::pair(k, v));
    }
  }
  return Value(std::make_shared<ListObject>(std::move(out), flavor));
}

[[noreturn]] void read_only(const Value& v) {
  throw TemplateError("'" + v.type_name() + "' from the render context cannot be modified");
}

// Reading methods handle both storages; changing methods need a DictObject.
Value dict_method(Renderer& r, const Value& d, std::string_view m, const Args& a, bool& found) {
  found = true;
  if (m == "items") return check_args(m, a, 0, 0), dict_view(d, ListObject::Flavor::DictItems);
  if (m == "keys") return check_args(m, a, 0, 0), dict_view(d, ListObject::Flavor::DictKeys);
  if (m == "values") return check_args(m, a, 0, 0), dict_view(d, ListObject::Flavor::DictValues);
  if (m == "get") {
    check_args(m, a, 1, 2);
    const Value& key = a.positional[0];
    Value dflt = a.positional.size() > 1 ? a.positional[1] : Value(nullptr);
    if (const Json* j = d.json()) {
      // JSON keys are strings, so another key type cannot match; check_hashable still gets to
      // refuse it before the default is returned.
      if (!key.is_string()) {
        check_hashable(key);
        return dflt;
      }
      auto it = j->find(key.as_string());
      return it == j->end() ? dflt : Value::child(d, *it);
    }
    const Value* v = d.as<DictObject>()->find(key);
    return v ? *v : dflt;
  }
  if (m == "copy") {
    check_args(m, a, 0, 0);
    if (d.json()) {
      std::vector<std::pair<Value, Value>> items;
      for (auto it = d.json()->begin(); it != d.json()->end(); ++it)
        items.emplace_back(Value(it.key()), Value::child(d, it.value()));
      return Value::dict(std::move(items));
    }
    return Value::dict(d.as<DictObject>()->items);
  }
  auto* obj = d.as<DictObject>();
  // obj is null for context data. A branch below that uses obj must have its name in this list, or
  // it would dereference null.
  if (m == "update" || m == "pop" || m == "setdefault" || m == "clear" || m == "popitem") {
    if (!obj) read_only(d);
  }
  if (m == "update") {
    if (a.positional.size() > 1) arg_count(m, 0, 1, a.positional.size());
    for (auto& [k, v] : mapping_items(a, "dict")) obj->set(k, v);
    return Value(nullptr);
  }
  if (m == "pop") {
    check_args(m, a, 1, 2);
    for (size_t i = 0; i < obj->items.size(); ++i)
      if (ops::equal(obj->items[i].first, a.positional[0])) {
        // Copied out before erase destroys the entry. The search is linear because items is a
        // plain sequence of pairs.
        Value v = obj->items[i].second;
        obj->items.erase(obj->items.begin() + static_cast<long>(i));
        return v;
      }
    if (a.positional.size() > 1) return a.positional[1];
    // Like Python's KeyError, the message is just the key.
    throw TemplateError(a.positional[0].repr());
  }
  if (m == "setdefault") {
    check_args(m, a, 1, 2);
    // A key that holds none counts as present, so its value is returned and not replaced.
    if (const Value* v = obj->find(a.positional[0])) return *v;
    Value v = a.positional.size() > 1 ? a.positional[1] : Value(nullptr);
    obj->set(a.positional[0], v);
    return v;
  }
  if (m == "clear") {
    check_args(m, a, 0, 0);
    obj->items.clear();
    return Value(nullptr);
  }
  if (m == "popitem") {
    check_args(m, a, 0, 0);
    if (obj->items.empty()) throw TemplateError("'popitem(): dictionary is empty'");
    auto kv = obj->items.back();
    obj->items.pop_back();
    return Value::pair(kv.first, kv.second);
  }
  found = false;
  return Value();
}

// Order matters: count, index and copy just read, so they come before the storage check and also
// serve context arrays, and the first two serve tuples. What follows changes obj in place.
Value list_method(Renderer& r, const Value& l, std::string_view m, const Args& a, bool& found) {
  found = true;
  if (m == "count" || m == "index") {
    check_args(m, a, 1, 3);
    Seq s = r.iterate(l);
    int64_t n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (ops::equal(s.at(i), a.positional[0])) {
        if (m == "index") return Value(static_cast<int64_t>(i));
        ++n;
      }
    }
    if (m == "index") throw TemplateError(a.positional[0].repr() + " is not in list");
    return Value(n);
  }
  if (m == "copy") return check_args(m, a, 0, 0), Value::list(r.to_list(l));
  auto* obj = l.as<ListObject>();
  // obj is null for an array from the render context, where a changing method ends in read_only.
  if (!obj || obj->flavor != ListObject::Flavor::List) {
    if (kListMethods.count(m) && l.type_name() == "list") read_only(l);
    found = false;
    return Value();
  }
  auto& items = obj->items;
  if (m == "append") {
    check_args(m, a, 1, 1);
    items.push_back(a.positional[0]);
    return Value(nullptr);
  }
  if (m == "extend") {
    check_args(m, a, 1, 1);
    // more is a separate vector, so extending a list by itself does not insert from the range
    // being grown.
    auto more = r.to_list(a.positional[0]);
    items.insert(items.end(), more.begin(), more.end());
    return Value(nullptr);
  }
  if (m == "insert") {
    check_args(m, a, 2, 2);
    int64_t n = static_cast<int64_t>(items.size());
    int64_t i = int_arg(a.positional[0]);
    // Out-of-range positions are clamped. With three items, -1 inserts before the last at 2, 10
    // appends at 3 and -9 goes to 0.
    if (i < 0) i = std::max<int64_t>(0, i + n);
    i = std::min(i, n);
    items.insert(items.begin() + i, a.positional[1]);
    return Value(nullptr);
  }
  if (m == "pop") {
    check_args(m, a, 0, 1);
    if (items.empty()) throw TemplateError("pop from empty list");
    int64_t n = static_cast<int64_t>(items.size());
    int64_t i = a.positional.empty() ? n - 1 : int_arg(a.positional[0]);
    // Unlike insert, pop does not clamp: with three items -1 means 2, while 3 and -4 are errors.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw TemplateError("pop index out of range");
    Value v = items[static_cast<size_t>(i)];
    items.erase(items.begin() + i);
    return v;
  }
  if (m == "remove") {
    check_args(m, a, 1, 1);
    // Removes the first equal item and stops, so later duplicates stay.
    for (size_t i = 0; i < items.size(); ++i)
      if (ops::equal(items[i], a.positional[0])) {
        items.erase(items.begin() + static_cast<long>(i));
        return Value(nullptr);
      }
    throw TemplateError("list.remove(x): x not in list");
  }
  if (m == "reverse") {
    check_args(m, a, 0, 0);
    std::reverse(items.begin(), items.end());
    return Value(nullptr);
  }
  if (m == "clear") {
    check_args(m, a, 0, 0);
    items.clear();
    return Value(nullptr);
  }
  if (m == "sort") {
    if (!a.positional.empty()) throw TemplateError("sort() takes no positional arguments");
    bool reverse = false;
    for (auto& [k, v] : a.keywords) {
      if (k == "reverse")
        reverse = v.truthy();
      else
        throw TemplateError("sort() got an unexpected keyword argument '" + k + "'");
    }
    // Reversing swaps the operands instead of flipping the finished list, so equal items keep
    // their order in both directions, as in Python.
    std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
      return reverse ? ops::compare(y, x) < 0 : ops::compare(x, y) < 0;
    });
    return Value(nullptr);
  }
  found = false;
  return Value();
}

}  // namespace

// Says which kinds of value have a method of this name, one bit per kind. "count" sets the string,
// list and tuple bits; an unknown name gives 0. The mask depends on the name alone, so a caller
// can compute it once and test it against many values.
uint8_t method_mask(std::string_view name) {
  uint8_t m = 0;
  if (kStrMethods.count(name)) m |= kStrMethod;
  if (kDictMethods.count(name)) m |= kDictMethod;
  if (kListMethods.count(name)) m |= kListMethod;
  if (name == "count" || name == "index") m |= kTupleMethod;
  if (name == "cycle" || name == "changed") m |= kLoopMethod;
  return m;
}

// Tests the bit for v's kind. Loop objects fall under default and yield false here; call_method
// checks their names itself.
bool is_method_name(const Value& v, uint8_t mask) {
  if (!mask) return false;
  switch (v.kind()) {
    case Value::Kind::String: return mask & kStrMethod;
    case Value::Kind::Dict: return mask & kDictMethod;
    case Value::Kind::List: {
      // l is null for context arrays, which count as lists. Tuples have their own bit, and dict
      // views have no methods.
      auto* l = v.as<ListObject>();
      if (l && l->flavor == ListObject::Flavor::Tuple) return mask & kTupleMethod;
      if (l && l->flavor != ListObject::Flavor::List) return false;
      return mask & kListMethod;
    }
    default: return false;
  }
}

bool is_method_name(const Value& v, std::string_view name) { return is_method_name(v, method_mask(name)); }

// found tells the caller whether name was a method of self; while it is false, the empty Value
// returned is no result. A listed string or dict method without an implementation throws instead.
Value Renderer::call_method(const Value& self, std::string_view name, const Args& args, bool& found) {
  found = false;
  switch (self.kind()) {
    case Value::Kind::String:
      if (!kStrMethods.count(name)) return Value();
      {
        Value r = str_method(*this, self.as_string(), name, args, found);
        if (!found) throw TemplateError("str." + std::string(name) + "() is not supported in templates");
        return r;
      }
    case Value::Kind::Dict:
      if (!kDictMethods.count(name)) return Value();
      {
        Value r = dict_method(*this, self, name, args, found);
        if (!found) throw TemplateError("dict." + std::string(name) + "() is not supported in templates");
        return r;
      }
    case Value::Kind::List:
      if (!is_method_name(self, name)) return Value();
      return list_method(*this, self, name, args, found);
    case Value::Kind::Object: {
      if (self.object()->type() != Object::Type::Loop) return Value();
      if (name != "cycle" && name != "changed") return Value();
      found = true;
      auto* loop = static_cast<LoopObject*>(self.object());
      if (name == "cycle") {
        if (!args.keywords.empty()) throw TemplateError("cycle() takes no keyword arguments");
        if (args.positional.empty()) throw TemplateError("no items for cycling given");
        // Wraps around by modulo: with three values and index0 4, 4 % 3 = 1 picks the second. The
        // empty check above prevents a division by zero.
        return args.positional[static_cast<size_t>(loop->index0) % args.positional.size()];
      }
      // changed(*values): true when the values differ from the previous call's.
      Value current = Value::tuple(args.positional);
      // The previous values live in the loop object, so changed() calls on one loop share them.
      // has_last_changed makes the first call true, even with no arguments.
      if (!loop->has_last_changed || !ops::equal(loop->last_changed, current)) {
        loop->has_last_changed = true;
        loop->last_changed = std::move(current);
        return Value(true);
      }
      return Value(false);
    }
    default: return Value();
  }
}

}  // namespace zelvorn::jinja
