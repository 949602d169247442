// The validate-json-schema command: exit status and output.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace {

using ::testing::HasSubstr;

// Runs the built command as a child process and checks its exit status and printed text. Each test
// writes its inputs into the fixture's temporary directory, next to two schemas prepared in SetUp,
// and passes their paths to run. The statuses tell the outcomes apart: 0 for a valid document, 1
// for violations, 2 when the input or schema can't be used. The last test covers how the dialect
// is chosen.
struct Result {
    int status;
    std::string output;  // standard output and standard error together
};

class Tool : public TempDirTest {
protected:
    void SetUp() override {
        // Comes first because it creates the directory that write needs.
        TempDirTest::SetUp();
        // This schema sits below /components/schemas and needs a pointer to reach it; flat.json is
        // a schema as a whole.
        write("schema.yaml",
              "components:\n"
              "  schemas:\n"
              "    Element:\n"
              "      type: object\n"
              "      required: [name]\n"
              "      properties:\n"
              "        name: {type: string}\n"
              "        replicas: {type: integer, maximum: 3}\n");
        write("flat.json", R"({"type": "object", "required": ["name"], "properties": {"replicas": {"maximum": 3}}})");
    }
    Result run(const std::string& args) {
        std::string command = VALIDATE_JSON_SCHEMA_BIN;
        // A shell runs the line, so args is split at blanks, and the redirection puts error output
        // into the same pipe.
        command.append(" ").append(args).append(" 2>&1");
        FILE* pipe = ::popen(command.c_str(), "r");
        Result result{-1, {}};
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) result.output.append(buf.data(), n);
        // Waits for the child to end. The loop above has read to the end of the output by then, so
        // the child can't be stuck on a full pipe.
        int status = ::pclose(pipe);
        // The wait status packs more than the exit code. A child ended by a signal gives -1, which
        // no test here expects.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }
};

TEST_F(Tool, ValidDocumentExitsZeroSilently) {
    write("ok.yaml", "name: web\nreplicas: 2\n");
    auto r = run(path("flat.json") + " " + path("ok.yaml"));
    EXPECT_EQ(r.status, 0);
    // Covers standard error as well.
    EXPECT_EQ(r.output, "");
}

TEST_F(Tool, ViolationsExitOneWithOneLineEach) {
    write("bad.yaml", "replicas: 5\n");
    auto r = run(path("flat.json") + " " + path("bad.yaml"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "'name' is a required property in $\n5 is greater than the maximum of 3 in $.replicas\n");
    r = run("--first " + path("flat.json") + " " + path("bad.yaml"));
    EXPECT_EQ(r.status, 1);
    // The missing name lies at the root and is shallower than $.replicas, so it is the one that
    // remains.
    EXPECT_EQ(r.output, "'name' is a required property in $\n");
}

TEST_F(Tool, PointerSelectsTheSchema) {
    write("bad.json", R"({"name": 1})");
    auto r = run("--pointer /components/schemas/Element " + path("schema.yaml") + " " + path("bad.json"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "1 is not of type 'string' in $.name\n");
}

TEST_F(Tool, UnreadableInputExitsTwo) {
    write("broken.yaml", "a: [1, 2\n");
    auto missing = run(path("flat.json") + " " + path("missing.yaml"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_THAT(missing.output, HasSubstr("missing.yaml: No such file or directory"));
    // The unreadable file is the schema this time; above it was the instance.
    auto broken = run(path("broken.yaml") + " " + path("flat.json"));
    EXPECT_EQ(broken.status, 2);
    EXPECT_THAT(broken.output, HasSubstr("broken.yaml: invalid YAML at line"));
    write("badschema.json", R"({"properties": {"a": {"pattern": "("}}})");
    auto bad_schema = run(path("badschema.json") + " " + path("flat.json"));
    EXPECT_EQ(bad_schema.status, 2);
    // The instance has no member a, yet the pattern is reported: a bad schema must not pass
    // because its faulty part went unused.
    EXPECT_THAT(bad_schema.output, HasSubstr("invalid regular expression '(' at #/properties/a/pattern"));
    EXPECT_EQ(run(path("flat.json")).status, 2);  // INSTANCE missing
}

}  // namespace

namespace {

// A draft-4 schema that moves the base URI with `id`: "node" names the
// subschema whose `id` is "node".
const char* kLinkedList = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "definitions": {
    "node": {"id": "node", "type": "object", "required": ["v"], "properties": {"next": {"$ref": "node"}}}
  },
  "$ref": "#/definitions/node"
})";

TEST_F(Tool, DraftFourIsChosenByTheSchemaOrTheSwitch) {
    write("list.json", kLinkedList);
    write("good.json", R"({"v": 1, "next": {"v": 2}})");
    // The inner node lacks v, which is noticed only if the reference to "node" is resolved.
    write("bad.json", R"({"v": 1, "next": {}})");
    EXPECT_EQ(run(path("list.json") + " " + path("good.json")).status, 0);
    auto bad = run(path("list.json") + " " + path("bad.json"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.output, HasSubstr("'v' is a required property"));

    // Without the declaration the OpenAPI dialect applies, where `id` is an
    // ordinary member; --draft4 asks for draft 4 all the same.
    std::string undeclared = kLinkedList;
    // The text must occur in kLinkedList exactly as written here, or replace throws for a position
    // out of range.
    undeclared.replace(undeclared.find("http://json-schema.org/draft-04/schema#"),
                       std::string("http://json-schema.org/draft-04/schema#").size(), "urn:other");
    write("undeclared.json", undeclared);
    // With `id` ignored, "node" leads to no schema. That is an unusable schema, status 2, and not
    // a violation.
    EXPECT_EQ(run(path("undeclared.json") + " " + path("good.json")).status, 2);
    EXPECT_EQ(run("--draft4 " + path("undeclared.json") + " " + path("good.json")).status, 0);
    EXPECT_EQ(run("--draft4 " + path("undeclared.json") + " " + path("bad.json")).status, 1);
}

}  // namespace
