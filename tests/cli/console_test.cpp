// Tables, output formats, the logger slot and the spinner.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "cli/console.hpp"
#include "cli/yaml.hpp"

using namespace zelvorn::cli;

namespace {

// Sees just the text sent through std::cout; stdio writes bypass the swapped buffer.
std::string captured(const std::function<void()>& body) {
  std::stringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  body();
  std::cout.rdbuf(old);
  return out.str();
}

// A column takes its cell either from a record key or from a function of the whole record, as
// Label does.
const FieldsMap kUserFields = {
    {"UUID", std::string("uuid")},
    {"Name", std::string("name")},
    {"Status", std::string("status")},
    {"Client ID", std::string("client_id")},
    {"Label", [](const json& r) { return "<" + r.value("name", std::string()) + ">"; }},
};

const json kUsers = json::parse(R"([
  {"uuid": "u1", "name": "alice", "status": "ACTIVE", "enabled": true},
  {"uuid": "u2", "name": "bob", "status": "NEW", "client_id": "late"}
])");

}  // namespace

TEST(FillTable, DropsColumnsTheFirstRecordLacksAndFiltersByField) {
  // The first record decides the columns: alice has no client_id, so that column goes, though bob
  // has one. Label is computed and stays.
  Table t = fill_table(kUsers, kUserFields);
  EXPECT_EQ(t.headers, (std::vector<std::string>{"UUID", "Name", "Status", "Label"}));
  EXPECT_EQ(t.rows[1], (std::vector<std::string>{"u2", "bob", "NEW", "<bob>"}));

  // The choice ignores case: STATUS picks the status column.
  Table chosen = fill_table(kUsers, kUserFields, {"name", "STATUS"});
  EXPECT_EQ(chosen.headers, (std::vector<std::string>{"Name", "Status"}));

  // With no first record to judge by, all the columns stay.
  Table empty = fill_table(json::array(), kUserFields);
  EXPECT_EQ(empty.headers.size(), kUserFields.size());
  EXPECT_TRUE(empty.rows.empty());
}

TEST(PrintTable, FourFormats) {
  // The colour override is global: the exact texts below need it off, and std::nullopt lifts it
  // again for later tests.
  force_color(false);
  Table t = fill_table(kUsers, kUserFields, {"name", "status"});
  std::string js = captured([&] { print_table(t, "JSON"); });
  EXPECT_EQ(js, "[\n  {\n    \"name\": \"alice\",\n    \"status\": \"ACTIVE\"\n  },\n  {\n    \"name\": \"bob\",\n"
                "    \"status\": \"NEW\"\n  }\n]\n");
  std::string yaml = captured([&] { print_table(t, "yaml"); });
  EXPECT_EQ(yaml, "  - name: alice\n    status: ACTIVE\n  - name: bob\n    status: NEW\n");
  std::string html = captured([&] { print_table(t, "html"); });
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("alice"), std::string::npos);
  EXPECT_NE(html.find("</html>"), std::string::npos);
  std::string drawn = captured([&] { print_table(t, "table", std::string("Users")); });
  // rfind with position 0 can match only at the start, so this is a starts-with check: the title
  // first, then the frame.
  EXPECT_EQ(drawn.rfind("Users\n┏", 0), 0u) << drawn;
  EXPECT_NE(drawn.find("│ alice │ ACTIVE │"), std::string::npos) << drawn;
  // The heading belongs to the drawn forms only.
  EXPECT_EQ(captured([&] { print_table(t, "json", std::string("Users")); }).find("Users"), std::string::npos);

  Table none = fill_table(json::array(), kUserFields);
  EXPECT_EQ(captured([&] { print_table(none, "json"); }), "[]\n");
  EXPECT_EQ(captured([&] { print_table(none, "yaml"); }), "[]\n");
  force_color(std::nullopt);
}

TEST(ShowData, FieldValueRowsWithPythonTextForms) {
  force_color(false);
  // The record becomes a list of field and value rows in key order, with the values turned into
  // texts: true gives "True", null gives "None" and the list gives "['a', 1]".
  json record = json::parse(R"({"name": "x", "enabled": true, "size": 3, "ratio": 0.5, "tags": ["a", 1], "none": null})");
  std::string js = captured([&] { show_data(record, "json"); });
  json parsed = json::parse(js);
  ASSERT_EQ(parsed.size(), 6u);
  EXPECT_EQ(parsed[1], json({{"field", "enabled"}, {"value", "True"}}));
  EXPECT_EQ(parsed[3]["value"], "0.5");
  EXPECT_EQ(parsed[4]["value"], "['a', 1]");
  EXPECT_EQ(parsed[5]["value"], "None");
  // Texts YAML would read as something else are quoted.
  std::string yaml = captured([&] { show_data(record, "yaml"); });
  EXPECT_NE(yaml.find("value: 'True'"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("value: '3'"), std::string::npos) << yaml;
  force_color(std::nullopt);
}

TEST(DrawTable, FitsTheWidthAndWrapsCells) {
  Table t = get_table({"Key", "Description"});
  // 200 letters without a space can fit into 40 columns only by being broken inside the word.
  t.add_row({"k", std::string(200, 'x')});
  t.add_row({"é", "naïve café"});
  std::string drawn = draw_table(t, 40, false);
  std::istringstream lines(drawn);
  for (std::string line; std::getline(lines, line);) {
    size_t cols = 0;
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx): "é" has
    // two bytes but takes one column.
    for (unsigned char c : line) cols += (c & 0xC0) != 0x80;
    EXPECT_LE(cols, 40u) << line;
  }
  EXPECT_NE(drawn.find("naïve café"), std::string::npos);
}

TEST(Logger, SpinnerSilencesTheSlotAndRestoresItOnFailure) {
  force_color(false);
  std::string out = captured([] {
    logger().info("before");
    // The message is swallowed while the spinner runs. The "after" in the expected output shows
    // that the slot came back even though the second body threw; the exception itself passes
    // through to the caller.
    status_done("Working", [] { logger().info("hidden"); });
    try {
      status_done("Failing", [] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
    }
    logger().warning("after");
  });
  EXPECT_EQ(out, "before\n✓ Working\nafter\n");
  force_color(std::nullopt);
}

TEST(Colour, OnlyWhenEnabled) {
  EXPECT_EQ(paint("x", Color::Red, false), "x");
  EXPECT_EQ(paint("x", Color::Red, true), "\033[31mx\033[0m");
  EXPECT_EQ(format_json(json::parse(R"({"a":[1,"é"]})"), false), "{\n  \"a\": [\n    1,\n    \"é\"\n  ]\n}");
}
