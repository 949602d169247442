/*
 * Builds the engine's dynamic values and gives them their truth, text, JSON form, equality and
 * order. Scalars are held inline, while strings, arrays and objects found in JSON data are
 * referenced in place through a shared pointer that may or may not own the data. Template-made
 * lists, dicts and other objects sit behind the same value type, and kind() folds both
 * representations together so that callers seldom need to tell them apart. Dicts are
 * insertion-ordered pairs searched one by one with the equality defined at the end, after a
 * hashability check on insertion. Text output and comparison recurse with a depth count that
 * throws once it passes a fixed limit.
 */
#include "jinja/value.hpp"

#include <charconv>
#include <cmath>

#include "jinja/error.hpp"
#include "jinja/objects.hpp"
#include "jinja/pystr.hpp"

namespace zelvorn::jinja {

namespace {

// Depths 0 to 512 are accepted and 513 throws, which ends deep recursion with a template error
// before it can exhaust the stack.
constexpr int kMaxDataDepth = 512;

const std::string& empty_string() {
  static const std::string s;
  return s;
}

void check_depth(int depth) {
  if (depth > kMaxDataDepth) throw TemplateError("value is nested too deeply");
}

}  // namespace

// The base class is initialized before the members, so it copies msg before message moves it away.
TemplateError::TemplateError(std::string msg, std::string template_name, int template_line)
    : std::runtime_error(msg), message(std::move(msg)), name(std::move(template_name)), line(template_line) {
  rebuild();
}

void TemplateError::locate(const std::string& template_name, int template_line) {
  // A line above 0 means the error is already located, so the first call that supplies one wins
  // and later calls change nothing. An error that has only a name still takes the new name and
  // line.
  if (line > 0) return;
  name = template_name;
  line = template_line;
  rebuild();
}

void TemplateError::rebuild() {
  if (line > 0)
    full_ = name + ":" + std::to_string(line) + ": " + message;
  else if (!name.empty())
    full_ = name + ": " + message;
  else
    full_ = message;
}

// Returns the first match, or null when the keyword was not passed. The pointer refers into the
// argument list, so it must not be used after the list is changed or, for a pooled list, handed
// back to the renderer.
const Value* Args::keyword(std::string_view key) const {
  for (auto& [k, v] : keywords)
    if (k == key) return &v;
  return nullptr;
}

// The fallback is an undefined value carrying a hint, not an exception, so a template can still
// test the result.
Value CustomObject::attribute(std::string_view name) const {
  return Value::undefined("'" + repr() + "' has no attribute '" + std::string(name) + "'");
}

// ---------------------------------------------------------------------------
// Construction

Value Value::undefined_name(std::shared_ptr<const std::string> name) {
  Value v;
  // Only the shared name is stored. undefined_hint() builds the sentence from it when aux_ is 1,
  // so a lookup that fails costs no string building unless the text is wanted.
  v.aux_ = 1;
  v.ptr() = std::move(name);
  return v;
}

Value Value::missing_attribute(const char* type, std::shared_ptr<const std::string> name) {
  Value v;
  v.aux_ = 2;
  // Keeps the bare character pointer, not a copy, so type must outlive the value; a string literal
  // does. undefined_hint() reads it back when aux_ is 2.
  v.set_scalar(type);
  v.ptr() = std::move(name);
  return v;
}

Value Value::undefined(std::string hint) {
  Value v;
  // aux_ is left as it is, so undefined_hint() takes its default branch and returns this text
  // unchanged.
  v.ptr() = std::make_shared<const std::string>(std::move(hint));
  return v;
}

namespace {

// Scalars are held inline; strings, arrays and objects stay in the JSON data.
template <class MakeRef>
Value from_node(const Json& j, MakeRef make_ref) {
  // Calls make_ref only for strings, arrays and objects. kind() and truthy() depend on this: a
  // value tagged Json that is neither a string nor an array is taken for a dict.
  switch (j.type()) {
    case Json::value_t::null: return Value(nullptr);
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_integer: return Value(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // Integers are signed 64-bit here, so 9223372036854775807 stays an int while
      // 9223372036854775808 becomes a float, which may round larger numbers.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return make_ref();
    // Covers the remaining JSON node types, binary and discarded, which templates see as None.
    default: return Value(nullptr);
  }
}

}  // namespace

class ValueAccess {
 public:
  // ref must point at a JSON string, array or object. The type is erased to void, so nothing
  // checks this later when json() is read.
  static Value make(std::shared_ptr<const void> ref) {
    Value v;
    v.tag_ = Value::Tag::Json;
    v.ptr() = std::move(ref);
    return v;
  }
  static const std::shared_ptr<const void>& ptr(const Value& v) { return v.ptr(); }
};

// The aliasing pointer has an empty owner, so nothing is counted or freed. The caller must keep j
// alive and unmoved for as long as this value, its copies or children made from it exist.
Value Value::borrow(const Json& j) {
  return from_node(j, [&] { return ValueAccess::make(std::shared_ptr<const void>(std::shared_ptr<const void>(), &j)); });
}

Value Value::from_json(Json j) {
  // Strings and containers share this allocation through the returned value. For a scalar,
  // from_node copies the number out and the allocation is dropped on return.
  auto owned = std::make_shared<const Json>(std::move(j));
  return from_node(*owned, [&] { return ValueAccess::make(owned); });
}

// Points at c but shares the parent's ownership, so a child keeps the whole JSON document alive
// even after the parent value is gone. A child of a borrowed value is itself only borrowed. c must
// lie inside the data the parent refers to.
Value Value::child(const Value& parent, const Json& c) {
  return from_node(c, [&] { return ValueAccess::make(std::shared_ptr<const void>(ValueAccess::ptr(parent), &c)); });
}

Value Value::list(std::vector<Value> items) { return Value(std::make_shared<ListObject>(std::move(items))); }

Value Value::tuple(std::vector<Value> items) {
  return Value(std::make_shared<ListObject>(std::move(items), ListObject::Flavor::Tuple));
}

Value Value::pair(Value first, Value second) {
  // Pushing one by one lets both values be moved; a braced initializer list would copy them
  // because its elements are const.
  std::vector<Value> items;
  items.reserve(2);
  items.push_back(std::move(first));
  items.push_back(std::move(second));
  return tuple(std::move(items));
}

Value Value::dict(std::vector<std::pair<Value, Value>> items) {
  auto d = std::make_shared<DictObject>();
  // set() replaces the value of an equal key, so duplicates keep the first key and position but
  // the last value: (1, 'a') then (1.0, 'b') gives {1: 'b'}. It also throws for a key that is not
  // hashable.
  for (auto& [k, v] : items) d->set(std::move(k), std::move(v));
  return Value(std::shared_ptr<Object>(std::move(d)));
}

Value Value::function(std::string name, Function fn) {
  return Value(std::make_shared<FunctionObject>(std::move(name), std::move(fn)));
}

// ---------------------------------------------------------------------------
// Inspection

Value::Kind Value::kind() const {
  switch (tag_) {
    case Tag::Undef: return Kind::Undefined;
    case Tag::None: return Kind::None;
    case Tag::Bool: return Kind::Bool;
    case Tag::Int: return Kind::Int;
    case Tag::Float: return Kind::Float;
    case Tag::Str:
    case Tag::Small: return Kind::String;
    case Tag::Json: {
      const Json& j = *json();
      // from_node lets only strings, arrays and objects carry this tag, so what is left must be an
      // object.
      return j.is_string() ? Kind::String : j.is_array() ? Kind::List : Kind::Dict;
    }
    default:
      switch (object()->type()) {
        // Tuples, ranges, generators and dict views are all list objects and report List too. Code
        // that must separate them has to look at the flavor.
        case Object::Type::List: return Kind::List;
        case Object::Type::Dict: return Kind::Dict;
        case Object::Type::Function:
        case Object::Type::Macro: return Kind::Callable;
        default: return Kind::Object;
      }
  }
}

std::string Value::undefined_hint() const {
  // An undefined value made without a name or hint has no text to offer and yields an empty
  // string.
  if (tag_ != Tag::Undef || !ptr()) return empty_string();
  const std::string& text = *static_cast<const std::string*>(ptr().get());
  switch (aux_) {
    case 1: return "'" + text + "' is undefined";
    case 2: return "'" + std::string(scalar<const char*>()) + "' has no attribute '" + text + "'";
    default: return text;
  }
}

bool Value::truthy() const {
  switch (tag_) {
    case Tag::Undef:
    case Tag::None: return false;
    case Tag::Bool: return scalar<bool>();
    case Tag::Int: return scalar<int64_t>() != 0;
    case Tag::Float: return scalar<double>() != 0.0;
    case Tag::Str: return !static_cast<const std::string*>(ptr().get())->empty();
    // Short strings are stored inline with their length in aux_, so no text has to be read.
    case Tag::Small: return aux_ != 0;
    case Tag::Json: {
      const Json& j = *json();
      return j.is_string() ? !j.get_ref<const std::string&>().empty() : !j.empty();
    }
    default: {
      Object* o = object();
      switch (o->type()) {
        case Object::Type::List: {
          auto* l = static_cast<ListObject*>(o);
          // A generator counts as true even when it has no items; the other flavors are true only
          // when they hold some.
          return l->flavor == ListObject::Flavor::Generator || !l->items.empty();
        }
        case Object::Type::Dict: return !static_cast<DictObject*>(o)->items.empty();
        case Object::Type::Custom: return static_cast<CustomObject*>(o)->truthy();
        default: return true;
      }
    }
  }
}

std::string Value::type_name() const {
  switch (kind()) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: {
      // A JSON array has no list object behind it and is reported as a plain list.
      auto* l = as<ListObject>();
      return l ? ListObject::flavor_name(l->flavor) : "list";
    }
    case Kind::Dict: return "dict";
    case Kind::Callable: return object()->type() == Object::Type::Macro ? "Macro" : "function";
    default:
      switch (object()->type()) {
        case Object::Type::Namespace: return "Namespace";
        case Object::Type::Loop: return "LoopContext";
        default: return "object";
      }
  }
}

// ---------------------------------------------------------------------------
// Text forms

namespace {

void append_int(std::string& out, int64_t i) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so the conversion
  // always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_json_repr(std::string& out, const Json& j, int depth);

void append_json_scalar_repr(std::string& out, const Json& j, int depth) {
  switch (j.type()) {
    case Json::value_t::null: out += "None"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_integer: append_int(out, j.get<int64_t>()); break;
    // Prints the full unsigned value, including numbers above the signed range that from_node
    // would turn into a float once taken out as values of their own.
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
    case Json::value_t::number_float: out += py::repr_float(j.get<double>()); break;
    case Json::value_t::string: out += py::repr_string(j.get_ref<const std::string&>()); break;
    // Containers go back to append_json_repr with the depth unchanged, since the caller already
    // added one for the nesting.
    default: append_json_repr(out, j, depth); break;
  }
}

void append_json_repr(std::string& out, const Json& j, int depth) {
  check_depth(depth);
  if (j.is_array()) {
    out.push_back('[');
    bool first = true;
    for (auto& e : j) {
      if (!first) out += ", ";
      first = false;
      // The two JSON writers call each other, one level deeper per container, and check_depth at
      // the top of this function ends the descent.
      append_json_scalar_repr(out, e, depth + 1);
    }
    out.push_back(']');
  } else if (j.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto& [k, v] : j.items()) {
      if (!first) out += ", ";
      first = false;
      out += py::repr_string(k);
      out += ": ";
      append_json_scalar_repr(out, v, depth + 1);
    }
    out.push_back('}');
  } else {
    append_json_scalar_repr(out, j, depth);
  }
}

void append_list_repr(std::string& out, const ListObject& l, int depth) {
  using F = ListObject::Flavor;
  auto items = [&](char open, char close) {
    out.push_back(open);
    for (size_t i = 0; i < l.items.size(); ++i) {
      if (i) out += ", ";
      l.items[i].append_repr(out, depth + 1);
    }
    // A one-item tuple needs the trailing comma, as in (1,), to differ from a parenthesized value.
    // Only the tuple case opens with a round bracket; dict views put their own around a
    // square-bracketed list.
    if (open == '(' && l.items.size() == 1) out.push_back(',');
    out.push_back(close);
  };
  switch (l.flavor) {
    case F::List: items('[', ']'); break;
    case F::Tuple: items('(', ')'); break;
    case F::Generator: out += "<generator object>"; break;
    case F::Range:
      out += "range(";
      append_int(out, l.range_start);
      out += ", ";
      append_int(out, l.range_stop);
      // A step of 1 is left out: range(0, 5) against range(0, 10, 2). The start is written even
      // when it is 0.
      if (l.range_step != 1) {
        out += ", ";
        append_int(out, l.range_step);
      }
      out += ")";
      break;
    case F::DictKeys:
    case F::DictValues:
    case F::DictItems:
      out += ListObject::flavor_name(l.flavor);
      out += "(";
      items('[', ']');
      out += ")";
      break;
  }
}

}  // namespace

