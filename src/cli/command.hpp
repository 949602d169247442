// Declarative commands.
//
// A command is data: its name, help, options, arguments and a handler. A
// group is a command with children; a child is attached under a name with
// aliases that belong to that parent (the same command object may hang under
// two parents with different aliases). Only the branch a run selects is
// populated and handed to the argument parser, so start-up does not grow
// with the number of commands.
//
// This header is cheap to include: the parser library stays inside
// cli/command.cpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvorn::cli {

struct ContextObject;
class Params;

enum class Kind {
  Text,    // one value
  Flag,    // boolean flag, no value
  Multi,   // repeatable, each occurrence one value
  Switch,  // "--x/--no-x" pair; stored as "true"/"false"
  Real,    // real number (optional lower bound)
  Int,     // integer
  Uuid,    // UUID, stored in canonical lower-case hyphenated form
  Path,    // path; with `no_directory` an existing directory is refused
  Choice,  // one of `choices`, matched without regard to case
};

struct Option {
  // Long name with dashes ("--output"); for a Switch the "on" name
  // ("--check-updates"), the "off" name is derived ("--no-check-updates")
  // unless `off_name` is set.
  std::string long_name;
  std::string short_name;  // "-o", or "" when none; may be a multi-letter token ("-vvv")
  std::string help;
  Kind kind = Kind::Text;
  std::optional<std::string> default_value;
  bool show_default = false;
  std::vector<std::string> choices;
  bool required = false;
  std::string envvar;   // value taken from this variable when not on the command line
  std::string metavar;  // shown in help; derived from the kind when empty
  std::optional<double> min;  // lower bound for Real
  bool no_directory = false;
  bool hidden = false;
  // The value names a file or directory, so shells complete paths (implied
  // by Kind::Path; set it for texts and repeatable options that are paths).
  bool path_value = false;
  bool names_path() const { return kind == Kind::Path || path_value; }
  std::string off_name;
  // Key under which the handler finds the value: the long name without
  // leading dashes, inner dashes turned into underscores.
  std::string key() const;
};

struct Argument {
  std::string name;  // shown upper-case in usage; key is the name in lower case
  bool required = true;
  bool variadic = false;
  Kind kind = Kind::Text;
  std::vector<std::string> choices;
  std::string help;
  std::optional<std::string> default_value;  // the value when not given
  bool path_value = false;                    // a file or directory name (path completion)
};

using Handler = std::function<void(Params&)>;

struct Command;
using CommandPtr = std::shared_ptr<Command>;

struct Child {
  CommandPtr command;
  std::string name;                  // the name under this parent
  std::vector<std::string> aliases;  // in the order given
};

struct Command : std::enable_shared_from_this<Command> {
  std::string name;
  std::string help;
  bool hidden = false;
  std::vector<Option> options;
  std::vector<Argument> arguments;
  Handler handler;  // a leaf command's body, or a group's callback (runs before its child)
  // Lets undeclared options and extra arguments through; the handler reads
  // them from Params::raw_args().
  bool allow_extras = false;
  // When set, "--version" at this level prints it and ends the run.
  std::string version;
  // Appended to the help page after an empty line (a dynamic section).
  std::function<std::string()> help_epilog;

  // Groups.
  bool group = false;
  bool invoke_without_command = false;  // run `handler` when no subcommand is named
  bool aliased = true;  // shows aliases in its Commands section
  std::vector<Child> children;
  // Fills `children` (and anything else) the first time this group is
  // selected; lets a large family be built only when the run needs it.
  std::function<void(Command&)> populate;

  // Builders.
  Command& opt(Option o) {
    options.push_back(std::move(o));
    return *this;
  }
  Command& arg(Argument a) {
    arguments.push_back(std::move(a));
    return *this;
  }
  // This command as a shared pointer, to end a chain of builders.
  CommandPtr ptr() { return shared_from_this(); }
  // Attaches `child` under its own name (or `as_name`) with `aliases`.
  // Aliases without a name are refused ("Command has no name.").
  Command& add(CommandPtr child, std::vector<std::string> aliases = {}, std::string as_name = {});

