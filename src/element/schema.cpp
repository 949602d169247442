/*
 * Turns a schema violation, or a schema the validator rejects, into a SchemaValidationError. The
 * build configuration goes straight through validate_yaml with its installed schema, while the
 * base manifest schema is only located and loaded here, for a caller to pass on.
 */
#include "element/schema.hpp"

#include <filesystem>

#include "cli/paths.hpp"
#include "cli/yaml.hpp"
#include "jsonschema/validator.hpp"

namespace zelvorn::deploy {

bool has_content(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>() != 0;
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return true;
  }
}

void validate_yaml(const json& data, const json& schema) {
  // An empty document passes even when the schema has required members, so a caller that must
  // refuse one has to test for it first.
  if (!has_content(data) || !has_content(schema)) return;
  std::optional<jsonschema::ValidationError> error;
  try {
    jsonschema::Validator validator(schema);
    error = validator.first_error(data);
  } catch (const jsonschema::SchemaError& e) {
    // Only SchemaError is translated; other exceptions reach the caller unchanged.
    throw SchemaValidationError(std::string("Invalid schema: ") + e.what());
  }
  if (error) throw SchemaValidationError(jsonschema::describe(*error));
}

std::string base_manifest_schema_path() {
  return (std::filesystem::path(cli::data_dir()) / "spec" / BASE_MANIFEST_SCHEMA_FILE).string();
}

json load_base_manifest_schema() { return cli::load_yaml_file(base_manifest_schema_path()); }

void validate_zelvorn_config(const json& config) { validate_yaml(config, load_spec()); }

}  // namespace zelvorn::deploy
