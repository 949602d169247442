// The values a template computes with. Context data stays in the caller's
// JSON document and is referenced, not copied; values made by templates
// (lists, dicts, strings) live in shared, reference-counted storage.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::jinja {

using Json = nlohmann::ordered_json;

class Value;

// Arguments of a call: positional first, then keywords in call order.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;

  const Value* keyword(std::string_view name) const;
};

// Base of every heap value a template can hold besides JSON data.
class Object {
 public:
  enum class Type : uint8_t { List, Dict, Function, Macro, Namespace, Loop, Custom };
  explicit Object(Type type) : type_(type) {}
  virtual ~Object() = default;
  Type type() const { return type_; }
  // The text form of objects other than lists and dicts.
  virtual std::string repr() const { return "<object>"; }

 private:
  Type type_;
};

using Function = std::function<Value(const Args&)>;

// Values a caller defines, such as a date returned by a global function.
class CustomObject : public Object {
 public:
  CustomObject() : Object(Type::Custom) {}
  // The attribute, or an undefined value when there is none.
  virtual Value attribute(std::string_view name) const;
  virtual std::string str() const = 0;
  virtual bool truthy() const { return true; }
  std::string repr() const override { return str(); }
};

class Value {
 public:
  enum class Kind : uint8_t { Undefined, None, Bool, Int, Float, String, List, Dict, Callable, Object };

