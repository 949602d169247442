// Playing a scenario tree: the rules live in AbstractWizard, the console
// front ends only ask single questions and show texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wizard/scenario.hpp"

namespace zelvorn::wizard {

// Preset answers by action key; one flat namespace across the whole tree.
using Presets = std::map<std::string, json>;

class AbstractWizard {
 public:
  virtual ~AbstractWizard() = default;

  // Answers one action from the presets or by asking, stores the answer and
  // plays a chosen scenario.
  virtual void play_action_with_nested_scenarios(const std::string& key, Action& action, const Presets& defaults);
  // Plays `scenario` and returns it with its results filled in.
  Scenario& run(Scenario& scenario, const Presets& defaults = {});
  // Asks one action; `initial_value` is a preset answer (shown, not asked).
  virtual Answer play_action(Action& action, const std::optional<Answer>& initial_value) = 0;
  virtual void welcome(Scenario& scenario) {}
  virtual void summary(Scenario& scenario) {}
};

// The welcome text of a scenario (its hook's result when it has one).
std::optional<std::string> welcome_text(Scenario& scenario);
// Runs the summary hook, if any, and returns the text to show.
std::optional<std::string> summary_text(Scenario& scenario);

// Plain line-oriented front end.
class SimpleConsoleWizard : public AbstractWizard {
 public:
  Answer play_action(Action& action, const std::optional<Answer>& initial_value) override;
  void welcome(Scenario& scenario) override;
  void summary(Scenario& scenario) override;
  // One line redrawn in place; arrow keys move, Enter chooses. Returns the
  // index into `options` (value, description).
  static size_t select(const std::vector<std::pair<std::string, std::string>>& options, const std::string& title);
};

// Framed prompts, terminal menus and Markdown panels.
class ConsoleWizard : public SimpleConsoleWizard {
 public:
  Answer play_action(Action& action, const std::optional<Answer>& initial_value) override;
  void welcome(Scenario& scenario) override;
  void summary(Scenario& scenario) override;
};

// Plays a tree without asking anything: preset answers are taken, and every
// other key is noted; in its place the first choice (or empty text) stands.
// Used to name the answers an unattended run lacks.
class PresetProbe : public AbstractWizard {
 public:
  void play_action_with_nested_scenarios(const std::string& key, Action& action, const Presets& defaults) override;
  Answer play_action(Action& action, const std::optional<Answer>& initial_value) override;
  std::vector<std::string> missing;
};

// The menu line of a scenario offered as a choice: "<name> - <description>".
std::string choice_text(const Answer& choice);

}  // namespace zelvorn::wizard
