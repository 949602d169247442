/*
 * Keeps JSON records in memory, grouped by collection path, and serves creation, lookup, update,
 * removal and filtered listing. Each collection holds its records under sequence numbers, beside
 * an index from uuid to number, a count per name and a cached listing text that must stay in step
 * with them. Create, update and remove see to that themselves, while code that edits a record
 * through a returned pointer has to call changed afterwards. Collection paths end in a slash,
 * because an id is appended directly, and a nested path contains its parent's collection and id.
 */
#include "sandbox/store.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace zelvorn::sandbox {

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Trailing slashes are ignored, so "/v1/orgs/42/" and "/v1/orgs/42" both give "42". A text without
// a slash comes back whole.
std::string last_segment(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::optional<double> parse_number(const std::string& text) {
  // With empty text strtod would stop at the end of the string at once and pass the check below as
  // 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The whole text must be a number: "12" and "1e3" pass, "12x" does not.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty pieces are dropped, so leading, trailing and doubled slashes don't count: "/v1//orgs/"
    // gives "v1" and "orgs".
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// "organizations" -> "organization", "policies" -> "policy".
std::string singular(const std::string& word) {
  // This has to come before the plain "s" rule, which would turn "policies" into "policie". A word
  // ending in "ss", such as "address", stays as it is.
  if (word.size() > 3 && word.compare(word.size() - 3, 3, "ies") == 0) return word.substr(0, word.size() - 3) + "y";
  if (word.size() > 1 && word.back() == 's' && word[word.size() - 2] != 's') return word.substr(0, word.size() - 1);
  return word;
}

}  // namespace

// Gives two digits per byte, high half first, so the text is twice as long as the count asked for.
// It throws when the random source fails instead of returning a weaker value.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("No random source available");
  }
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char b : buffer) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string random_uuid() {
  std::string hex = random_hex(16);
  // Digit 12 carries the UUID version and digit 16 the variant, whose top two bits must be 10.
  // Keeping the low two bits of the random digit picks one of 8, 9, a or b: "e" is 14, 14 & 3 is
  // 2, which gives "a".
  hex[12] = '4';
  hex[16] = "89ab"[std::strtol(hex.substr(16, 1).c_str(), nullptr, 16) & 3];
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Invalid UTF-8 in a text is replaced instead of making the dump throw, so one bad record can't
// break a listing.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool value_matches(const json& value, const std::string& wanted) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // A reference matches in full or by its last part: "/v1/orgs/42" is found by "42". The
      // leading slash is required, so "a/42" is not.
      return text == wanted || (text.size() > 1 && text[0] == '/' && last_segment(text) == wanted);
    }
    case json::value_t::boolean:
      return lower(wanted) == (value.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // Numbers compare by value, so "5.0" matches 5; wanted text that isn't a number matches
      // none.
      auto number = parse_number(wanted);
      return number && *number == value.get<double>();
    }
    case json::value_t::null:
      return wanted == "None" || wanted == "null";
    case json::value_t::array:
      // One matching item is enough, and an empty array matches nothing.
      return std::any_of(value.begin(), value.end(), [&](const json& item) { return value_matches(item, wanted); });
    default:
      return dump(value) == wanted;
  }
}

// Requested fields that the record lacks are left out silently, so the result can be an empty
// object.
json select_fields(const json& record, const std::vector<std::string>& fields) {
  json result = json::object();
  for (const auto& [key, item] : record.items()) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) result[key] = item;
  }
  return result;
}

std::optional<std::string> Store::name_of(const json& record) {
  // "name" comes first; if it is missing or not a text, "username" stands in for it, here and so
  // in the uniqueness checks.
  for (const char* key : {"name", "username"}) {
    auto found = record.find(key);
    if (found != record.end() && found->is_string()) return found->get<std::string>();
  }
  return std::nullopt;
}

// Names are counted, not just noted, because create may be told to allow duplicates. An entry goes
// when its count reaches zero, since callers take its presence to mean that the name is in use.
void Store::count_name(Collection& c, const json& record, int delta) {
  auto name = name_of(record);
  if (!name) return;
  auto& count = c.names[*name];
  if (delta > 0) {
    ++count;
  } else if (count > 0 && --count == 0) {
    c.names.erase(*name);
  }
}

