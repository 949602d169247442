// Walks over the whole command tree, for the generated documents (help
// dump, manual pages) and for shell completion. Whatever is registered in
// the tree shows up in all of them without further work.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

namespace zelvorn::commands {

// Builds the root command with every top-level command attached.
using RootFactory = std::function<std::shared_ptr<cli::Command>()>;

// Internal commands (names starting with "__") serve the shell scripts and
// the build; they stay out of the documents and of completion.
bool is_internal(const std::string& name);

struct Visit {
  cli::Command* command;
  std::string name;         // the name under its parent
  std::string parent_name;  // "" for the root
  std::string path;         // "zelvorn secret certificates list"
  int depth;                // 0 for the root
};

// Depth first, parents before children, children in registration order;
// a command attached under two parents is visited under each.
void walk(cli::Command& root, const std::function<void(const Visit&)>& visit);

// One parameter as the help framework sees it: options, then arguments,
// then the automatic help option.
struct Param {
  std::string name;                   // "target_dir", "project_dir", "help"
  std::vector<std::string> opts;      // "-t", "--target-dir"; an argument's own name
  std::string type;                   // "text", "integer", "boolean", "uuid", "choice", ...
  std::string default_text;           // lower case; "none" when absent
  std::string help;
  bool required = false;
};
std::vector<Param> params_of(const cli::Command& command);

// The options a command that lets extra options through reads itself, as
// its help page's dynamic section (`help_epilog`) lists them: one per
// entry "  --name: help" (wrapped entries joined again). Name and help.
std::vector<std::pair<std::string, std::string>> extra_options(const cli::Command& command);

// The framework's type name of a kind.
std::string type_name(cli::Kind kind);

}  // namespace zelvorn::commands
