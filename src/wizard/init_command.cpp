/*
 * Turns the command line into preset answers, runs the wizard with them and has the template
 * engine write the project's files. The dynamic options are not a fixed list: they are read off
 * the scenario tree, so help, preset checks and prompts share the same action keys. Presets are
 * checked first, then, without a terminal, their completeness; the answers are checked once more
 * between the wizard and the engine. The checks before the run and the help text build trees of
 * their own, apart from the one the wizard fills.
 */
#include "wizard/init_command.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "wizard/scenarios.hpp"
#include "wizard/template_engine.hpp"

namespace zelvorn::wizard {

namespace fs = std::filesystem;

Presets parse_extra_args(const std::vector<std::string>& tokens, const std::set<std::string>& ignored_keys) {
  Presets presets;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.rfind("--", 0) != 0 || token == "--") continue;
    size_t eq = token.find('=');
    // For "--project-type=api" eq is 14, so 12 characters are taken and the key becomes
    // project_type.
    std::string key = token.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    for (char& c : key) {
      if (c == '-') c = '_';
    }
    if (ignored_keys.count(key)) continue;
    if (eq != std::string::npos) {
      presets[key] = token.substr(eq + 1);
    } else if (i + 1 < tokens.size() && tokens[i + 1].rfind("--", 0) != 0) {
      // The next token is consumed as the value. One that begins with "--" is not, so such a value
      // needs the "=" form; "-1" works either way.
      presets[key] = tokens[++i];
    } else {
      presets[key] = true;
    }
  }
  return presets;
}

// Walks depth first through results and choices, so options of branches nobody has picked are
// listed too.
std::vector<std::pair<std::string, std::shared_ptr<Action>>> iter_all_actions(Scenario& root) {
  std::vector<std::pair<std::string, std::shared_ptr<Action>>> out;
  std::set<std::string> seen_keys;
  std::set<const Scenario*> seen;
  std::function<void(Scenario&)> walk = [&](Scenario& s) {
    // A scenario reachable by two paths is walked once, and a cycle ends here.
    if (!seen.insert(&s).second) return;
    for (auto& [key, action] : s.actions) {
      // A repeated key adds no entry, but the scenarios below its action are still walked.
      if (seen_keys.insert(key).second) out.emplace_back(key, action);
      if (action->result.is_scenario()) walk(*action->result.scenario);
      if (action->choices) {
        for (auto& choice : *action->choices) {
          if (choice.is_scenario()) walk(*choice.scenario);
        }
      }
    }
  };
  walk(root);
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.first < b.first; });
  return out;
}

namespace {

std::string option_name(const std::string& key) {
  std::string name = "--" + key;
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

// Wraps at `width`: the first line indented by two spaces, the others by
// four; words are never broken.
std::string wrap_entry(const std::string& text, size_t width) {
  std::istringstream words(text);
  std::string word, out, line = "  ";
  bool line_has_word = false;
  while (words >> word) {
    // The 1 is the joining space: at width 88 a line of 80 takes a 7-letter word and wraps before
    // one of 8. A word too long for a line stands alone.
    if (line_has_word && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = "    ";
      line_has_word = false;
    }
    line += (line_has_word ? " " : "") + word;
    line_has_word = true;
  }
  return out + line;
}

std::string collapse_spaces(const std::string& text) {
  std::istringstream words(text);
  std::string word, out;
  while (words >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> dynamic_options() {
  PlatformizerScenario root;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [key, action] : iter_all_actions(root)) {
    std::string help = action->prompt;
    if (action->description) help += ". " + collapse_spaces(*action->description);
    out.emplace_back(option_name(key), help);
  }
  return out;
}

std::string dynamic_help() {
  std::string out = "Dynamic options (derived from scenario actions):\n\n";
  auto options = dynamic_options();
  for (size_t i = 0; i < options.size(); ++i) {
    out += wrap_entry(options[i].first + ": " + options[i].second, 88) + (i + 1 < options.size() ? "\n" : "");
  }
  return out;
}

namespace {

// Without a terminal nothing can be asked: every answer the run would ask
// for must be preset. Names the options that are missing.
void require_presets(const Presets& presets) {
  PlatformizerScenario probe_tree;
  // The probe works on a throwaway tree; the real one is built later in run_init().
  PresetProbe probe;
  probe.run(probe_tree, presets);
  if (probe.missing.empty()) return;
  std::string names;
  for (auto& key : probe.missing) names += (names.empty() ? "" : ", ") + option_name(key);
  throw CommandError("Standard input is not a terminal, so nothing can be asked. Pass the missing answers as options: " +
                     names);
}

// A text answer the question refuses, as the usage error of its option.
void check_answer(const std::string& key, const Action& action, const json& value) {
  // Only text goes to the validator, which returns the problem or nothing.
  if (!action.validate || !value.is_string()) return;
  if (auto problem = action.validate(value.get<std::string>())) {
    throw UsageError("Invalid value for '" + option_name(key) + "': " + *problem);
  }
}

// Presets are checked before anything is asked or written.
void check_presets(const Presets& presets) {
  PlatformizerScenario tree;
  for (auto& [key, action] : iter_all_actions(tree)) {
    if (auto it = presets.find(key); it != presets.end()) check_answer(key, *action, it->second);
  }
}

// The answers that end up in file names and generated files, once more
// after the run (a default, such as the directory name, is checked here).
void check_answers(Scenario& root) {
  for (Scenario* s : root.flatten()) {
    for (auto& [key, action] : s->actions) {
      if (!action->result.is_scenario()) check_answer(key, *action, action->result.value);
    }
  }
}

void run_init(cli::Params& p) {
  Presets presets = parse_extra_args(p.raw_args(), {"force"});
  check_presets(presets);
  // Has to come before the wizard, which would otherwise ask on an input that cannot answer.
  if (!isatty(STDIN_FILENO)) require_presets(presets);
  PlatformizerScenario scenario;
  ConsoleWizard().run(scenario, presets);
  check_answers(scenario);
  std::error_code ec;
  fs::path target = fs::absolute(p.str("project_dir", "."), ec).lexically_normal();
  // Normalizing "/work/app/." leaves "/work/app/", whose last part is empty; the parent path is
  // "/work/app". The root "/" stays as it is.
  if (target.has_filename() == false && target.has_parent_path()) target = target.parent_path();
  JinjaTemplateEngine engine(scenario, target, p.flag("force"));
  try {
    engine.run();
  } catch (const FileExistsError&) {
    // Keeps the wizard's output ahead of the message on standard error.
    std::cout.flush();
    cli::echo("Error: Some files already exist. Use --force to overwrite.", cli::Color::Red, true);
    throw Abort();
  }
}

}  // namespace

std::shared_ptr<cli::Command> make_init_command() {
  auto cmd = cli::make_command("init", "Platformize the project", run_init);
  cmd->opt(cli::flag_option("--force", "", "Overwrite existing generated files"));
  auto dir = cli::option("--project-dir", "", "Project directory", cli::Kind::Path);
  dir.default_value = ".";
  dir.show_default = true;
  cmd->opt(dir);
  // The dynamic options are not declared, so unknown ones must be let through for run_init() to
  // read from raw_args().
  cmd->allow_extras = true;
  // Passed as a function, so no tree is built until the help is wanted.
  cmd->help_epilog = dynamic_help;
  return cmd;
}

}  // namespace zelvorn::wizard