// For "/v1/orgs/42/policies/" the parts are v1, orgs, 42 and policies, which gives the parent
// collection "/v1/orgs/", the id "42" and the field "org". Fewer than four parts means no parent.
std::optional<Store::Parent> Store::parent_of(const std::string& collection) const {
  auto parts = split_path(collection);
  if (parts.size() < 4) return std::nullopt;
  std::string parent = "/";
  for (size_t i = 0; i + 2 < parts.size(); ++i) parent += parts[i] + "/";
  // A parent collection the store has never held counts as no parent, so check_parent lets such a
  // path through.
  if (!collections_.count(parent)) return std::nullopt;
  return Parent{parent, parts[parts.size() - 2], singular(parts[parts.size() - 3])};
}

void Store::check_parent(const std::string& collection) const {
  auto parent = parent_of(collection);
  if (parent && !find(parent->collection, parent->id)) {
    throw StoreError(404, "NotFound", fmt::format("Parent resource {}{} not found", parent->collection, parent->id));
  }
}

json& Store::create(const std::string& collection, json body, bool unique_names) {
  if (!body.is_object()) throw StoreError(400, "BadRequest", "The body must be a JSON object");
  check_parent(collection);
  if (!body.contains("uuid") || body["uuid"].is_null()) {
    json with_id = json::object();
    with_id["uuid"] = random_uuid();
    with_id.update(body);
    body = std::move(with_id);
  }
  if (!body["uuid"].is_string() || body["uuid"].get_ref<const std::string&>().empty()) {
    throw StoreError(400, "BadRequest", "uuid must be a text");
  }
  if (!body.contains("status")) body["status"] = "ACTIVE";
  // The new record points to its parent, such as "org": "/v1/orgs/42", unless the caller sent that
  // field. value_matches then lets a filter find it by "42" alone.
  if (auto parent = parent_of(collection); parent && !body.contains(parent->field)) {
    std::string reference = parent->collection + parent->id;
    body[parent->field] = reference;
  }
  // First use adds the collection, which also makes it count as a parent for nested paths. It
  // comes after the body and parent checks, so a body refused there adds none.
  auto& c = collections_[collection];
  std::string id = body["uuid"].get<std::string>();
  // Both conflict checks come before the first write, so a refused record leaves the index, counts
  // and cached listing untouched.
  if (c.by_id.count(id)) {
    throw StoreError(409, "Conflict", fmt::format("Resource with uuid {} already exists", id));
  }
  if (auto name = name_of(body); unique_names && name && c.names.count(*name)) {
    throw StoreError(409, "Conflict", fmt::format("Resource with name {} already exists", *name));
  }
  auto seq = c.next++;
  c.by_id[id] = seq;
  count_name(c, body, +1);
  c.listing.reset();
  return c.records.emplace(seq, std::move(body)).first->second;
}

// The pointer leads to the stored record itself. Edits through it bypass the name counts and the
// cached listing.
json* Store::find(const std::string& collection, const std::string& id) {
  auto c = collections_.find(collection);
  if (c == collections_.end()) return nullptr;
  auto seq = c->second.by_id.find(id);
  return seq == c->second.by_id.end() ? nullptr : &c->second.records.at(seq->second);
}

const json* Store::find(const std::string& collection, const std::string& id) const {
  // The cast only shares the lookup, which changes nothing in the store.
  return const_cast<Store*>(this)->find(collection, id);
}

json* Store::find_by_name(const std::string& collection, const std::string& name) {
  auto c = collections_.find(collection);
  // The name counts settle a miss without walking the records. With duplicates, the first one met
  // is returned.
  if (c == collections_.end() || !c->second.names.count(name)) return nullptr;
  for (auto& [seq, record] : c->second.records) {
    if (name_of(record) == name) return &record;
  }
  return nullptr;
}

