// The values a template computes with. Context data stays in the caller's
// JSON document and is referenced, not copied; values made by templates
// (lists, dicts, strings) live in shared, reference-counted storage.
#pragma once

#include <cstdint>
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

  Value() = default;  // undefined
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::shared_ptr<Object> o) : v_(std::move(o)) {}

  // An undefined value; `hint` is the error raised when it is misused.
  static Value undefined(std::string hint);
  // A value referencing `j` without owning it: `j` must outlive the value.
  static Value borrow(const Json& j);
  // A value owning its JSON data.
  static Value from_json(Json j);
  // A value referencing `child`, which lives inside the data `owner` keeps alive.
  static Value child(const std::shared_ptr<const Json>& owner, const Json& child);
  static Value list(std::vector<Value> items);
  static Value tuple(std::vector<Value> items);
  static Value dict(std::vector<std::pair<Value, Value>> items);
  static Value function(std::string name, Function fn);

  Kind kind() const;
  bool is_undefined() const { return v_.index() == 0; }
  bool is_none() const { return v_.index() == 1; }
  bool is_bool() const { return v_.index() == 2; }
  bool is_int() const { return v_.index() == 3; }
  bool is_float() const { return v_.index() == 4; }
  bool is_number() const { return v_.index() >= 2 && v_.index() <= 4; }  // bool counts, as in Python
  bool is_string() const;
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dict; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const;      // bools and ints
  double as_float() const;     // any number
  std::string_view as_string() const;  // strings only
  const std::string& undefined_hint() const;

  // The JSON node behind a string, list or dict taken from data, if any.
  const Json* json() const;
  const std::shared_ptr<const Json>& json_ref() const;
  Object* object() const;
  template <class T>
  T* as() const {
    return dynamic_cast<T*>(object());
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
  struct Undef {
    std::shared_ptr<const std::string> hint;
  };
  using Str = std::shared_ptr<const std::string>;
  using JRef = std::shared_ptr<const Json>;
  using ORef = std::shared_ptr<Object>;
  std::variant<Undef, std::nullptr_t, bool, int64_t, double, Str, JRef, ORef> v_;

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
