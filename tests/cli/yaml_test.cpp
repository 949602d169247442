// YAML reading into plain data and the two writing layouts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/yaml.hpp"
#include "support/process.hpp"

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
  // Quotes keep a scalar as text, whatever it looks like.
  EXPECT_EQ(v["e"], "1");
  EXPECT_EQ(v["f"], "x y");
  EXPECT_TRUE(v["g"].is_null());
  EXPECT_EQ(v["h"], json::parse(R"([1, "two"])"));
  // A YAML 1.1 float needs a dot, so 1e3 stays text.
  EXPECT_EQ(v["i"], "1e3");
  EXPECT_EQ(v["j"], -7);
  // A document without content gives null and not an error.
  EXPECT_TRUE(parse_yaml("").is_null());
  EXPECT_TRUE(parse_yaml("# only a comment\n").is_null());
  // Key order is kept.
  EXPECT_EQ(parse_yaml("z: 1\na: 2\n").begin().key(), "z");
}

TEST(ParseYaml, HostileDocumentsFailCleanly) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each list from b to j names the one before it ten times. Starting from ten items in a, b
  // stands for 100 and j for 10^10, so a short text would fill the memory if its aliases were
  // expanded without a limit.
  for (char c = 'b'; c <= 'j'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  EXPECT_THROW(parse_yaml(bomb), std::runtime_error);
  // The brackets are balanced, so nesting depth is the sole reason to refuse this text. A reader
  // that recurses per level would otherwise spend stack on each of the 5000.
  EXPECT_THROW(parse_yaml(std::string(5000, '[') + std::string(5000, ']')), std::runtime_error);
  // Ordinary syntax errors arrive as the same exception type, so a caller needs one handler for
  // limits and for bad input.
  EXPECT_THROW(parse_yaml("a: [1, 2\n"), std::runtime_error);
  EXPECT_THROW(parse_yaml("a: b: c\n"), std::runtime_error);
}

TEST(DumpYaml, SettingsLayoutSortsKeysAndReadsBack) {
  // The keys are out of order on purpose. ordered_json keeps insertion order, so the sorting seen
  // below is done by dump_yaml and not by the JSON type.
  json v = json::parse(R"({"realms": {"b": {"x": 1}, "a": {"auth": ["u", "p"], "flag": true}},
                           "empty": {}, "list": [], "text": "true", "blank": "", "colon": "a: b",
                           "multi": "line1\nline2", "quote": "it's", "num": 1.0})");
  std::string text = dump_yaml(v, kSettingsStyle);
  // Quotes appear where a plain scalar would change meaning: the blank would read as null, 'a: b'
  // as a mapping and 'true' as a boolean. A line break needs double quotes for its escape, while
  // the apostrophe in it's needs none. List dashes stand in the column of their key.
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
  // In this layout dashes are indented by two, even at the top level. The text 1 is quoted to stay
  // text, while the number 1 in the next check is bare.
  EXPECT_EQ(dump_yaml_to_str(rows), "  - field: name\n    value: x\n  - field: list\n    value: '1'\n");
  EXPECT_EQ(dump_yaml_to_str(json::parse(R"({"k": ["a", {"b": 1}]})")), "k:\n  - a\n  - b: 1\n");
}

// ---- round trip of awkward texts ------------------------------------------------

namespace {

// Texts a YAML 1.1 reader may take for something else: numbers in every
// form, times, booleans, nulls, dates, indicators, quotes, blanks, breaks
// and Unicode, each also with blanks and comment or mapping marks around it.
std::vector<std::string> awkward_texts() {
  // Near misses such as 0xG, 08 and 1:60 stand beside real number forms, so the quoting decision
  // is tried on both sides of each pattern.
  const char* numbers[] = {"0",      "00",     "01234",  "017",      "08",     "0777",          "0o17",
                           "0x1F",   "0x_1",   "0xG",    "0b101",    "0b",     "0b_",           "1_000",
                           "_1",     "1:2",    "12:30",  "1:60",     "12:30:45", "190:20:30.15", "1.5",
                           "1.",     "1.e3",   "1.0e+3", "1e3",      "1E+3",   ".5",            ".",
                           "._",     ".inf",   ".Inf",   ".INF",     ".nan",   ".NaN",          "1e400",
                           "0.0",    "00.5",   "1_0.5",  "685.230_15e+03", "685_230.15", "0.1.2", "1_2:3"};
  const char* words[] = {"yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF", "true",
                         "True", "TRUE", "false", "False", "FALSE", "y", "Y", "n", "N", "~", "null", "Null",
                         "NULL", "", "=", "<<", "2001-12-14", "2001-12-14t21:59:43.10-05:00",
                         "2001-12-14 21:59:43.10 -5", "2001-1-1 1:2:3", "-", "---", "...", "--- x", "? x", "?",
                         ":", "- x", "-x", "?x", ":x", "#x", "a #b", "a#b", "a: b", "a:b", "a:", "'q'", "\"dq\"",
                         "it's", "x'", "&a", "*a", "!tag", "|", ">", "%x", "@x", "`x", "[a]", "{a}", "a, b", ",a",
                         "é", "日本", "😀", "\u0085", "\u2028", "a\u2029b", "\ufeffx", "\t", "a\tb", "\n", "a\nb",
                         "\r\n", "\\", "\x01", "\x7f", "\u00a0", "\u0080", "a  b", "plain text"};
  std::vector<std::string> bases;
  // The 42 forms with three signs give 126 bases.
  for (const char* sign : {"", "+", "-"})
    for (const char* n : numbers) bases.push_back(std::string(sign) + n);
  for (const char* w : words) bases.push_back(w);
  std::vector<std::string> texts;
  for (const auto& b : bases) {
    // Fifteen variants per base, so the numbers alone make 1890 texts. The additions can turn a
    // harmless text into a comment, a mapping, a list item or an unclosed quote if it is written
    // plain.
    for (const std::string& t : {b, " " + b, b + " ", "\t" + b, b + "#", "#" + b, b + " #c", b + ":", b + ": x",
                                 "x: " + b, "- " + b, b + "\n", "'" + b, b + ",", "[" + b + "]"}) {
      texts.push_back(t);
    }
  }
  return texts;
}

}  // namespace

