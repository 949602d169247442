// Completion answers for the shell scripts: the scripts pass the words of
// the command line and print what this returns, so completion always knows
// the commands, aliases and options the program has.
#include <iostream>

#include "cli/command.hpp"
#include "commands/generated.hpp"

namespace zelvorn::commands {

namespace {

// Other kinds use up the following word, which must then not be read as a command or argument.
bool takes_value(cli::Kind kind) { return kind != cli::Kind::Flag && kind != cli::Kind::Switch; }

// An empty prefix matches every text, so an empty word at the cursor offers all candidates.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Hidden options are found as well, so a value typed after one is still skipped correctly. The
// pointer refers into the command's own option list.
const cli::Option* find_option(const cli::Command& command, const std::string& word) {
  for (const auto& o : command.options) {
    if (o.long_name == word || (!o.short_name.empty() && o.short_name == word)) return &o;
    if (o.kind == cli::Kind::Switch && cli::off_name_of(o) == word) return &o;
  }
  return nullptr;
}

void add_if(Completion& out, const std::string& current, const std::string& word, const std::string& help) {
  if (starts_with(word, current)) out.words.emplace_back(word, help);
}

// The value of an option or argument.
Completion values(bool path, const std::vector<std::string>& choices, const std::string& current,
                  const std::string& prefix = "") {
  Completion out;
  if (!choices.empty()) {
    for (const auto& c : choices) {
      if (starts_with(c, current)) out.words.emplace_back(prefix + c, "");
    }
  } else if (path) {
    out.files = true;
  }
  return out;
}

std::string first_line(const std::string& help) { return help.substr(0, help.find('\n')); }

}  // namespace

Completion complete(cli::Command& root, const std::vector<std::string>& words, const std::string& current) {
  cli::Command* command = &root;
  command->ensure_populated();
  const cli::Option* pending = nullptr;  // an option waiting for its value
  size_t positional = 0;                 // arguments of a leaf already given
  bool options_done = false;             // after "--"
  for (const auto& word : words) {
    if (pending) {
      pending = nullptr;
      continue;
    }
    if (!options_done && word == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && word.size() > 1 && word[0] == '-') {
      if (word.find('=') != std::string::npos) continue;
      const cli::Option* o = find_option(*command, word);
      if (o && takes_value(o->kind)) pending = o;
      continue;
    }
    if (command->group) {
      const cli::Child* child = command->find(word);
      if (!child && word == "help" && cli::offers_help_word(*command)) continue;  // "help COMMAND..."
      if (!child) return {};
      command = child->command.get();
      command->ensure_populated();
      continue;
    }
    ++positional;
  }

  if (pending) return values(pending->names_path(), pending->choices, current);
  if (!options_done && starts_with(current, "--") && current.find('=') != std::string::npos) {
    auto eq = current.find('=');
    const cli::Option* o = find_option(*command, current.substr(0, eq));
    if (!o || !takes_value(o->kind)) return {};
    return values(o->names_path(), o->choices, current.substr(eq + 1), current.substr(0, eq + 1));
  }
  Completion out;
  if (!options_done && starts_with(current, "-")) {
    for (const auto& o : command->options) {
      if (o.hidden) continue;
      if (!o.short_name.empty()) add_if(out, current, o.short_name, o.help);
      add_if(out, current, o.long_name, o.help);
      if (o.kind == cli::Kind::Switch) add_if(out, current, cli::off_name_of(o), o.help);
    }
    add_if(out, current, "--help", "Show this message and exit.");
    if (!command->version.empty()) add_if(out, current, "--version", "Show the version and exit.");
    for (const auto& [name, help] : extra_options(*command)) add_if(out, current, name, help);
    return out;
  }
  if (command->group) {
    for (const auto& child : command->children) {
      if (child.command->hidden || is_internal(child.name)) continue;
      std::string help = first_line(child.command->help);
      add_if(out, current, child.name, help);
      for (const auto& alias : child.aliases) add_if(out, current, alias, help);
    }
    if (command == &root && cli::offers_help_word(*command)) add_if(out, current, "help", "Show the help of a command");
    return out;
  }
  // A leaf: its next argument.
  const auto& args = command->arguments;
  if (args.empty()) return out;
  const cli::Argument& arg = positional < args.size() ? args[positional] : args.back();
  if (positional >= args.size() && !arg.variadic) return out;
  return values(arg.kind == cli::Kind::Path || arg.path_value, arg.choices, current);
}

std::shared_ptr<cli::Command> make_complete_command(RootFactory make_root) {
  // The factory is captured by value because the handler runs after this function has returned.
  auto command = cli::make_command("__complete", "Completion candidates for the shell scripts", [make_root](cli::Params& p) {
    std::string shell = p.str("shell");
    auto words = p.list("words");
    std::string current;
    if (!words.empty()) {
      // The last word is the unfinished one and must leave the list, or it would be replayed as a
      // finished word. With no words at all, the root's own candidates are listed.
      current = words.back();
      words.pop_back();
    }
    auto root = make_root();
    Completion result = complete(*root, words, current);
    bool describe = shell == "zsh" || shell == "fish";
    // The first output line tells the script how to go on: "files" asks for file names, "words"
    // announces one candidate per line. For zsh and fish a tab and the help text follow the
    // candidate.
    std::string text = result.files ? "files\n" : "words\n";
    for (auto& [word, help] : result.words) {
      text += word;
      if (describe && !help.empty()) text += "\t" + help;
      text += "\n";
    }
    std::cout << text;
  });
  // Keeps the command out of the candidates, since complete() skips hidden children.
  command->hidden = true;
  command->arg(cli::argument("SHELL", "bash, zsh or fish"));
  auto words = cli::argument("WORDS", "the words of the command line, the one at the cursor last", cli::Kind::Text, true);
  // Lets the command run with the shell name alone, the case the empty check in the handler
  // covers.
  words.required = false;
  command->arg(words);
  return command;
}

}  // namespace zelvorn::commands