  void ensure_populated();
  // Looks a word up: aliases first, then names. nullptr when nothing matches.
  const Child* find(const std::string& word);
  std::string resolve_alias(const std::string& word) const;
};

CommandPtr make_command(std::string name, std::string help, Handler handler = {});
CommandPtr make_group(std::string name, std::string help);

// Builders for the common shapes of options and arguments.
Option option(std::string long_name, std::string short_name, std::string help, Kind kind = Kind::Text);
Argument argument(std::string name, std::string help, Kind kind = Kind::Text, bool variadic = false);
Option text_option(std::string long_name, std::string short_name, std::string help,
                   std::optional<std::string> default_value = std::nullopt, bool required = false);
Option uuid_option(std::string long_name, std::string short_name, std::string help, bool required = false);
Option flag_option(std::string long_name, std::string short_name, std::string help, bool on_by_default = false);
// `o` with its value marked as a file or directory name (path completion).
inline Option path_valued(Option o) {
  o.path_value = true;
  return o;
}

// Parsed values of one command level, plus the run's context.
class Params {
 public:
  // Text value, or nullopt when the option was neither given nor defaulted.
  std::optional<std::string> get(const std::string& key) const;
  std::string str(const std::string& key, const std::string& fallback = "") const;
  bool flag(const std::string& key) const;
  std::vector<std::string> list(const std::string& key) const;
  std::optional<double> real(const std::string& key) const;
  std::optional<long long> integer(const std::string& key) const;
  bool has(const std::string& key) const { return get(key).has_value(); }
  // Whether the value came from the command line (not a default or variable).
  bool from_command_line(const std::string& key) const { return given_.count(key) > 0; }

  // The run's context; built by the root command before any subcommand runs.
  ContextObject& ctx() const;
  // Parameters of the enclosing groups, nearest first (for parent options).
  const Params* parent() const { return parent_; }
  // The full command path ("zelvorn iam users list").
  const std::string& command_path() const { return path_; }
  // Name of the top-level command the run invoked ("" for the root alone).
  const std::string& invoked_top_level() const { return top_level_; }
  bool subcommand_invoked() const { return subcommand_invoked_; }
  // The run's whole argument list as given (without the program name).
  const std::vector<std::string>& raw_args() const { return *raw_args_; }

  // Used by the parser.
  std::map<std::string, std::vector<std::string>> values_;
  std::set<std::string> given_;
  const Params* parent_ = nullptr;
  std::string path_;
  std::string top_level_;
  bool subcommand_invoked_ = false;
  std::shared_ptr<ContextObject>* ctx_slot_ = nullptr;
  const std::vector<std::string>* raw_args_ = nullptr;
  // Installs the run's context (the root command does this once).
  void set_ctx(std::shared_ptr<ContextObject> context) const { *ctx_slot_ = std::move(context); }
};

// Parses `args` (without the program name) against `root`, runs the selected
// handlers and returns the exit status. All failures are mapped here.
int run(Command& root, const std::vector<std::string>& args);

// Help page of a command, as printed by "--help".
std::string help_text(Command& command, const std::string& command_path);
// The usage line of a command's help page and of its usage errors
// ("Usage: zelvorn iam [OPTIONS] COMMAND [ARGS]..."), wrapped to the help's
// width.
std::string usage_line(Command& command, const std::string& command_path);
// The metavariable of an argument in usage lines and messages ("ELEMENT_DIR").
std::string argument_metavar(const Argument& argument);
// Whether a group takes the word "help" (it has no child of that name):
// "help [COMMAND]..." shows the help of the command the words name.
bool offers_help_word(const Command& group);
// Words of `candidates` close to `word` (a typing slip: a small edit
// distance, or `word` a prefix of at least three letters), closest first.
std::vector<std::string> similar_words(const std::string& word, const std::vector<std::string>& candidates);
// An option as its help page shows it ("-o, --output [json|table]",
// "--check-updates / --no-check-updates").
std::string option_term(const Option& option);
// The "off" name of a Switch ("--no-check-updates").
std::string off_name_of(const Option& option);

}  // namespace zelvorn::cli
