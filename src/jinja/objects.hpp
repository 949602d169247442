// Heap values that templates create: lists, dicts, functions, namespaces.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "jinja/value.hpp"

namespace zelvorn::jinja {

class ListObject : public Object {
 public:
  static constexpr Type kType = Type::List;
  // How the list prints and behaves: tuples print with parentheses, a
  // generator is always true and has no length, ranges print as range(a, b).
  enum class Flavor : uint8_t { List, Tuple, Generator, Range, DictKeys, DictValues, DictItems };

  explicit ListObject(std::vector<Value> values = {}, Flavor f = Flavor::List)
      : Object(Type::List), items(std::move(values)), flavor(f) {}

  // Python's name of the flavor ("list", "tuple", "dict_keys", ...) and how
  // messages name its values ("list object", ...).
  static const char* flavor_name(Flavor f) {
    static const char* names[] = {"list", "tuple", "generator", "range", "dict_keys", "dict_values", "dict_items"};
    return names[static_cast<int>(f)];
  }
  static const char* object_text(Flavor f) {
    static const char* names[] = {"list object",      "tuple object",       "generator object",  "range object",
                                  "dict_keys object", "dict_values object", "dict_items object"};
    return names[static_cast<int>(f)];
  }

  std::vector<Value> items;
  Flavor flavor;
  std::vector<std::string> fields;  // names of a named tuple's items
  int64_t range_start = 0, range_stop = 0, range_step = 1;
};

class DictObject : public Object {
 public:
  static constexpr Type kType = Type::Dict;
  DictObject() : Object(Type::Dict) {}
  explicit DictObject(std::vector<std::pair<Value, Value>> values) : Object(Type::Dict), items(std::move(values)) {}

  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  // Inserts or replaces, keeping the first insertion's position.
  void set(Value key, Value value);

  std::vector<std::pair<Value, Value>> items;
};

class FunctionObject : public Object {
 public:
  static constexpr Type kType = Type::Function;
  FunctionObject(std::string n, Function f) : Object(Type::Function), name(std::move(n)), fn(std::move(f)) {}
  std::string name;
  Function fn;
  bool is_range = false;  // the built-in range: a for loop over it needs no list
};

class NamespaceObject : public Object {
 public:
  static constexpr Type kType = Type::Namespace;
  NamespaceObject() : Object(Type::Namespace) {}
  const Value* find(std::string_view key) const;
  void set(std::string_view key, Value value);
  std::vector<std::pair<std::string, Value>> attrs;
};

// Throws when `key` cannot be a dict key (lists, dicts).
void check_hashable(const Value& key);

}  // namespace zelvorn::jinja
