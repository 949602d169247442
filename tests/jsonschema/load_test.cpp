// Reading JSON and YAML into ordered_json.
#include <cmath>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsonschema/load.hpp"
#include "temp_dir.hpp"

namespace js = zelvorn::jsonschema;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;

namespace {

// Runs the YAML and JSON readers on small inputs and compares the resulting ordered_json values,
// or the LoadError texts, with what is expected. Scalar spellings live in a table whose rows each
// pair a YAML value with the JSON text it must equal, and one parameterized test takes them a row
// at a time. Separate tests cover member order, merge keys, nesting limits and alias expansion.
// The file tests write their inputs through the TempDirTest fixture, so they depend on its
// directory being set up first.
struct ScalarCase {
    const char* yaml;  // the value of key `v`
    const char* json_text;
};

// The rows follow YAML 1.1 number rules: 017 is octal, 1*8+7 = 15, and 1:30 is base 60, 1*60+30 =
// 90. 0o17 and 1e3, which has no dot, stay strings. 12345678901234567890 is too large for a signed
// 64-bit integer but fits an unsigned one.
const ScalarCase kScalars[] = {
    {"1", "1"},
    {"-17", "-17"},
    {"+3", "3"},
    {"1_000", "1000"},
    {"0x1F", "31"},
    {"-0x1F", "-31"},
    {"0b101", "5"},
    {"017", "15"},
    {"1:30", "90"},
    {"12345678901234567890", "12345678901234567890"},
    {"0o17", "\"0o17\""},
    {"1.5", "1.5"},
    {"1.", "1.0"},
    {".5", "0.5"},
    {"1.0e+3", "1000.0"},
    {"1e3", "\"1e3\""},
    {"-1.5", "-1.5"},
    {"yes", "true"},
    {"On", "true"},
    {"TRUE", "true"},
    {"no", "false"},
    {"off", "false"},
    {"False", "false"},
    {"~", "null"},
    {"null", "null"},
    {"", "null"},
    {"'yes'", "\"yes\""},
    {"\"1\"", "\"1\""},
    {"!!str 1", "\"1\""},
    {"!!int '7'", "7"},
    {"!!float 1", "1.0"},
    {"2024-01-01", "\"2024-01-01\""},
    {"|\n  line\n", "\"line\\n\""},
    {"hello world", "\"hello world\""},
    {"$core.compute.nodes.$web:ipv4", "\"$core.compute.nodes.$web:ipv4\""},
    {"[1, a, {b: c}]", "[1, \"a\", {\"b\": \"c\"}]"},
};

class YamlScalars : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(YamlScalars, ResolveAsPlainData) {
    json doc = js::parse_yaml(std::string("v: ") + GetParam().yaml);
    EXPECT_EQ(doc["v"], json::parse(GetParam().json_text));
    // ordered_json compares 1 and 1.0 as equal, so the value check alone would let "1." come back
    // as an integer. JSON text stores non-negative integers as unsigned, hence +3 must be unsigned
    // too.
    EXPECT_EQ(doc["v"].type(), json::parse(GetParam().json_text).type());
}

INSTANTIATE_TEST_SUITE_P(Table, YamlScalars, ::testing::ValuesIn(kScalars));

TEST(Yaml, SpecialFloats) {
    EXPECT_TRUE(std::isinf(js::parse_yaml("v: -.inf")["v"].get<double>()));
    EXPECT_TRUE(std::isnan(js::parse_yaml("v: .NaN")["v"].get<double>()));
}

TEST(Yaml, KeyOrderIsKept) {
    json doc = js::parse_yaml("zeta: 1\nalpha: 2\nmid: {y: 1, b: 2}\n");
    // Comparing dumped text makes the order of the members part of the check.
    EXPECT_EQ(doc.dump(), R"({"zeta":1,"alpha":2,"mid":{"y":1,"b":2}})");
}

TEST(Yaml, MergeKeys) {
    json doc = js::parse_yaml(
        "base: &b {x: 1, y: 2}\n"
        "other: &o {y: 5, w: 6}\n"
        "one:\n  <<: *b\n  y: 3\n  z: 4\n"
        "many:\n  <<: [*b, *o]\n  z: 0\n");
    // The merged members come first, and the mapping's own y replaces 2 with 3 without moving.
    EXPECT_EQ(doc["one"].dump(), R"({"x":1,"y":3,"z":4})");
    // This is the order that results from applying *o first (y 5, w 6) and then *b, which resets y
    // to 2 and appends x: an earlier mapping in the list wins.
    EXPECT_EQ(doc["many"].dump(), R"({"y":2,"w":6,"x":1,"z":0})");
}

TEST(Yaml, EmptyDocumentIsNull) { EXPECT_TRUE(js::parse_yaml("# only a comment\n").is_null()); }

struct BadYamlCase {
    const char* text;
    const char* message_part;
};

TEST(Yaml, BadInputThrowsLoadError) {
    std::string deep = std::string(3000, '[') + std::string(3000, ']');
    // Ten scalars in a, and ten aliases of the previous list in each of b to i: 10 values become
    // 100, then 1000, up to 10^9 for i, from about 400 bytes of text.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char level = 'b'; level <= 'i'; ++level) {
        std::string prev(1, static_cast<char>(level - 1));
        bomb += std::string(1, level) + ": &" + level + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
                ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    }
    // The table keeps pointers into deep and bomb, so neither string may change while it is in
    // use.
    const BadYamlCase cases[] = {
        {"a: [1, 2", "doc.yaml: invalid YAML at line"},
        {"a: b: c", "doc.yaml: invalid YAML at line 1"},
        {"v: !custom x", "doc.yaml: line 1, column 4: cannot read 'x' with the tag '!custom'"},
        {"v: !!int abc", "cannot read 'abc' with the tag 'tag:yaml.org,2002:int'"},
        {"? [a, b]\n: 1\n", "a mapping key must be a scalar"},
        {"v:\n  <<: 1\n", "a merge key takes a mapping or a list of mappings"},
        {deep.c_str(), "doc.yaml"},
        {bomb.c_str(), "expands to more than 1000000 values"},
    };
    for (const auto& c : cases) {
        try {
            js::parse_yaml(c.text, "doc.yaml");
            // Reached when parse_yaml returns normally. The text is cut to 40 characters because
            // deep alone is 6000 long.
            ADD_FAILURE() << "no error for: " << std::string(c.text).substr(0, 40);
        } catch (const js::LoadError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message_part));
        }
    }
}

