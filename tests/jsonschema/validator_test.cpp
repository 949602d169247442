// Dialects, entry points, references and equality.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonschema/load.hpp"
#include "jsonschema/validator.hpp"

namespace js = zelvorn::jsonschema;
using js::json;

namespace {

// Checks what the validator accepts rather than how it words errors: the two dialects, entry
// pointers, references and equality of values. Validators made without options follow the OpenAPI
// dialect, and this helper builds the draft-4 ones they are compared with. The reference tests
// cover pointers inside the document, documents supplied by a loader callback, and one validator
// shared by several threads. Equality of numbers and objects is checked by a table of uniqueItems,
// enum, maximum and multipleOf cases, followed by a large array.
js::Validator draft4(const char* schema) {
    js::Options options;
    options.dialect = js::Dialect::draft4;
    return js::Validator(json::parse(schema), "", options);
}

// Manifest refers to Resource and Resource to Owner, so one check passes through two references.
// Members such as example, xml, discriminator and externalDocs are annotations that must not
// affect the verdict.
const char* const kOpenApiDocument = R"(
components:
  schemas:
    Manifest:
      type: object
      required: [name, resources]
      additionalProperties: false
      properties:
        name: {type: string, example: web, description: element name}
        version: {type: string, nullable: true, readOnly: true}
        resources:
          type: object
          additionalProperties: {$ref: '#/components/schemas/Resource'}
    Resource:
      type: object
      discriminator: {propertyName: kind}
      xml: {name: resource}
      externalDocs: {url: 'https://docs.invalid/resource'}
      properties:
        kind: {type: string, enum: [node, set], default: node, title: Kind}
        size: {type: integer, minimum: 1, format: int32, deprecated: true, writeOnly: true}
        owner:
          nullable: true
          allOf: [{$ref: '#/components/schemas/Owner'}]
    Owner:
      type: object
      required: [id]
      properties:
        id: {type: string, format: uuid}
)";

TEST(OpenApi, EntryPointerSelectsAComponentSchema) {
    json document = js::parse_yaml(kOpenApiDocument);
    js::Validator validator(document, "/components/schemas/Manifest");
    // The same pointer in its fragment form, with a leading "#", must select the same schema.
    js::Validator same(document, "#/components/schemas/Manifest");
    // The null version passes through nullable, and so does the null owner, although the allOf
    // beside it leads to an object schema. The id is no UUID and is accepted all the same: format
    // isn't enforced.
    json good = js::parse_yaml(
        "name: web\nversion: null\nresources:\n  a: {kind: node, size: 2, owner: null}\n  b: {owner: {id: not-a-uuid}}\n");
    EXPECT_TRUE(validator.is_valid(good));
    EXPECT_TRUE(same.is_valid(good));

    json bad = js::parse_yaml("name: web\nresources:\n  a: {kind: vm, size: 0}\n  b: {owner: {}}\n");
    auto errors = validator.errors(bad);
    std::vector<std::string> described;
    for (const auto& e : errors) described.push_back(js::describe(e));
    // Comparing whole lists catches a missing, extra or reordered error at once.
    EXPECT_EQ(described, (std::vector<std::string>{
                             "'vm' is not one of ['node', 'set'] in $.resources.a.kind",
                             "0 is less than the minimum of 1 in $.resources.a.size",
                             "'id' is a required property in $.resources.b.owner",
                         }));
}

TEST(OpenApi, NullableAdmitsNullOnlyInTheOpenApiDialect) {
    const char* schema = R"({"type": "string", "nullable": true, "maxLength": 2})";
    EXPECT_TRUE(js::Validator(json::parse(schema)).is_valid(nullptr));
    // nullable lets null in and relaxes nothing else: "abc" has three characters, one too many.
    EXPECT_FALSE(js::Validator(json::parse(schema)).is_valid("abc"));
    // Draft 4 has no such keyword, so the type alone decides.
    EXPECT_FALSE(draft4(schema).is_valid(nullptr));
    EXPECT_FALSE(js::Validator(json::parse(R"({"type": "string", "nullable": false})")).is_valid(nullptr));
    EXPECT_FALSE(js::Validator(json::parse(R"({"type": "string"})")).is_valid(nullptr));
}

TEST(OpenApi, IdIsAnOrdinaryMemberOutsideDraft4) {
    // In draft 4 the `id` moves the base URI, so the `$ref` below points into
    // a document nobody knows; in OpenAPI 3.0 it is just a member.
    const char* schema = R"({
        "properties": {"a": {"id": "http://example.invalid/other", "properties": {"b": {"$ref": "#/definitions/s"}}}},
        "definitions": {"s": {"type": "string"}}
    })";
    EXPECT_FALSE(js::Validator(json::parse(schema)).is_valid(json::parse(R"({"a": {"b": 1}})")));
    // Building the validator and using it form one expression, so the SchemaError may come from
    // either step.
    EXPECT_THROW(draft4(schema).is_valid(json::parse(R"({"a": {"b": 1}})")), js::SchemaError);
}

// In a pointer ~1 stands for a slash and ~0 for a tilde, and %20 is a blank in the URI around it.
// So a~1b finds "a/b", c~0d finds "c~d" and e%20f finds "e f".
TEST(References, PointersWithEscapesAndPercentEncoding) {
    js::Validator validator(json::parse(R"({
        "definitions": {"a/b": {"type": "integer"}, "c~d": {"type": "string"}, "e f": {"type": "boolean"}},
        "properties": {
            "slash": {"$ref": "#/definitions/a~1b"},
            "tilde": {"$ref": "#/definitions/c~0d"},
            "space": {"$ref": "#/definitions/e%20f"}
        }
    })"));
    EXPECT_TRUE(validator.is_valid(json::parse(R"({"slash": 1, "tilde": "x", "space": true})")));
    // The three targets have different types, so a reference that led to the wrong one would show
    // up here.
    EXPECT_FALSE(validator.is_valid(json::parse(R"({"slash": "1"})")));
    EXPECT_FALSE(validator.is_valid(json::parse(R"({"tilde": 1})")));
    EXPECT_FALSE(validator.is_valid(json::parse(R"({"space": 1})")));
}

