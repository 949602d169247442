/*
 * Parses JSON text through nlohmann's event (SAX) interface. Opening a container pushes a Level,
 * values go into the innermost Level through add(), and closing a container pops its Level and
 * passes the finished value to add() again, now for the parent. An add() with no open Level stores
 * the root in result, which load_json moves out once parsing ends.
 */
#include "jinja/json_load.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelvorn::jinja {

namespace {

// Builds values bottom-up: an object's members are collected first and the
// object is made in one go, so finished members are moved, never copied.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // These events return true because false would make sax_parse stop.
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(Json(v)); }
  bool string(string_t& v) { return add(Json(std::move(v))); }
  bool binary(binary_t& v) { return add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(Level{true, {}, {}, {}});
    return true;
  }
  // Parked in the Level until the value arrives, even when that value is a whole nested container.
  bool key(string_t& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    // The Level is popped first so that add() sees the parent on top of the stack.
    Level level = std::move(stack_.back());
    stack_.pop_back();
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    members.reserve(level.members.size());
    // Finds repeated keys: small objects by scanning, larger ones by hash. {"a":1,"b":2,"a":3}
    // ends as a=3, b=2.
    if (level.members.size() <= 16) {
      for (auto& [k, v] : level.members) {
        bool replaced = false;
        for (auto& m : members)
          if (m.first == k) {
            m.second = std::move(v);
            replaced = true;
            break;
          }
        if (!replaced) members.emplace_back(std::move(k), std::move(v));
      }
    } else {
      std::unordered_map<std::string, size_t> index;
      for (auto& [k, v] : level.members) {
        // Copies k into the index, leaving k itself to be moved into members.
        auto [it, fresh] = index.emplace(k, members.size());
        if (fresh)
          members.emplace_back(std::move(k), std::move(v));
        else
          (members.begin() + static_cast<long>(it->second))->second = std::move(v);
      }
    }
    return add(std::move(obj));
  }
  bool start_array(std::size_t) {
    stack_.push_back(Level{false, {}, {}, Json::array()});
    return true;
  }
  bool end_array() {
    Json arr = std::move(stack_.back().array);
    stack_.pop_back();
    return add(std::move(arr));
  }
  // Throwing ends load_json on malformed input instead of returning a partial result.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Rethrow with the real type (a parse or range error), not the base.
    if (auto* p = dynamic_cast<const Json::parse_error*>(&e)) throw *p;
    if (auto* r = dynamic_cast<const Json::out_of_range*>(&e)) throw *r;
    throw e;
  }

  Json result;

 private:
  // One open container; object tells whether key and members or array is in use.
  struct Level {
    bool object;
    std::string key;
    std::vector<std::pair<std::string, Json>> members;
    Json array;
  };

  bool add(Json v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().object) {
      stack_.back().members.emplace_back(std::move(stack_.back().key), std::move(v));
    } else {
      stack_.back().array.get_ref<Json::array_t&>().push_back(std::move(v));
    }
    return true;
  }

  std::vector<Level> stack_;
};

}  // namespace

Json load_json(std::string_view text) {
  Builder b;
  Json::sax_parse(text, &b);
  // result is a member, so return would copy it without the move.
  return std::move(b.result);
}

}  // namespace zelvorn::jinja