void Value::append_str(std::string& out) const {
  switch (tag_) {
    // An undefined value prints as nothing here, whereas append_repr writes the word Undefined.
    case Tag::Undef: return;
    case Tag::Str: out += *static_cast<const std::string*>(ptr().get()); return;
    case Tag::Small: out.append(reinterpret_cast<const char*>(raw_), aux_); return;
    case Tag::Json: {
      const Json& j = *json();
      if (j.is_string()) {
        // A string on its own is written raw, but one inside a list or dict goes through
        // append_repr and py::repr_string.
        out += j.get_ref<const std::string&>();
        return;
      }
      append_json_repr(out, j, 0);
      return;
    }
    case Tag::Int: append_int(out, scalar<int64_t>()); return;
    case Tag::Object:
      // Custom objects supply their own display text through str(); other objects have just the
      // one form that append_repr gives.
      if (object()->type() == Object::Type::Custom) {
        out += static_cast<CustomObject*>(object())->str();
        return;
      }
      append_repr(out);
      return;
    default: append_repr(out); return;
  }
}

void Value::append_repr(std::string& out, int depth) const {
  // The depth comes from the enclosing container, so template lists, dicts and JSON data nested in
  // one another share a single limit.
  check_depth(depth);
  switch (tag_) {
    case Tag::Undef: out += "Undefined"; return;
    case Tag::None: out += "None"; return;
    case Tag::Bool: out += scalar<bool>() ? "True" : "False"; return;
    case Tag::Int: append_int(out, scalar<int64_t>()); return;
    case Tag::Float: out += py::repr_float(scalar<double>()); return;
    case Tag::Str:
    case Tag::Small:
      if (markup_) {
        out += "Markup(" + py::repr_string(as_string()) + ")";
      } else {
        out += py::repr_string(as_string());
      }
      return;
    case Tag::Json: append_json_scalar_repr(out, *json(), depth); return;
    default: {
      Object* o = object();
      if (o->type() == Object::Type::List) {
        append_list_repr(out, *static_cast<ListObject*>(o), depth);
      } else if (o->type() == Object::Type::Dict) {
        auto* d = static_cast<DictObject*>(o);
        out.push_back('{');
        for (size_t i = 0; i < d->items.size(); ++i) {
          if (i) out += ", ";
          d->items[i].first.append_repr(out, depth + 1);
          out += ": ";
          d->items[i].second.append_repr(out, depth + 1);
        }
        out.push_back('}');
      } else {
        out += o->repr();
      }
    }
  }
}

