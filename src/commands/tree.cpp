/*
 * Turns the command tree into flat data: `walk` hands a visitor one record per command, while
 * `params_of` and `extra_options` describe the parameters of a single command. The walk fills in
 * each group just before descending into it, so groups may be populated lazily. Names, types and
 * defaults are normalised to text here, giving consumers a uniform form.
 */
#include "commands/tree.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zelvorn::commands {

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool is_internal(const std::string& name) { return name.rfind("__", 0) == 0; }

static void walk_from(const Visit& at, const std::function<void(const Visit&)>& visit) {
  visit(at);
  cli::Command& command = *at.command;
  if (!command.group) return;
  // Must run before `children` is read, since a group's children may not be filled in until then.
  command.ensure_populated();
  for (const auto& child : command.children) {
    // Skipping here drops the whole subtree below an internal command, not just the command
    // itself.
    if (is_internal(child.name)) continue;
    walk_from(Visit{child.command.get(), child.name, at.name, at.path + " " + child.name, at.depth + 1}, visit);
  }
}

void walk(cli::Command& root, const std::function<void(const Visit&)>& visit) {
  walk_from(Visit{&root, root.name, "", root.name, 0}, visit);
}

std::string type_name(cli::Kind kind) {
  switch (kind) {
    case cli::Kind::Flag:
    case cli::Kind::Switch:
      return "boolean";
    case cli::Kind::Real:
      return "float";
    case cli::Kind::Int:
      return "integer";
    case cli::Kind::Uuid:
      return "uuid";
    case cli::Kind::Path:
      return "path";
    case cli::Kind::Choice:
      return "choice";
    default:
      return "text";
  }
}

static std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Option defaults are lowercased, so "Core" is shown as "core". Without a default, flags and
// switches show "false" and other kinds "none".
std::vector<Param> params_of(const cli::Command& command) {
  std::vector<Param> out;
  for (const auto& o : command.options) {
    Param p;
    p.name = o.key();
    if (!o.short_name.empty()) p.opts.push_back(o.short_name);
    p.opts.push_back(o.long_name);
    p.type = type_name(o.kind);
    if (o.default_value) {
      p.default_text = lower(*o.default_value);
    } else {
      p.default_text = o.kind == cli::Kind::Flag || o.kind == cli::Kind::Switch ? "false" : "none";
    }
    p.help = o.help;
    p.required = o.required;
    out.push_back(std::move(p));
  }
  for (const auto& a : command.arguments) {
    Param p;
    p.name = lower(a.name);
    p.opts.push_back(p.name);
    // A choice list on an argument overrides its declared kind, whereas options take their type
    // from the kind alone.
    p.type = a.choices.empty() ? type_name(a.kind) : "choice";
    p.default_text = a.default_value ? lower(*a.default_value) : "none";
    p.help = a.help;
    p.required = a.required;
    out.push_back(std::move(p));
  }
  out.push_back(Param{"help", {"--help"}, "boolean", "false", "Show this message and exit.", false});
  return out;
}

std::vector<std::pair<std::string, std::string>> extra_options(const cli::Command& command) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!command.allow_extras || !command.help_epilog) return out;
  std::istringstream lines(command.help_epilog());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0 && !out.empty()) {  // a wrapped entry goes on
      out.back().second += " " + line.substr(line.find_first_not_of(' '));
      continue;
    }
    auto colon = line.find(": ");
    // Headings and other prose are passed over. In "  --name: text" the colon is at index 8, so
    // the name is the 6 characters from index 2, "--name", and the help starts at index 10.
    if (line.rfind("  --", 0) != 0 || colon == std::string::npos) continue;
    out.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
  }
  return out;
}

}  // namespace zelvorn::commands
