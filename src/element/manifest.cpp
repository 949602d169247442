/*
 * Checks a manifest against the base schema and, when it has resources and requirements, a second
 * time against a schema extended with the API descriptions of the required elements. Between the
 * two checks mutate_manifest shortens resource type names and puts example values where reference
 * strings stood. The examples come from the extended schema, so update_manifest_schema has to run
 * before the mutation. parse_reference decides what a reference string means, following import
 * links inside the manifest.
 */
#include "element/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "element/version.hpp"
#include "cli/console.hpp"

namespace zelvorn::deploy {

namespace {

// Empty parts are kept: "a..b" gives three parts and an empty text gives one. The result is
// therefore never empty, and callers may use front() unchecked.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string join(std::vector<std::string>::const_iterator begin, std::vector<std::string>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) out += (it == begin ? "" : ".") + *it;
  return out;
}

// Longest chain of imports whose links name further imports.
constexpr std::size_t kMaxImportChain = 64;

bool names_resource(const std::string& part) { return !part.empty() && part[0] == '$'; }

// The member `key` of `parent` as an object, created (or replaced, when it
// is something else) as needed.
json& object_member(json& parent, const std::string& key) {
  json& member = parent[key];
  if (!member.is_object()) member = json::object();
  return member;
}

// parent[key] when both are objects, else nullptr.
const json* member(const json* parent, const std::string& key) {
  if (!parent || !parent->is_object()) return nullptr;
  auto it = parent->find(key);
  return it == parent->end() ? nullptr : &*it;
}

// A missing key or a non-object on the way turns parent into nullptr, which member passes along,
// so callers test only the final result.
const json* object_at(const json* parent, std::initializer_list<const char*> keys) {
  for (const char* key : keys) parent = member(parent, key);
  return parent && parent->is_object() ? parent : nullptr;
}

std::optional<json> example_of(const json* property) {
  const json* example = member(property, "example");
  if (!example || example->is_null()) return std::nullopt;
  return *example;
}

// The number of dotted parts after the first "$" chooses the case. "$core.compute.v1.$disk:id" has
// four: the resource name is "disk", the paths are "compute" and "v1", the type is
// "$core.compute.v1" and the value is "id", which makes it a variable. With three parts,
// "$core.imports.$net" takes its type from the link of the import "net".
Parsed parse_reference(const std::string& reference, const json& manifest, std::vector<std::string>& following) {
  Parsed p;
  p.input_string = reference;
  auto invalid = [&p](std::string why) {
    p.valid = false;
    p.error = std::move(why);
  };
  auto dollar = reference.find('$');
  if (dollar == std::string::npos) {
    invalid("Invalid format");
    return p;
  }
  const std::string rest = reference.substr(dollar + 1);
  std::string dotted = rest;
  std::optional<std::string> attribute;
  // Splits at the first colon that has text after it. The bound leaves out the last character, so
  // a closing colon stays part of the dotted text and the attribute is never empty.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == ':') {
      dotted = rest.substr(0, i);
      attribute = rest.substr(i + 1);
      break;
    }
  }
  const auto parts = split(dotted, '.');
  if (parts.size() < 2) {
    invalid("Invalid format");
    return p;
  }
  const std::string& element = parts.front();
  const std::string& last = parts.back();
  p.element_name = element;

  if (parts.size() == 2) {
    p.is_resource_type = true;
    p.resource_paths = std::vector<std::string>{parts[1]};
  } else if (parts.size() == 3) {
    const std::string& middle = parts[1];
    if (!names_resource(last)) {
      p.is_resource_type = true;
      p.resource_paths = std::vector<std::string>{middle, last};
      return p;
    }
    p.is_resource = true;
    p.resource_name = last.substr(1);
    p.resource_paths = std::vector<std::string>{middle};
    if (middle != "imports") {
      p.resource_type = "$" + element + "." + middle;
      return p;
    }
    p.is_imported = true;
    const std::string& name = *p.resource_name;
    const json* entry = member(object_at(&manifest, {"imports"}), name);
    if (!entry) {
      invalid(fmt::format("Resource {} not found in imports", name));
      return p;
    }
    // following holds the imports open on the current chain, added before the recursive call and
    // removed after it. Finding the name there means a cycle, as when "a" links to "b" and "b" to
    // "a"; without this test the recursion would run on to the chain limit.
    if (std::find(following.begin(), following.end(), name) != following.end()) {
      invalid(fmt::format("Import {} links back to itself", name));
      return p;
    }
    if (following.size() >= kMaxImportChain) {
      invalid(fmt::format("Import {} is linked through more than {} imports", name, kMaxImportChain));
      return p;
    }
    const json* link = member(entry, "link");
    following.push_back(name);
    // A missing or non-string link is parsed as empty text, which has no "$" and so comes back as
    // "Invalid format".
    Parsed linked = parse_reference(link && link->is_string() ? link->get<std::string>() : "", manifest, following);
    following.pop_back();
    if (linked.valid) {
      p.resource_type = linked.resource_type;
      p.is_variable = true;
    } else {
      invalid(linked.error.value_or("Invalid format"));
    }
  } else {
    p.value = attribute;
    if (names_resource(last)) {
      p.is_resource = true;
      p.resource_name = last.substr(1);
      p.resource_paths = std::vector<std::string>(parts.begin() + 1, parts.end() - 1);
      p.resource_type = "$" + element + "." + join(parts.begin() + 1, parts.end() - 1);
      p.is_variable = attribute.has_value();
    } else if (attribute) {
      invalid("Not found resource");
    } else {
      p.is_resource_type = true;
      p.resource_paths = std::vector<std::string>(parts.begin() + 1, parts.end());
    }
  }
  return p;
}

