// JSON-Schema validation in the OpenAPI 3.0 dialect (draft 4 plus `nullable`),
// with a plain draft-4 mode beside it.
//
// A Validator compiles its schema once: subschemas become a graph of nodes,
// regular expressions are compiled when their schema is, and `$ref` targets
// are resolved on first use and remembered. Validating is then a walk over
// that graph; a Validator may be shared between threads.
//
// Messages follow the wording of the common Python validator ("'name' is a
// required property", "5 is greater than the maximum of 3", ...), with
// values written as Python literals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::jsonschema {

using json = nlohmann::ordered_json;

// One violation. `path` leads from the instance root to the offending value
// (object keys as strings, array indices as integers); `schema_path` leads
// from the entry schema to the failing keyword. `context` holds, for
// `anyOf`/`oneOf`, the errors of each alternative.
struct ValidationError {
    std::string message;
    std::vector<json> path;
    std::vector<std::string> schema_path;
    std::string keyword;
    std::vector<ValidationError> context;
};

// The schema cannot be used: an unresolvable or cyclic `$ref`, an invalid
// regular expression, a keyword with a value of the wrong kind, ... Thrown by
// the constructor, or by validation when the fault sits behind a `$ref` that
// is only resolved when first followed.
struct SchemaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both dialects ignore the members beside a `$ref`, and treat annotations
// (title, description, default, example, format, readOnly, writeOnly,
// deprecated, discriminator, xml, externalDocs, x-...) as no constraint.
enum class Dialect {
    // A schema with `nullable: true` admits null whatever its other keywords
    // say (so `allOf: [{$ref: ...}]` with `nullable: true` takes null too);
    // `id` is an ordinary member.
    openapi30,
    // `id` sets the base URI of the `$ref`s below it; `nullable` means nothing.
    draft4,
};

// Supplies documents named by absolute `$ref` URIs outside the schema (without
// the fragment); returns nothing when it does not know the URI.
using DocumentLoader = std::function<std::optional<json>(const std::string& uri)>;

struct Options {
    Dialect dialect = Dialect::openapi30;
    DocumentLoader load_document;
};

class Validator {
public:
    // `schema` is the whole document; `entry_pointer` (a JSON pointer such as
    // "/components/schemas/Manifest", with or without a leading '#') selects
    // the schema to validate against, the document root when empty.
    explicit Validator(json schema, const std::string& entry_pointer = "", Options options = {});
    ~Validator();
    Validator(Validator&&) noexcept;
    Validator& operator=(Validator&&) noexcept;

    // Every violation at the top level, in schema order.
    std::vector<ValidationError> errors(const json& instance) const;
    // The most relevant violation, chosen as the common validator's best match.
    std::optional<ValidationError> first_error(const json& instance) const;
    bool is_valid(const json& instance) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "$", then ".key" for each key and "[n]" for each index: "$.resources[0].name".
std::string json_path(const std::vector<json>& path);

// "{message} in {json path}".
std::string describe(const ValidationError& error);

}  // namespace zelvorn::jsonschema
