// `zelvorn init`: platformize an existing project.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wizard/wizard.hpp"

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::wizard {

// Presets from raw arguments: "--key=value", "--key value" or a bare
// "--key" (true); dashes in keys become underscores; later ones win.
Presets parse_extra_args(const std::vector<std::string>& tokens, const std::set<std::string>& ignored_keys);

// Every action key of a fresh tree with the first action that has it,
// sorted by key.
std::vector<std::pair<std::string, std::shared_ptr<Action>>> iter_all_actions(Scenario& root);

// One option per action key ("--project-type") with its help: the prompt,
// and ". " with the description when there is one.
std::vector<std::pair<std::string, std::string>> dynamic_options();

// "Dynamic options (derived from scenario actions):" and one wrapped entry
// per action key.
std::string dynamic_help();

std::shared_ptr<cli::Command> make_init_command();

}  // namespace zelvorn::wizard
