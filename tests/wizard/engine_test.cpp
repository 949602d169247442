// The wizard engine (playing rules, presets, cancellation), the template
// engine (rendering, conflicts, --force, paths leaving the target) and the
// argument presets of `init`.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "cli/prompt.hpp"
#include "cli/yaml.hpp"
#include "jinja/engine.hpp"
#include "support/process.hpp"
#include "wizard/init_command.hpp"
#include "wizard/scenarios.hpp"
#include "wizard/template_engine.hpp"
#include "wizard/wizard.hpp"

namespace fs = std::filesystem;
using namespace zelvorn::wizard;
using zelvorn::testing::TempDir;
using zelvorn::testing::read_file;
using zelvorn::testing::write_file;

namespace {

// Answers questions from a script keyed by prompt and records what was asked.
class ScriptedWizard : public AbstractWizard {
 public:
  // Keyed by the prompt text, not the action key. For a menu of scenarios the script holds just
  // the scenario's name, which play_action turns into the matching choice.
  std::map<std::string, Answer> script;
  std::vector<std::string> asked, shown, welcomes, summaries;

  // An initial value wins over the script and is returned unchanged, which lets the tests check
  // what type a preset keeps. Without one the script answers, and an unscripted prompt falls back
  // to the action's default, so a script needs only the answers that matter to its test.
  Answer play_action(Action& action, const std::optional<Answer>& initial_value) override {
    if (initial_value) {
      shown.push_back(action.prompt);
      return *initial_value;
    }
    asked.push_back(action.prompt);
    auto it = script.find(action.prompt);
    if (it == script.end()) return action.default_value;
    // A scripted value fits as it is unless the choices are scenarios. Then the name has to become
    // the choice object itself, which carries the scenario: "none" under "CI/CD configuration"
    // becomes the choice whose scenario is named "none".
    if (it->second.is_scenario() || !action.has_scenario_choices()) return it->second;
    for (auto& c : *action.choices) {
      if (c.scenario->name == it->second.value.get<std::string>()) return c;
    }
    return Answer();
  }
  void welcome(Scenario& s) override { welcomes.push_back(s.name); }
  void summary(Scenario& s) override {
    summaries.push_back(s.name);
    summary_text(s);
  }
};

Answer choose(const std::string& name) { return Answer(json(name)); }

// Searches the flattened tree, so only chosen scenarios count, and the first one that holds the
// key wins. "<null>" means the action is there but got no answer, "<absent>" that no chosen
// scenario has it.
std::string result_text(Scenario& s, const std::string& key) {
  for (Scenario* x : s.flatten()) {
    if (Action* a = x->find(key)) return a->result.is_null() ? "<null>" : a->result.text();
  }
  return "<absent>";
}

}  // namespace

TEST(WizardEngine, DeclinedConfirmationEndsOnlyItsScenario) {
  PlatformizerScenario root;
  ScriptedWizard w;
  w.script = {{"Choose project type", choose("generic_project")},
              {"The project uses PostgreSQL", Answer(json(false))},
              {"CI/CD configuration", choose("none")},
              {"Project name", Answer("shop")}};
  w.run(root);
  // The database questions after the declined confirmation are never asked
  // and keep a null result; the root goes on with the CI/CD menu.
  EXPECT_EQ(std::count(w.asked.begin(), w.asked.end(), "PostgreSQL database name"), 0);
  // "<null>" and not "<absent>" shows that the cancelled scenario stays in the tree with its
  // actions unanswered.
  EXPECT_EQ(result_text(root, "pgsql_usage_mode"), "<null>");
  EXPECT_EQ(result_text(root, "enable_pgsql"), "False");
  EXPECT_EQ(w.asked.back(), "CI/CD configuration");
  // Every played scenario shows its summary, the cancelled one included.
  EXPECT_EQ(w.summaries, (std::vector<std::string>{"generic_project", "manifest_constructor", "manifest_constructor",
                                                   "none", "platformizer_scenario"}));
  auto* manifest = static_cast<TemplateScenario*>(root.find("manifest_constructor")->result.scenario.get());
  EXPECT_EQ(manifest->template_name, "platformizers.manifests.stateless");
}