TEST(Json, DepthAndSyntaxErrors) {
    std::string deep = std::string(1500, '[') + std::string(1500, ']');
    EXPECT_THROW(
        {
            try {
                js::parse_json(deep, "deep.json");
            } catch (const js::LoadError& e) {
                EXPECT_THAT(e.what(), HasSubstr("deep.json: nested more than 1000 levels deep"));
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception after its
                // text was checked.
                throw;
            }
        },
        js::LoadError);
    EXPECT_THROW(
        {
            try {
                js::parse_json("{\"a\": }", "bad.json");
            } catch (const js::LoadError& e) {
                // Column 7 is the closing brace, found where a value should stand.
                EXPECT_THAT(e.what(), HasSubstr("bad.json: invalid JSON: parse error at line 1, column 7"));
                throw;
            }
        },
        js::LoadError);
    EXPECT_EQ(js::parse_json(std::string(900, '[') + std::string(900, ']')).size(), 1u);
}

using Files = TempDirTest;

TEST_F(Files, JsonByExtensionYamlOtherwise) {
    json from_json = js::load_json_or_yaml_file(write("a.json", R"({"b": 1.0, "a": true})"));
    EXPECT_TRUE(from_json["b"].is_number_float());
    EXPECT_EQ(from_json.dump(), R"({"b":1.0,"a":true})");
    // The same text is not JSON when it says yes.
    EXPECT_THROW(js::load_json_or_yaml_file(write("b.json", R"({"a": yes})")), js::LoadError);
    // Read as YAML, the same text is a flow mapping and yes is a boolean.
    EXPECT_EQ(js::load_json_or_yaml_file(write("c.yaml", R"({"a": yes})"))["a"], true);
    EXPECT_EQ(js::load_json_or_yaml_file(write("manifest", "name: x\n"))["name"], "x");
}

TEST_F(Files, UnreadableFiles) {
    EXPECT_THAT([&] {
        try {
            js::load_json_or_yaml_file((dir_ / "missing.yaml").string());
        } catch (const js::LoadError& e) {
            return std::string(e.what());
        }
        // Without an exception the lambda gives an empty string, which fails the substring match.
        return std::string();
    }(),
                HasSubstr("missing.yaml: No such file or directory"));
    EXPECT_THROW(js::load_json_or_yaml_file(dir_.string()), js::LoadError);
}

}  // namespace