std::string Value::str() const {
  // Strings are copied directly, which skips the extra buffer used for the other kinds.
  if (tag_ == Tag::Str) return *static_cast<const std::string*>(ptr().get());
  if (tag_ == Tag::Small) return std::string(as_string());
  std::string out;
  append_str(out);
  return out;
}

std::string Value::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

Json Value::to_json() const {
  switch (tag_) {
    case Tag::Undef: throw TemplateError("Object of type Undefined is not JSON serializable");
    case Tag::None: return nullptr;
    case Tag::Bool: return scalar<bool>();
    case Tag::Int: return scalar<int64_t>();
    case Tag::Float: return scalar<double>();
    case Tag::Str:
    case Tag::Small: return std::string(as_string());
    // Copies the whole JSON subtree, so the result does not depend on the value's lifetime.
    case Tag::Json: return *json();
    default: {
      Object* o = object();
      if (o->type() == Object::Type::List) {
        auto* l = static_cast<ListObject*>(o);
        // Only real lists and tuples become arrays. Ranges, generators and dict views fall through
        // to the error at the end.
        if (l->flavor == ListObject::Flavor::List || l->flavor == ListObject::Flavor::Tuple) {
          Json arr = Json::array();
          for (auto& e : l->items) arr.push_back(e.to_json());
          return arr;
        }
      } else if (o->type() == Object::Type::Dict) {
        Json obj = Json::object();
        // JSON keys must be strings, so None becomes "null", True becomes "true" and 1 becomes
        // "1". Keys that differ in the dict can meet here: with both 1 and "1" present, the later
        // entry overwrites the earlier.
        for (auto& [k, v] : static_cast<DictObject*>(o)->items) {
          std::string key;
          if (k.is_string())
            key = std::string(k.as_string());
          else if (k.is_none())
            key = "null";
          else if (k.is_bool())
            key = k.as_bool() ? "true" : "false";
          else if (k.is_int() || k.is_float())
            key = k.str();
          else
            throw TemplateError("keys must be str, int, float, bool or None, not " + k.type_name());
          obj[key] = v.to_json();
        }
        return obj;
      }
      throw TemplateError("Object of type " + type_name() + " is not JSON serializable");
    }
  }
}