TEST(WizardEngine, PresetsSelectScenariosAndKeepTheirType) {
  PlatformizerScenario root;
  ScriptedWizard w;
  Presets presets{{"project_type", "node22"}, {"project_name", "web"}, {"project_node_install_redis", "false"},
                  {"enable_pgsql", true}, {"pgsql_usage_mode", "own_cluster"}, {"ci_cd", "gitlab"},
                  {"gitlab_runner_tag", "t1"}};
  w.run(root, presets);
  // No menu for the preset scenario choices, no question for preset keys.
  for (auto& prompt : w.asked) {
    EXPECT_NE(prompt, "Choose project type");
    EXPECT_NE(prompt, "CI/CD configuration");
    EXPECT_NE(prompt, "Install Redis");
  }
  EXPECT_EQ(root.find("project_type")->result.scenario->name, "node22");
  Action* redis = root.find("project_type")->result.scenario->find("project_node_install_redis");
  EXPECT_TRUE(redis->result.value.is_string());  // the text "false", not a boolean
  // Non-empty text counts as true, so "false" means yes here; a text preset has to be empty to say
  // no.
  EXPECT_TRUE(redis->result.truthy());
  // The path is two choices deep: the root's manifest_constructor holds a scenario whose
  // manifest_constructor_pg holds the one with the confirmation. Both scenarios are named
  // manifest_constructor, which is why the list of names at the end has it twice.
  Action* pg = root.find("manifest_constructor")->result.scenario->find("manifest_constructor_pg")->result.scenario->find("enable_pgsql");
  EXPECT_TRUE(pg->result.value.is_boolean());
  EXPECT_EQ(static_cast<TemplateScenario*>(root.find("manifest_constructor")->result.scenario.get())->template_name,
            "platformizers.manifests.pgsql");
  // The flat namespace: one preset reaches the key wherever it is.
  EXPECT_EQ(result_text(root, "gitlab_runner_tag"), "t1");
  // Only the chosen scenario of a choice is played.
  for (auto& c : *root.find("project_type")->choices) {
    if (c.scenario->name != "node22") {
      EXPECT_TRUE(c.scenario->find("project_name")->result.is_null());
    }
  }
  // flatten: the root, then the chosen scenarios depth first.
  std::vector<std::string> names;
  for (Scenario* s : root.flatten()) names.push_back(s->name);
  EXPECT_EQ(names, (std::vector<std::string>{"platformizer_scenario", "node22", "manifest_constructor",
                                             "manifest_constructor", "gitlab"}));
}

TEST(WizardEngine, ConfirmationPresetsAndUnknownScenario) {
  struct Case {
    json preset;
    std::string expected_template;
  };
  // The empty text declines and gives the stateless template. "false" and true both confirm, and
  // as pgsql_usage_mode has neither a preset nor a script entry, its default applies, which leads
  // to the communal template.
  for (auto& c : std::vector<Case>{{"", "stateless"}, {"false", "pgsql_communal"}, {true, "pgsql_communal"}}) {
    PlatformizerScenario root;
    ScriptedWizard w;
    w.run(root, {{"project_type", "python"}, {"enable_pgsql", c.preset}, {"ci_cd", "none"}});
    EXPECT_EQ(static_cast<TemplateScenario*>(root.find("manifest_constructor")->result.scenario.get())->template_name,
              "platformizers.manifests." + c.expected_template)
        << c.preset.dump();
  }
  PlatformizerScenario root;
  ScriptedWizard w;
  try {
    w.run(root, {{"project_type", "rust"}});
    FAIL() << "no error";
  } catch (const zelvorn::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Scenario 'rust' not found in choices");
  }
}

