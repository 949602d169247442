// Commands whose output is generated from the command tree: the Markdown
// help dump, the manual pages and the completion answers the shell scripts
// ask for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/tree.hpp"

namespace zelvorn::commands {

// Hidden `dumphelp`: one Markdown page per command under docs/cli/ beside
// the installed data directory.
std::shared_ptr<cli::Command> make_dumphelp_command(RootFactory root);
// The page of one command (`md_base_template` filled in).
std::string help_page(cli::Command& command, const std::string& full_name, const std::string& path);
// "secret_certificates.md" for `certificates` under `secret`, "zelvorn.md" for the root.
std::string help_page_file(const std::string& parent_name, const std::string& name);

// Internal `__manpages DIR`: one roff page per command.
std::shared_ptr<cli::Command> make_manpages_command(RootFactory root);

// What the shell may put at the cursor.
struct Completion {
  bool files = false;  // complete file names (a path is expected)
  std::vector<std::pair<std::string, std::string>> words;  // candidate and its description
};
// `words` are the words after the program name before the cursor, `current`
// the (partial) word at the cursor.
Completion complete(cli::Command& root, const std::vector<std::string>& words, const std::string& current);

// Internal `__complete SHELL -- WORDS... CURRENT`: prints "files" or
// "words", then one candidate per line ("word<TAB>description" for zsh and fish).
std::shared_ptr<cli::Command> make_complete_command(RootFactory root);

}  // namespace zelvorn::commands
