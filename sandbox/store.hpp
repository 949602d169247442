// The sandbox's generic collection store: records keyed by collection path
// and id, kept in creation order, with the query matching of the platform
// API. Not synchronised: the server holds its lock around every use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::sandbox {

using json = nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

// A refused store operation, answered as {"code", "type", "message"}.
class StoreError : public std::runtime_error {
 public:
  StoreError(int status, std::string type, const std::string& message)
      : std::runtime_error(message), status(status), type(std::move(type)) {}
  int status;
  std::string type;
  json body() const { return json{{"code", status}, {"type", type}, {"message", what()}}; }
};

// `bytes` random bytes as lower-case hex, and a random version-4 UUID.
std::string random_hex(std::size_t bytes);
std::string random_uuid();

// Compact JSON text; invalid UTF-8 is replaced rather than refused.
std::string dump(const json& value);
// Whether a stored value matches one query value as the CLI encodes it.
bool value_matches(const json& value, const std::string& wanted);
// The record with only `fields` (in the record's own order).
json select_fields(const json& record, const std::vector<std::string>& fields);

class Store {
 public:
  // Stores a new record (uuid generated when absent, status "ACTIVE" when
  // absent, nested records get a reference to their parent) and returns it.
  // StoreError 400 (not an object, bad uuid), 404 (missing parent), 409
  // (duplicate uuid, or duplicate name when `unique_names`).
  json& create(const std::string& collection, json body, bool unique_names = true);
  json* find(const std::string& collection, const std::string& id);
  const json* find(const std::string& collection, const std::string& id) const;
  // First record whose name (or user name) is `name`.
  json* find_by_name(const std::string& collection, const std::string& name);
  // Merges `fields` (not "uuid") into the record. StoreError 404, 409.
  json& update(const std::string& collection, const std::string& id, const json& fields);
  // Removes the record and every collection nested below it. StoreError 404.
  void remove(const std::string& collection, const std::string& id);
  // The listing as JSON text: records matching `query` ("fields" selects
  // fields, every other name filters). The unfiltered listing is
  // serialised once and reused until the collection changes.
  std::string list_text(const std::string& collection, const Query& query);
  std::vector<json> records(const std::string& collection) const;
  void for_each(const std::string& collection, const std::function<void(const json&)>& visit) const;
  // After a record was changed in place: refreshes the collection's indexes.
  void changed(const std::string& collection);

  // StoreError 404 when the collection is nested below a resource that does
  // not exist.
  void check_parent(const std::string& collection) const;

 private:
  struct Collection {
    std::map<std::uint64_t, json> records;  // creation order
    std::unordered_map<std::string, std::uint64_t> by_id;
    std::unordered_map<std::string, std::size_t> names;  // name -> count
    std::uint64_t next = 0;
    std::optional<std::string> listing;
  };
  // (parent collection, parent id, reference field) of a nested collection.
  struct Parent {
    std::string collection, id, field;
  };
  std::optional<Parent> parent_of(const std::string& collection) const;
  static std::optional<std::string> name_of(const json& record);
  static void count_name(Collection& c, const json& record, int delta);

  std::unordered_map<std::string, Collection> collections_;
};

}  // namespace zelvorn::sandbox