TEST(DumpYaml, AwkwardTextsReadBackAsTheSameTexts) {
  const auto texts = awkward_texts();
  ASSERT_GT(texts.size(), 2000u);
  json values = json::object();
  json keys = json::object();
  json list = json::array();
  for (size_t i = 0; i < texts.size(); ++i) {
    values[fmt::format("k{:05}", i)] = texts[i];
    // Texts can repeat: the empty base gives a single blank with the blank in front and again with
    // it behind. The later index then overwrites the earlier one, so this object may hold fewer
    // entries than the list.
    keys[texts[i]] = static_cast<int>(i);
    list.push_back(texts[i]);
  }
  const std::string settings_values = dump_yaml(values, kSettingsStyle);
  const std::string settings_keys = dump_yaml(keys, kSettingsStyle);
  const std::string listing = dump_yaml_to_str(list);
  // Mappings compared without regard to order: the settings layout sorts keys.
  auto unordered = [](const json& v) { return nlohmann::json::parse(v.dump()); };
  // ordered_json objects compare in sequence. Parsing them again as nlohmann::json puts them in
  // sorted maps, which makes both sides comparable.
  EXPECT_EQ(unordered(parse_yaml(settings_values)), unordered(values));
  EXPECT_EQ(unordered(parse_yaml(settings_keys)), unordered(keys));
  // Order is part of a list's value, so this comparison is direct.
  EXPECT_EQ(parse_yaml(listing), list);
  // Repeats the round trip one text at a time, because a mismatch in the large documents does not
  // point at the text that caused it. ADD_FAILURE names it and lets the loop go on.
  for (size_t i = 0; i < texts.size(); ++i) {
    json back = parse_yaml(dump_yaml(json::object({{"v", texts[i]}}), kSettingsStyle));
    if (back["v"] != texts[i]) ADD_FAILURE() << "'" << texts[i] << "' reads back as " << back["v"].dump();
  }

  // An outside reader agrees: PyYAML's safe loader.
  if (std::system("python3 -c 'import yaml' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3-yaml is not installed";
  zelvorn::testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    zelvorn::testing::write_file(dir.path() + "/" + name, text);
  };
  write("values.yaml", settings_values);
  write("keys.yaml", settings_keys);
  write("list.yaml", listing);
  // The expected values travel as JSON, so Python gets them without relying on the YAML writer
  // under test.
  write("expected.json", json{{"values", values}, {"keys", keys}, {"list", list}}.dump());
  // Mappings are walked over the union of both key sets, so a key lost or invented on one side
  // shows up as None. A list of the wrong length is reported as one pair. At most 20 differences
  // are printed, but any difference gives exit status 1.
  write("check.py", R"(import json, sys, yaml
d = sys.argv[1]
expected = json.load(open(d + '/expected.json', encoding='utf-8'))
bad = 0
for name in ('values', 'keys', 'list'):
    got = yaml.safe_load(open(d + '/' + name + '.yaml', encoding='utf-8'))
    want = expected[name]
    if name == 'list':
        pairs = list(zip(range(len(want)), want, got)) if len(got) == len(want) else [(None, want, got)]
    else:
        pairs = [(k, want.get(k), got.get(k)) for k in set(want) | set(got)]
    for key, w, g in pairs:
        if w != g:
            bad += 1
            if bad <= 20:
                print('%s %r: %r != %r' % (name, key, g, w))
sys.exit(1 if bad else 0)
)");
  // Standard error joins the pipe, so a Python traceback ends up in the failure message.
  std::string command = "python3 " + dir.path() + "/check.py " + dir.path() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // Called once the output has been read to its end. Waiting earlier could hang, with the script
  // blocked on a full pipe.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
}
