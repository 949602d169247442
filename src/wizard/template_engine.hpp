// Turns a played scenario tree into files: every selected template scenario
// names a template set (a directory under templates/ in the installed data,
// addressed by a dotted path); its files, names included, are rendered with
// the answers of the whole tree and written under the target directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/errors.hpp"
#include "jinja/value.hpp"
#include "wizard/scenario.hpp"

namespace zelvorn::wizard {

// A target file exists and overwriting was not asked for.
class FileExistsError : public ZelvornException {
 public:
  using ZelvornException::ZelvornException;
};

// The template functions, reached in templates as functions.<name>:
// now(time zone = none) and csv_list(value, separator = ","). A new table
// on every call.
jinja::Value get_jinja_functions();

// Trimmed, non-empty texts: null gives [], a list the text of each non-null
// element, anything else its text split at `separator`.
std::vector<std::string> csv_list(const jinja::Value& value, const std::string& separator = ",");

// `text` as a double-quoted YAML scalar that reads back as the same text
// (the template filter `yaml_quote`). With `guard_template_syntax`, "{" is
// written as an escape too, so that a file rendered once more as a template
// holds no template syntax from `text`.
std::string yaml_quote(const std::string& text, bool guard_template_syntax = false);

// `text` for the rest of a YAML comment line (the template filter
// `yaml_comment`): as written, but every run of line breaks (CR, LF, NEL,
// U+2028, U+2029) and of other control characters folded into one space,
// so that the comment stays one line. With `guard_template_syntax` each "{"
// is written as the template expression {{ "{" }}, which a second rendering
// turns back into "{".
std::string yaml_comment(const std::string& text, bool guard_template_syntax = false);

// Directory holding the template sets.
std::filesystem::path templates_dir();

class AbstractEngine {
 public:
  virtual ~AbstractEngine() = default;
  virtual void run() = 0;
};

// One template scenario prepared for rendering: its answers and a private
// copy of its template set, removed with the object.
class TemplateSetting {
 public:
  static constexpr const char* FUNCTIONS_SECTION = "functions";
  static constexpr const char* TEMPLATE_INFO_SECTION = "template_info";

  explicit TemplateSetting(TemplateScenario& scenario);
  ~TemplateSetting();
  TemplateSetting(const TemplateSetting&) = delete;
  TemplateSetting& operator=(const TemplateSetting&) = delete;

  TemplateScenario& scenario;
  json answers;  // action key -> result, for actions not holding a scenario
  std::string name;
  std::string version;
  std::string path;  // the private copy
  std::string file_name;

  // The answers; templates also see "functions" (get_jinja_functions()),
  // which the engine provides beside them.
  json settings_vars() const { return answers; }
  // The copy's directories and files, top-down: a directory, its files,
  // then its subdirectories (names sorted); the first entry is `path`.
  std::vector<std::string> template_files() const;
  // The answers and a "template_info" record as JSON (4-space indent).
  void save(const std::string& target) const;
};

class JinjaTemplateEngine : public AbstractEngine {
 public:
  // Fails with "Target path must be a directory, not a file `<target>`"
  // (InvalidValue) unless `target_path` is an existing directory.
  JinjaTemplateEngine(Scenario& template_scenario, const std::filesystem::path& target_path, bool force = false);

  void run() override { render_template(); }
  // Renders every set into the target. Every path is rendered and checked
  // first: one that leaves the target directory fails (InvalidValue) before
  // anything is written. An existing file without `force` fails with
  // FileExistsError after removing every file this run wrote.
  void render_template();

  std::vector<std::unique_ptr<TemplateSetting>> settings;
  std::filesystem::path target;
  bool force = false;
  // Answers of selected scenarios that render nothing themselves (such as
  // the database questions), offered to the templates under the answers of
  // the rendering sets.
  json extra_answers = json::object();
};

}  // namespace zelvorn::wizard