TEST(References, RemoteDocumentsComeOnlyFromTheLoader) {
    // Declared before the validator because the callback refers to it and must not outlive it.
    std::vector<std::string> asked;
    js::Options options;
    options.load_document = [&](const std::string& uri) -> std::optional<json> {
        asked.push_back(uri);
        if (uri == "http://schemas.invalid/common.json") return json::parse(R"({"port": {"maximum": 65535}})");
        return std::nullopt;
    };
    js::Validator validator(json::parse(R"({"properties": {
        "p": {"$ref": "http://schemas.invalid/common.json#/port"},
        "q": {"$ref": "http://schemas.invalid/common.json#/port"}}})"),
                            "", options);
    // 70000 is above the 65535 that only the loaded document states.
    EXPECT_FALSE(validator.is_valid(json::parse(R"({"p": 70000})")));
    EXPECT_TRUE(validator.is_valid(json::parse(R"({"p": 80, "q": 443})")));
    // Two references and two checks led to a single request, so the document must be kept after
    // its first use.
    EXPECT_EQ(asked, (std::vector<std::string>{"http://schemas.invalid/common.json"}));
}

TEST(References, SharedValidatorResolvesLazilyFromManyThreads) {
    json document = js::parse_yaml(kOpenApiDocument);
    js::Validator validator(document, "/components/schemas/Manifest");
    json bad = js::parse_yaml("name: web\nresources:\n  a: {owner: {}}\n");
    // Elements are int because vector<bool> packs its values into shared words, and threads
    // writing neighbouring ones would race. A -1 left over would mean that a thread stored
    // nothing.
    std::vector<int> verdicts(8, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { verdicts[t] = validator.is_valid(bad) ? 1 : 0; });
    // Joining comes before the comparison, which reads what the threads wrote.
    for (auto& th : threads) th.join();
    // The empty owner lacks id, so each thread must come to 0.
    EXPECT_EQ(verdicts, std::vector<int>(8, 0));
}

struct EqualityCase {
    const char* schema;
    const char* instance;
    bool valid;
};

// Several rows break if numbers are converted carelessly. 9007199254740993 is 2^53+1 and rounds to
// 2^53 as a double, which would hide that it exceeds the maximum. 18446744073709551615 and -1 have
// the same 64 bits but differ in value; the former is a multiple of 3, while its rounded double,
// 2^64, is not. 0.07 / 0.01 gives 7.000000000000001 in doubles and is therefore refused. Objects
// are equal whatever the order of their members, but an extra member makes them differ.
const EqualityCase kEquality[] = {
    {R"({"uniqueItems": true})", R"([1, true])", true},
    {R"({"uniqueItems": true})", R"([0, false])", true},
    {R"({"uniqueItems": true})", R"([[1], [true]])", true},
    {R"({"uniqueItems": true})", R"([{"a": [1]}, {"a": [1.0]}])", false},
    {R"({"uniqueItems": true})", R"([{"a": 1, "b": {"c": null}}, {"b": {"c": null}, "a": 1}])", false},
    {R"({"uniqueItems": true})", R"(["1", 1])", true},
    {R"({"enum": [{"a": 1, "b": 2}]})", R"({"b": 2, "a": 1.0})", true},
    {R"({"enum": [{"a": 1, "b": 2}]})", R"({"b": 2, "a": 1, "c": 3})", false},
    {R"({"enum": [1.0]})", R"(1)", true},
    {R"({"enum": [18446744073709551615]})", R"(-1)", false},
    {R"({"maximum": 9007199254740993})", R"(9007199254740992.0)", true},
    {R"({"maximum": 9007199254740992.0})", R"(9007199254740993)", false},
    {R"({"multipleOf": 0.01})", R"(0.07)", false},
    {R"({"multipleOf": 0.0001})", R"(0.0075)", true},
    {R"({"multipleOf": 3})", R"(-9)", true},
    {R"({"multipleOf": 3})", R"(18446744073709551615)", true},
    {R"({"multipleOf": 2})", R"(4.0)", true},
    {R"({"multipleOf": 2})", R"(4.5)", false},
};

class Equality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(Equality, NumbersByValueObjectsByMembers) {
    js::Validator validator(json::parse(GetParam().schema));
    EXPECT_EQ(validator.is_valid(json::parse(GetParam().instance)), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Table, Equality, ::testing::ValuesIn(kEquality));

TEST(Equality, LargeArraysUseHashingAndStillFindDuplicates) {
    json items = json::array();
    // The tags repeat after seven items, so it is n that keeps the 500 items distinct.
    for (int i = 0; i < 500; ++i) items.push_back(json{{"n", i}, {"tags", {i % 7, "x"}}});
    js::Validator validator(json::parse(R"({"uniqueItems": true})"));
    EXPECT_TRUE(validator.is_valid(items));
    // Equals item 10, whose first tag is 10 % 7 = 3, but has its members swapped and 10.0 for 10.
    // A hash that depended on member order or number type would separate the two and miss the
    // duplicate.
    items.push_back(json{{"tags", {3, "x"}}, {"n", 10.0}});
    EXPECT_FALSE(validator.is_valid(items));
}

}  // namespace
