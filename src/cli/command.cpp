// The declarative command layer over CLI11: selection of the branch a run
// needs, help pages, parsing, dispatch and the one place where failures turn
// into messages and exit statuses.
#include "cli/command.hpp"

#include <CLI/CLI.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <iostream>
#include <sstream>

#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/signals.hpp"
#include "jsonschema/load.hpp"

namespace zelvorn::cli {

// ---- model ------------------------------------------------------------------

std::string Option::key() const {
  // The key under which Params stores the option: "--dry-run" becomes "dry_run".
  std::string k = long_name;
  while (!k.empty() && k.front() == '-') k.erase(k.begin());
  std::replace(k.begin(), k.end(), '-', '_');
  return k;
}

// Decides whether the word after an option is its value, which run() must know to avoid taking
// that value for a subcommand.
static bool takes_value(Kind kind) { return kind != Kind::Flag && kind != Kind::Switch; }

Command& Command::add(CommandPtr child, std::vector<std::string> aliases, std::string as_name) {
  std::string name = as_name.empty() ? child->name : std::move(as_name);
  if (!aliases.empty() && name.empty()) throw std::logic_error("Command has no name.");
  for (auto& existing : children) {
    // A second registration under a name replaces the first in its position, aliases included, so
    // find() has one match for a name.
    if (existing.name == name) {
      existing.command = std::move(child);
      existing.aliases = std::move(aliases);
      return *this;
    }
  }
  children.push_back(Child{std::move(child), std::move(name), std::move(aliases)});
  return *this;
}

void Command::ensure_populated() {
  if (populate) {
    // The callback is taken out and cleared before it runs, so it runs at most once, and a find()
    // or help_text() call on this command from inside it does not start it again.
    auto fill = std::move(populate);
    populate = nullptr;
    fill(*this);
  }
}

std::string Command::resolve_alias(const std::string& word) const {
  // A later registration of the same alias wins.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (std::find(it->aliases.begin(), it->aliases.end(), word) != it->aliases.end()) return it->name;
  }
  return word;
}

const Child* Command::find(const std::string& word) {
  ensure_populated();
  // Aliases are resolved before names, so a word that is one child's alias and another child's
  // name selects the child with the alias. The returned pointer points into `children`, and a
  // later add() can invalidate it.
  std::string name = resolve_alias(word);
  for (auto& child : children) {
    if (child.name == name) return &child;
  }
  return nullptr;
}

CommandPtr make_command(std::string name, std::string help, Handler handler) {
  auto c = std::make_shared<Command>();
  c->name = std::move(name);
  c->help = std::move(help);
  c->handler = std::move(handler);
  return c;
}

CommandPtr make_group(std::string name, std::string help) {
  auto c = make_command(std::move(name), std::move(help));
  c->group = true;
  return c;
}

// ---- option builders ----------------------------------------------------------

Option option(std::string long_name, std::string short_name, std::string help, Kind kind) {
  Option o;
  o.long_name = std::move(long_name);
  o.short_name = std::move(short_name);
  o.help = std::move(help);
  o.kind = kind;
  return o;
}

Argument argument(std::string name, std::string help, Kind kind, bool variadic) {
  Argument a;
  a.name = std::move(name);
  a.help = std::move(help);
  a.kind = kind;
  a.variadic = variadic;
  return a;
}

Option text_option(std::string long_name, std::string short_name, std::string help,
                   std::optional<std::string> default_value, bool required) {
  Option o = option(std::move(long_name), std::move(short_name), std::move(help));
  o.default_value = std::move(default_value);
  o.required = required;
  return o;
}

Option uuid_option(std::string long_name, std::string short_name, std::string help, bool required) {
  Option o = text_option(std::move(long_name), std::move(short_name), std::move(help), std::nullopt, required);
  o.kind = Kind::Uuid;
  return o;
}

Option flag_option(std::string long_name, std::string short_name, std::string help, bool on_by_default) {
  Option o = option(std::move(long_name), std::move(short_name), std::move(help), Kind::Flag);
  if (on_by_default) o.default_value = "true";
  return o;
}

// ---- params -------------------------------------------------------------------

std::optional<std::string> Params::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::string Params::str(const std::string& key, const std::string& fallback) const {
  auto v = get(key);
  return v ? *v : fallback;
}

