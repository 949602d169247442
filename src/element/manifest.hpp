// Validation of element manifests: against the installed base schema, then,
// when required elements publish an OpenAPI description, against the base
// schema extended with their resource types, after references ("$core.…")
// were replaced by example values of the types they stand for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "element/schema.hpp"
#include "element/http_repository.hpp"

namespace zelvorn::deploy {

using json = nlohmann::ordered_json;

// The resource type of variables whose examples are looked up under the map
// key (or list item) in the enclosing resource's own type.
inline constexpr const char* VALUE_STORE_VARIABLES = "$core.vs.variables";

// ---- schema extension ----------------------------------------------------------

// The schema extended by every `post` operation of `api_description` whose
// operationId begins with "Create_v1": its request model (with a member
// `path` naming the API path) is stored under components.schemas, and
// properties.resources.properties["$core.<path parts>"] maps resource names
// to that model. Paths that do not have this shape are skipped.
json update_manifest_schema(json schema, const json& api_description);

// The `example` of `parameter` in the model of `resource_type`, else the first
// `example` of `parameter` in an alternative of a `oneOf` property of that
// model; nullopt when there is none.
std::optional<json> search_parameter_example(const json& schema, const std::string& resource_type,
                                             const std::optional<std::string>& parameter);

// ---- references ----------------------------------------------------------------

struct Parsed {
  std::string input_string;
  bool valid = true;
  std::optional<std::string> error;
  std::optional<std::string> resource_type;
  std::optional<std::string> element_name;
  std::optional<std::vector<std::string>> resource_paths;
  std::optional<std::string> resource_name;
  std::optional<std::string> value;
  bool is_variable = false;
  bool is_resource = false;
  bool is_resource_type = false;
  bool is_imported = false;
};

// Reads "[…]$<element>.<part>…[:<attribute>]". An import reference
// ("$<element>.imports.$<name>") follows the import's `link`; a chain of
// links that comes back to an import already followed, or that passes
// through more than 64 imports, is invalid.
Parsed parse_variable(const std::string& reference, const json& manifest);

// ---- preparing a manifest ------------------------------------------------------

// Drops every dotted part after the first that begins with "$", when there
// are more than two parts: "$core.em.$web.services" -> "$core.em.services".
std::string remove_middle_parts(const std::string& text);
// Renames the resource types of `manifest` by remove_middle_parts; renamed
// types move after the unchanged ones, replacing one of the same name.
void mutate_resource_types(json& manifest);
// Replaces, in `node` (a resource body or part of it), every text that is a
// valid variable reference by the example of the value it stands for.
void walk_replace(const std::string& resource_type, const json& manifest, const json& schema, json& node);
// mutate_resource_types, then walk_replace over every resource.
json& mutate_manifest(json& manifest, const json& schema);

// ---- the whole validation ------------------------------------------------------

// Validates against the base schema; then, when the manifest has resources
// and requirements, reads each required element's API description from the
// repository at `repository_url` and validates the prepared manifest against
// the extended schema. A requirement whose description cannot be read prints
// a red "Error getting user api spec for <element>: <error>" and ends the
// validation successfully. A manifest that is empty (an empty document)
// or not a mapping fails with SchemaValidationError "The manifest is empty"
// or "The manifest is not a mapping". Changes `manifest`: validate a copy.
void validate_manifest(json& manifest, const std::string& repository_url,
                       const repo::RepositoryOptions& options = {});

}  // namespace zelvorn::deploy
