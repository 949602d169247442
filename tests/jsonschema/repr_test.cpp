// Python literal forms of JSON values, as messages show them.
#include <gtest/gtest.h>

#include "jsonschema/repr.hpp"

namespace js = zelvorn::jsonschema;
using json = nlohmann::ordered_json;

namespace {

// Parses JSON texts and compares their Python spelling with a table, one test per row. Inputs that
// JSON text can't carry, such as broken UTF-8 and non-finite numbers, are handed to the functions
// directly.
struct ReprCase {
    const char* json_text;
    const char* repr;
};

// Double quotes appear when the text has a single quote and no double one; with both, the single
// one is escaped. Floats turn to exponents below 0.0001 and from 1e16 up, so 1e15 is still written
// out.
const ReprCase kCases[] = {
    {R"("a")", "'a'"},
    {R"("it's")", R"("it's")"},
    {R"("say \"hi\", it's")", R"('say "hi", it\'s')"},
    {R"("a\nb\tc\r")", R"('a\nb\tc\r')"},
    {R"("back\\slash")", R"('back\\slash')"},
    {R"("\u00e9\u4e2d\ud83d\ude00")", "'\u00e9\u4e2d\U0001F600'"},
    {R"("\u0001\u007f\u00a0")", R"('\x01\x7f\xa0')"},
    {R"("\u2028\ufeff")", R"('\u2028\ufeff')"},
    {"1", "1"},
    {"-5", "-5"},
    {"18446744073709551615", "18446744073709551615"},
    {"1.0", "1.0"},
    {"-0.0", "-0.0"},
    {"0.1", "0.1"},
    {"1.5", "1.5"},
    {"0.0001", "0.0001"},
    {"0.00001", "1e-05"},
    {"1e15", "1000000000000000.0"},
    {"1e16", "1e+16"},
    {"123456789012345678.0", "1.2345678901234568e+17"},
    {"1.5e300", "1.5e+300"},
    {"true", "True"},
    {"false", "False"},
    {"null", "None"},
    {"[]", "[]"},
    {"{}", "{}"},
    {R"({"b": [1, {"a": null}], "a": "x"})", "{'b': [1, {'a': None}], 'a': 'x'}"},
};

class PythonRepr : public ::testing::TestWithParam<ReprCase> {};

TEST_P(PythonRepr, MatchesPython) {
    EXPECT_EQ(js::python_repr(json::parse(GetParam().json_text)), GetParam().repr);
}

INSTANTIATE_TEST_SUITE_P(Table, PythonRepr, ::testing::ValuesIn(kCases));

TEST(PythonReprEdges, InvalidUtf8BytesAreEscaped) {
    // Built from a string because json::parse rejects invalid UTF-8.
    EXPECT_EQ(js::python_repr(json(std::string("a\xff"))), "'a\\xff'");
}

TEST(PythonReprEdges, NonFiniteFloats) {
    // JSON has no literal for infinity or NaN.
    EXPECT_EQ(js::python_float_repr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(js::python_float_repr(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(js::python_float_repr(std::numeric_limits<double>::quiet_NaN()), "nan");
}

}  // namespace