// ---------------------------------------------------------------------------
// Objects

void check_hashable(const Value& key) {
  auto k = key.kind();
  if (k == Value::Kind::List || k == Value::Kind::Dict) {
    auto* l = key.as<ListObject>();
    // Among the list kinds only tuples and ranges may be keys. A tuple is checked item by item, so
    // (1, [2]) is refused because of the inner list. JSON arrays have no list object and are
    // refused as lists.
    if (l && (l->flavor == ListObject::Flavor::Tuple || l->flavor == ListObject::Flavor::Range)) {
      if (l->flavor == ListObject::Flavor::Tuple)
        for (auto& e : l->items) check_hashable(e);
      return;
    }
    throw TemplateError("unhashable type: '" + key.type_name() + "'");
  }
  if (k == Value::Kind::Object && key.object()->type() == Object::Type::Namespace) return;
}

const Value* DictObject::find(const Value& key) const {
  // A string equals only another string, so the text overload gives the same answer without the
  // general comparison.
  if (key.is_string()) return find(key.as_string());
  for (auto& [k, v] : items)
    if (ops::equal(k, key)) return &v;
  return nullptr;
}

const Value* DictObject::find(std::string_view key) const {
  for (auto& [k, v] : items)
    if (k.is_string() && k.as_string() == key) return &v;
  return nullptr;
}

