// The wizard's data: questions (`Action`), ordered sets of questions
// (`Scenario`) and the answers they collect. An answer is a simple value
// (text, integer, boolean, real number, or null when unanswered) or a whole
// scenario, so one run walks a tree whose shape the answers decide.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/errors.hpp"

namespace zelvorn::wizard {

using json = nlohmann::ordered_json;

class Scenario;
using ScenarioPtr = std::shared_ptr<Scenario>;

// Base of the wizard's errors.
class ScenarioException : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// A declined confirmation: ends the scenario that holds it.
class CanceledScenarioError : public ScenarioException {
 public:
  CanceledScenarioError() : ScenarioException("Scenario cancelled by user") {}
};

// One answer: a simple value or a scenario.
struct Answer {
  json value;  // null, boolean, integer, real number or text
  ScenarioPtr scenario;

  Answer() = default;
  Answer(json v) : value(std::move(v)) {}
  Answer(const char* text) : value(text) {}
  Answer(ScenarioPtr s) : scenario(std::move(s)) {}

  bool is_scenario() const { return scenario != nullptr; }
  bool is_null() const { return !scenario && value.is_null(); }
  // Not null, not empty text, not zero, not false (a scenario is truthy).
  bool truthy() const;
  // The text form: texts as they are, booleans "True"/"False", numbers in
  // decimal, null as "None"; a scenario by its name.
  std::string text() const;
};

class Action {
 public:
  explicit Action(std::string prompt) : prompt(std::move(prompt)) {}
  virtual ~Action() = default;

  std::string prompt;
  Answer result;
  Answer default_value;
  // Yields the default when the question is really asked (then replaces
  // `default_value`); empty when the default is a plain value.
  std::function<Answer()> default_function;
  bool required = false;
  std::optional<std::vector<Answer>> choices;
  std::optional<std::string> description;
  bool sensitive = false;
  // Why a typed or preset text cannot be the answer; nothing when it can.
  std::function<std::optional<std::string>(const std::string&)> validate;

  virtual void handle_result(Answer answer) { result = std::move(answer); }
  // Whether the choices are scenarios (decided by the first one alone).
  bool has_scenario_choices() const { return choices && !choices->empty() && choices->front().is_scenario(); }
};

// A yes/no question; a false-like answer cancels the rest of its scenario.
class ConfirmationAction : public Action {
 public:
  using Action::Action;
  void handle_result(Answer answer) override;
};

using ActionPtr = std::shared_ptr<Action>;

class Scenario {
 public:
  using TextHook = std::function<std::optional<std::string>(Scenario&)>;

  explicit Scenario(std::string name, std::string description = "") : name(std::move(name)), description(std::move(description)) {}
  virtual ~Scenario() = default;

  std::string name;
  std::string description;
  // Markdown shown before the first question; `welcome_hook`, when set,
  // replaces the text.
  std::string welcome;
  TextHook welcome_hook;
  // Markdown shown after the last question. `summary_hook`, when set, runs
  // once at that point (it may change the scenario) and replaces the text;
  // an empty or null result shows nothing.
  std::string summary;
  TextHook summary_hook;
  std::vector<std::pair<std::string, ActionPtr>> actions;

  // Appends an action under `key` and returns it for further setting.
  template <class A = Action>
  std::shared_ptr<A> add(const std::string& key, std::string prompt) {
    auto a = std::make_shared<A>(std::move(prompt));
    actions.emplace_back(key, a);
    return a;
  }
  Action* find(const std::string& key) const;

  auto begin() const { return actions.begin(); }
  auto end() const { return actions.end(); }

  // This scenario, then for each action in order whose result is a
  // scenario, that scenario's flatten(): depth first, parents first.
  std::vector<Scenario*> flatten();
};

inline constexpr const char* EMPTY_TEMPLATE = "empty";

// A scenario that renders a template set (a dotted path under templates/).
class TemplateScenario : public Scenario {
 public:
  // An empty `template_name` means the scenario's name.
  TemplateScenario(std::string name, std::string description = "", std::string template_name = EMPTY_TEMPLATE)
      : Scenario(std::move(name), std::move(description)), template_name(std::move(template_name)) {
    if (this->template_name.empty()) this->template_name = this->name;
  }
  std::string template_name;
};

}  // namespace zelvorn::wizard