TEST(WizardEngine, DefaultFunctionRunsOnlyWhenAsked) {
  int calls = 0;
  Scenario s("s");
  // One counter serves both scenarios: it must still be 0 after the preset run and exactly 1 after
  // the second, so the function runs once for the question and not again when the result is
  // stored.
  s.add("a", "A")->default_function = [&] {
    ++calls;
    return Answer("computed");
  };
  ScriptedWizard w;
  w.run(s, {{"a", "preset"}});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(s.find("a")->result.text(), "preset");
  Scenario t("t");
  t.add("a", "A")->default_function = [&] {
    ++calls;
    return Answer("computed");
  };
  w.run(t);
  EXPECT_EQ(calls, 1);
  // The computed answer is written to default_value before the action is played. The wizard here
  // returns default_value for an unscripted prompt, which is how the answer reaches result as
  // well.
  EXPECT_EQ(t.find("a")->default_value.text(), "computed");
  EXPECT_EQ(t.find("a")->result.text(), "computed");
}

TEST(WizardEngine, ProbeNamesTheMissingAnswers) {
  PlatformizerScenario root;
  PresetProbe probe;
  // The probe goes through the scenarios with the presets and collects the keys it has no answer
  // for, in playing order. The empty enable_pgsql declines the database, so its follow-up keys are
  // not listed, while gitlab brings in the questions of that scenario.
  probe.run(root, {{"project_type", "python"}, {"project_name", "x"}, {"enable_pgsql", ""}, {"ci_cd", "gitlab"}});
  EXPECT_EQ(probe.missing,
            (std::vector<std::string>{"author_name", "author_email", "project_url", "project_systemd_services",
                                      "project_python_package_manager", "manifest_description", "repository",
                                      "gitlab_zelvorn_installations", "gitlab_runner_tag", "gitlab_deploy_mode",
                                      "gitlab_templates_repo"}));
}

TEST(InitArguments, RawArgumentsBecomePresets) {
  // A word after an option is its value (--project-type python), an option followed by another
  // option becomes true, and = splits off a value that may be empty. Dashes inside names become
  // underscores. The leading init is skipped, -- does not stop the parsing, and names in the
  // second argument are left out of the result.
  auto p = parse_extra_args({"init", "--project-type", "python", "--enable-pgsql", "--ci-cd=none", "--force",
                             "--x=", "--project-dir", "d", "--", "--project-type=node20", "--bare"},
                            {"force"});
  EXPECT_EQ(p.at("project_type"), "node20");  // the later one wins
  EXPECT_EQ(p.at("enable_pgsql"), true);
  EXPECT_EQ(p.at("ci_cd"), "none");
  EXPECT_EQ(p.at("x"), "");
  EXPECT_EQ(p.at("project_dir"), "d");
  EXPECT_EQ(p.at("bare"), true);
  EXPECT_EQ(p.count("force"), 0u);
}

TEST(InitArguments, DynamicHelpListsEveryKeyOnce) {
  std::string help = dynamic_help();
  EXPECT_EQ(help.rfind("Dynamic options (derived from scenario actions):\n\n  --author-email: Author email\n", 0), 0u);
  EXPECT_NE(help.find("\n  --project-type: Choose project type\n"), std::string::npos);
  size_t first = help.find("--project-name:");
  EXPECT_EQ(help.find("--project-name:", first + 1), std::string::npos);
  std::vector<std::string> keys;
  std::istringstream lines(help);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 88u) << line;
    // Entries are indented by two spaces and wrapped lines by four, so this test keeps just the
    // entries. The cut runs from the dashes to the colon: in "  --author-email: Author email" the
    // colon is at 16, and substr(2, 14) gives "--author-email".
    if (line.rfind("  --", 0) == 0) keys.push_back(line.substr(2, line.find(':') - 2));
  }
  EXPECT_EQ(keys.size(), 25u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // 88 columns at most: the next word goes to a line of its own.
  EXPECT_NE(help.find("  --gitlab-zelvorn-installations: List of installations(comma-separated). List of\n    Zelvorn "),
            std::string::npos);
}

