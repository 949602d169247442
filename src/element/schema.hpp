// Schema checks of YAML documents: the generic call, the installed schemas of
// the build configuration and of element manifests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::deploy {

using json = nlohmann::ordered_json;

inline constexpr const char* BASE_MANIFEST_SCHEMA_FILE = "base_manifest_spec.yaml";
inline constexpr const char* BUILD_CONFIG_SCHEMA_FILE = "zelvorn_spec.yaml";

// A document breaks its schema ("<validator message> in <JSON path>"), or
// the schema itself cannot be used ("Invalid schema: <reason>").
class SchemaValidationError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// Whether a value counts as given: null, false, 0, "", [] and {} do not.
bool has_content(const json& value);

// Validates `data` against `schema` (JSON Schema, OpenAPI 3.0 dialect) when
// both have content. The most relevant violation fails with "<message> in <path>", the
// path rooted at "$" with ".member" and "[index]" steps ("$.resources").
void validate_yaml(const json& data, const json& schema);

// "<data dir>/spec/base_manifest_spec.yaml".
std::string base_manifest_schema_path();
json load_base_manifest_schema();

// The build-configuration schema, "<data dir>/spec/zelvorn_spec.yaml".
using cli::load_spec;

// Checks a parsed build configuration against load_spec().
void validate_zelvorn_config(const json& config);

}  // namespace zelvorn::deploy