  Value() { init_ptr(nullptr); }  // undefined
  Value(std::nullptr_t) : tag_(Tag::None) {}
  Value(bool b) : tag_(Tag::Bool) { set_scalar(b); }
  Value(int i) : tag_(Tag::Int) { set_scalar(static_cast<int64_t>(i)); }
  Value(int64_t i) : tag_(Tag::Int) { set_scalar(i); }
  Value(double d) : tag_(Tag::Float) { set_scalar(d); }
  Value(std::string s) {
    if (s.size() <= kSmall) {
      set_small(s);
    } else {
      tag_ = Tag::Str;
      init_ptr(std::make_shared<const std::string>(std::move(s)));
    }
  }
  Value(std::string_view s) {
    if (s.size() <= kSmall) {
      set_small(s);
    } else {
      tag_ = Tag::Str;
      init_ptr(std::make_shared<const std::string>(s));
    }
  }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::shared_ptr<Object> o) : tag_(Tag::Object) { init_ptr(std::move(o)); }

  // Copies, moves and destruction run on every step of rendering: always inlined.
  [[gnu::always_inline]] Value(const Value& o) : tag_(o.tag_), aux_(o.aux_), markup_(o.markup_) {
    if (holds_ptr(tag_)) {
      std::memcpy(raw_, o.raw_, 8);
      init_ptr(o.ptr());
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  [[gnu::always_inline]] Value(Value&& o) noexcept : tag_(o.tag_), aux_(o.aux_), markup_(o.markup_) {
    if (holds_ptr(tag_)) {
      std::memcpy(raw_, o.raw_, 8);
      init_ptr(std::move(o.ptr()));
      o.tag_ = Tag::Undef;  // an empty undefined value
      o.aux_ = 0;
    } else {
      std::memcpy(raw_, o.raw_, sizeof raw_);
    }
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  [[gnu::always_inline]] Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      this->~Value();
      new (this) Value(std::move(o));
    }
    return *this;
  }
  [[gnu::always_inline]] ~Value() {
    if (holds_ptr(tag_)) ptr().~Ptr();
  }

  // An undefined value; `hint` is the error raised when it is misused.
  static Value undefined(std::string hint);
  // Undefined values whose message is made only when needed: "'name' is
  // undefined", and "'<type>' has no attribute 'name'" (`type` is a literal).
  static Value undefined_name(std::shared_ptr<const std::string> name);
  static Value missing_attribute(const char* type, std::shared_ptr<const std::string> name);
  // A value referencing `j` without owning it: `j` must outlive the value.
  static Value borrow(const Json& j);
  // A value owning its JSON data.
  static Value from_json(Json j);
  // A value referencing `child`, a node inside the JSON data of `parent`.
  static Value child(const Value& parent, const Json& child);
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  static Value pair(Value first, Value second);  // a 2-tuple, as dict items are
  // Text marked safe (what escape, safe and tojson return): escaping it
  // again leaves it as it is.
  static Value markup(std::string text) {
    Value v(std::move(text));
    v.markup_ = true;
    return v;
  }
  bool is_markup() const { return markup_; }
  static Value dict(std::vector<std::pair<Value, Value>> items);
  static Value function(std::string name, Function fn);

  Kind kind() const;
  bool is_undefined() const { return tag_ == Tag::Undef; }
  bool is_none() const { return tag_ == Tag::None; }
  bool is_bool() const { return tag_ == Tag::Bool; }
  bool is_int() const { return tag_ == Tag::Int; }
  bool is_float() const { return tag_ == Tag::Float; }
  bool is_number() const { return tag_ == Tag::Bool || tag_ == Tag::Int || tag_ == Tag::Float; }  // bool counts
  bool is_string() const {
    return tag_ == Tag::Str || tag_ == Tag::Small || (tag_ == Tag::Json && static_cast<const Json*>(ptr().get())->is_string());
  }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }

  bool as_bool() const { return scalar<bool>(); }
  int64_t as_int() const {  // bools and ints
    return tag_ == Tag::Bool ? (scalar<bool>() ? 1 : 0) : scalar<int64_t>();
  }
  double as_float() const {  // any number
    return tag_ == Tag::Float ? scalar<double>() : static_cast<double>(as_int());
  }
  std::string_view as_string() const {  // strings only
    if (tag_ == Tag::Small) return std::string_view(reinterpret_cast<const char*>(raw_), aux_);
    if (tag_ == Tag::Str) return *static_cast<const std::string*>(ptr().get());
    return static_cast<const Json*>(ptr().get())->get_ref<const std::string&>();
  }
  std::string undefined_hint() const;

  // The JSON node behind a string, list or dict taken from data, if any.
  const Json* json() const { return tag_ == Tag::Json ? static_cast<const Json*>(ptr().get()) : nullptr; }
  Object* object() const {
    return tag_ == Tag::Object ? static_cast<Object*>(const_cast<void*>(ptr().get())) : nullptr;
  }
  // The object as T (a class with a kType constant), or null.
  template <class T>
  T* as() const {
    Object* o = object();
    return o && o->type() == T::kType ? static_cast<T*>(o) : nullptr;
  }

  bool truthy() const;
  std::string str() const;   // text form as printed by {{ }}
  std::string repr() const;  // literal form used inside lists and dicts
  void append_str(std::string& out) const;
  void append_repr(std::string& out, int depth = 0) const;
  // Converts to JSON; fails for callables and other objects.
  Json to_json() const;
  // Python's type name, for messages ("dict", "str", "NoneType").
  std::string type_name() const;

 private:
  // Strings up to this many bytes are stored inside the value.
  static constexpr size_t kSmall = 24;
  enum class Tag : uint8_t { Undef, None, Bool, Int, Float, Str, Small, Json, Object };
  using Ptr = std::shared_ptr<const void>;

  // Undefined values, long strings, JSON nodes and objects hold a pointer
  // (the hint, the string, the node, the object) in raw_[8, 24); scalars
  // sit in raw_[0, 8); short strings fill raw_ with aux_ as their length.
  [[gnu::always_inline]] static bool holds_ptr(Tag t) {
    constexpr unsigned kMask = 1u << static_cast<unsigned>(Tag::Undef) | 1u << static_cast<unsigned>(Tag::Str) |
                               1u << static_cast<unsigned>(Tag::Json) | 1u << static_cast<unsigned>(Tag::Object);
    return kMask >> static_cast<unsigned>(t) & 1u;
  }
  Ptr& ptr() { return *std::launder(reinterpret_cast<Ptr*>(raw_ + 8)); }
  const Ptr& ptr() const { return *std::launder(reinterpret_cast<const Ptr*>(raw_ + 8)); }
  void init_ptr(Ptr p) { new (raw_ + 8) Ptr(std::move(p)); }
  template <class T>
  T scalar() const {
    T v;
    std::memcpy(&v, raw_, sizeof v);
    return v;
  }
  template <class T>
  void set_scalar(T v) {
    std::memcpy(raw_, &v, sizeof v);
  }
  void set_small(std::string_view s) {
    tag_ = Tag::Small;
    aux_ = static_cast<uint8_t>(s.size());
    std::memcpy(raw_, s.data(), s.size());
  }

  Tag tag_ = Tag::Undef;
  uint8_t aux_ = 0;  // how an undefined value's message is made, or a short string's length
  bool markup_ = false;
  alignas(8) unsigned char raw_[24] = {};

  friend class ValueAccess;
};

// Python-like behaviour shared by the evaluator and the filters.
namespace ops {
// ==, with 1 == 1.0 == True as in Python.
bool equal(const Value& a, const Value& b);
// Ordering; throws for values that cannot be ordered against each other.
int compare(const Value& a, const Value& b);
bool contains(const Value& container, const Value& item);
}  // namespace ops

}  // namespace zelvorn::jinja