// ---- the template engine --------------------------------------------------------------------

namespace {

// A template set made on the fly under a private data directory.
struct DataDir {
  TempDir dir;
  // The variable belongs to the whole process, so a DataDir has to exist before an engine is
  // built, and two must not overlap: the first to go would unset it for the other. An earlier
  // value is not brought back.
  DataDir() { setenv("ZELVORN_DATA_DIR", dir.path().c_str(), 1); }
  ~DataDir() { unsetenv("ZELVORN_DATA_DIR"); }
  // The set is given as a path, "sets/one", while scenarios name it with dots, "sets.one". Both
  // the relative name and the content may hold template syntax; they are stored unrendered.
  void file(const std::string& set, const std::string& relative, const std::string& content) {
    fs::path p = fs::path(dir.path()) / "templates" / set / relative;
    fs::create_directories(p.parent_path());
    write_file(p.string(), content);
  }
};

std::shared_ptr<TemplateScenario> scenario_with(const std::string& name, const std::string& set,
                                                std::map<std::string, std::string> answers) {
  auto s = std::make_shared<TemplateScenario>(name, "", set);
  for (auto& [k, v] : answers) s->add(k, k)->result = Answer(json(v));
  return s;
}

// A root that only chose two sub-scenarios (and so renders nothing itself).
std::shared_ptr<TemplateScenario> root_of(std::shared_ptr<TemplateScenario> a, std::shared_ptr<TemplateScenario> b) {
  auto root = std::make_shared<TemplateScenario>("root", "", "never.rendered");
  root->add("first", "first")->result = Answer(ScenarioPtr(a));
  root->add("second", "second")->result = Answer(ScenarioPtr(b));
  return root;
}

}  // namespace

TEST(TemplateEngine, RendersNamesAndContentsAndSavesSettings) {
  DataDir data;
  // {{ '{{' }} prints literal braces, so the output keeps {{ version }} for a later rendering. The
  // .j2 ending stays in the target name, and the final line break of the template is dropped, as
  // Jinja does by default.
  data.file("sets/one", "conf/{{ project_name }}.yaml.j2", "name: {{ project_name }}\n{{ '{{' }} version }}\n");
  data.file("sets/one", "list.txt", "{{ functions.csv_list(items) | join('|') }}/{{ functions.now().year > 2000 }}");
  // project_name is an answer of the other scenario, so this works only because the answers of the
  // chosen scenarios are put together for rendering. An undefined name renders as nothing.
  data.file("sets/two", "b.txt", "{{ other }}-{{ project_name }}-{{ undefined_thing }}");
  auto root = root_of(scenario_with("one", "sets.one", {{"project_name", "shop"}, {"items", "a, b,,c"}}),
                      scenario_with("two", "sets.two", {{"other", "o"}}));
  TempDir target;
  JinjaTemplateEngine engine(*root, target.path());
  ASSERT_EQ(engine.settings.size(), 2u);
  std::string copy = engine.settings[0]->path;
  EXPECT_EQ(fs::path(copy).filename().string().rfind("zelvorn_templates_", 0), 0u);
  auto files = engine.settings[0]->template_files();
  EXPECT_EQ(files, (std::vector<std::string>{copy, copy + "/list.txt", copy + "/conf",
                                             copy + "/conf/{{ project_name }}.yaml.j2"}));
  engine.run();
  EXPECT_EQ(read_file(target.file("conf/shop.yaml.j2")), "name: shop\n{{ version }}");
  EXPECT_EQ(read_file(target.file("list.txt")), "a|b|c/True");
  EXPECT_EQ(read_file(target.file("b.txt")), "o-shop-");
  engine.settings[0]->save(target.file("answers.json"));
  auto saved = json::parse(read_file(target.file("answers.json")));
  EXPECT_EQ(saved["items"], "a, b,,c");
  EXPECT_EQ(saved["template_info"], (json{{"name", "one"}, {"version", ""}, {"template_file_name", fs::path(copy).filename().string()}}));
  engine.settings.clear();
  EXPECT_FALSE(fs::exists(copy));  // the private copy goes with its setting
}

