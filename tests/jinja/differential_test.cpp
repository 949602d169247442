// Renders every corpus case with this engine and with the reference engine
// (through oracle.py) and requires byte-identical output, or that both fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jinja/engine.hpp"
#include "jinja/test_support.hpp"

namespace fs = std::filesystem;
using namespace zelvorn::jinja;

namespace {

const fs::path kTestDir = fs::path(ZELVORN_SOURCE_DIR) / "tests" / "jinja";
const fs::path kCorpus = kTestDir / "corpus";
const char* kPython = "/usr/bin/python3";

// Lists the files that stand for tests. A .json file beside a .j2 file of the same stem holds that
// template's context, so it is left out; a .json file on its own is a list of cases. With a.j2,
// a.json and b.json the result is a.j2 and b.json. The directory is checked first because
// directory_iterator throws on a missing path.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  if (!fs::exists(kCorpus)) return files;
  for (auto& e : fs::directory_iterator(kCorpus)) {
    if (!e.is_regular_file()) continue;
    auto p = e.path();
    if (p.extension() == ".j2") {
      files.push_back(p.filename().string());
    } else if (p.extension() == ".json") {
      auto twin = p;
      twin.replace_extension(".j2");
      if (!fs::exists(twin)) files.push_back(p.filename().string());
    }
  }
  // Directory order is unspecified; sorting keeps the test order stable.
  std::sort(files.begin(), files.end());
  return files;
}

struct Case {
  std::string name, source;
  Json context = Json::object();
  Json options = Json::object();
  bool fails = false;
};

// A .j2 file is one case that keeps the default options and must render. In a .json list each
// entry needs `name` and `template`, since at() throws without them, while the other members fall
// back to the defaults in Case.
std::vector<Case> load_cases(const fs::path& file) {
  std::vector<Case> cases;
  if (file.extension() == ".j2") {
    Case c;
    c.name = file.filename().string();
    c.source = read_text(file);
    auto ctx = file;
    ctx.replace_extension(".json");
    if (fs::exists(ctx)) c.context = Json::parse(read_text(ctx));
    cases.push_back(std::move(c));
    return cases;
  }
  for (auto& j : Json::parse(read_text(file))) {
    Case c;
    c.name = j.at("name").get<std::string>();
    c.source = j.at("template").get<std::string>();
    if (j.contains("context")) c.context = j["context"];
    if (j.contains("options")) c.options = j["options"];
    c.fails = j.value("fails", false);
    cases.push_back(std::move(c));
  }
  return cases;
}

class Differential : public ::testing::TestWithParam<std::string> {};

TEST_P(Differential, MatchesReferenceEngine) {
  fs::path file = kCorpus / GetParam();
  std::string command = std::string(kPython) + " " + (kTestDir / "oracle.py").string() + " " + file.string();
  int status = 0;
  std::string raw = run_command(command, status);
  // Has to come before the status is asserted: without the interpreter the shell also returns a
  // non-zero status, which would read as an oracle failure.
  if (status == 3 || !fs::exists(kPython))
    GTEST_SKIP() << "the reference engine (python3-jinja2 for " << kPython << ") is not installed";
  ASSERT_EQ(status, 0) << "oracle failed: " << raw;
  Json expected = Json::parse(raw);

  for (const Case& c : load_cases(file)) {
    SCOPED_TRACE(c.name);
    std::string key = file.filename().string() + ":" + c.name;
    ASSERT_TRUE(expected.contains(key)) << key;
    const Json& want = expected[key];
    bool want_ok = want.at("ok").get<bool>();
    EXPECT_EQ(!want_ok, c.fails) << "the case's \"fails\" mark disagrees with the reference engine: "
                                 << (want_ok ? "it renders" : want["error"].get<std::string>());

    // A new environment for each case, so the options of one cannot reach the next.
    Environment env;
    configure_corpus_env(env, c.options, kCorpus / "lib");
    std::string got;
    std::string error;
    // Other exception types are not caught here and fail the test, even where the reference engine
    // fails too.
    try {
      got = env.render(c.source, c.context, "case");
    } catch (const TemplateError& e) {
      error = e.what();
    }
    if (want_ok) {
      EXPECT_TRUE(error.empty()) << "we fail with: " << error << "\nexpected output:\n" << want["output"].get<std::string>();
      if (error.empty()) {
        EXPECT_EQ(got, want["output"].get<std::string>()) << "template:\n" << c.source;
      }
    } else {
      // Only the fact of failure is compared; the wording of the two messages may differ.
      EXPECT_FALSE(error.empty()) << "the reference fails (" << want["error"].get<std::string>()
                                  << ") but we render:\n" << got;
    }
  }
}

// GoogleTest accepts only letters, digits and underscores here, so loop-a.j2 becomes loop_a_j2.
// File names that differ only in punctuation would collide, which GoogleTest rejects.
std::string case_file_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string n;
  for (char ch : info.param) n.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
  return n;
}

INSTANTIATE_TEST_SUITE_P(Corpus, Differential, ::testing::ValuesIn(corpus_files()), case_file_name);

}  // namespace