void DictObject::set(Value key, Value value) {
  // Checked before the search, so a refused key throws and leaves the dict untouched.
  check_hashable(key);
  for (auto& [k, v] : items)
    if (ops::equal(k, key)) {
      // Only the value is replaced; the key first inserted and its position stay.
      v = std::move(value);
      return;
    }
  items.emplace_back(std::move(key), std::move(value));
}

const Value* NamespaceObject::find(std::string_view key) const {
  for (auto& [k, v] : attrs)
    if (k == key) return &v;
  return nullptr;
}

void NamespaceObject::set(std::string_view key, Value value) {
  for (auto& [k, v] : attrs)
    if (k == key) {
      v = std::move(value);
      return;
    }
  attrs.emplace_back(std::string(key), std::move(value));
}

// ---------------------------------------------------------------------------
// Comparisons

namespace ops {

namespace {

// Uniform element access over JSON arrays and template lists.
struct ListRef {
  const Json* json = nullptr;
  Value owner;
  // Not owned: the list value passed to list_ref must outlive this view. JSON data is kept alive
  // by owner instead.
  const std::vector<Value>* items = nullptr;
  size_t size() const { return json ? json->size() : items->size(); }
  Value at(size_t i) const { return json ? Value::child(owner, (*json)[i]) : (*items)[i]; }
};

// Lists and tuples compare only with their own kind, as in Python.
bool list_ref(const Value& v, ListRef& out, int& flavor) {
  if (const Json* j = v.json()) {
    if (!j->is_array()) return false;
    out.json = j;
    out.owner = v;
    // JSON arrays and template lists both report flavor 0, which lets them compare equal to each
    // other. A tuple keeps its own number, so [1] and (1,) differ.
    flavor = 0;
    return true;
  }
  if (auto* l = v.as<ListObject>()) {
    out.items = &l->items;
    flavor = l->flavor == ListObject::Flavor::List ? 0 : static_cast<int>(l->flavor);
    return true;
  }
  return false;
}

bool equal_depth(const Value& a, const Value& b, int depth);

bool dict_equal(const Value& a, const Value& b, int depth) {
  // Collect b's entries once, then look each of a's up.
  std::vector<std::pair<Value, Value>> bi;
  auto collect = [](const Value& v, std::vector<std::pair<Value, Value>>& out) {
    if (const Json* j = v.json()) {
      // JSON keys are wrapped as string values, so a JSON object and a template dict with the same
      // entries compare equal.
      for (auto& [k, e] : j->items()) out.emplace_back(Value(std::string(k)), Value::child(v, e));
    } else {
      out = v.as<DictObject>()->items;
    }
  };
  std::vector<std::pair<Value, Value>> ai;
  collect(a, ai);
  collect(b, bi);
  // With equal counts and no duplicate keys on either side, finding every key of a in b is enough;
  // b cannot hold an extra one. Order plays no part.
  if (ai.size() != bi.size()) return false;
  for (auto& [k, v] : ai) {
    bool found = false;
    for (auto& [k2, v2] : bi)
      if (equal_depth(k, k2, depth + 1)) {
        // Keys are unique, so a differing value under the matching key settles the answer without
        // looking at further entries.
        if (!equal_depth(v, v2, depth + 1)) return false;
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

bool equal_depth(const Value& a, const Value& b, int depth) {
  check_depth(depth);
  if (a.is_number() && b.is_number()) {
    // One float makes the comparison a float one, so 1 equals 1.0; two integers are compared
    // exactly. Numbers are handled before the kind test, which would otherwise call int and float
    // unequal.
    if (a.is_float() || b.is_float()) return a.as_float() == b.as_float();
    return a.as_int() == b.as_int();
  }
  auto ka = a.kind(), kb = b.kind();
  if (ka != kb) return false;
  switch (ka) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return true;
    case Value::Kind::String: return a.as_string() == b.as_string();
    case Value::Kind::List: {
      ListRef la, lb;
      int fa = 0, fb = 0;
      if (!list_ref(a, la, fa) || !list_ref(b, lb, fb)) return false;
      if (fa != fb) return false;
      auto* ra = a.as<ListObject>();
      auto* rb = b.as<ListObject>();
      // Ranges are compared by length, start and step, not item by item. The stop is ignored:
      // range(0, 5, 2) and range(0, 6, 2) both stand for 0, 2, 4 and are equal. Two empty ranges
      // are equal whatever their bounds. The flavors already match, so testing one side is enough.
      if (ra && rb && ra->flavor == ListObject::Flavor::Range)
        return ra->items.size() == rb->items.size() &&
               (ra->items.empty() || (ra->range_start == rb->range_start && ra->range_step == rb->range_step));
      // Generators are equal only when they are the same object; their items are not compared.
      if (fa == static_cast<int>(ListObject::Flavor::Generator)) return a.object() == b.object();
      if (la.size() != lb.size()) return false;
      for (size_t i = 0; i < la.size(); ++i)
        if (!equal_depth(la.at(i), lb.at(i), depth + 1)) return false;
      return true;
    }
    case Value::Kind::Dict: return dict_equal(a, b, depth);
    // Callables and the remaining objects compare by identity.
    default: return a.object() == b.object();
  }
}

[[noreturn]] void unorderable(const Value& a, const Value& b, const char* op) {
  throw TemplateError(std::string("'") + op + "' not supported between instances of '" + a.type_name() + "' and '" +
                      b.type_name() + "'");
}

// Returns -1, 0 or 1 and throws for pairs with no order, such as a number and a string. Unlike
// equal_depth, a mismatch of kinds is an error here and not simply a negative answer.
int compare_depth(const Value& a, const Value& b, int depth) {
  check_depth(depth);
  if (a.is_number() && b.is_number()) {
    if (a.is_float() || b.is_float()) {
      double x = a.as_float(), y = b.as_float();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    int64_t x = a.as_int(), y = b.as_int();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  ListRef la, lb;
  int fa = 0, fb = 0;
  // Only two lists or two tuples can be ordered. Ranges, generators, dict views and mixed pairs
  // end in the error below.
  if (list_ref(a, la, fa) && list_ref(b, lb, fb) && fa == fb &&
      (fa == 0 || fa == static_cast<int>(ListObject::Flavor::Tuple))) {
    size_t n = std::min(la.size(), lb.size());
    for (size_t i = 0; i < n; ++i) {
      Value x = la.at(i), y = lb.at(i);
      // Equal items are skipped before ordering is tried, so [None, 1] and [None, 2] compare by
      // their second items instead of throwing on None. The first unequal pair decides the result.
      if (equal_depth(x, y, depth + 1)) continue;
      return compare_depth(x, y, depth + 1);
    }
    // With a shared prefix the shorter one comes first: [1, 2] against [1, 2, 3] gives -1.
    return la.size() < lb.size() ? -1 : la.size() > lb.size() ? 1 : 0;
  }
  unorderable(a, b, "<");
}

}  // namespace

bool equal(const Value& a, const Value& b) { return equal_depth(a, b, 0); }

int compare(const Value& a, const Value& b) { return compare_depth(a, b, 0); }

bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    // Searching an undefined value finds nothing and does not raise; None and numbers reach the
    // error at the end.
    case Value::Kind::Undefined: return false;
    case Value::Kind::String:
      if (!item.is_string())
        throw TemplateError("'in <string>' requires string as left operand, not " + item.type_name());
      return container.as_string().find(item.as_string()) != std::string_view::npos;
    case Value::Kind::List: {
      ListRef l;
      int flavor = 0;
      // The result can be ignored because kind List means a JSON array or a list object, and
      // list_ref accepts both.
      list_ref(container, l, flavor);
      for (size_t i = 0; i < l.size(); ++i)
        if (equal(l.at(i), item)) return true;
      return false;
    }
    case Value::Kind::Dict:
      if (const Json* j = container.json()) {
        // JSON keys are strings, so 1 is never found in an object with the key "1". An unhashable
        // item such as a list still throws, as it does for a template dict.
        if (!item.is_string()) {
          check_hashable(item);
          return false;
        }
        return j->find(item.as_string()) != j->end();
      }
      // find() does not check the key itself, so without this an unhashable item would quietly
      // count as absent.
      check_hashable(item);
      return container.as<DictObject>()->find(item) != nullptr;
    default: throw TemplateError("argument of type '" + container.type_name() + "' is not iterable");
  }
}

}  // namespace ops

}  // namespace zelvorn::jinja