json& Store::update(const std::string& collection, const std::string& id, const json& fields) {
  if (!fields.is_object()) throw StoreError(400, "BadRequest", "The body must be a JSON object");
  json* record = find(collection, id);
  if (!record) throw StoreError(404, "NotFound", fmt::format("Resource {}{} not found", collection, id));
  auto& c = collections_.at(collection);
  // Changes go into a copy, so a name conflict leaves the stored record as it was.
  json updated = *record;
  for (const auto& [key, value] : fields.items()) {
    // The uuid can't be changed here, because by_id is keyed by it. A null value is stored as null
    // and doesn't remove the field.
    if (key != "uuid") updated[key] = value;
  }
  auto old_name = name_of(*record), new_name = name_of(updated);
  // Only a changed name is checked; a record sent back with its own name would otherwise conflict
  // with itself.
  if (new_name && new_name != old_name && c.names.count(*new_name)) {
    throw StoreError(409, "Conflict", fmt::format("Resource with name {} already exists", *new_name));
  }
  // The old name must be uncounted while the record still holds it, before the copy is moved in.
  count_name(c, *record, -1);
  count_name(c, updated, +1);
  *record = std::move(updated);
  c.listing.reset();
  return *record;
}

void Store::remove(const std::string& collection, const std::string& id) {
  auto not_found = [&] { return StoreError(404, "NotFound", fmt::format("Resource {}{} not found", collection, id)); };
  auto c = collections_.find(collection);
  if (c == collections_.end()) throw not_found();
  auto seq = c->second.by_id.find(id);
  if (seq == c->second.by_id.end()) throw not_found();
  auto record = c->second.records.find(seq->second);
  // This reads the name from the record, so it has to run before the erase.
  count_name(c->second, record->second, -1);
  c->second.records.erase(record);
  c->second.by_id.erase(seq);
  c->second.listing.reset();
  // Collections below the record go with it. The closing slash keeps removal of "/v1/orgs/4" from
  // also taking "/v1/orgs/42/policies/".
  std::string nested = collection + id + "/";
  std::erase_if(collections_, [&](const auto& item) { return item.first.rfind(nested, 0) == 0; });
}

std::string Store::list_text(const std::string& collection, const Query& query) {
  check_parent(collection);
  auto c = collections_.find(collection);
  // An unknown collection lists as empty and is not an error, though a missing parent still throws
  // above.
  if (c == collections_.end()) return "[]";
  std::vector<std::string> fields;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  for (const auto& [key, value] : query) {
    if (key == "fields") {
      fields.push_back(value);
      continue;
    }
    // Values of a repeated key are gathered as alternatives, while different keys must all match:
    // status=NEW, status=ACTIVE, name=x means either status together with that name.
    auto same = std::find_if(filters.begin(), filters.end(), [&](const auto& f) { return f.first == key; });
    if (same == filters.end()) {
      filters.push_back({key, {value}});
    } else {
      same->second.push_back(value);
    }
  }
  auto& col = c->second;
  // Only the plain listing is cached, as filters and chosen fields change the text.
  if (fields.empty() && filters.empty() && col.listing) return *col.listing;

  std::string text = "[";
  bool first = true;
  for (const auto& [seq, record] : col.records) {
    bool matches = std::all_of(filters.begin(), filters.end(), [&](const auto& filter) {
      auto field = record.find(filter.first);
      // A name filter falls back to "username" only when the record has no "name" at all. A record
      // lacking the filtered field never matches.
      if (field == record.end() && filter.first == "name") field = record.find("username");
      if (field == record.end()) return false;
      return std::any_of(filter.second.begin(), filter.second.end(),
                         [&](const std::string& wanted) { return value_matches(*field, wanted); });
    });
    if (!matches) continue;
    if (!first) text += ',';
    first = false;
    text += dump(fields.empty() ? record : select_fields(record, fields));
  }
  text += ']';
  if (fields.empty() && filters.empty()) col.listing = text;
  return text;
}

// Returns copies, so a caller can change the store while going through them; for_each hands out
// the stored records themselves.
std::vector<json> Store::records(const std::string& collection) const {
  std::vector<json> result;
  for_each(collection, [&](const json& record) { result.push_back(record); });
  return result;
}

void Store::for_each(const std::string& collection, const std::function<void(const json&)>& visit) const {
  auto c = collections_.find(collection);
  if (c == collections_.end()) return;
  for (const auto& [seq, record] : c->second.records) visit(record);
}

void Store::changed(const std::string& collection) {
  auto c = collections_.find(collection);
  if (c == collections_.end()) return;
  c->second.listing.reset();
  // After an edit in place the old name is no longer known, so the counts are rebuilt from the
  // records. The uuid index is not, so such edits must leave the uuid alone.
  c->second.names.clear();
  for (const auto& [seq, record] : c->second.records) count_name(c->second, record, +1);
}

}  // namespace zelvorn::sandbox
