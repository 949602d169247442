// validate-json-schema SCHEMA INSTANCE: checks a JSON or YAML document
// against a JSON schema: draft 4 when the schema declares it in `$schema` or
// with --draft4, the OpenAPI 3.0 dialect otherwise.
//
// Exit status: 0 valid, 1 invalid (one "{message} in {path}" line per
// violation on standard output), 2 unreadable input, unusable schema or bad usage.
#include <iostream>

#include <CLI/CLI.hpp>

#include "jsonschema/load.hpp"
#include "jsonschema/validator.hpp"

namespace js = zelvorn::jsonschema;

namespace {

// "$schema": "http://json-schema.org/draft-04/schema#" (http or https, with
// or without the empty fragment).
bool declares_draft4(const nlohmann::ordered_json& schema) {
    if (!schema.is_object()) return false;
    auto it = schema.find("$schema");
    if (it == schema.end() || !it->is_string()) return false;
    std::string uri = it->get<std::string>();
    if (!uri.empty() && uri.back() == '#') uri.pop_back();
    return uri == "http://json-schema.org/draft-04/schema" || uri == "https://json-schema.org/draft-04/schema";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Validate a JSON or YAML document against a JSON schema"};
    std::string schema_path;
    std::string instance_path;
    std::string pointer;
    bool draft4 = false;
    bool first_only = false;
    app.add_option("SCHEMA", schema_path, "Schema file (JSON or YAML)")->required();
    app.add_option("INSTANCE", instance_path, "Document to validate (JSON or YAML)")->required();
    app.add_option("--pointer", pointer, "JSON pointer to the schema inside SCHEMA, e.g. /components/schemas/Manifest");
    app.add_flag("--draft4", draft4,
                 "Plain draft-4 semantics instead of the OpenAPI 3.0 dialect (the default for schemas whose "
                 "$schema names draft 4)");
    app.add_flag("--first", first_only, "Report only the most relevant violation");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    try {
        auto schema = js::load_json_or_yaml_file(schema_path);
        js::Options options;
        options.dialect = draft4 || declares_draft4(schema) ? js::Dialect::draft4 : js::Dialect::openapi30;
        js::Validator validator(std::move(schema), pointer, options);
        auto instance = js::load_json_or_yaml_file(instance_path);
        std::vector<js::ValidationError> errors;
        if (first_only) {
            if (auto e = validator.first_error(instance)) errors.push_back(std::move(*e));
        } else {
            errors = validator.errors(instance);
        }
        for (const auto& e : errors) std::cout << js::describe(e) << '\n';
        return errors.empty() ? 0 : 1;
    } catch (const js::LoadError& e) {
        std::cerr << "validate-json-schema: " << e.what() << '\n';
    } catch (const js::SchemaError& e) {
        std::cerr << "validate-json-schema: " << schema_path << ": " << e.what() << '\n';
    }
    return 2;
}