// The example that replaces the text in `slot`, looked up under `parameter`
// for value-store variables.
void replace_reference(const std::string& resource_type, const json& manifest, const json& schema, json& slot,
                       const std::string& parameter) {
  Parsed p = parse_variable(slot.get<std::string>(), manifest);
  // The type needs its own test: an import whose link names only a resource type is a valid
  // variable without a resource_type.
  if (!p.valid || !p.is_variable || !p.resource_type) return;
  // For key "diskId" holding "$core.compute.v1.$disk:id", the example is that of "id" in the model
  // of "$core.compute.v1". A value-store variable is looked up as "diskId" in the model of the
  // enclosing resource type instead. Without an example the text stays.
  std::optional<json> example =
      *p.resource_type == VALUE_STORE_VARIABLES
          ? search_parameter_example(schema, resource_type, parameter)
          : search_parameter_example(schema, *p.resource_type, p.value);
  if (example) slot = std::move(*example);
}

}  // namespace

// ---- schema extension ----------------------------------------------------------

json update_manifest_schema(json schema, const json& api_description) {
  const json* paths = object_at(&api_description, {"paths"});
  const json* models = object_at(&api_description, {"components", "schemas"});
  if (!paths || !schema.is_object()) return schema;
  for (const auto& [path, item] : paths->items()) {
    const json* post = object_at(&item, {"post"});
    const json* operation = member(post, "operationId");
    if (!operation || !operation->is_string() || operation->get<std::string>().rfind("Create_v1", 0) != 0) continue;
    const json* request = object_at(post, {"requestBody", "content", "application/json", "schema"});
    const json* ref = member(request, "$ref");
    if (!ref || !ref->is_string()) continue;
    const std::string& target = ref->get_ref<const std::string&>();
    // "#/components/schemas/Disk" gives "Disk". Without a slash, rfind returns npos, adding one
    // wraps to 0, and the whole text is the name.
    const std::string model_name = target.substr(target.rfind('/') + 1);

    auto segments = split(path, '/');
    std::vector<std::string> api_parts;
    // A path with a leading slash splits into an empty first segment, so starting at 2 also skips
    // the first real one. "/api/compute/v1/disks/{id}" gives "$core.compute.v1.disks".
    for (std::size_t i = 2; i < segments.size(); ++i)
      if (!segments[i].empty() && segments[i][0] != '{') api_parts.push_back(segments[i]);
    const std::string resource_type = "$core." + join(api_parts.begin(), api_parts.end());

    const json* model = member(models, model_name);
    if (!model) continue;
    json stored = *model;
    if (stored.is_object()) stored["path"] = path;
    object_member(object_member(schema, "components"), "schemas")[model_name] = std::move(stored);
    // Looked up anew for each path: ordered_json keeps members in a vector, so adding a key can
    // move its siblings and leave older references dangling.
    json& types = object_member(object_member(object_member(schema, "properties"), "resources"), "properties");
    types[resource_type] = json{{"type", "object"}, {"additionalProperties", *request}};
  }
  return schema;
}

std::optional<json> search_parameter_example(const json& schema, const std::string& resource_type,
                                             const std::optional<std::string>& parameter) {
  if (!parameter) return std::nullopt;
  const json* entry = member(object_at(&schema, {"properties", "resources", "properties"}), resource_type);
  const json* ref = member(object_at(entry, {"additionalProperties"}), "$ref");
  if (!ref || !ref->is_string()) return std::nullopt;
  const std::string& target = ref->get_ref<const std::string&>();
  const json* model = member(object_at(&schema, {"components", "schemas"}), target.substr(target.rfind('/') + 1));
  const json* properties = object_at(model, {"properties"});
  if (!properties) return std::nullopt;
  // A property's own example comes first. Failing that, the oneOf alternatives of all properties
  // are searched in document order and the first non-null example wins.
  if (auto found = example_of(member(properties, *parameter))) return found;
  for (const auto& [name, property] : properties->items()) {
    const json* alternatives = member(&property, "oneOf");
    if (!alternatives || !alternatives->is_array()) continue;
    for (const auto& alternative : *alternatives)
      if (auto found = example_of(member(object_at(&alternative, {"properties"}), *parameter))) return found;
  }
  return std::nullopt;
}

