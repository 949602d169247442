// Message texts, instance paths and the choice of the most relevant error.
#include <gtest/gtest.h>

#include "jsonschema/validator.hpp"

namespace js = zelvorn::jsonschema;
using js::json;

namespace {

// Pins the exact texts and locations of validation errors, with values written as Python literals.
// The table gives a schema, an instance, and the message and path of the error that first_error
// picks as most relevant, and one parameterized test checks each row. The tests after it look at
// the full list from errors: its order, the schema paths through references, and the nested errors
// of anyOf. The last ones check how an error and its path are turned into text, without running a
// validator.
struct MessageCase {
    const char* schema;
    const char* instance;
    const char* message;  // of first_error()
    const char* path;     // json_path() of its instance path
};

const MessageCase kMessages[] = {
    {R"({"type": "integer"})", R"("x")", "'x' is not of type 'integer'", "$"},
    {R"({"type": "integer"})", R"(1.5)", "1.5 is not of type 'integer'", "$"},
    {R"({"type": ["integer", "string"]})", R"(null)", "None is not of type 'integer', 'string'", "$"},
    {R"({"type": "integer"})", R"("it's")", R"("it's" is not of type 'integer')", "$"},
    {R"({"type": "string"})", R"(null)", "None is not of type 'string'", "$"},
    {R"({"enum": ["b", "c"]})", R"("a")", "'a' is not one of ['b', 'c']", "$"},
    {R"({"enum": [1, true, null, {"k": "v"}]})", R"(2)", "2 is not one of [1, True, None, {'k': 'v'}]", "$"},
    {R"({"enum": [1]})", R"(true)", "True is not one of [1]", "$"},
    {R"({"multipleOf": 2})", R"(7)", "7 is not a multiple of 2", "$"},
    {R"({"multipleOf": 0.5})", R"(1.25)", "1.25 is not a multiple of 0.5", "$"},
    {R"({"maximum": 3})", R"(5)", "5 is greater than the maximum of 3", "$"},
    {R"({"maximum": 3, "exclusiveMaximum": true})", R"(3)", "3 is greater than or equal to the maximum of 3", "$"},
    {R"({"minimum": 1.5})", R"(1)", "1 is less than the minimum of 1.5", "$"},
    {R"({"minimum": 0, "exclusiveMinimum": true})", R"(0.0)", "0.0 is less than or equal to the minimum of 0", "$"},
    {R"({"maxLength": 2})", R"("h\u00e9\u00e9")", "'h\u00e9\u00e9' is too long", "$"},
    {R"({"minLength": 2})", R"("\u00e9")", "'\u00e9' is too short", "$"},
    {R"({"pattern": "^x"})", R"("abc")", "'abc' does not match '^x'", "$"},
    {R"({"items": {"type": "string"}})", R"(["a", 1])", "1 is not of type 'string'", "$[1]"},
    {R"({"items": [{}], "additionalItems": false})", R"([1, 2, 3])",
     "Additional items are not allowed (2, 3 were unexpected)", "$"},
    {R"({"items": [{}], "additionalItems": false})", R"([1, "b"])",
     "Additional items are not allowed ('b' was unexpected)", "$"},
    {R"({"items": [{}], "additionalItems": {"type": "string"}})", R"([1, 2])", "2 is not of type 'string'", "$[1]"},
    {R"({"minItems": 1})", R"([])", "[] is too short", "$"},
    {R"({"maxItems": 1})", R"([1, 2])", "[1, 2] is too long", "$"},
    {R"({"uniqueItems": true})", R"([1, 1.0])", "[1, 1.0] has non-unique elements", "$"},
    {R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])",
     "[{'a': 1, 'b': 2}, {'b': 2, 'a': 1}] has non-unique elements", "$"},
    {R"({"maxProperties": 1})", R"({"a": 1, "b": 2})", "{'a': 1, 'b': 2} has too many properties", "$"},
    {R"({"minProperties": 1})", R"({})", "{} does not have enough properties", "$"},
    {R"({"required": ["name"]})", R"({})", "'name' is a required property", "$"},
    {R"({"properties": {"a": {"properties": {"b": {"type": "string"}}}}})", R"({"a": {"b": 1}})",
     "1 is not of type 'string'", "$.a.b"},
    {R"({"additionalProperties": false})", R"({"foo": 1})",
     "Additional properties are not allowed ('foo' was unexpected)", "$"},
    {R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"z": 1, "a": 0, "foo": 2})",
     "Additional properties are not allowed ('foo', 'z' were unexpected)", "$"},
    {R"({"patternProperties": {"^x-": {}, "^a": {}}, "additionalProperties": false})", R"({"y": 1})",
     "'y' does not match any of the regexes: '^a', '^x-'", "$"},
    {R"({"patternProperties": {"^x-": {}}, "additionalProperties": false})", R"({"y": 1, "b": 2})",
     "'b', 'y' do not match any of the regexes: '^x-'", "$"},
    {R"({"additionalProperties": {"type": "integer"}})", R"({"a": "s"})", "'s' is not of type 'integer'", "$.a"},
    {R"({"patternProperties": {"^n": {"type": "integer"}}})", R"({"num": "x"})", "'x' is not of type 'integer'",
     "$.num"},
    {R"({"dependencies": {"a": ["b"]}})", R"({"a": 1})", "'b' is a dependency of 'a'", "$"},
    {R"({"dependencies": {"a": {"required": ["c"]}}})", R"({"a": 1})", "'c' is a required property", "$"},
    {R"({"allOf": [{"type": "string"}, {"maxLength": 1}]})", R"("ab")", "'ab' is too long", "$"},
    {R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", R"([])",
     "[] is not valid under any of the given schemas", "$"},
    {R"({"oneOf": [{"type": "string"}, {"type": "integer"}]})", R"({"k": [true]})",
     "{'k': [True]} is not valid under any of the given schemas", "$"},
    {R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", R"(1)",
     "1 is valid under each of {'minimum': 0}, {'type': 'integer'}", "$"},
    {R"({"not": {"type": "integer"}})", R"(1)", "1 should not be valid under {'type': 'integer'}", "$"},
    {R"({"properties": {"a": {"$ref": "#/definitions/x"}}, "definitions": {"x": {"type": "string"}}})",
     R"({"a": 1})", "1 is not of type 'string'", "$.a"},
    {R"({"properties": {"a": false}})", R"({"a": 1})", "False schema does not allow 1", "$.a"},
    // The most relevant error: the shallowest first ...
    {R"({"properties": {"a": {"type": "string"}}, "required": ["x"]})", R"({"a": 1})",
     "'x' is a required property", "$"},
    // ... inside a oneOf, the alternative whose type fits the instance ...
    {R"({"oneOf": [{"type": "object", "required": ["a"]}, {"type": "string"}]})", R"({})",
     "'a' is a required property", "$"},
    // ... and the alternative that got deepest into the instance.
    {R"({"anyOf": [{"type": "object", "properties": {"n": {"type": "integer"}}}, {"type": "object", "required": ["m"]}]})",
     R"({"n": "1"})", "'1' is not of type 'integer'", "$.n"},
    {R"({"properties": {"resources": {"additionalProperties": {"type": "object"}}}})",
     R"({"resources": {"$core.compute.nodes": 5}})", "5 is not of type 'object'", "$.resources.$core.compute.nodes"},
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, FirstErrorHasThePythonWordingAndPath) {
    const auto& c = GetParam();
    js::Validator validator(json::parse(c.schema));
    auto error = validator.first_error(json::parse(c.instance));
    // Fatal on purpose: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.message);
    // Keys go into the text as they are, so one with dots, such as $core.compute.nodes, looks like
    // several steps. Code that needs the real steps has to use error->path.
    EXPECT_EQ(js::json_path(error->path), c.path);
    // Asks for the verdict through the other entry point, so that is_valid and first_error can't
    // drift apart unnoticed.
    EXPECT_FALSE(validator.is_valid(json::parse(c.instance)));
}

