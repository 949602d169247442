// Broken schemas and hostile instances end in a SchemaError or a validation
// error, never in a crash or a hang.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonschema/validator.hpp"

namespace js = zelvorn::jsonschema;
using js::json;
using ::testing::HasSubstr;

namespace {

// Throws the SchemaError text of `f`, or "" when nothing is thrown.
template <class F>
std::string schema_error(F&& f) {
    // Only SchemaError is turned into text. An exception of another type passes through and fails
    // the test.
    try {
        f();
    } catch (const js::SchemaError& e) {
        return e.what();
    }
    return "";
}

// [[[...]]] nested `depth` levels, built without recursion.
json nested_arrays(int depth) {
    json root = json::array();
    json* cur = &root;
    // `cur` always points at the innermost array. Its parent is never appended to again, so the
    // pointer stays valid. A depth of 0 gives a single empty array.
    for (int i = 0; i < depth; ++i) {
        cur->push_back(json::array());
        cur = &cur->back();
    }
    return root;
}

struct BadSchemaCase {
    const char* schema;
    // Matched as a substring, so an entry may leave out the location or the regex library's own
    // wording.
    const char* message_part;
};

// A cycle message lists each hop as the reference and the place where it stands, and ends by
// repeating the first hop. In the second entry the root leads into the loop but is not part of it,
// so only the two definitions are listed.
const BadSchemaCase kBadSchemas[] = {
    {R"({"$ref": "#"})", "$ref cycle: '#' at # -> '#' at #"},
    {R"({"$ref": "#/definitions/a", "definitions": {"a": {"$ref": "#/definitions/b"}, "b": {"$ref": "#/definitions/a"}}})",
     "$ref cycle: '#/definitions/b' at #/definitions/a -> '#/definitions/a' at #/definitions/b -> "
     "'#/definitions/b' at #/definitions/a"},
    {R"({"$ref": "#/nope"})", "unresolvable $ref '#/nope' at #: no member 'nope' in #"},
    {R"({"$ref": "#/items/3", "items": [{}]})", "unresolvable $ref '#/items/3' at #: no item '3' in #/items"},
    {R"({"$ref": "http://example.invalid/schema.json"})",
     "unresolvable $ref 'http://example.invalid/schema.json' at #: unknown document 'http://example.invalid/schema.json'"},
    {R"({"pattern": "("})", "invalid regular expression '(' at #/pattern: missing closing parenthesis"},
    {R"({"properties": {"a": {"pattern": "[a"}}})", "invalid regular expression '[a' at #/properties/a/pattern"},
    {R"({"patternProperties": {"x{2,1}": {}}})", "invalid regular expression 'x{2,1}' at #/patternProperties/x{2,1}"},
    {R"({"type": "strin"})", "invalid schema at #: 'type' names an unknown type 'strin'"},
    {R"({"type": ["string", 3]})", "'type' must be an array of strings"},
    {R"({"minLength": -1})", "'minLength' must be a non-negative integer"},
    {R"({"maxItems": 1.5})", "'maxItems' must be a non-negative integer"},
    {R"({"required": "name"})", "'required' must be an array of strings"},
    {R"({"multipleOf": 0})", "'multipleOf' must be a number above 0"},
    {R"({"maximum": "3"})", "'maximum' must be a number"},
    {R"({"maximum": 3, "exclusiveMaximum": "yes"})", "'exclusiveMaximum' must be a boolean"},
    {R"({"properties": []})", "'properties' must be an object"},
    {R"({"items": 5})", "invalid schema at #/items: expected an object, found number"},
    {R"({"allOf": {"type": "string"}})", "'allOf' must be an array of schemas"},
    {R"({"$ref": 5})", "'$ref' must be a string"},
    {R"({"nullable": "yes"})", "'nullable' must be a boolean"},
    {R"({"uniqueItems": "true"})", "'uniqueItems' must be a boolean"},
};

class BadSchemas : public ::testing::TestWithParam<BadSchemaCase> {};

// Nothing is validated here: these faults must already show in the constructor.
TEST_P(BadSchemas, ConstructionFailsWithAClearMessage) {
    std::string message = schema_error([&] { js::Validator v(json::parse(GetParam().schema)); });
    EXPECT_THAT(message, HasSubstr(GetParam().message_part));
}

INSTANTIATE_TEST_SUITE_P(Table, BadSchemas, ::testing::ValuesIn(kBadSchemas));

// The second argument selects the schema to start from. The message names the first step that
// fails, `schemas`, and not the whole pointer.
TEST(BadSchemas, UnknownEntryPointer) {
    EXPECT_THAT(schema_error([] { js::Validator v(json::parse(R"({"components": {}})"), "/components/schemas/X"); }),
                HasSubstr("no member 'schemas' in #/components"));
}

// Faults behind a `$ref` show when the reference is first followed, and
// every time after: a half-compiled schema is never reused.
TEST(BadSchemas, FaultsBehindAReferenceShowWhenFollowedAndStay) {
    js::Validator validator(json::parse(R"js({
        "properties": {
            "cycle": {"$ref": "#/definitions/a"},
            "missing": {"$ref": "#/components/schemas/Missing"},
            "regex": {"$ref": "#/definitions/r"}
        },
        "definitions": {
            "a": {"$ref": "#/definitions/b"},
            "b": {"$ref": "#/definitions/a"},
            "r": {"type": "string", "pattern": "a)"}
        }
    })js"));
    // The instance has none of the three properties, so no reference is followed and the broken
    // parts go unnoticed.
    EXPECT_TRUE(validator.is_valid(json::parse(R"({"other": 1})")));
    // The second round repeats the same calls to show that the first failure left nothing behind
    // that would be taken for a finished schema. The three calls also cover the three ways to
    // validate.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THAT(schema_error([&] { validator.is_valid(json::parse(R"({"cycle": 1})")); }), HasSubstr("$ref cycle"));
        EXPECT_THAT(schema_error([&] { validator.errors(json::parse(R"({"missing": 1})")); }),
                    HasSubstr("unresolvable $ref '#/components/schemas/Missing' at #/properties/missing"));
        EXPECT_THAT(schema_error([&] { validator.first_error(json::parse(R"({"regex": "x"})")); }),
                    HasSubstr("invalid regular expression 'a)' at #/definitions/r/pattern"));
    }
}

// The root holds `allOf` and is not itself a reference, so construction succeeds. Validating 1
// then asks for the same 1 to be checked against the root again, which would never end.
TEST(BadSchemas, ReferenceLoopThatNeverReachesTheInstance) {
    js::Validator validator(json::parse(R"({"allOf": [{"$ref": "#"}]})"));
    EXPECT_THAT(schema_error([&] { validator.is_valid(json(1)); }),
                HasSubstr("$ref '#' at #/allOf/0 leads back to itself without descending into the instance"));
    EXPECT_THAT(schema_error([&] { validator.errors(json(1)); }), HasSubstr("leads back to itself"));
}

// The counterpart to the loop above: each step through `child` moves one level down the instance,
// so the recursion ends with the data. The innermost object is empty, which makes it the one that
// lacks `name`.
TEST(BadSchemas, RecursiveSchemaThatFollowsTheInstanceIsFine) {
    js::Validator validator(json::parse(R"({
        "type": "object",
        "required": ["name"],
        "properties": {"child": {"$ref": "#"}}
    })"));
    auto error = validator.first_error(json::parse(R"({"name": "a", "child": {"name": "b", "child": {}}})"));
    ASSERT_TRUE(error);
    EXPECT_EQ(js::describe(*error), "'name' is a required property in $.child.child");
}

TEST(BadSchemas, LoaderFailureBecomesASchemaError) {
    js::Options options;
    // The callback throws an ordinary runtime error; its text has to appear in the SchemaError
    // after the address of the document.
    options.load_document = [](const std::string&) -> std::optional<json> { throw std::runtime_error("refused"); };
    EXPECT_THAT(schema_error([&] { js::Validator v(json::parse(R"({"$ref": "http://x.test/a.json"})"), "", options); }),
                HasSubstr("cannot load 'http://x.test/a.json': refused"));
}

TEST(BadSchemas, SchemaNestedTooDeeply) {
    json schema = json::object();
    json* cur = &schema;
    for (int i = 0; i < 5000; ++i) {
        (*cur)["not"] = json::object();
        cur = &(*cur)["not"];
    }
    // The schema is moved in, so the test itself does not copy 5000 nested levels.
    EXPECT_THAT(schema_error([&] { js::Validator v(std::move(schema)); }), HasSubstr("schema nested too deeply"));
}

TEST(HostileInstances, DeeplyNestedInstanceGetsAValidationError) {
    json deep = nested_arrays(100000);
    js::Validator recursive(json::parse(R"({"items": {"$ref": "#"}})"));
    // Reaching the depth limit must count as invalid. The part below the limit was not checked, so
    // accepting the instance would claim too much.
    EXPECT_FALSE(recursive.is_valid(deep));
    auto error = recursive.first_error(deep);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "Instance is nested too deeply (validation stops after 1000 nested schemas)");
    EXPECT_EQ(error->path.size(), 500u);  // two schemas per level: `items` and the `$ref` target

    // Keywords that do not descend leave the depth alone.
    EXPECT_TRUE(js::Validator(json::parse(R"({"type": "array", "minItems": 1})")).is_valid(deep));
    // Messages show a deep value cut short.
    auto type_error = js::Validator(json::parse(R"({"type": "object"})")).first_error(deep);
    ASSERT_TRUE(type_error);
    EXPECT_THAT(type_error->message, HasSubstr("[...]"));
    EXPECT_THAT(type_error->message, HasSubstr("is not of type 'object'"));
}

// uniqueItems has to compare the two elements. Equal nests of 100000 levels make the array
// invalid; with 99999 levels the difference appears only at the very bottom, so the comparison
// must get that far without using the call stack for each level.
TEST(HostileInstances, DeepEqualityDoesNotRecurse) {
    json pair = json::array();
    pair.push_back(nested_arrays(100000));
    pair.push_back(nested_arrays(100000));
    js::Validator unique(json::parse(R"({"uniqueItems": true})"));
    EXPECT_FALSE(unique.is_valid(pair));
    pair[1] = nested_arrays(99999);
    EXPECT_TRUE(unique.is_valid(pair));
}

// A run of the letter a can be split into single and double steps in a number of ways that grows
// exponentially, and the final b makes each of them fail. The matcher has to give up, and giving
// up is reported as an error, not taken as a match or a plain mismatch.
TEST(HostileInstances, CatastrophicPatternStopsAtTheMatchLimit) {
    js::Validator validator(json::parse(R"({"pattern": "^(a|aa)+$"})"));
    json subject = std::string(5000, 'a') + "b";
    auto error = validator.first_error(subject);
    ASSERT_TRUE(error);
    EXPECT_THAT(error->message, HasSubstr("could not be matched against '^(a|aa)+$' within the regular-expression limits"));
    // The same length without the b matches, so the limit depends on the backtracking and not on
    // the size of the string.
    EXPECT_TRUE(validator.is_valid(json(std::string(5000, 'a'))));
}

// Here the property name is what cannot be matched. It is unknown whether the pattern covers it,
// so exactly one error is expected, with no further one from `additionalProperties` or from the
// type of the value.
TEST(HostileInstances, CatastrophicPatternPropertyNameIsReported) {
    js::Validator validator(json::parse(R"({"patternProperties": {"^(a|aa)+$": {"type": "string"}}, "additionalProperties": false})"));
    json instance = json::object();
    instance[std::string(5000, 'a') + "b"] = 1;
    auto errors = validator.errors(instance);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0].message, HasSubstr("could not be matched"));
}

}  // namespace
