/*
 * Reduces an answer to a yes or no or to text, looks actions up by key, and walks the tree formed
 * where an action's result is itself a scenario.
 */
#include "wizard/scenario.hpp"

#include "cli/console.hpp"

namespace zelvorn::wizard {

bool Answer::truthy() const {
  if (scenario) return true;
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_number_integer()) return value.get<long long>() != 0;
  if (value.is_number_unsigned()) return value.get<unsigned long long>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  return !value.empty();
}

std::string Answer::text() const {
  if (scenario) return scenario->name;
  if (value.is_null()) return "None";
  return cli::value_text(value);
}

void ConfirmationAction::handle_result(Answer answer) {
  // Truth is read before the move empties `answer`, and the result is stored before the throw, so
  // a declined question still keeps its answer for later readers.
  bool confirmed = answer.truthy();
  result = std::move(answer);
  if (!confirmed) throw CanceledScenarioError();
}

Action* Scenario::find(const std::string& key) const {
  for (auto& [k, a] : actions) {
    if (k == key) return a.get();
  }
  return nullptr;
}

std::vector<Scenario*> Scenario::flatten() {
  // The pointers do not own their scenarios; they are valid while the tree is alive.
  std::vector<Scenario*> out{this};
  for (auto& [key, action] : actions) {
    if (action->result.is_scenario()) {
      auto nested = action->result.scenario->flatten();
      out.insert(out.end(), nested.begin(), nested.end());
    }
  }
  return out;
}

}  // namespace zelvorn::wizard