// Each row becomes a test of its own, numbered by its place in the table. Inserting a row in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Keywords, Messages, ::testing::ValuesIn(kMessages));

// The instance breaks three rules at once: version is missing, name is a number, and the first
// item is a string. The errors must come in the order in which the schema lists the keywords, so
// required is reported before anything under properties, and name before items.
TEST(Errors, AllViolationsInSchemaOrderWithSchemaPaths) {
    js::Validator validator(json::parse(R"({
        "type": "object",
        "required": ["name", "version"],
        "properties": {
            "name": {"type": "string"},
            "items": {"type": "array", "items": [{"$ref": "#/definitions/n"}]}
        },
        "definitions": {"n": {"type": "integer"}}
    })"));
    auto errors = validator.errors(json::parse(R"({"name": 3, "items": ["x"]})"));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].message, "'version' is a required property");
    EXPECT_EQ(errors[0].keyword, "required");
    // The path ends at the keyword; the missing name appears in the message alone.
    EXPECT_EQ(errors[0].schema_path, (std::vector<std::string>{"required"}));
    EXPECT_EQ(errors[1].message, "3 is not of type 'string'");
    // Steps are JSON values, strings for keys and numbers for indices, and json_path relies on
    // that difference to choose between .key and [index].
    EXPECT_EQ(errors[1].path, (std::vector<json>{"name"}));
    EXPECT_EQ(errors[1].schema_path, (std::vector<std::string>{"properties", "name", "type"}));
    EXPECT_EQ(errors[2].message, "'x' is not of type 'integer'");
    EXPECT_EQ(errors[2].path, (std::vector<json>{"items", 0}));
    // The first "items" is the property of that name, the second the keyword, and "0" the position
    // in its list of schemas. A reference adds "$ref" and then goes on with the keyword inside the
    // target; "definitions" and "n" are not part of the path. Unlike in the instance path, the
    // index is a string here.
    EXPECT_EQ(errors[2].schema_path, (std::vector<std::string>{"properties", "items", "items", "0", "$ref", "type"}));
}