TEST(TemplateEngine, ConflictRemovesEveryFileOfTheRunAndForceOverwrites) {
  DataDir data;
  data.file("sets/one", "a.txt", "A");
  data.file("sets/one", "d/a2.txt", "A2");
  data.file("sets/two", "b.txt", "B");
  data.file("sets/two", "c.txt", "C");
  data.file("sets/two", "e/f.txt", "F");
  auto root = root_of(scenario_with("one", "sets.one", {}), scenario_with("two", "sets.two", {}));
  TempDir target;
  // The conflict sits in the second set, when files of the first may already be written. All files
  // of the run have to go again, not just those of the set that failed.
  write_file(target.file("c.txt"), "mine");
  fs::create_directories(target.file("e"));  // an existing directory is no conflict
  try {
    JinjaTemplateEngine(*root, target.path()).run();
    FAIL() << "no conflict";
  } catch (const FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()), "File " + target.file("c.txt") + " already exists");
  }
  EXPECT_FALSE(fs::exists(target.file("a.txt")));
  EXPECT_FALSE(fs::exists(target.file("d/a2.txt")));
  EXPECT_FALSE(fs::exists(target.file("b.txt")));
  EXPECT_TRUE(fs::is_directory(target.file("d")));  // directories made by the run stay
  EXPECT_EQ(read_file(target.file("c.txt")), "mine");

  JinjaTemplateEngine(*root, target.path(), true).run();
  EXPECT_EQ(read_file(target.file("c.txt")), "C");
  EXPECT_EQ(read_file(target.file("e/f.txt")), "F");

  // Two sets writing the same file conflict with each other.
  data.file("sets/three", "a.txt", "again");
  // A new directory is needed: the forced run left an a.txt in target, which would raise the error
  // by itself and hide the clash between the two sets.
  TempDir fresh;
  auto clash = root_of(scenario_with("one", "sets.one", {}), scenario_with("three", "sets.three", {}));
  EXPECT_THROW(JinjaTemplateEngine(*clash, fresh.path()).run(), FileExistsError);
  EXPECT_FALSE(fs::exists(fresh.file("a.txt")));
}

TEST(TemplateEngine, RefusesPathsLeavingTheTargetBeforeWriting) {
  DataDir data;
  // Belongs to the set that is rendered first. If paths were checked one file at a time, it would
  // already exist when the bad name in the second set turns up.
  data.file("sets/one", "first.txt", "1");
  data.file("sets/two", "m/{{ project_name }}.yaml", "x");
  TempDir outside;
  fs::create_directories(fs::path(outside.path()) / "t");
  const std::string target = outside.file("t");
  // The name is placed behind m/, so the first ".." only cancels that. target/m/../../escaped.yaml
  // resolves to escaped.yaml in outside, one level above the target; the second name climbs eight
  // levels towards /tmp.
  for (std::string name : {"../../escaped", "../../../../../../../../tmp/escaped_zelvorn"}) {
    auto root = root_of(scenario_with("one", "sets.one", {}), scenario_with("two", "sets.two", {{"project_name", name}}));
    EXPECT_THROW(JinjaTemplateEngine(*root, target).run(), zelvorn::InvalidValue) << name;
    EXPECT_FALSE(fs::exists(target + "/first.txt")) << "written before the check";
  }
  EXPECT_FALSE(fs::exists(outside.file("escaped.yaml")));
  // A symbolic link inside the target that points outside is refused too.
  fs::create_directory_symlink(outside.path(), target + "/m");
  auto root = root_of(scenario_with("one", "sets.one", {}), scenario_with("two", "sets.two", {{"project_name", "p"}}));
  EXPECT_THROW(JinjaTemplateEngine(*root, target).run(), zelvorn::InvalidValue);
  EXPECT_FALSE(fs::exists(outside.file("p.yaml")));
  // Names that stay inside are fine: "../x" from a subdirectory.
  fs::remove(target + "/m");
  // m/../x.yaml comes back to the target itself: what counts is where a path ends, not whether it
  // holds "..".
  auto inside = root_of(scenario_with("one", "sets.one", {}), scenario_with("two", "sets.two", {{"project_name", "../x"}}));
  JinjaTemplateEngine(*inside, target).run();
  EXPECT_TRUE(fs::exists(target + "/x.yaml"));
}

