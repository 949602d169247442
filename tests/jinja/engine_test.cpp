// Focused tests of the engine's API, error reporting and limits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "jinja/engine.hpp"
#include "jinja/json_load.hpp"
#include "jinja/test_support.hpp"

using namespace zelvorn::jinja;

namespace {

// Returns a copy of the error that rendering throws, so callers can check its name, line and
// message. If rendering succeeds, the test is marked as failed but goes on with a placeholder
// error, so the caller's own checks may report failures as well.
TemplateError render_error(const Environment& env, const std::string& source, const Json& ctx = Json::object(),
                           const std::string& name = "t.j2") {
  try {
    env.render(source, ctx, name);
  } catch (const TemplateError& e) {
    return e;
  }
  // The source is cut because some of the depth tests pass templates of several hundred thousand
  // characters.
  ADD_FAILURE() << "rendering did not fail: " << source.substr(0, 200);
  return TemplateError("no error");
}

// ---------------------------------------------------------------------------
// Errors carry the template name and the line

struct ErrorCase {
  const char* label;
  std::string source;
  int line;
  const char* message;  // expected part of the message
};

class ErrorLocation : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLocation, NamesTemplateAndLine) {
  const ErrorCase& c = GetParam();
  Environment env;
  // `d` is a dict without the key `nope`, which the missing-key case relies on; `missing` is left
  // out of the context on purpose.
  TemplateError e = render_error(env, c.source, {{"d", {{"k", 1}}}}, "app.yaml.j2");
  EXPECT_EQ(e.name, "app.yaml.j2");
  EXPECT_EQ(e.line, c.line);
  EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  std::string what = e.what();
  // rfind with position 0 can match only at the start, so what() must begin with the location,
  // such as "app.yaml.j2:3: ".
  EXPECT_EQ(what.rfind("app.yaml.j2:" + std::to_string(c.line) + ": ", 0), 0u) << what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorLocation,
    ::testing::Values(
        ErrorCase{"unknown_tag", "a\nb\n{% frobnicate %}", 3, "unknown tag 'frobnicate'"},
        ErrorCase{"unclosed_block", "{% for x in d %}\n{{ x }}\n", 2, "'endfor' or 'else'"},
        ErrorCase{"unclosed_if_names_block", "{% if true %}\n", 1, "innermost block that needs to be closed is 'if'"},
        ErrorCase{"unknown_filter", "x\n{{ d | nosuch }}", 2, "No filter named 'nosuch'"},
        ErrorCase{"unknown_test", "\n\n\n{{ d is nosuch }}", 4, "No test named 'nosuch'"},
        ErrorCase{"bad_expression", "line\n{{ 1 + }}", 2, "unexpected"},
        ErrorCase{"unclosed_string", "\n{{ 'abc }}", 2, "unexpected char"},
        ErrorCase{"undefined_attribute", "1\n2\n{{ missing.attr }}", 3, "'missing' is undefined"},
        ErrorCase{"missing_key_attribute", "{% for i in [1] %}\n  {{ d.nope.x }}\n{% endfor %}", 2,
                  "'dict object' has no attribute 'nope'"},
        ErrorCase{"error_in_macro_body", "{% macro m() %}\n\n{{ 1 / 0 }}\n{% endmacro %}\n{{ m() }}", 3,
                  "division by zero"},
        ErrorCase{"unknown_filter_runs_in_if", "{% if true %}\n{{ 1 | nosuch }}\n{% endif %}", 2,
                  "No filter named 'nosuch'"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Errors, IncludedTemplateErrorNamesTheIncludedTemplate) {
  Environment env;
  env.loader = [](const std::string& name) -> std::optional<std::string> {
    if (name == "part.j2") return std::string("ok\n{{ none.x.y }}");
    return std::nullopt;
  };
  TemplateError e = render_error(env, "{% include 'part.j2' %}", Json::object(), "main.j2");
  EXPECT_EQ(e.name, "part.j2");
  EXPECT_EQ(e.line, 2);
}

TEST(Errors, ImportedMacroErrorNamesItsTemplate) {
  Environment env;
  env.loader = [](const std::string& name) -> std::optional<std::string> {
    if (name == "lib.j2") return std::string("{% macro boom() %}\n{{ [] | first | attr('x') }}{% endmacro %}");
    return std::nullopt;
  };
  TemplateError e = render_error(env, "{% import 'lib.j2' as lib %}\n{{ lib.boom() }}", Json::object(), "main.j2");
  EXPECT_EQ(e.name, "lib.j2");
  EXPECT_EQ(e.line, 2);
}

// Two separate faults: with no loader set the message says so, while a loader that returns nothing
// leads to a message with the name of the template.
TEST(Errors, MissingLoaderAndMissingTemplate) {
  Environment env;
  EXPECT_NE(render_error(env, "{% include 'x.j2' %}").message.find("no loader"), std::string::npos);
  env.loader = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_NE(render_error(env, "{% include 'x.j2' %}").message.find("x.j2"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Deep or huge input fails cleanly instead of overflowing the stack

struct LimitCase {
  const char* label;
  std::string source;
};

class DepthLimit : public ::testing::TestWithParam<LimitCase> {};

// The wording is left open, because the cases hit different limits. What counts is that a
// TemplateError comes back and the process survives. The loader is needed only by the case that
// includes itself.
TEST_P(DepthLimit, FailsWithAnError) {
  Environment env;
  env.loader = [](const std::string& name) -> std::optional<std::string> {
    if (name == "self.j2") return std::string("x{% include 'self.j2' %}");
    return std::nullopt;
  };
  TemplateError e = render_error(env, GetParam().source);
  EXPECT_FALSE(e.message.empty());
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The sources up to the nested loops are deep in their own text: brackets and prefix operators
// nest directly, and chains such as 1 + 1 + 1 nest to the left as they grow. The last three are
// short and recurse only while rendering, through macro calls, call blocks and includes, so a
// limit in the parser alone would not stop them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DepthLimit,
    ::testing::Values(
        LimitCase{"parentheses", "{{ " + repeat("(", 100000) + "1" + repeat(")", 100000) + " }}"},
        LimitCase{"lists", "{{ " + repeat("[", 100000) + repeat("]", 100000) + " }}"},
        LimitCase{"unary_minus", "{{ " + repeat("-", 100000) + "1 }}"},
        LimitCase{"not_chain", "{{ " + repeat("not ", 100000) + "1 }}"},
        LimitCase{"plus_chain", "{{ 1" + repeat(" + 1", 100000) + " }}"},
        LimitCase{"filter_chain", "{{ 1" + repeat("|string", 100000) + " }}"},
        LimitCase{"attribute_chain", "{{ a" + repeat(".b", 100000) + " }}"},
        LimitCase{"nested_ifs", repeat("{% if true %}", 100000) + repeat("{% endif %}", 100000)},
        LimitCase{"nested_fors", repeat("{% for x in [1] %}", 50000) + repeat("{% endfor %}", 50000)},
        LimitCase{"macro_recursion", "{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}"},
        LimitCase{"caller_recursion", "{% macro m() %}{% call m() %}{% endcall %}{% endmacro %}{{ m() }}"},
        LimitCase{"include_itself", "{% include 'self.j2' %}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Limits, DeeplyNestedDataFailsToPrint) {
  // Deeper than the engine allows, yet shallow enough for JSON's recursive copy.
  Json deep = Json::array();
  Json* cur = &deep;
  // Each pass puts one empty array into the innermost one and steps into it, which gives 3001
  // arrays in all. The pointer stays valid because an array is never appended to again once `cur`
  // has moved past it.
  for (int i = 0; i < 3000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  Environment env;
  // Printing, tojson and comparison each walk the data, so each of them has to respect the depth
  // limit.
  for (const char* src : {"{{ v }}", "{{ v | tojson }}", "{{ v == v }}"}) {
    TemplateError e = render_error(env, src, {{"v", deep}});
    EXPECT_NE(e.message.find("nested too deeply"), std::string::npos) << src << ": " << e.message;
  }
}

// Size alone must not trip the depth limits. With n = 7 each source line renders as "7-x" and a
// newline, which is 4 bytes; the last newline is dropped by default, so 200000 lines give 799999
// bytes.
TEST(Limits, HugeFlatTemplateRenders) {
  std::string src;
  for (int i = 0; i < 200000; ++i) src += "{{ n }}-{% if n %}x{% endif %}\n";
  Environment env;
  std::string out = env.render(src, {{"n", 7}});
  EXPECT_EQ(out.size(), 200000u * 4 - 1);
}

// The loop body is empty, so the refusal has to come from the size of the range and not from the
// amount of output.
TEST(Limits, LargeRangeIsRefused) {
  Environment env;
  EXPECT_NE(render_error(env, "{% for i in range(10**12) %}{% endfor %}").message.find("too large"), std::string::npos);
}

// Integers are signed 64-bit here. 2 ** 64 is past that range, and 9223372036854775807 is its
// largest value, so adding 1 must give an error and not wrap around to a negative number.
TEST(Limits, IntegerOverflowIsAnError) {
  Environment env;
  EXPECT_NE(render_error(env, "{{ 2 ** 64 }}").message.find("too large"), std::string::npos);
  EXPECT_NE(render_error(env, "{{ 9223372036854775807 + 1 }}").message.find("too large"), std::string::npos);
}

// ---------------------------------------------------------------------------
// API

TEST(Api, ParseOnceRenderMany) {
  Environment env;
  Template t = env.parse("{% for x in xs %}{{ x * k }},{% endfor %}", "loop.j2");
  EXPECT_EQ(t.name(), "loop.j2");
  // The same parsed template serves different contexts: 1 * 2 and 2 * 2 here, then 3 * 10.
  EXPECT_EQ(t.render({{"xs", {1, 2}}, {"k", 2}}), "2,4,");
  EXPECT_EQ(t.render({{"xs", {3}}, {"k", 10}}), "30,");
  std::string out = "prefix:";
  // render_to appends, so text already in the string has to survive.
  t.render_to(out, {{"xs", {5}}, {"k", 1}});
  EXPECT_EQ(out, "prefix:5,");
}

// Pins four defaults at once: no HTML escaping, undefined prints as nothing, booleans print in
// Python's spelling, and the final newline is dropped.
TEST(Api, DefaultsOfTheFreeFunction) {
  EXPECT_EQ(render("{{ a }}|{{ missing }}|{{ b }}\n", {{"a", "<&>"}, {"b", true}}), "<&>||True");
}

TEST(Api, OptionsChangeWhitespaceHandling) {
  Environment env;
  env.trim_blocks = true;
  env.lstrip_blocks = true;
  env.keep_trailing_newline = true;
  // lstrip_blocks removes the two spaces before each tag and trim_blocks the newline after it, so
  // both tag lines vanish. The newline that ends the output is the one after `b`, not the one
  // after `endif`.
  EXPECT_EQ(env.render("a:\n  {% if true %}\n  b\n  {% endif %}\n", Json::object()), "a:\n  b\n");
}

TEST(Api, CustomFilterTestAndGlobal) {
  Environment env;
  // The filtered value arrives as the first parameter and is not part of the positional arguments,
  // so `'a' | suffix` sees an empty list and uses "!".
  env.add_filter("suffix", [](const Value& v, const Args& a) {
    return Value(v.str() + (a.positional.empty() ? std::string("!") : a.positional[0].str()));
  });
  // The string check comes first, so values of other types fail the test before as_string() is
  // reached.
  env.add_test("short", [](const Value& v, const Args&) { return v.is_string() && v.as_string().size() < 4; });
  // The function sits in a dict, so functions.twice('xy') has to find the key through attribute
  // syntax and then call the value.
  env.add_global("functions",
                 Value::dict({{Value("twice"), Value::function("twice", [](const Args& a) {
                                 return Value(a.positional.at(0).str() + a.positional.at(0).str());
                               })}}));
  EXPECT_EQ(env.render("{{ 'a' | suffix }}{{ 'b' | suffix('?') }} {{ 'abc' is short }} {{ functions.twice('xy') }}",
                       Json::object()),
            "a!b? True xyxy");
  // The context wins over a global of the same name.
  EXPECT_EQ(env.render("{{ functions }}", {{"functions", 1}}), "1");
  // A filter registered after parsing is seen by templates parsed later.
  env.add_filter("suffix", [](const Value& v, const Args&) { return Value(v.str() + "."); });
  EXPECT_EQ(env.render("{{ 'a' | suffix }}", Json::object()), "a.");
}

// The function throws with a message only. The engine adds the line of the call and leaves the
// message itself without a location prefix.
TEST(Api, UserFunctionErrorsBecomeTemplateErrors) {
  Environment env;
  env.add_global("fail", Value::function("fail", [](const Args&) -> Value { throw TemplateError("boom"); }));
  TemplateError e = render_error(env, "\n{{ fail() }}");
  EXPECT_EQ(e.line, 2);
  EXPECT_EQ(e.message, "boom");
}

// A custom object gives its printed form through str() and its members through attribute(). Names
// it does not know go to the base class, whose answer prints as nothing, as `month` shows below.
class Date : public CustomObject {
 public:
  std::string str() const override { return "2024-03-09 10:00:00"; }
  Value attribute(std::string_view name) const override {
    if (name == "year") return Value(2024);
    return CustomObject::attribute(name);
  }
};

TEST(Api, CustomObjectsPrintAndExposeAttributes) {
  Environment env;
  env.add_global("now", Value::function("now", [](const Args&) { return Value(std::make_shared<Date>()); }));
  EXPECT_EQ(env.render("{{ now() }} {{ now().year }} [{{ now().month }}]", Json::object()),
            "2024-03-09 10:00:00 2024 []");
}

// The filter is used as a probe: it stores the converted value in `seen` while the template
// renders. JSON has no tuples, so (1,) has to arrive as the array [1].
TEST(Api, ValuesConvertToJson) {
  Environment env;
  Json seen;
  env.add_filter("capture", [&](const Value& v, const Args&) {
    seen = v.to_json();
    return Value("");
  });
  env.render("{{ {'a': [1, 2.5, none, true, 'x'], 'b': (1,)} | capture }}", Json::object());
  EXPECT_EQ(seen, Json::parse(R"({"a": [1, 2.5, null, true, "x"], "b": [1]})"));
}

TEST(Api, ContextDataIsNotModified) {
  Environment env;
  // `before` is a separate copy, so the last check would notice a change made by either the
  // failing renders or the successful one.
  Json ctx = {{"items", {1, 2}}, {"d", {{"a", 1}}}};
  Json before = ctx;
  EXPECT_NE(render_error(env, "{% set _ = items.append(3) %}", ctx).message.find("cannot be modified"),
            std::string::npos);
  EXPECT_NE(render_error(env, "{% set _ = d.update({'b': 2}) %}", ctx).message.find("cannot be modified"),
            std::string::npos);
  // Lists the template builds itself can be changed.
  EXPECT_EQ(env.render("{% set l = items | list %}{% set _ = l.append(3) %}{{ l }} {{ items }}", ctx),
            "[1, 2, 3] [1, 2]");
  EXPECT_EQ(ctx, before);
}

TEST(Api, GetTemplateUsesLoader) {
  Environment env;
  std::map<std::string, std::string> files = {{"a.j2", "A{% include 'b.j2' %}"}, {"b.j2", "B{{ v }}"}};
  env.loader = [&](const std::string& n) -> std::optional<std::string> {
    auto it = files.find(n);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  // One loader serves both the direct lookup and the include inside a.j2. The included template
  // also sees the context of the render, hence the 1 after AB.
  EXPECT_EQ(env.get_template("a.j2").render({{"v", 1}}), "AB1");
  EXPECT_THROW(env.get_template("zz.j2"), TemplateError);
}

// The loop yields about one million bytes and the macro a single value of 70000 characters. More
// than five chunks shows that the output is not held back and delivered at the end, and the
// comparison shows that nothing is lost or reordered where chunks meet.
TEST(Api, StreamingRenderHandsOverTheSameTextInChunks) {
  Environment env;
  Template t = env.parse("{% for i in range(n) %}line {{ i }} {{ 'x' * 40 }}\n{% endfor %}{% macro m() %}{{ 'm' * 70000 }}{% endmacro %}{{ m() }}");
  Json ctx = {{"n", 20000}};
  std::string streamed;
  size_t chunks = 0;
  t.render(ctx, [&](std::string_view chunk) {
    ++chunks;
    // The chunk is only a view, so its text is copied before the callback returns.
    streamed += chunk;
  });
  EXPECT_EQ(streamed, t.render(ctx));
  EXPECT_GT(chunks, 5u);
}

TEST(Api, LoadJsonKeepsOrderAndLastValueOfRepeatedKeys) {
  Json j = load_json(R"({"b": 1, "a": {"z": [1, {"y": 2, "x": 3}], "c": null}, "b": 2, "d": "\u00e9"})");
  // The repeated key "b" keeps its first position but takes its last value, 2.
  EXPECT_EQ(j.dump(), R"({"b":2,"a":{"z":[1,{"y":2,"x":3}],"c":null},"d":"é"})");
  std::string many = "{";
  // A hundred members with only fifty names: k0 is written with 0 when i is 0 and again with 50
  // when i is 50, so 50 must win and the size must be 50.
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + "\"k" + std::to_string(i % 50) + "\": " + std::to_string(i);
  many += "}";
  Json m = load_json(many);
  EXPECT_EQ(m.size(), 50u);
  EXPECT_EQ(m.begin().key(), "k0");
  EXPECT_EQ(m["k0"], 50);
  // Broken input raises the JSON library's own parse error, not a TemplateError.
  EXPECT_THROW(load_json("{\"a\": }"), Json::parse_error);
  EXPECT_EQ(render("{{ d.a.z[1].x }} {{ d.b }}", {{"d", j}}), "3 2");
}

TEST(Api, RenderingIsRepeatableAndIndependent) {
  // Scopes do not leak between renders of one template.
  Environment env;
  // A plain `set` inside a loop is local to that loop, so the sum is kept in a namespace. It
  // starts at 0 in every render and reaches 1 + 2 + 3 = 6; a namespace that outlived a render
  // would give 12 the second time.
  Template t = env.parse("{% set ns = namespace(n=0) %}{% for i in xs %}{% set ns.n = ns.n + i %}{% endfor %}{{ ns.n }}");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.render({{"xs", {1, 2, 3}}}), "6");
}

// ---------------------------------------------------------------------------
// The render-template tool

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("jinja_tool_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    tool_ = std::filesystem::path(ZELVORN_BINARY_DIR) / "tools" / "render-template" / "render-template";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // the tool can read it at once. A subdirectory in `name` must already exist, because ofstream
  // does not create it.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  // Returns standard output only. Standard error goes to a file that each run overwrites, so
  // stderr_text() shows just the latest run.
  std::string run(const std::string& args, int& status) {
    return run_command(tool_.string() + " " + args + " 2>" + (dir_ / "stderr").string(), status);
  }
  std::string stderr_text() { return read_text(dir_ / "stderr"); }

  std::filesystem::path dir_, tool_;
};

TEST_F(Tool, RendersTemplateWithContext) {
  // The include is given by bare name and resolves to the file next to the template. The template
  // ends in a newline, which is present in the output only with the flag.
  auto t = write("m.yaml.j2", "name: {{ name }}\n{% include 'part.j2' %}\n");
  write("part.j2", "ports: {{ ports | join(',') }}");
  auto c = write("ctx.json", R"({"name": "app", "ports": [80, 443]})");
  int status = 0;
  EXPECT_EQ(run(t + " " + c, status), "name: app\nports: 80,443");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(run(t + " " + c + " --keep-trailing-newline", status), "name: app\nports: 80,443\n");
}

TEST_F(Tool, WithoutContextUndefinedIsEmpty) {
  auto t = write("t.j2", "[{{ x }}]");
  int status = 0;
  EXPECT_EQ(run(t, status), "[]");
  EXPECT_EQ(status, 0);
}

// Covers a template error, a broken context file and a missing template. For the first, standard
// output must stay empty even though "ok" stands before the bad tag.
TEST_F(Tool, FailuresExitOneWithMessage) {
  int status = 0;
  auto bad = write("bad.j2", "ok\n{% endfor %}");
  EXPECT_EQ(run(bad, status), "");
  EXPECT_EQ(status, 1);
  EXPECT_NE(stderr_text().find("bad.j2:2:"), std::string::npos) << stderr_text();

  auto t = write("t.j2", "{{ x }}");
  auto broken = write("broken.json", "{not json");
  run(t + " " + broken, status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(stderr_text().find("broken.json"), std::string::npos);

  run((dir_ / "missing.j2").string(), status);
  EXPECT_EQ(status, 1);
}

// The file does exist one level above the template's directory, so reading it would give
// "SECRETdone". With `ignore missing`, a refused path behaves like an absent template and adds
// nothing.
TEST_F(Tool, IncludesStayInsideTheSearchDirectory) {
  std::filesystem::create_directories(dir_ / "sub");
  write("secret.txt", "SECRET");
  auto t = write("sub/t.j2", "{% include '../secret.txt' ignore missing %}done");
  int status = 0;
  EXPECT_EQ(run(t, status), "done");
  EXPECT_EQ(status, 0);
}

// In this mode the tool prints its figures instead of the rendered text. The loop writes the
// digits 0 to 9, hence 10 bytes.
TEST_F(Tool, BenchModePrintsMedian) {
  auto t = write("t.j2", "{% for i in range(10) %}{{ i }}{% endfor %}");
  int status = 0;
  std::string out = run(t + " --bench 5", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.rfind("render_median_ms ", 0), 0u) << out;
  EXPECT_NE(out.find("output_bytes 10"), std::string::npos) << out;
}

}  // namespace