// 3 fails both alternatives, being no string and less than 5. The outer list still has a single
// error, for anyOf itself, and the two causes go into its context in the order of the
// alternatives.
TEST(Errors, AnyOfKeepsTheErrorsOfEachAlternative) {
    js::Validator validator(json::parse(R"({"anyOf": [{"type": "string"}, {"minimum": 5}]})"));
    auto errors = validator.errors(json(3));
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_EQ(errors[0].context.size(), 2u);
    EXPECT_EQ(errors[0].context[0].message, "3 is not of type 'string'");
    // The path of a nested error includes the anyOf keyword and the number of the alternative, so
    // it can be read without its parent.
    EXPECT_EQ(errors[0].context[0].schema_path, (std::vector<std::string>{"anyOf", "0", "type"}));
    EXPECT_EQ(errors[0].context[1].message, "3 is less than the minimum of 5");
}

// The root refers to a, a refers to b, and b holds the failing type. Each hop leaves one "$ref",
// which gives two of them before "type".
TEST(Errors, ChainedReferencesAppearOnceEachInTheSchemaPath) {
    js::Validator validator(json::parse(R"({
        "$ref": "#/definitions/a",
        "definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"type": "string"}}
    })"));
    auto error = validator.first_error(json(1));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->schema_path, (std::vector<std::string>{"$ref", "$ref", "type"}));
}

TEST(Describe, JoinsMessageAndPath) {
    // The braces fill the members by position: message first, path second, keyword fourth. Moving
    // or inserting a member of ValidationError means changing this line too.
    js::ValidationError e{"5 is greater than the maximum of 3", {"spec", "replicas"}, {}, "maximum", {}};
    EXPECT_EQ(js::describe(e), "5 is greater than the maximum of 3 in $.spec.replicas");
}

TEST(JsonPath, KeysAndIndices) {
    // The root has no steps, so nothing follows the "$".
    EXPECT_EQ(js::json_path({}), "$");
    // A string step adds a dot and the key, a number adds brackets without a dot: "a", 0, "b"
    // becomes .a[0].b.
    EXPECT_EQ(js::json_path({"a", 0, "b"}), "$.a[0].b");
    EXPECT_EQ(js::json_path({"resources", 12}), "$.resources[12]");
}

}  // namespace
