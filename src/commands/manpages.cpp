// Manual pages generated from the command tree at build time: one page per
// command that has its own help ("zelvorn", "zelvorn-build", "zelvorn-iam",
// "zelvorn-iam-users-list", ...). A group's page describes the group, its
// options and every command directly under it, and names their pages.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "cli/command.hpp"
#include "cli/errors.hpp"
#include "commands/generated.hpp"

namespace fs = std::filesystem;

namespace zelvorn::commands {

namespace {

// Text safe inside roff: backslashes and dashes escaped, no line starting
// with a control character.
std::string roff(const std::string& text) {
  // The start of the text counts as the start of a line, so ".a-b" becomes "\&.a\-b". The "\&"
  // prints nothing; it only keeps the dot from being read as a request. Markup must be added
  // outside this call, since its backslashes would be escaped as well.
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// File names, the NAME section and the cross references all use this form, so a reference matches
// the file it points to: "zelvorn iam users" becomes "zelvorn-iam-users".
std::string page_name(const std::string& path) {
  std::string name = path;
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Cuts at the first newline, not at a full stop, which keeps the NAME entry on one line. Help that
// is empty or opens with a newline gives an empty string.
std::string first_sentence(const std::string& help) {
  std::string line = help.substr(0, help.find('\n'));
  return line.empty() ? "" : line;
}

// Paths under the home directory of the run that writes the pages (a
// directory of the build) are shown under "~", as they are for every user.
std::string home_relative(const std::string& text) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return text;
  // Normalised as text only; the file system is not consulted and links are not resolved.
  std::string prefix = fs::path(home).lexically_normal().string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (text == prefix) return "~";
  // The added slash makes the match stop at a directory boundary: with a home of "/home/u",
  // "/home/u/x" becomes "~/x" while "/home/u2" stays as it is.
  if (text.rfind(prefix + "/", 0) == 0) return "~" + text.substr(prefix.size());
  return text;
}

// Serves both the group's own OPTIONS section and the indented list under a command. The order is
// fixed: declared options, arguments, --help, then the extra options.
void write_options(std::string& out, const cli::Command& command) {
  for (const auto& o : command.options) {
    if (o.hidden) continue;
    out += ".TP\n\\fB" + roff(cli::option_term(o)) + "\\fR\n";
    std::string help = o.help;
    if (o.default_value && o.show_default) help += " [default: " + home_relative(*o.default_value) + "]";
    if (!o.envvar.empty()) help += " [env var: " + o.envvar + "]";
    if (o.required) help += " [required]";
    // An option without any help or notes still gets a body line, a single space, under its term.
    out += roff(help.empty() ? " " : help) + "\n";
  }
  for (const auto& a : command.arguments) {
    out += ".TP\n\\fI" + roff(upper(a.name)) + "\\fR" + (a.variadic ? "..." : "") + "\n";
    out += roff(a.help.empty() ? std::string(a.required ? "required argument" : "optional argument") : a.help) + "\n";
  }
  // Written out here with its dashes already escaped, since this literal does not pass through
  // roff().
  out += ".TP\n\\fB\\-\\-help\\fR\nShow this message and exit.\n";
  // Options the command reads itself (its help's dynamic section).
  for (const auto& [name, help] : extra_options(command)) {
    out += ".TP\n\\fB" + roff(name) + "\\fR \\fITEXT\\fR\n" + roff(help) + "\n";
  }
}

std::string synopsis(cli::Command& command, const std::string& path) {
  std::string usage = cli::usage_line(command, path);
  const std::string prefix = "Usage: " + path;
  std::string rest = usage.rfind(prefix, 0) == 0 ? usage.substr(prefix.size()) : usage;
  return ".SH SYNOPSIS\n\\fB" + roff(path) + "\\fR" + roff(rest) + "\n";
}

// The title, name, synopsis, description and options of a command's page.
std::string page_head(const Visit& visit, const std::string& date) {
  cli::Command& command = *visit.command;
  std::string name = page_name(visit.path);
  std::string out;
  out += ".TH \"" + upper(name) + "\" \"1\" \"" + date + "\" \"zelvorn " + std::string(app::version_info) +
         "\" \"Zelvorn Manual\"\n";
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(first_sentence(command.help)) + "\n";
  out += synopsis(command, visit.path);
  out += ".SH DESCRIPTION\n" + roff(command.help) + "\n";
  out += ".SH OPTIONS\n";
  write_options(out, command);
  return out;
}

void write_see_also(std::string& out, const Visit& visit, std::vector<std::string> see_also) {
  if (visit.depth > 0) {
    std::string parent_path = visit.path.substr(0, visit.path.rfind(' '));
    see_also.insert(see_also.begin(), page_name(parent_path));
  }
  if (see_also.empty()) return;
  out += ".SH SEE ALSO\n";
  for (size_t i = 0; i < see_also.size(); ++i) {
    out += "\\fB" + roff(see_also[i]) + "\\fR(1)" + (i + 1 < see_also.size() ? ",\n" : "\n");
  }
}

// A command without subcommands: its own page, pointing back at its group.
std::string command_page(const Visit& visit, const std::string& date) {
  std::string out = page_head(visit, date);
  write_see_also(out, visit, {});
  return out;
}

std::string group_page(const Visit& group, const std::string& date) {
  cli::Command& command = *group.command;
  std::string out = page_head(group, date);
  std::vector<std::string> see_also;
  if (!command.children.empty()) out += ".SH COMMANDS\n";
  for (const auto& child : command.children) {
    if (child.command->hidden || is_internal(child.name)) continue;
    cli::Command& sub = *child.command;
    sub.ensure_populated();
    std::string sub_path = group.path + " " + child.name;
    std::string title = "\\fB" + roff(child.name) + "\\fR";
    if (!child.aliases.empty()) {
      std::string joined;
      for (size_t i = 0; i < child.aliases.size(); ++i) joined += (i ? ", " : "") + child.aliases[i];
      title += " (alias: " + roff(joined) + ")";
    }
    out += ".SS " + title + "\n";
    out += roff(first_sentence(sub.help)) + "\n.PP\n";
    if (!sub.group) {
      std::string usage = cli::usage_line(sub, sub_path);
      out += ".nf\n" + roff(usage.substr(usage.rfind("Usage: ", 0) == 0 ? 7 : 0)) + "\n.fi\n.PP\n";
    }
    out += "See \\fB" + roff(page_name(sub_path)) + "\\fR(1).\n";
    see_also.push_back(page_name(sub_path));
  }
  write_see_also(out, group, see_also);
  return out;
}

}  // namespace

std::shared_ptr<cli::Command> make_manpages_command(RootFactory make_root) {
  auto command = cli::make_command("__manpages", "Writes a manual page per command", [make_root](cli::Params& p) {
    fs::path dir = p.str("directory");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw CommandError("Cannot create " + dir.string() + ": " + ec.message());
    // Pages carry the build's date only when asked (reproducible builds).
    std::string date = p.str("date");
    auto root = make_root();
    walk(*root, [&](const Visit& v) {
      if (v.command->hidden) return;
      fs::path file = dir / (page_name(v.path) + ".1");
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << (v.command->group ? group_page(v, date) : command_page(v, date));
      if (!out.flush()) throw CommandError("Cannot write " + file.string());
    });
  });
  command->hidden = true;
  command->arg(cli::argument("DIRECTORY", "where the pages go", cli::Kind::Path));
  command->opt(cli::text_option("--date", "", "date shown in the pages' footer", std::string()));
  return command;
}

}  // namespace zelvorn::commands
