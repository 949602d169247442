/*
 * Plays a tree of questions. run() queues a scenario's actions and passes each to
 * play_action_with_nested_scenarios, which takes the answer from the presets or from the virtual
 * play_action, stores it with handle_result and calls run() again when the answer is itself a
 * scenario. The same preset map travels down the whole recursion. The front ends supply
 * play_action, welcome and summary, while the probe also overrides the step in between, so it can
 * note keys without a preset and still walk on.
 */
#include "wizard/wizard.hpp"

#include <unistd.h>

#include <deque>
#include <iostream>

#include "cli/console.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"
#include "wizard/terminal.hpp"

namespace zelvorn::wizard {

std::optional<std::string> welcome_text(Scenario& scenario) {
  if (scenario.welcome_hook) return scenario.welcome_hook(scenario);
  return scenario.welcome;
}

// A hook takes precedence over the fixed text even when it returns nothing. The front ends call
// this from summary(), which PresetProbe leaves empty, so a probe does not run summary hooks.
std::optional<std::string> summary_text(Scenario& scenario) {
  if (scenario.summary_hook) return scenario.summary_hook(scenario);
  return scenario.summary;
}

std::string choice_text(const Answer& choice) {
  if (choice.is_scenario()) return choice.scenario->name + " - " + choice.scenario->description;
  return choice.text();
}

// ---- playing ----------------------------------------------------------------------

void AbstractWizard::play_action_with_nested_scenarios(const std::string& key, Action& action,
                                                       const Presets& defaults) {
  Answer answer;
  auto preset = defaults.find(key);
  if (preset != defaults.end()) {
    // A preset for a scenario choice must equal the scenario's bare name. The menu line of
    // choice_text, name plus description, does not match. Without a match the throw comes before
    // handle_result, so this action stores no answer.
    if (action.has_scenario_choices()) {
      const std::string wanted = Answer(preset->second).text();
      const Answer* found = nullptr;
      for (auto& choice : *action.choices) {
        if (choice.is_scenario() && choice.scenario->name == wanted) {
          found = &choice;
          break;
        }
      }
      if (!found) throw InvalidValue("Scenario '" + wanted + "' not found in choices");
      answer = *found;
    } else {
      answer = play_action(action, Answer(preset->second));
    }
  } else {
    // The default is computed only when the question is reached without a preset. Clearing the
    // function afterwards makes a second play of the same action offer the stored value instead of
    // computing it again.
    if (action.default_function) {
      action.default_value = action.default_function();
      action.default_function = nullptr;
    }
    answer = play_action(action, std::nullopt);
  }
  // The answer is stored before the chosen scenario is played, so the nested questions run with
  // their parent's result already in place.
  action.handle_result(answer);
  if (answer.is_scenario()) run(*answer.scenario, defaults);
}

Scenario& AbstractWizard::run(Scenario& scenario, const Presets& defaults) {
  welcome(scenario);
  // The queue copies the list but shares the actions: answers land in the scenario itself, while a
  // change to scenario.actions during play does not alter this run.
  std::deque<std::pair<std::string, ActionPtr>> queue(scenario.actions.begin(), scenario.actions.end());
  while (!queue.empty()) {
    auto [key, action] = queue.front();
    queue.pop_front();
    // An action that already holds a scenario and offers no choices has nothing to ask, so its
    // scenario is played directly.
    if (action->result.is_scenario() && !action->choices) {
      run(*action->result.scenario, defaults);
      continue;
    }
    try {
      play_action_with_nested_scenarios(key, *action, defaults);
    } catch (const CanceledScenarioError&) {
      // A cancellation raised while an action is played ends just the innermost run(). Its
      // remaining actions are dropped, its summary is still shown, and the enclosing scenario goes
      // on with its next action.
      break;
    }
  }
  summary(scenario);
  return scenario;
}

// ---- the plain front end ----------------------------------------------------------------

size_t SimpleConsoleWizard::select(const std::vector<std::pair<std::string, std::string>>& options,
                                   const std::string& title) {
  std::cout << "\n" << title << "\nUse Arrow Up / Arrow Down to switch options. Press Enter to confirm.\n";
  size_t current = 0;
  auto draw = [&] {
    auto& [value, description] = options[current];
    // Returning to the first column and erasing the line keeps the tail of a longer option from
    // showing behind a shorter one.
    std::cout << "\r\x1b[2K> " << value << (description.empty() ? "" : " - " + description) << std::flush;
  };
  RawMode raw;
  // Byte by byte from the descriptor (also without a terminal): a buffered
  // stream would take input that the next question reads.
  auto next = [&]() -> int { return raw.read_byte(); };
  draw();
  while (true) {
    int c = next();
    if (c < 0) throw Abort();
    // Enter arrives as CR in raw mode, while piped input ends its lines with LF, so both confirm.
    if (c == '\r' || c == '\n') break;
    // Raw input can deliver Ctrl-C as byte 3 instead of a signal. Without raw mode that byte is
    // skipped like other unknown keys.
    if (raw.active() && c == 3) throw Abort();
    // Arrow keys come as three bytes, ESC [ A or ESC O A for Up and B as the last byte for Down.
    if (c != 27) continue;
    int c2 = next();
    if (c2 != '[' && c2 != 'O') continue;
    int c3 = next();
    // Adding the size first keeps the unsigned index from going below zero. With 3 options, Up
    // from 0 gives (0 + 3 - 1) % 3 = 2, and Down from 2 gives 3 % 3 = 0.
    if (c3 == 'A') current = (current + options.size() - 1) % options.size();
    if (c3 == 'B') current = (current + 1) % options.size();
    draw();
  }
  std::cout << "\n" << std::flush;
  return current;
}

Answer SimpleConsoleWizard::play_action(Action& action, const std::optional<Answer>&) {
  if (action.choices && !action.choices->empty()) {
    std::vector<std::pair<std::string, std::string>> options;
    for (auto& choice : *action.choices) {
      if (action.has_scenario_choices()) {
        options.emplace_back(choice.scenario->name, choice.scenario->description);
      } else {
        options.emplace_back(choice.text(), "");
      }
    }
    size_t index = select(options, action.prompt);
    // The scenario choice is returned whole, since the caller descends only when is_scenario()
    // holds. A plain choice goes back as a JSON string of its text.
    if (action.has_scenario_choices()) return (*action.choices)[index];
    return Answer(json(options[index].first));
  }
  std::optional<std::string> shown;
  if (action.default_value.truthy()) shown = action.default_value.text();
  while (true) {
    std::string answer = cli::ask(action.prompt, shown);
    // validate returns a message for a bad answer and nothing for a good one. Without a validator
    // the first answer is accepted.
    auto problem = action.validate ? action.validate(answer) : std::nullopt;
    if (!problem) return Answer(json(answer));
    std::cout << "Error: " << *problem << ". Please try again.\n";
  }
}

void SimpleConsoleWizard::welcome(Scenario& scenario) {
  auto text = welcome_text(scenario);
  if (text && !text->empty()) std::cout << *text << "\n";
}

void SimpleConsoleWizard::summary(Scenario& scenario) {
  auto text = summary_text(scenario);
  if (text && !text->empty()) std::cout << *text << "\n";
}

// ---- the console front end -----------------------------------------------------------------

Answer ConsoleWizard::play_action(Action& action, const std::optional<Answer>& initial_value) {
  if (initial_value) {
    // Only drawn, not read: user_input is false, so the returned text is ignored and the preset
    // keeps its own JSON type.
    framed_prompt(action.prompt, action.description, std::nullopt, DEFAULT_PROMPT_COLOR, "cyan",
                  initial_value->text(), false);
    return *initial_value;
  }
  if (action.choices && !action.choices->empty()) {
    std::vector<std::string> options;
    for (auto& choice : *action.choices) options.push_back(choice_text(choice));
    // The menu lines are built in the order of the choices, so the selected index fits both lists.
    return (*action.choices)[selector(options, action.prompt)];
  }
  std::optional<std::string> offered;
  if (action.default_value.truthy()) offered = action.default_value.text();
  while (true) {
    std::string answer = framed_prompt(action.prompt, action.description, offered);
    auto problem = action.validate ? action.validate(answer) : std::nullopt;
    if (!problem) return Answer(json(answer));
    cli::echo("Error: " + *problem + ". Please try again.", cli::Color::Red);
  }
}

void ConsoleWizard::welcome(Scenario& scenario) {
  auto text = welcome_text(scenario);
  if (text && !text->empty()) markdown_message(*text, std::nullopt, true);
}

void ConsoleWizard::summary(Scenario& scenario) {
  auto text = summary_text(scenario);
  if (text && !text->empty()) markdown_message(*text, std::nullopt, true);
}

// ---- the probe --------------------------------------------------------------------------------

void PresetProbe::play_action_with_nested_scenarios(const std::string& key, Action& action, const Presets& defaults) {
  if (defaults.count(key)) {
    // The base class still checks a preset scenario name, so an unknown one throws InvalidValue
    // here too.
    AbstractWizard::play_action_with_nested_scenarios(key, action, defaults);
    return;
  }
  missing.push_back(key);
  // Taking the first choice lets the walk continue, so when it is a scenario, the keys missing
  // below it are noted as well. Branches behind the other choices are not visited.
  Answer answer = action.choices && !action.choices->empty() ? action.choices->front() : Answer(json(""));
  action.handle_result(answer);
  if (answer.is_scenario()) run(*answer.scenario, defaults);
}

Answer PresetProbe::play_action(Action&, const std::optional<Answer>& initial_value) {
  return initial_value.value_or(Answer(json("")));
}

}  // namespace zelvorn::wizard
