// User-facing output: colours, the message logger, the status spinner and
// the table printer with its four output formats.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {

using json = nlohmann::ordered_json;

// ---- colours --------------------------------------------------------------

enum class Color { None, Red, Green, Yellow, Blue, Magenta, Cyan, White, Bold, Dim };

// Whether colour codes go to this stream: a terminal and NO_COLOR unset.
bool color_enabled(FILE* stream);
// Overrides terminal detection (tests, pagers); nullopt restores detection.
void force_color(std::optional<bool> enabled);
// Wraps `text` in the colour's codes when `enabled`.
std::string paint(const std::string& text, Color color, bool enabled);
// Prints one line to stdout (or stderr), coloured when that stream is a terminal.
void echo(const std::string& text, Color color = Color::None, bool to_stderr = false,
          bool newline = true);
// Terminal width in columns (COLUMNS, then the terminal, else 80).
int terminal_width();

// Whether the locale's character set (LC_ALL, LC_CTYPE, LANG) is UTF-8.
// When it is not, everything the program draws itself (box drawing,
// spinners, bars, check marks, ellipses) falls back to ASCII.
bool unicode_output();
// `unicode` when the locale can show it, else `ascii`.
inline const char* glyph(const char* unicode, const char* ascii) { return unicode_output() ? unicode : ascii; }

// ---- logger ---------------------------------------------------------------

class AbstractLogger {
 public:
  virtual ~AbstractLogger() = default;
  virtual void error(const std::string& message) = 0;
  virtual void warning(const std::string& message) = 0;
  virtual void info(const std::string& message) = 0;
  virtual void important(const std::string& message) { info(message); }
};

// One line on standard output: error red, warning yellow, info plain,
// important green.
class ClickLogger : public AbstractLogger {
 public:
  void error(const std::string& message) override;
  void warning(const std::string& message) override;
  void info(const std::string& message) override;
  void important(const std::string& message) override;
  // The process-wide logger slot: whatever it holds now (a ClickLogger
  // created on first use, or a DummyLogger while a spinner runs).
  static AbstractLogger& instance();
  // Replaces the slot's occupant and returns the previous one.
  static std::shared_ptr<AbstractLogger> exchange(std::shared_ptr<AbstractLogger> logger);
};

class DummyLogger : public AbstractLogger {
 public:
  void error(const std::string&) override {}
  void warning(const std::string&) override {}
  void info(const std::string&) override {}
  void important(const std::string&) override {}
};

// Shorthand for ClickLogger::instance().
inline AbstractLogger& logger() { return ClickLogger::instance(); }

// The root's --silent: progress is never redrawn in place, each item prints
// one finished line as on a pipe.
void set_silent(bool silent);
bool silent();

// ---- spinner --------------------------------------------------------------

// Runs `body` while a spinner with `message` turns (on a terminal only) and
// the logger slot holds a DummyLogger. On success prints "✓ <message>".
void status_done(const std::string& message, const std::function<void()>& body);

template <typename F>
auto status_done_value(const std::string& message, F&& body) {
  std::optional<decltype(body())> result;
  status_done(message, [&] { result.emplace(body()); });
  return std::move(*result);
}

// ---- tables ---------------------------------------------------------------

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
  bool show_header = true;
  void add_row(std::vector<std::string> row) { rows.push_back(std::move(row)); }
};

extern const std::vector<std::string> TABLE_FORMATS;  // json, html, table, yaml
extern const char* const DEFAULT_TABLE_FORMAT;         // table
extern const std::vector<std::string> SHOW_FIELDS;     // Field, Value

// A column of fill_table: a record key, or a function of the record.
using ColumnSource = std::variant<std::string, std::function<std::string(const json&)>>;
using FieldsMap = std::vector<std::pair<std::string, ColumnSource>>;

Table get_table(std::vector<std::string> headers);

// fill_table one record at a time, so that a long list need not be held as
// records and as a table at once: the first record added decides which key
// columns stay.
class TableBuilder {
 public:
  explicit TableBuilder(const FieldsMap& fields_map, std::vector<std::string> fields = {});
  void add(const json& record);
  Table take();

 private:
  void choose_columns(const json* first);
  const FieldsMap& fields_map_;
  std::vector<std::string> fields_;
  std::vector<const std::pair<std::string, ColumnSource>*> columns_;
  bool chosen_ = false;
  Table table_;
};

Table fill_table(const json& entities, const FieldsMap& fields_map,
                 const std::vector<std::string>& fields = {});
void print_table(const Table& table, const std::string& output = "table",
                 const std::optional<std::string>& msg = {}, Color fg = Color::None);
void show_data(const json& record, const std::string& output = "table");
json table_to_list_of_dicts(const Table& table);

// Text form of a cell value: texts unchanged, integers in decimal,
// booleans "True"/"False", anything else in a readable generic form.
std::string value_text(const json& value);
// value_text, with null as the empty text.
std::string text_or_empty(const json& value);
// The text of `record[key]`: empty when `record` is no mapping, lacks the
// key or holds null there.
std::string field_text(const json& record, const char* key);

// The drawn table (box characters, sized to `width` columns).
std::string draw_table(const Table& table, int width, bool color);
// A complete standalone HTML page showing the table.
std::string table_html(const Table& table);
// JSON with two-space indentation, non-ASCII unescaped; highlighted when `color`.
std::string format_json(const json& value, bool color, int indent = 2);

}  // namespace zelvorn::cli