bool Params::flag(const std::string& key) const {
  auto v = get(key);
  // collect() stores flags as the texts "true" and "false"; an absent key reads as false, as does
  // any other text.
  return v && *v == "true";
}

std::vector<std::string> Params::list(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// A real number's value: the nearest double, so a value too small for one
// gives zero or a subnormal; nullopt when the text is not a number or its
// magnitude is too large for a double.
static std::optional<double> real_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtod sets errno on a range error but does not clear it, so an old value would look like a
  // new error.
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // ERANGE can be reported for underflow as well, so the infinity test is what separates the two:
  // "1e400" is refused while "1e-400" passes as zero.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

std::optional<double> Params::real(const std::string& key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  auto value = real_value(*v);
  // The parser has checked command-line values, but one from an environment variable or a default
  // reaches this point unchecked.
  if (!value) throw UsageError("'" + *v + "' is not a real number in range.");
  return value;
}

std::optional<long long> Params::integer(const std::string& key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  return std::stoll(*v);
}

ContextObject& Params::ctx() const {
  // Every level's Params points at the same slot in run(), which starts out empty, so a call
  // before it has been filled throws.
  if (!ctx_slot_ || !*ctx_slot_) throw std::logic_error("the run's context is not built yet");
  return **ctx_slot_;
}

// ---- help -----------------------------------------------------------------------

namespace {

// Two columns less than the terminal, between 50 and 78: a 200-column terminal gives 78 and a
// 40-column one gives 50.
int formatter_width() { return std::max(std::min(terminal_width(), 80) - 2, 50); }

std::string metavar_of(const Option& o) {
  if (!o.metavar.empty()) return o.metavar;
  switch (o.kind) {
    case Kind::Flag:
    case Kind::Switch:
      return "";
    case Kind::Real:
      return "FLOAT";
    case Kind::Int:
      return "INTEGER";
    case Kind::Uuid:
      return "UUID";
    case Kind::Path:
      return "PATH";
    case Kind::Choice: {
      std::string s = "[";
      for (size_t i = 0; i < o.choices.size(); ++i) s += (i ? "|" : "") + o.choices[i];
      return s + "]";
    }
    default:
      return "TEXT";
  }
}


// Breaks at white space only: a word longer than `width` gets a line to itself, runs of blanks
// collapse to one, and blank text gives no lines.
std::vector<std::string> wrap_words(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string word, line;
  while (in >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Writes a two-column definition list the way the classic help formatter does.
void write_dl(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows,
              int width, size_t col_max = 30) {
  size_t first = 0;
  // Terms count for at most col_max, so one long term does not push the column out. With terms of
  // 6 and 40 characters the column is 30 + 2 = 32 wide; the long one overflows it and its
  // description starts on the next line, at the same indentation.
  for (auto& [term, _] : rows) first = std::max(first, std::min(term.size(), col_max));
  first += 2;
  for (auto& [term, desc] : rows) {
    out += "  " + term;
    if (desc.empty()) {
      out += "\n";
      continue;
    }
    // The subtraction is done in int because it can go negative in a narrow layout; ten columns
    // are kept in any case. A width of 78 and a first column of 32 leave 44.
    size_t text_width = std::max<int>(width - static_cast<int>(first) - 2, 10);
    auto lines = wrap_words(desc, text_width);
    if (term.size() <= first - 2) {
      out += std::string(first - term.size(), ' ');
    } else {
      out += "\n" + std::string(first + 2, ' ');
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += std::string(first + 2, ' ');
      out += lines[i] + "\n";
    }
  }
}

}  // namespace

std::string off_name_of(const Option& o) {
  if (!o.off_name.empty()) return o.off_name;
  // Expects a long name that starts with "--", which is cut off here: "--color" gives
  // "--no-color".
  return "--no-" + o.long_name.substr(2);
}

std::string option_term(const Option& o) {
  if (o.kind == Kind::Switch) return o.long_name + " / " + off_name_of(o);
  std::string term = o.short_name.empty() ? o.long_name : o.short_name + ", " + o.long_name;
  auto mv = metavar_of(o);
  if (!mv.empty()) term += " " + mv;
  return term;
}

// First sentence of the help text (with its period), or the text shortened
// to `limit` characters with "..." when it has no sentence end in reach.
static std::string short_help(const std::string& help, size_t limit) {
  std::string text = help.substr(0, help.find("\n\n"));
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "";
  size_t total = 0;
  size_t i = 0;
  bool truncated = false;
  for (; i < words.size(); ++i) {
    total += words[i].size() + (i > 0 ? 1 : 0);
    if (total > limit) {
      truncated = true;
      break;
    }
    // Any word ending in a period closes the sentence, so an abbreviation such as "e.g." ends the
    // text there too.
    if (words[i].back() == '.') {
      std::string out;
      for (size_t k = 0; k <= i; ++k) out += (k ? " " : "") + words[k];
      return out;
    }
    // The limit is used up exactly while words remain, so room for the dots has to be made below.
    if (total == limit && i + 1 != words.size()) {
      truncated = true;
      break;
    }
  }
  std::string out;
  if (!truncated) {
    for (size_t k = 0; k < words.size(); ++k) out += (k ? " " : "") + words[k];
    return out;
  }
  // Adds the three dots and drops words from the end until all fits. "Show the build status" with
  // limit 12 stops at "build" with total 14; 17 minus 6 is 11, so "Show the..." is returned.
  total += 3;
  while (i > 0) {
    total -= words[i].size() + 1;
    if (total <= limit) break;
    --i;
  }
  for (size_t k = 0; k < i; ++k) out += (k ? " " : "") + words[k];
  return out + "...";
}

// The arguments of a usage line: "PATH", "[DIR]", "NAMES...".
std::string usage_arguments(const Command& command) {
  std::string out;
  for (const auto& a : command.arguments) {
    std::string n = a.name;
    std::transform(n.begin(), n.end(), n.begin(), ::toupper);
    if (a.variadic) n += "...";
    out += " " + (a.required ? n : "[" + n + "]");
  }
  return out;
}

std::string help_text(Command& command, const std::string& command_path) {
  command.ensure_populated();
  const int width = formatter_width();
  std::string out = "Usage: " + command_path;
  if (!command.options.empty() || true) out += " [OPTIONS]";
  out += usage_arguments(command);
  if (command.group) out += " COMMAND [ARGS]...";
  out += "\n";
  if (!command.help.empty()) {
    out += "\n";
    std::istringstream paragraphs(command.help);
    std::string para, line;
    std::vector<std::string> paras;
    while (std::getline(paragraphs, line)) {
      if (line.empty()) {
        if (!para.empty()) paras.push_back(para);
        para.clear();
      } else {
        para += (para.empty() ? "" : " ") + line;
      }
    }
    if (!para.empty()) paras.push_back(para);
    for (size_t i = 0; i < paras.size(); ++i) {
      if (i) out += "\n";
      for (auto& l : wrap_words(paras[i], width - 2)) out += "  " + l + "\n";
    }
  }
  std::vector<std::pair<std::string, std::string>> opts;
  for (auto& o : command.options) {
    if (o.hidden) continue;
    std::string term = option_term(o);
    std::string desc = o.help;
    std::vector<std::string> extras;
    if (o.show_default && o.default_value) {
      std::string d = *o.default_value;
      if (o.kind == Kind::Switch) d = d == "true" ? o.long_name.substr(2) : off_name_of(o).substr(2);
      extras.push_back("default: " + d);
    }
    if (!o.envvar.empty()) extras.push_back("env var: " + o.envvar);
    if (o.required) extras.push_back("required");
    if (!extras.empty()) {
      std::string e;
      for (size_t i = 0; i < extras.size(); ++i) e += (i ? "; " : "") + extras[i];
      desc += (desc.empty() ? "[" : "  [") + e + "]";
    }
    opts.emplace_back(term, desc);
  }
  opts.emplace_back("--help", "Show this message and exit.");
  out += "\nOptions:\n";
  write_dl(out, opts, width);

  if (command.group) {
    std::vector<const Child*> sorted;
    for (auto& c : command.children) sorted.push_back(&c);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    size_t max_len = 0;
    for (auto* c : sorted) max_len = std::max(max_len, c->name.size());
    size_t limit = std::max<int>(width - 6 - static_cast<int>(max_len), 0);
    std::vector<std::pair<std::string, std::string>> rows;
    for (auto* c : sorted) {
      if (c->command->hidden) continue;
      std::string shown = c->name;
      if (!c->aliases.empty() && command.aliased) {
        auto aliases = c->aliases;
        std::sort(aliases.begin(), aliases.end());
        std::string joined;
        for (size_t i = 0; i < aliases.size(); ++i) joined += (i ? "," : "") + aliases[i];
        shown += " (" + joined + ")";
      }
      rows.emplace_back(shown, short_help(c->command->help, limit));
    }
    if (!rows.empty()) {
      out += "\nCommands:\n";
      write_dl(out, rows, width);
    }
  }
  if (command.help_epilog) out += "\n" + command.help_epilog() + "\n";
  return out;
}

// ---- running ----------------------------------------------------------------

namespace {

// One command of the selected chain, from the root down to the last subcommand. run() takes
// pointers to the `params` of earlier levels, so the vector of levels must not grow after that.
struct Level {
  Command* command;
  std::string path;
  Params params;
};

const Option* find_long(const Command& c, const std::string& name) {
  for (auto& o : c.options) {
    if (o.long_name == name) return &o;
    if (o.kind == Kind::Switch && off_name_of(o) == name) return &o;
  }
  return nullptr;
}

// Whether a short-option word ("-r", "-sr", "-ojson") leaves its value to
// the next word: in a cluster of flags, the first letter naming an option
// that takes a value ends the cluster and takes the rest of the word, or the
// next word when nothing is left.
bool short_takes_next_word(const Command& c, const std::string& token) {
  for (size_t p = 1; p < token.size(); ++p) {
    const Option* found = nullptr;
    for (auto& o : c.options) {
      if (o.short_name.size() == 2 && o.short_name[1] == token[p]) found = &o;
    }
    if (!found) return false;
    if (takes_value(found->kind)) return p + 1 == token.size();
  }
  return false;
}

void usage_error(const std::string& path, const std::string& message, const Command* command = nullptr) {
  std::cerr << "Usage: " << path << " [OPTIONS]" << (command ? usage_arguments(*command) : "")
            << "\nTry '" << path << " --help' for help.\n\nError: " << message << "\n";
}

bool is_uuid_text(std::string s, std::string& canonical) {
  // The prefixes are removed in this order, so "urn:uuid:{...}" loses all its wrapping. Hyphens
  // are ignored wherever they stand; what counts is that 32 hexadecimal digits remain. `canonical`
  // is written only on success.
  for (const char* prefix : {"urn:", "uuid:"}) {
    if (s.rfind(prefix, 0) == 0) s = s.substr(std::strlen(prefix));
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
  std::string hex;
  for (char ch : s) {
    if (ch == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (hex.size() != 32) return false;
  canonical = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
              "-" + hex.substr(20);
  return true;
}

std::string cli_names(const Option& o) {
  std::string names;
  // Only one-letter short names go to CLI11; run() has already rewritten longer ones such as
  // "-vvv" to the long name.
  if (o.short_name.size() == 2) names = o.short_name + ",";
  names += o.long_name;
  return names;
}

// Accepts a UUID in any of its text forms and stores the canonical one.
CLI::Validator uuid_validator() {
  return CLI::Validator(
      [](std::string& v) -> std::string {
        std::string canonical;
        if (!is_uuid_text(v, canonical)) return "'" + v + "' is not a valid UUID.";
        v = canonical;
        return {};
      },
      "UUID");
}

// Binds one command level's options and arguments to CLI11, storing the
// results in `store` for collection after parsing.
struct Bound {
  // Exactly one of these two is set, and collect() tells options from arguments by it. Both point
  // into the command's own vectors, which must not change before collection is over.
  const Option* option = nullptr;
  const Argument* argument = nullptr;
  CLI::Option* cli = nullptr;
  std::string single;
  std::vector<std::string> many;
  bool flag_value = false;
};

void bind_level(CLI::App& app, Command& command, std::vector<std::unique_ptr<Bound>>& store) {
  // Removes CLI11's own help flag; run() handles "--help" before this parser is used.
  app.set_help_flag();
  app.allow_windows_style_options(false);
  if (command.allow_extras) app.allow_extras();
  for (auto& o : command.options) {
    // CLI11 keeps references to the fields of this object and writes to them while parsing, so
    // each one lives on the heap, where a growing `store` does not move it.
    auto b = std::make_unique<Bound>();
    b->option = &o;
    CLI::Option* opt = nullptr;
    switch (o.kind) {
      case Kind::Flag:
        // A flag takes no value: "--flag=yes" is refused.
        opt = app.add_flag(cli_names(o), b->flag_value, o.help)->disable_flag_override();
        break;
      case Kind::Switch:
        // The "!" makes CLI11 store false for the off name, so both names write to the one
        // variable.
        opt = app.add_flag(cli_names(o) + ",!" + off_name_of(o), b->flag_value, o.help)->disable_flag_override();
        break;
      case Kind::Multi:
        // One value per occurrence, any number of occurrences.
        opt = app.add_option(cli_names(o), b->many, o.help)
                  ->allow_extra_args(false)
                  ->expected(1)
                  ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
      default:
        opt = app.add_option(cli_names(o), b->single, o.help);
        // Repeating the option is allowed and the last value wins; CLI11 would refuse it
        // otherwise.
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        break;
    }
    switch (o.kind) {
      case Kind::Real: {
        opt->check(CLI::Number);
        opt->check(CLI::Validator(
            [](std::string& v) -> std::string {
              if (real_value(v)) return {};
              return v + " is out of the range of a real number.";
            },
            "FLOAT"));
        if (o.min) {
          double min = *o.min;
          opt->check(CLI::Validator(
              [min](std::string& v) -> std::string {
                // The validators run in the order they were added, so the text has already been
                // found to be a number and the optional can be dereferenced.
                if (*real_value(v) >= min) return {};
                std::ostringstream bound;
                bound << min;
                return v + " is not in the range x>=" + bound.str() + ".";
              },
              "FLOAT"));
        }
        break;
      }
      case Kind::Int:
        opt->check(CLI::Validator(
            [](std::string& v) -> std::string {
              try {
                // stoll throws for text without a number and for overflow, which the catch turns
                // into the message below; `pos` finds trailing text, as in "12x", where it stops
                // at 2.
                size_t pos = 0;
                (void)std::stoll(v, &pos);
                if (pos == v.size()) return {};
              } catch (...) {
              }
              return "'" + v + "' is not a valid integer.";
            },
            "INTEGER"));
        break;
      case Kind::Uuid:
        // A transform replaces the stored text as well as checking it, so a typed value reaches
        // the handler in its canonical form.
        opt->transform(uuid_validator());
        break;
      case Kind::Choice:
        // Matching ignores case, and the stored value takes the spelling of the listed choice.
        opt->transform(CLI::IsMember(o.choices, CLI::ignore_case));
        break;
      case Kind::Path:
        if (o.no_directory) {
          opt->check(CLI::Validator(
              [](std::string& v) -> std::string {
                if (std::filesystem::is_directory(v)) return "File '" + v + "' is a directory.";
                return {};
              },
              "PATH"));
        }
        break;
      default:
        break;
    }
    if (o.required) opt->required();
    b->cli = opt;
    store.push_back(std::move(b));
  }
  for (auto& a : command.arguments) {
    auto b = std::make_unique<Bound>();
    b->argument = &a;
    std::string name = a.name;
    // collect() lower-cases the name in the same way, so this is also the key handlers use.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    CLI::Option* opt = a.variadic ? app.add_option(name, b->many, a.help) : app.add_option(name, b->single, a.help);
    if (!a.choices.empty()) opt->transform(CLI::IsMember(a.choices, CLI::ignore_case));
    if (a.kind == Kind::Uuid) opt->transform(uuid_validator());
    if (a.required) opt->required();
    b->cli = opt;
    store.push_back(std::move(b));
  }
}

// A flag's value from the environment: 1/true/yes/on and 0/false/no/off/empty,
// in any case; anything else is a usage error naming the variable.
bool env_flag(const std::string& variable, const std::string& value) {
  std::string v;
  for (unsigned char c : value) v += static_cast<char>(std::tolower(c));
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v.empty() || v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw UsageError("Invalid value for environment variable " + variable + ": '" + value +
                   "' (use 1, true, yes, on or 0, false, no, off)");
}

// Settles each option's value in the order command line, environment, default; arguments have no
// environment step. `given_` records only what was typed, so a handler can tell an explicit value
// from a default equal to it. A flag without any source becomes "false", while a switch without a
// default stays absent.
void collect(Params& params, const std::vector<std::unique_ptr<Bound>>& store) {
  for (auto& b : store) {
    if (b->option) {
      const Option& o = *b->option;
      const std::string key = o.key();
      bool given = b->cli->count() > 0;
      if (given) {
        params.given_.insert(key);
        if (o.kind == Kind::Flag || o.kind == Kind::Switch) {
          params.values_[key] = {b->flag_value ? "true" : "false"};
        } else if (o.kind == Kind::Multi) {
          params.values_[key] = b->many;
        } else {
          params.values_[key] = {b->single};
        }
        continue;
      }
      if (!o.envvar.empty()) {
        const char* env = std::getenv(o.envvar.c_str());
        if (env && (o.kind == Kind::Flag || o.kind == Kind::Switch)) {
          params.values_[key] = {env_flag(o.envvar, env) ? "true" : "false"};
          continue;
        }
        // An empty variable counts as unset here and falls through to the default, whereas for a
        // flag it means false and overrides the default.
        if (env && *env) {
          params.values_[key] = {env};
          continue;
        }
      }
      if (o.default_value) {
        params.values_[key] = {*o.default_value};
      } else if (o.kind == Kind::Flag) {
        params.values_[key] = {"false"};
      }
    } else {
      std::string key = b->argument->name;
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      if (b->cli->count() > 0) {
        params.given_.insert(key);
        if (b->argument->variadic) {
          params.values_[key] = b->many;
        } else {
          params.values_[key] = {b->single};
        }
      } else if (b->argument->default_value) {
        params.values_[key] = {*b->argument->default_value};
      }
    }
  }
}

int report(const std::function<void()>& body, const std::string& usage_path, const Command* command = nullptr) {
  try {
    body();
    return 0;
  } catch (const HttpError& e) {
    echo("Error: [" + std::to_string(e.status()) + "] " + e.body(), Color::Red);
  } catch (const TransportError& e) {
    if (e.status()) {
      echo("Error: [" + std::to_string(*e.status()) + "] " + e.body(), Color::Red);
    } else {
      echo(std::string("Error: ") + e.what(), Color::Red);
    }
  } catch (const ZelvornException& e) {
    echo(std::string("Error: ") + e.what(), Color::Red);
  } catch (const InvalidValue& e) {
    echo(std::string("Error: ") + e.what(), Color::Red);
  } catch (const FileNotFound& e) {
    echo(std::string("Error: ") + e.what(), Color::Red);
  } catch (const jsonschema::LoadError& e) {  // a YAML or JSON document that does not parse
    echo(std::string("Error: ") + e.what(), Color::Red);
  } catch (const TimeoutError& e) {
    echo(std::string("Error: ") + e.what(), Color::Red);
  } catch (const std::filesystem::filesystem_error& e) {
    echo(std::string("Error: ") + e.what(), Color::Red);
  } catch (const CommandError& e) {
    std::cout.flush();
    echo(std::string("Error: ") + e.what(), Color::None, true);
  } catch (const UsageError& e) {
    std::cout.flush();
    usage_error(usage_path, e.what(), command);
    return 2;
  } catch (const Interrupted& e) {
    echo(std::string("Error: ") + e.what(), Color::Red);
    return e.status();
  } catch (const Abort& e) {
    std::cout.flush();
    std::cerr << "\nAborted!\n";
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zelvorn: unexpected failure: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace

int run(Command& root, const std::vector<std::string>& input_args) {
  std::vector<std::string> args = input_args;
  std::vector<Level> levels;
  levels.push_back(Level{&root, root.name, {}});

  // Select the branch: walk the words, skipping each level's options, and
  // populate only the commands that are selected.
  size_t i = 0;
  std::string unknown_word;
  bool stop_at_dashdash = false;
  while (true) {
    Command& cur = *levels.back().command;
    cur.ensure_populated();
    bool help = false;
    std::optional<size_t> word;
    for (size_t j = i; j < args.size(); ++j) {
      const std::string& a = args[j];
      if (a == "--") {
        stop_at_dashdash = true;
        break;
      }
      if (a == "--help") {
        help = true;
        break;
      }
      if (a.rfind("--", 0) == 0) {
        if (a.find('=') != std::string::npos) continue;
        const Option* o = find_long(cur, a);
        if (o && takes_value(o->kind)) ++j;
        continue;
      }
      if (a.size() > 1 && a[0] == '-') {
        // Multi-letter short names ("-vvv") are matched as a whole.
        bool whole = false;
        for (auto& o : cur.options) {
          if (o.short_name.size() > 2 && o.short_name == a) {
            args[j] = o.long_name;
            whole = true;
          }
        }
        if (whole) continue;
        if (short_takes_next_word(cur, a)) ++j;
        continue;
      }
      if (cur.group) {
        word = j;
        break;
      }
    }
    if (help) {
      std::cout << help_text(cur, levels.back().path);
      return 0;
    }
    if (!cur.group || !word || stop_at_dashdash) break;
    const Child* child = cur.find(args[*word]);
    if (!child) {
      unknown_word = args[*word];
      // Options before the word are still checked by the parser below.
      args.resize(*word + 1);
      break;
    }
    args[*word] = child->name;
    levels.push_back(Level{child->command.get(), levels.back().path + " " + child->name, {}});
    i = *word + 1;
  }

  // Build the parser for the selected chain only.
  CLI::App app{"", root.name};
  std::vector<std::vector<std::unique_ptr<Bound>>> bound(levels.size());
  std::vector<CLI::App*> apps{&app};
  bind_level(app, *levels[0].command, bound[0]);
  for (size_t k = 1; k < levels.size(); ++k) {
    const std::string& name = levels[k].path.substr(levels[k].path.rfind(' ') + 1);
    CLI::App* sub = apps.back()->add_subcommand(name, "");
    bind_level(*sub, *levels[k].command, bound[k]);
    apps.push_back(sub);
  }
  std::string usage_path = levels.back().path;
  if (!unknown_word.empty()) {
    // Let the parser complain about bad options first, as it would in order.
    std::vector<std::string> before(args.begin(), args.end() - 1);
    std::reverse(before.begin(), before.end());
    try {
      app.parse(before);
    } catch (const CLI::ParseError& e) {
      usage_error(usage_path, e.what());
      return 2;
    }
    usage_error(usage_path, "No such command '" + unknown_word + "'.");
    return 2;
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Report at the level whose option the message names ("--ttl: ..."),
    // else at the deepest level that was parsed.
    std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // In the order they were typed (the parser holds them reversed).
      std::vector<std::string> extras = app.remaining(true);
      what = extras.size() == 1 ? "The following argument was not expected:" : "The following arguments were not expected:";
      for (const auto& x : extras) what += " " + x;
    }
    const std::string named = what.substr(0, what.find(':'));
    std::optional<size_t> owner;
    for (size_t k = levels.size(); k-- > 0 && !owner;) {
      for (const auto& o : levels[k].command->options) {
        if (!named.empty() && (o.long_name == named || o.short_name == named)) owner = k;
      }
    }
    for (size_t k = apps.size(); k-- > 0 && !owner;) {
      if (k == 0 || apps[k]->parsed()) owner = k;
    }
    usage_path = levels[*owner].path;
    usage_error(usage_path, what, levels[*owner].command);
    return 2;
  }

  std::shared_ptr<ContextObject> slot;
  std::string top_level = levels.size() > 1 ? levels[1].path.substr(levels[1].path.rfind(' ') + 1) : "";
  for (size_t k = 0; k < levels.size(); ++k) {
    try {
      collect(levels[k].params, bound[k]);
    } catch (const UsageError& e) {
      usage_error(levels[k].path, e.what(), levels[k].command);
      return 2;
    }
    levels[k].params.parent_ = k ? &levels[k - 1].params : nullptr;
    levels[k].params.path_ = levels[k].path;
    levels[k].params.top_level_ = top_level;
    levels[k].params.subcommand_invoked_ = k + 1 < levels.size();
    levels[k].params.ctx_slot_ = &slot;
    levels[k].params.raw_args_ = &input_args;
  }

  return report(
      [&] {
        for (size_t k = 0; k < levels.size(); ++k) {
          Command& c = *levels[k].command;
          bool last = k + 1 == levels.size();
          if (c.group && last && !c.invoke_without_command) {
            std::cout << help_text(c, levels[k].path);
            return;
          }
          if (c.handler) c.handler(levels[k].params);
        }
      },
      usage_path, levels.back().command);
}

}  // namespace zelvorn::cli
