// Runs every case of the JSON-Schema-Test-Suite's draft-4 files (the
// `optional/` directory aside) through the validator, in both dialects.
// Remote references go to the suite's own `remotes/` files through a
// DocumentLoader, so nothing touches the network; the draft-4 meta-schema is
// built in.
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "jsonschema/load.hpp"
#include "jsonschema/validator.hpp"

namespace js = zelvorn::jsonschema;
using js::json;

namespace {

// Turns each pairing of a listed suite file with a dialect into one test. Such a test loads the
// file's groups, builds one validator per group, and compares the verdicts of is_valid, errors and
// first_error with the one the suite gives. Groups named in the skip table are passed over for the
// dialect given there. Two further tests compare both tables with the installed suite, so a new
// file or a renamed group shows up as a failure.
const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite";

// Cases left out. Every other case of every file below runs in both dialects.
struct Skip {
    const char* file;
    const char* group;
    // The group still runs in the other dialect.
    js::Dialect dialect;
    const char* reason;
};
const Skip kSkipped[] = {
    {"ref.json", "Recursive references between schemas", js::Dialect::openapi30,
     "draft-4 `id` sets the base URI; in OpenAPI 3.0 `id` is an ordinary member (runs in draft-4 mode)"},
    {"refRemote.json", "base URI change", js::Dialect::openapi30, "same: relies on draft-4 `id`"},
    {"refRemote.json", "base URI change - change folder", js::Dialect::openapi30, "same: relies on draft-4 `id`"},
    {"refRemote.json", "base URI change - change folder in subschema", js::Dialect::openapi30,
     "same: relies on draft-4 `id`"},
    {"refRemote.json", "root ref in remote ref", js::Dialect::openapi30, "same: relies on draft-4 `id`"},
};

const char* const kFiles[] = {
    "additionalItems.json", "additionalProperties.json", "allOf.json", "anyOf.json", "default.json",
    "definitions.json", "dependencies.json", "enum.json", "items.json", "maxItems.json", "maxLength.json",
    "maxProperties.json", "maximum.json", "minItems.json", "minLength.json", "minProperties.json", "minimum.json",
    "multipleOf.json", "not.json", "oneOf.json", "pattern.json", "patternProperties.json", "properties.json",
    "ref.json", "refRemote.json", "required.json", "type.json", "uniqueItems.json",
};

// File, group description and dialect must match exactly. The result points into the static table,
// or is null when the group is to run.
const Skip* skipped(const std::string& file, const std::string& group, js::Dialect dialect) {
    for (const auto& s : kSkipped)
        if (file == s.file && group == s.group && dialect == s.dialect) return &s;
    return nullptr;
}

std::optional<json> load_remote(const std::string& uri) {
    const std::string prefix = "http://localhost:1234/";
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    if (uri.rfind(prefix, 0) != 0) return std::nullopt;
    // What follows the prefix is taken as a relative path, so prefix plus folder/x.json is read
    // from remotes/folder/x.json.
    auto path = kSuite / "remotes" / uri.substr(prefix.size());
    // An absent file is reported as an unknown document, not as a LoadError from the reader.
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    return js::load_json_or_yaml_file(path.string());
}

struct SuiteFile {
    std::string file;
    js::Dialect dialect;
};

std::string name_of(const ::testing::TestParamInfo<SuiteFile>& info) {
    // Drops the five characters of ".json", since test names can't contain a dot: maxItems.json
    // gives maxItems. The dialect suffix then keeps the two runs of a file apart, as names must be
    // unique.
    std::string name = info.param.file.substr(0, info.param.file.size() - 5);
    name += info.param.dialect == js::Dialect::draft4 ? "_draft4" : "_openapi30";
    return name;
}

std::vector<SuiteFile> all_files() {
    std::vector<SuiteFile> out;
    for (const char* f : kFiles)
        for (auto d : {js::Dialect::draft4, js::Dialect::openapi30}) out.push_back({f, d});
    return out;
}

class Draft4Suite : public ::testing::TestWithParam<SuiteFile> {};

TEST_P(Draft4Suite, EveryCaseGivesTheExpectedVerdict) {
    const auto& [file, dialect] = GetParam();
    json groups = js::load_json_or_yaml_file((kSuite / "tests" / "draft4" / file).string());
    // Without this an empty file would pass, as the loops below would check nothing.
    ASSERT_TRUE(groups.is_array() && !groups.empty());
    js::Options options;
    options.dialect = dialect;
    options.load_document = load_remote;
    for (const auto& group : groups) {
        std::string description = group["description"];
        if (skipped(file, description, dialect)) continue;
        SCOPED_TRACE("group: " + description);
        // An optional lets the validator be built inside the assertion and still live for the
        // cases after it.
        std::optional<js::Validator> validator;
        // If the schema is refused, the test ends here and the remaining groups of this file don't
        // run.
        ASSERT_NO_THROW(validator.emplace(group["schema"], "", options));
        for (const auto& test : group["tests"]) {
            SCOPED_TRACE("case: " + test["description"].get<std::string>());
            bool expected = test["valid"];
            const json& data = test["data"];
            // The three entry points are checked against the same verdict one by one, because a
            // fault in one need not show in the others.
            EXPECT_EQ(validator->is_valid(data), expected);
            auto errors = validator->errors(data);
            EXPECT_EQ(errors.empty(), expected);
            for (const auto& e : errors) EXPECT_FALSE(e.message.empty());
            EXPECT_EQ(validator->first_error(data).has_value(), !expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Draft4Suite, ::testing::ValuesIn(all_files()), name_of);

TEST(Draft4SuiteCoverage, EveryFileOfTheSuiteIsListed) {
    std::set<std::string> listed(std::begin(kFiles), std::end(kFiles));
    std::set<std::string> present;
    // Directories are skipped, which leaves out optional/.
    for (const auto& entry : std::filesystem::directory_iterator(kSuite / "tests" / "draft4"))
        if (entry.is_regular_file()) present.insert(entry.path().filename().string());
    // Comparing sets catches both directions: a suite file that isn't listed and a listed one that
    // is gone.
    EXPECT_EQ(present, listed);
}

TEST(Draft4SuiteCoverage, EverySkipNamesAnExistingGroup) {
    for (const auto& s : kSkipped) {
        json groups = js::load_json_or_yaml_file((kSuite / "tests" / "draft4" / s.file).string());
        // A skip whose group was renamed would match nothing and go unnoticed; here it fails.
        bool found = std::any_of(groups.begin(), groups.end(),
                                 [&](const json& g) { return g["description"] == s.group; });
        EXPECT_TRUE(found) << s.file << ": " << s.group;
    }
}

}  // namespace