TEST(TemplateEngine, TargetMustBeADirectory) {
  DataDir data;
  data.file("sets/one", "a.txt", "A");
  TempDir dir;
  write_file(dir.file("file"), "");
  auto root = root_of(scenario_with("one", "sets.one", {}), scenario_with("two", "sets.one", {}));
  for (std::string target : {dir.file("file"), dir.file("missing")}) {
    try {
      JinjaTemplateEngine(*root, target);
      FAIL();
    } catch (const zelvorn::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "Target path must be a directory, not a file `" + target + "`");
    }
  }
}

TEST(TemplateFunctions, CsvList) {
  using zelvorn::jinja::Value;
  EXPECT_EQ(csv_list(Value("a, b,,c")), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(csv_list(Value(nullptr)), std::vector<std::string>{});
  EXPECT_EQ(csv_list(Value::from_json(json::array({"x", nullptr, " "}))), std::vector<std::string>{"x"});
  EXPECT_EQ(csv_list(Value("a;b; c"), ";"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(csv_list(Value(int64_t{42})), std::vector<std::string>{"42"});
  zelvorn::jinja::Environment env;
  env.add_global("functions", get_jinja_functions());
  EXPECT_EQ(env.render("{{ functions.csv_list(v, separator='/') }}", {{"v", "p/ q"}}), "['p', 'q']");
  EXPECT_EQ(env.render("{{ functions.now('UTC').isoformat()[-6:] }}", json::object()), "+00:00");
}

namespace {

// Standard input read from `text` while alive.
class StdinFrom {
 public:
  // The whole text is written before anyone reads it, so it has to fit into the pipe's buffer; a
  // longer one would block here for good.
  explicit StdinFrom(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
    // With the write end closed, a reader sees the end of input after the text instead of waiting
    // for more.
    close(fds[1]);
    // The original descriptor is kept for the destructor. Once dup2 has placed the pipe on
    // standard input, fds[0] is a spare copy and can be closed.
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

}  // namespace

// The plain front end: every action is asked (presets are not shown), menus
// move with both arrow-key forms, texts come back as typed, refused answers
// are asked again.
TEST(SimpleConsoleWizard, AsksEveryActionLineByLine) {
  Scenario root("root");
  root.welcome = "Hello";
  root.summary = "Bye";
  auto alpha = std::make_shared<Scenario>("alpha", "first");
  auto beta = std::make_shared<Scenario>("beta", "second");
  beta->add("size", "Size")->default_value = Answer(json("3"));
  root.add("kind", "Kind")->choices = std::vector<Answer>{Answer(alpha), Answer(beta)};
  root.add("flag", "Flag")->choices = std::vector<Answer>{Answer(json(false)), Answer(json(true))};
  auto name = root.add("name", "Name");
  name->validate = project_name_problem;

  std::string out;
  {
    // beta (down), size: default, flag: down then up then down (True),
    // name: refused once.
    StdinFrom input("\x1b[B\n\n\x1bOB\x1b[A\x1b[B\ra/b\nshop\n");
    ::testing::internal::CaptureStdout();
    zelvorn::cli::set_prompt_stream(STDOUT_FILENO);  // the questions with the rest
    // The text "preset" must not become the result, because this front end asks for name anyway.
    // Both \n and \r confirm a menu, and both \x1b[B and \x1bOB move down. After a/b is refused,
    // the same question reads shop.
    SimpleConsoleWizard().run(root, {{"name", json("preset")}});
    zelvorn::cli::set_prompt_stream(-1);
    out = ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(root.find("kind")->result.scenario, beta);
  EXPECT_EQ(beta->find("size")->result.value, "3");
  EXPECT_EQ(root.find("flag")->result.value, "True");
  EXPECT_EQ(root.find("name")->result.value, "shop");
  EXPECT_TRUE(alpha->actions.empty());
  for (const char* part : {"Hello\n", "\nKind\nUse Arrow Up / Arrow Down to switch options. Press Enter to confirm.\n",
                           "> alpha - first", "> beta - second", "Size [3]: ", "> False", "> True",
                           "Error: the project name must not contain \"/\". Please try again.\n", "Name: ", "Bye\n"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
}

// Answers as YAML scalars: every text reads back unchanged; with the
// template guard the text holds no "{" for a second rendering.
TEST(TemplateFunctions, YamlQuoteReadsBackTheSameText) {
  // The texts cover characters with a meaning in YAML, words that could read as a boolean, null or
  // number, outer spaces, Unicode line breaks and the byte order mark. Literals are split after a
  // hex escape because it would swallow following hex digits, such as the b of "bom".
  for (std::string text : {"", "plain", "a: b", "# c", "- d", "*e", "&f", "!g", "%h", "@i", "`j", "|k", ">l", "'m'",
                           "\"n\"", "o\\p", "q\nr", "s\tt\r", "\x01\x7f", "yes", "null", "~", "1e3", " lead", "trail ",
                           "名前", "\xC2\x85" "next line", "\xE2\x80\xA8" "sep", "\xEF\xBB\xBF" "bom", "{{ x }} {% y %}"}) {
    for (bool guard : {false, true}) {
      std::string quoted = yaml_quote(text, guard);
      EXPECT_EQ(zelvorn::cli::parse_yaml("v: " + quoted)["v"], text) << quoted;
      EXPECT_EQ(quoted.find('\n'), std::string::npos) << quoted;
      if (guard) {
        EXPECT_EQ(quoted.find('{'), std::string::npos) << quoted;
      }
    }
  }
}

// Answers in YAML comments: the text as written, each run of line breaks or
// controls one space; with the template guard a second rendering gives the
// text back.
TEST(TemplateFunctions, YamlCommentKeepsTheTextOnOneLine) {
  struct Case {
    std::string text, comment;
  };
  // A run counts as one: "\r\n\r\n" is four characters and gives one space. Nothing is trimmed, so
  // a control character at the start or end leaves a space there, and tabs are kept.
  const std::vector<Case> cases{
      {"Ann \"Annie\" O'Hara: lead #1 <ann@example.com>", "Ann \"Annie\" O'Hara: lead #1 <ann@example.com>"},
      {"one\ntwo", "one two"},
      {"one\r\n\r\ntwo", "one two"},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", "a b c d"},
      {"\x01" "ctl\x7f", " ctl "},
      {"tab\tstays, 名前 too", "tab\tstays, 名前 too"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml_comment(c.text), c.comment);
    // The guarded text may look different from the plain one; what counts is that a rendering
    // turns it into the same comment.
    const std::string line = "# " + yaml_comment(c.text, true);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(zelvorn::jinja::render(line, json::object()), "# " + c.comment);
    // A YAML reader sees a comment and nothing else.
    EXPECT_TRUE(zelvorn::cli::parse_yaml("a: 1\n# " + yaml_comment(c.text) + "\n").is_object());
  }
  const std::string templated = "{{ version }} {% if x %}{# c #}";
  EXPECT_EQ(zelvorn::jinja::render("# " + yaml_comment(templated, true), json{{"version", "1.0"}}), "# " + templated);
}