// ---- references ----------------------------------------------------------------

Parsed parse_variable(const std::string& reference, const json& manifest) {
  std::vector<std::string> following;
  return parse_reference(reference, manifest, following);
}

// ---- preparing a manifest ------------------------------------------------------

std::string remove_middle_parts(const std::string& text) {
  auto parts = split(text, '.');
  if (parts.size() <= 2) return text;
  // The first part stays even though it may begin with "$"; later parts that do are dropped.
  // "$core.compute.$main.v1" becomes "$core.compute.v1".
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i)
    if (!names_resource(parts[i])) out += "." + parts[i];
  return out;
}

void mutate_resource_types(json& manifest) {
  if (!manifest.is_object()) return;
  auto it = manifest.find("resources");
  if (it == manifest.end() || !it->is_object()) return;
  json& resources = *it;
  // Renames are collected first, because adding or erasing members during the loop would
  // invalidate its iterators.
  std::vector<std::pair<std::string, std::string>> renames;
  for (const auto& [type, body] : resources.items()) {
    auto shorter = remove_middle_parts(type);
    if (shorter != type) renames.emplace_back(type, std::move(shorter));
  }
  // The renamed entry goes to the end and replaces one already under the shorter name; if two
  // names shorten to the same text, the later one remains. A shortened name cannot shorten
  // further, so no rename depends on another.
  for (const auto& [old_type, new_type] : renames) {
    json moved = std::move(resources[old_type]);
    resources.erase(old_type);
    resources.erase(new_type);
    resources[new_type] = std::move(moved);
  }
}

void walk_replace(const std::string& resource_type, const json& manifest, const json& schema, json& node) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      // Only values change here, never keys, so the iteration stays valid. An example put in place
      // of a string is not walked in turn, even if it is an object or holds a reference itself.
      if (value.is_string()) replace_reference(resource_type, manifest, schema, value, key);
      else if (value.is_structured()) walk_replace(resource_type, manifest, schema, value);
    }
  } else if (node.is_array()) {
    for (auto& item : node) {
      if (item.is_string()) replace_reference(resource_type, manifest, schema, item, item.get<std::string>());
      else if (item.is_structured()) walk_replace(resource_type, manifest, schema, item);
    }
  }
}

json& mutate_manifest(json& manifest, const json& schema) {
  // Must come first: the loop below passes each type name on as the key for schema lookups, and
  // these should see the shortened form.
  mutate_resource_types(manifest);
  if (!manifest.is_object()) return manifest;
  auto it = manifest.find("resources");
  if (it == manifest.end() || !it->is_object()) return manifest;
  for (auto& [type, resources] : it->items()) {
    if (!resources.is_object()) continue;
    for (auto& [name, body] : resources.items()) walk_replace(type, manifest, schema, body);
  }
  return manifest;
}

// ---- the whole validation ------------------------------------------------------

void validate_manifest(json& manifest, const std::string& repository_url, const repo::RepositoryOptions& options) {
  if (manifest.is_null() || (manifest.is_object() && manifest.empty()))
    throw SchemaValidationError("The manifest is empty");
  if (!manifest.is_object()) throw SchemaValidationError("The manifest is not a mapping");
  json schema = load_base_manifest_schema();
  validate_yaml(manifest, schema);
  const json* resources = member(&manifest, "resources");
  const json* requirements = member(&manifest, "requirements");
  // Without content in both sections the base check is the only one, and no repository is
  // contacted.
  if (!resources || !has_content(*resources) || !requirements || !has_content(*requirements) ||
      !requirements->is_object())
    return;

  repo::Repository repository(repository_url, options);
  bool extended = false;
  for (const auto& [name, requirement] : requirements->items()) {
    try {
      // Asks for stable versions without "latest", from which get_target_version chooses for this
      // requirement. An element without an API description adds nothing to the schema.
      auto versions = repository.get_versions(name, std::nullopt, true, true);
      auto version = build::get_target_version(versions, requirement);
      auto description = repository.openapi_spec(name, version);
      if (!description.empty()) {
        schema = update_manifest_schema(std::move(schema), description);
        extended = true;
      }
    } catch (const std::exception& e) {
      // One failing requirement ends the whole extended check: the error is logged, the function
      // returns normally, and the manifest has been checked against the base schema alone, with no
      // types or references replaced.
      cli::logger().error(fmt::format("Error getting user api spec for {}: {}", name, e.what()));
      return;
    }
  }
  if (!extended) return;
  // Works on the caller's object, so after this call the manifest holds shortened type names and
  // example values instead of the original references.
  mutate_manifest(manifest, schema);
  validate_yaml(manifest, schema);
}

}  // namespace zelvorn::deploy
