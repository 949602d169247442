// Top-level utility commands: `hello`, `introduction`, `autocomplete_help`,
// `autocomplete`, `ready_api` and the hidden `openapi`.
#pragma once

#include <memory>
#include <string>

namespace zelvorn::cli {
struct Command;
}

namespace zelvorn::commands {

std::shared_ptr<cli::Command> make_hello_command();
std::shared_ptr<cli::Command> make_introduction_command();
std::shared_ptr<cli::Command> make_autocomplete_help_command();
std::shared_ptr<cli::Command> make_autocomplete_command();
std::shared_ptr<cli::Command> make_ready_api_command();
std::shared_ptr<cli::Command> make_openapi_command();

// The Markdown text `introduction` shows.
std::string introduction_text();

// Name of the shell that started the program: the parent process's name,
// or the grandparent's when the parent is a launcher (not bash or zsh) that
// bash or zsh started; from `ps` when /proc cannot tell; else "unknown".
std::string get_shell_process_name();

}  // namespace zelvorn::commands
