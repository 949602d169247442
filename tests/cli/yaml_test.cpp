// YAML reading into plain data and the two writing layouts.
#include <gtest/gtest.h>

#include "cli/yaml.hpp"

using zelvorn::cli::dump_yaml;
using zelvorn::cli::dump_yaml_to_str;
using json = nlohmann::ordered_json;
using zelvorn::cli::kSettingsStyle;
using zelvorn::cli::parse_yaml;

TEST(ParseYaml, ScalarTypes) {
  json v = parse_yaml("a: 1\nb: true\nc: 1.5\nd: null\ne: '1'\nf: x y\ng: ~\nh: [1, two]\ni: 1e3\nj: -7\n");
  EXPECT_EQ(v["a"], 1);
  EXPECT_EQ(v["b"], true);
  EXPECT_EQ(v["c"], 1.5);
  EXPECT_TRUE(v["d"].is_null());
  EXPECT_EQ(v["e"], "1");
  EXPECT_EQ(v["f"], "x y");
  EXPECT_TRUE(v["g"].is_null());
  EXPECT_EQ(v["h"], json::parse(R"([1, "two"])"));
  EXPECT_EQ(v["i"], "1e3");
  EXPECT_EQ(v["j"], -7);
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
  // Key order is kept.
  EXPECT_EQ(parse_yaml("z: 1\na: 2\n").begin().key(), "z");
}

TEST(ParseYaml, HostileDocumentsFailCleanly) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), std::runtime_error);
  EXPECT_THROW(parse_yaml(std::string(5000, '[') + std::string(5000, ']')), std::runtime_error);
  EXPECT_THROW(parse_yaml("a: [1, 2\n"), std::runtime_error);
  EXPECT_THROW(parse_yaml("a: b: c\n"), std::runtime_error);
}

TEST(DumpYaml, SettingsLayoutSortsKeysAndReadsBack) {
  json v = json::parse(R"({"realms": {"b": {"x": 1}, "a": {"auth": ["u", "p"], "flag": true}},
                           "empty": {}, "list": [], "text": "true", "blank": "", "colon": "a: b",
                           "multi": "line1\nline2", "quote": "it's", "num": 1.0})");
  std::string text = dump_yaml(v, kSettingsStyle);
  EXPECT_EQ(text,
            "blank: ''\n"
            "colon: 'a: b'\n"
            "empty: {}\n"
            "list: []\n"
            "multi: \"line1\\nline2\"\n"
            "num: 1.0\n"
            "quote: it's\n"
            "realms:\n"
            "  a:\n"
            "    auth:\n"
            "    - u\n"
            "    - p\n"
            "    flag: true\n"
            "  b:\n"
            "    x: 1\n"
            "text: 'true'\n");
  json back = parse_yaml(text);
  EXPECT_EQ(back["multi"], "line1\nline2");
  EXPECT_EQ(back["text"], "true");
  EXPECT_EQ(back["realms"]["a"]["auth"][1], "p");
}

TEST(DumpYaml, ListingLayoutIndentsListItems) {
  json rows = json::parse(R"([{"field": "name", "value": "x"}, {"field": "list", "value": "1"}])");
  EXPECT_EQ(dump_yaml_to_str(rows), "  - field: name\n    value: x\n  - field: list\n    value: '1'\n");
  EXPECT_EQ(dump_yaml_to_str(json::parse(R"({"k": ["a", {"b": 1}]})")), "k:\n  - a\n  - b: 1\n");
}
