#include "cli/console.hpp"

#include <langinfo.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/progress.hpp"
#include "cli/pyrepr.hpp"
#include "cli/yaml.hpp"

namespace zelvorn::cli {

// ---- colours ------------------------------------------------------------------

static std::optional<bool> g_forced_color;
static bool g_silent = false;

// The forced setting wins, then a non-empty NO_COLOR, then whether the stream is a terminal. An
// empty NO_COLOR counts as unset.
bool color_enabled(FILE* stream) {
  if (g_forced_color) return *g_forced_color;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  return isatty(fileno(stream)) != 0;
}

// Passing nullopt drops the override and returns to detection by environment and terminal.
void force_color(std::optional<bool> enabled) { g_forced_color = enabled; }

static const char* code_of(Color c) {
  switch (c) {
    case Color::Red:
      return "\033[31m";
    case Color::Green:
      return "\033[32m";
    case Color::Yellow:
      return "\033[33m";
    case Color::Blue:
      return "\033[34m";
    case Color::Magenta:
      return "\033[35m";
    case Color::Cyan:
      return "\033[36m";
    case Color::White:
      return "\033[37m";
    case Color::Bold:
      return "\033[1m";
    case Color::Dim:
      return "\033[2m";
    default:
      return "";
  }
}

// The closing sequence resets every attribute, not just this colour, so text painted inside
// painted text ends the outer colour too. Measure and pad text before painting it: display_width
// would count the printable part of the escape codes.
std::string paint(const std::string& text, Color color, bool enabled) {
  if (!enabled || color == Color::None) return text;
  return std::string(code_of(color)) + text + "\033[0m";
}

// When the relay takes the text, nothing is written here and the colour travels as a plain integer
// instead of as escape codes.
void echo(const std::string& text, Color color, bool to_stderr, bool newline) {
  if (detail::relay_echo(text, static_cast<int>(color), to_stderr, newline)) return;
  FILE* stream = to_stderr ? stderr : stdout;
  std::ostream& os = to_stderr ? std::cerr : std::cout;
  around_progress_line([&] {
    os << paint(text, color, color_enabled(stream));
    if (newline) os << '\n';
    // Flushing inside the callback gets the text out to the stream before around_progress_line
    // regains control.
    os.flush();
  });
}

// A positive COLUMNS overrides the real size. Text that is not a number makes atoi return 0 and
// falls through to the terminal query, and 80 is used when stdout has no window size, for example
// when it is redirected.
int terminal_width() {
  if (const char* cols = std::getenv("COLUMNS")) {
    int n = std::atoi(cols);
    if (n > 0) return n;
  }
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The character set of the user's locale, asked without changing the
// process's own (which stays "C" for numbers and messages). A locale that is
// not installed falls back to its name: "de_DE.UTF-8" still means UTF-8.
static bool locale_is_utf8() {
  std::string saved = std::setlocale(LC_CTYPE, nullptr);
  bool utf8 = false;
  if (std::setlocale(LC_CTYPE, "")) {
    const char* codeset = nl_langinfo(CODESET);
    utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
  } else {
    const char* name = nullptr;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char* value = std::getenv(variable);
      if (value && *value) {
        name = value;
        break;
      }
    }
    std::string lowered = name ? name : "";
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    utf8 = lowered.find("utf-8") != std::string::npos || lowered.find("utf8") != std::string::npos;
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  return utf8;
}

bool unicode_output() {
  static const bool utf8 = locale_is_utf8();
  return utf8;
}

// echo does not look at this flag itself; code that wants to stay quiet has to ask silent().
void set_silent(bool silent) { g_silent = silent; }
bool silent() { return g_silent; }

// ---- logger -------------------------------------------------------------------

static std::shared_ptr<AbstractLogger>& slot() {
  static std::shared_ptr<AbstractLogger> instance;
  return instance;
}

// Creates the default logger on first use, and again if the slot was emptied. The reference is
// good only while the slot or a saved pointer keeps that logger alive, so do not hold it across an
// exchange.
AbstractLogger& ClickLogger::instance() {
  auto& s = slot();
  if (!s) s = std::make_shared<ClickLogger>();
  return *s;
}

std::shared_ptr<AbstractLogger> ClickLogger::exchange(std::shared_ptr<AbstractLogger> logger) {
  // Fills an empty slot first, so the returned logger is never null and can be handed back later
  // to restore it.
  instance();
  auto previous = slot();
  slot() = std::move(logger);
  return previous;
}

void ClickLogger::error(const std::string& m) { echo(m, Color::Red); }
void ClickLogger::warning(const std::string& m) { echo(m, Color::Yellow); }
void ClickLogger::info(const std::string& m) { echo(m); }
void ClickLogger::important(const std::string& m) { echo(m, Color::Green); }

// ---- spinner ------------------------------------------------------------------

void status_done(const std::string& message, const std::function<void()>& body) {
  // Messages that the body sends through the shared logger go to the dummy one while the status
  // line is active.
  auto previous = ClickLogger::exchange(std::make_shared<DummyLogger>());
  try {
    StatusLine line(message);
    body();
    // The logger is restored before the line ends, and end(true) is reached only when the body
    // returned normally.
    ClickLogger::exchange(previous);
    line.end(true);
  } catch (...) {
    // By now the status line has been destroyed by unwinding, without end(true). The old logger
    // must go back before rethrowing, or later messages would still reach the dummy.
    ClickLogger::exchange(previous);
    throw;
  }
}

// ---- tables ---------------------------------------------------------------------

const std::vector<std::string> TABLE_FORMATS = {"json", "html", "table", "yaml"};
const char* const DEFAULT_TABLE_FORMAT = "table";
const std::vector<std::string> SHOW_FIELDS = {"Field", "Value"};

Table get_table(std::vector<std::string> headers) {
  Table t;
  t.headers = std::move(headers);
  return t;
}

// Strings come out without quotes; every other type takes the form py_str gives it.
std::string value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return py_str(value);
}

std::string text_or_empty(const json& value) { return value.is_null() ? "" : value_text(value); }

// A record that is not an object, a missing key and a null value all give the same empty text.
std::string field_text(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto found = record.find(key);
  return found == record.end() ? "" : text_or_empty(*found);
}

static std::string lower(std::string s) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TableBuilder::TableBuilder(const FieldsMap& fields_map, std::vector<std::string> fields)
    : fields_map_(fields_map), fields_(std::move(fields)) {}

// Runs once, on the first record or on null when there was none, and fixes the columns for the
// whole table. A key that first appears in a later record therefore gets no column.
void TableBuilder::choose_columns(const json* first) {
  chosen_ = true;
  for (auto& column : fields_map_) {
    // A column that names a key is dropped when the first record lacks that key. Computed columns
    // stay, and without a record all columns stay.
    if (first && std::holds_alternative<std::string>(column.second)) {
      const auto& key = std::get<std::string>(column.second);
      if (!first->is_object() || !first->contains(key)) continue;
    }
    // The pointers refer to entries of fields_map_, so the map must not change while rows are
    // being added.
    columns_.push_back(&column);
  }
  // A requested field matches a column's header or its key, ignoring case: "id" keeps a column
  // headed "Identifier" that reads the key "ID". The order stays that of the map, not of the
  // request, and unknown names are ignored. If nothing matches, no columns remain.
  if (!fields_.empty()) {
    std::vector<std::string> wanted;
    for (auto& f : fields_) wanted.push_back(lower(f));
    std::vector<const std::pair<std::string, ColumnSource>*> kept;
    for (auto* column : columns_) {
      bool keep = std::find(wanted.begin(), wanted.end(), lower(column->first)) != wanted.end();
      if (!keep && std::holds_alternative<std::string>(column->second)) {
        keep = std::find(wanted.begin(), wanted.end(), lower(std::get<std::string>(column->second))) != wanted.end();
      }
      if (keep) kept.push_back(column);
    }
    columns_ = kept;
  }
  for (auto* column : columns_) table_.headers.push_back(column->first);
}

void TableBuilder::add(const json& record) {
  if (!chosen_) choose_columns(&record);
  std::vector<std::string> row;
  row.reserve(columns_.size());
  for (auto* column : columns_) {
    if (std::holds_alternative<std::string>(column->second)) {
      const auto& key = std::get<std::string>(column->second);
      // The object check comes before find, so a record of another type yields empty cells for key
      // columns.
      auto found = record.is_object() ? record.find(key) : record.end();
      row.push_back(record.is_object() && found != record.end() ? value_text(*found) : std::string());
    } else {
      // The other alternative is a function that receives the whole record and computes the cell,
      // so it must cope with whatever shape the record has.
      row.push_back(std::get<1>(column->second)(record));
    }
  }
  table_.rows.push_back(std::move(row));
}

// Picks the columns now if no record was added, so an empty result still has headers. The table is
// moved out, which leaves the builder spent.
Table TableBuilder::take() {
  if (!chosen_) choose_columns(nullptr);
  return std::move(table_);
}

// Anything but an array gives a table with headers and no rows.
Table fill_table(const json& entities, const FieldsMap& fields_map, const std::vector<std::string>& fields) {
  TableBuilder builder(fields_map, fields);
  if (entities.is_array()) {
    for (const auto& record : entities) builder.add(record);
  }
  return builder.take();
}

json table_to_list_of_dicts(const Table& table) {
  json out = json::array();
  for (const auto& row : table.rows) {
    json record = json::object();
    for (size_t i = 0; i < table.headers.size(); ++i) {
      // Missing cells become empty strings and cells beyond the headers are dropped. Headers that
      // differ only in case share one key, so the later column wins.
      record[lower(table.headers[i])] = i < row.size() ? row[i] : "";
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Display width of UTF-8 text: one column per code point, two for the
// common wide ranges (CJK, full-width forms, emoji).
static size_t display_width(const std::string& s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp = c;
    int len = 1;
    // The lead byte gives the sequence length and the top bits of the code point. For "é", the
    // bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9, one column wide.
    if (c >= 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else if (c >= 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xC0) {
      len = 2;
      cp = c & 0x1F;
    }
    // The bound on i + k stops a sequence cut off at the end of the text from reading past it.
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    if (cp >= 0x1100 && ((cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
                         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                         (cp >= 0x1F300 && cp <= 0x1FAFF))) {
      width += 2;
    } else if (cp >= 0x20) {
      width += 1;
    }
  }
  return width;
}

// Splits text into lines of at most `width` columns, at blanks when possible.
static std::vector<std::string> wrap_cell(const std::string& text, size_t width) {
  // Each newline starts a new paragraph, and empty text still yields one empty line, so a cell has
  // at least one line.
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string para = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (display_width(para) <= width) {
      lines.push_back(para);
    } else {
      std::string line;
      size_t line_w = 0;
      size_t i = 0;
      while (i < para.size()) {
        // Next word (with its trailing blank).
        size_t j = para.find(' ', i);
        std::string word = para.substr(i, j == std::string::npos ? std::string::npos : j - i);
        size_t w = display_width(word);
        // The extra 1 is the blank that would join the word to the line. At width 5, "ab cd ef"
        // fills "ab cd" exactly (2 + 1 + 2), then "ef" would need 8, so it starts a new line.
        if (line_w && line_w + 1 + w > width) {
          lines.push_back(line);
          line.clear();
          line_w = 0;
        }
        // The current line is empty here, since a word wider than the column has just forced it
        // out. At width 4, "abcdefghij" gives "abcd" and "efgh", and "ij" stays in word to begin
        // the next line.
        while (w > width) {
          // Hard break a word longer than the column, at code-point boundaries.
          size_t cut = 0, cw = 0;
          while (cut < word.size()) {
            size_t len = 1;
            unsigned char c = word[cut];
            if (c >= 0xF0) len = 4;
            else if (c >= 0xE0) len = 3;
            else if (c >= 0xC0) len = 2;
            size_t ww = display_width(word.substr(cut, len));
            if (cw + ww > width) break;
            cw += ww;
            cut += len;
          }
          if (cut == 0) cut = 1;
          lines.push_back(word.substr(0, cut));
          word = word.substr(cut);
          w = display_width(word);
        }
        // The blank is put back only between words on the same line, so blanks at a break or at
        // the start of a wrapped paragraph disappear.
        line += (line_w ? " " : "") + word;
        line_w += (line_w ? 1 : 0) + w;
        if (j == std::string::npos) break;
        i = j + 1;
      }
      lines.push_back(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Output collected in pieces of about 64 KiB before they go to the stream,
// so that large tables never exist as one text.
class ChunkedWriter {
 public:
  explicit ChunkedWriter(std::ostream& os) : os_(os) { buffer_.reserve(kChunk + 4096); }
  // The last piece may be below the limit and goes out only here or by an explicit flush, so the
  // writer must end before its stream is read or flushed.
  ~ChunkedWriter() { flush(); }
  ChunkedWriter& operator+=(const std::string& text) {
    buffer_ += text;
    if (buffer_.size() >= kChunk) flush();
    return *this;
  }
  ChunkedWriter& operator+=(const char* text) { return *this += std::string(text); }
  // Hands the buffer to the stream but does not flush the stream itself.
  void flush() {
    os_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;
  std::ostream& os_;
  std::string buffer_;
};

static void draw_table_to(const Table& table, int width, bool color, ChunkedWriter& out);

std::string draw_table(const Table& table, int width, bool color) {
  std::ostringstream text;
  {
    // The inner block destroys the writer, and so delivers its remaining text, before text.str()
    // is taken.
    ChunkedWriter out(text);
    draw_table_to(table, width, color, out);
  }
  return text.str();
}

// `text` with every character outside ASCII shown as "?" (one per column it
// takes), for a locale that cannot show it.
static std::string ascii_shown(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += text[i++];
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t columns = std::max<size_t>(display_width(text.substr(i, len)), 1);
    out.append(columns, '?');
    i += len;
  }
  return out;
}

static void draw_table_to(const Table& shown, int width, bool color, ChunkedWriter& out) {
  // Cells are shown, not stored: in a locale without UTF-8 they keep to ASCII.
  std::optional<Table> ascii;
  if (!unicode_output()) {
    ascii = shown;
    for (auto& h : ascii->headers) h = ascii_shown(h);
    for (auto& row : ascii->rows) {
      for (auto& cell : row) cell = ascii_shown(cell);
    }
  }
  const Table& table = ascii ? *ascii : shown;
  const size_t n = table.headers.size();
  if (n == 0) return;
  std::vector<size_t> widths(n, 1);
  for (size_t c = 0; c < n; ++c) {
    if (table.show_header) widths[c] = std::max(widths[c], display_width(table.headers[c]));
    for (const auto& row : table.rows) {
      if (c >= row.size()) continue;
      size_t start = 0;
      const std::string& cell = row[c];
      while (true) {
        size_t nl = cell.find('\n', start);
        widths[c] = std::max(widths[c], display_width(cell.substr(start, nl == std::string::npos ? nl : nl - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
  }
  // Borders and padding take 3 columns per column plus one.
  const long available = std::max<long>(width - static_cast<long>(3 * n + 1), static_cast<long>(n));
  long total = 0;
  for (auto w : widths) total += static_cast<long>(w);
  while (total > available) {
    auto widest = std::max_element(widths.begin(), widths.end());
    if (*widest <= 1) break;
    --*widest;
    --total;
  }

  auto line = [&](const char* left, const char* fill, const char* mid, const char* right) {
    std::string out = left;
    for (size_t c = 0; c < n; ++c) {
      for (size_t k = 0; k < widths[c] + 2; ++k) out += fill;
      out += c + 1 < n ? mid : right;
    }
    return out + "\n";
  };
  auto row_lines = [&](const std::vector<std::string>& cells, const char* sep, bool header) {
    std::vector<std::vector<std::string>> wrapped(n);
    size_t height = 1;
    for (size_t c = 0; c < n; ++c) {
      wrapped[c] = wrap_cell(c < cells.size() ? cells[c] : "", widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    std::string out;
    for (size_t h = 0; h < height; ++h) {
      out += sep;
      for (size_t c = 0; c < n; ++c) {
        std::string text = h < wrapped[c].size() ? wrapped[c][h] : "";
        std::string padded = text + std::string(widths[c] - std::min(widths[c], display_width(text)), ' ');
        out += " " + (header ? paint(padded, Color::Bold, color) : padded) + " " + sep;
      }
      out += "\n";
    }
    return out;
  };

  const bool u = unicode_output();
  if (table.show_header) {
    out += u ? line("┏", "━", "┳", "┓") : line("+", "=", "+", "+");
    out += row_lines(table.headers, u ? "┃" : "|", true);
    out += u ? line("┡", "━", "╇", "┩") : line("+", "=", "+", "+");
  } else {
    out += u ? line("┌", "─", "┬", "┐") : line("+", "-", "+", "+");
  }
  for (const auto& row : table.rows) out += row_lines(row, u ? "│" : "|", false);
  out += u ? line("└", "─", "┴", "┘") : line("+", "-", "+", "+");
}

static std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The inline style of a colour code of paint().
static const char* html_style_of(const std::string& sgr) {
  static const std::pair<const char*, const char*> styles[] = {
      {"1", "font-weight: bold"}, {"2", "opacity: 0.6"},  {"31", "color: #800000"}, {"32", "color: #008000"},
      {"33", "color: #808000"},   {"34", "color: #000080"}, {"35", "color: #800080"}, {"36", "color: #008080"},
      {"37", "color: #c0c0c0"}};
  for (auto& [code, style] : styles) {
    if (sgr == code) return style;
  }
  return nullptr;
}

// Escaped text with the colour codes of paint() turned into spans with
// inline styles (so the page needs no style sheet of its own).
static std::string ansi_to_html(const std::string& text) {
  std::string out;
  int open = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = text.find('m', i + 2);
      if (end == std::string::npos) break;
      std::string sgr = text.substr(i + 2, end - i - 2);
      if (sgr == "0") {
        for (; open > 0; --open) out += "</span>";
      } else if (const char* style = html_style_of(sgr)) {
        out += std::string("<span style=\"") + style + "\">";
        ++open;
      }
      i = end + 1;
      continue;
    }
    size_t next = text.find('\033', i);
    out += html_escape(text.substr(i, next == std::string::npos ? std::string::npos : next - i));
    i = next == std::string::npos ? text.size() : next;
  }
  for (; open > 0; --open) out += "</span>";
  return out;
}

std::string table_html(const Table& table) {
  std::string drawn = draw_table(table, terminal_width(), true);
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n</head>\n"
         "<body style=\"color: #000000; background-color: #ffffff\">\n"
         "    <pre style=\"font-family:Menlo,'DejaVu Sans Mono',consolas,'Courier New',monospace\">"
         "<code style=\"font-family:inherit\">" +
         ansi_to_html(drawn) + "</code></pre>\n</body>\n</html>\n";
}

static void json_out(const json& v, bool color, int indent, int level, std::string& out) {
  auto pad = [&](int l) { return std::string(static_cast<size_t>(indent * l), ' '); };
  // Dumping through json adds the quotes and escapes. Bytes that are not valid UTF-8 are replaced;
  // the default error handler would throw instead.
  auto str = [&](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
  switch (v.type()) {
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto& [k, item] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        // The caller has already placed the opening bracket at its own level, so only members and
        // the closing bracket are indented here.
        out += pad(level + 1) + paint(str(k), Color::Blue, color) + ": ";
        json_out(item, color, indent, level + 1, out);
      }
      out += "\n" + pad(level) + "}";
      return;
    }
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        out += pad(level + 1);
        json_out(item, color, indent, level + 1, out);
      }
      out += "\n" + pad(level) + "]";
      return;
    }
    case json::value_t::string:
      out += paint(str(v.get<std::string>()), Color::Green, color);
      return;
    case json::value_t::boolean:
    case json::value_t::null:
      out += paint(v.dump(), Color::Magenta, color);
      return;
    case json::value_t::number_float:
      // Floating-point numbers use py_float for their text, while integers reach the default case
      // and use the library's own form.
      out += paint(py_float(v.get<double>()), Color::Cyan, color);
      return;
    default:
      out += paint(v.dump(), Color::Cyan, color);
  }
}

// The result has no newline at the end; write_table adds it.
std::string format_json(const json& value, bool color, int indent) {
  std::string out;
  json_out(value, color, indent, 0, out);
  return out;
}

// format_json(table_to_list_of_dicts(table)) written row by row. Only for
// tables whose lower-cased headers are distinct (otherwise a later column
// would replace an earlier one of the same key).
static bool write_rows_json(const Table& table, bool color, std::ostream& os) {
  std::vector<std::string> keys;
  for (const auto& header : table.headers) {
    std::string key = json(lower(header)).dump(-1, ' ', false, json::error_handler_t::replace);
    // This check finishes before anything is written, so on false the caller can still use the
    // general path on the same stream.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    keys.push_back(std::move(key));
  }
  // Indent, colour and colon are the same in every row, so each key's prefix is built once.
  for (auto& key : keys) key = "    " + paint(key, Color::Blue, color) + ": ";
  ChunkedWriter out(os);
  if (table.rows.empty()) {
    out += "[]";
    return true;
  }
  out += "[\n";
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    if (keys.empty()) {
      out += "  {}";
    } else {
      out += "  {\n";
      for (size_t c = 0; c < keys.size(); ++c) {
        out += keys[c];
        // A short row is filled up with empty strings, as in table_to_list_of_dicts.
        const std::string& cell = c < row.size() ? row[c] : std::string();
        out += paint(json(cell).dump(-1, ' ', false, json::error_handler_t::replace), Color::Green, color);
        out += c + 1 < keys.size() ? ",\n" : "\n";
      }
      out += "  }";
    }
    out += r + 1 < table.rows.size() ? ",\n" : "\n";
  }
  out += "]";
  return true;
}

namespace {

// Expects the format in lower case. Any name other than json, html or yaml, including "text",
// draws the table. Colour depends on stdout even when os is a string.
void write_table(const Table& table, const std::string& format, std::ostream& os) {
  if (format == "json") {
    bool color = color_enabled(stdout);
    if (!write_rows_json(table, color, os)) os << format_json(table_to_list_of_dicts(table), color);
    os << std::endl;
  } else if (format == "html") {
    os << table_html(table) << std::flush;
  } else if (format == "yaml") {
    os << dump_yaml_to_str(table_to_list_of_dicts(table)) << std::flush;
  } else {
    {
      // The block ends the writer before the stream is flushed, so the last piece is included.
      ChunkedWriter out(os);
      draw_table_to(table, terminal_width(), color_enabled(stdout), out);
    }
    os << std::flush;
  }
}

}  // namespace

void print_table(const Table& table, const std::string& output, const std::optional<std::string>& msg, Color fg) {
  std::string format = lower(output);
  // The message is printed only for the drawn formats; in JSON, HTML or YAML it would spoil output
  // that another program may read.
  if (msg && (format == "table" || format == "text")) echo(*msg, fg);
  if (detail::relaying()) {
    // A child reporting to its parent: the table goes to the parent with
    // the child's messages and progress, so it is printed in order with them.
    std::ostringstream text;
    write_table(table, format, text);
    // The text already holds its colour codes and line ends, so it is relayed with no colour and
    // no added newline.
    detail::relay_echo(text.str(), static_cast<int>(Color::None), false, false);
    return;
  }
  write_table(table, format, std::cout);
}

// Each member becomes a row instead of a column, so {"id": 7} printed as JSON becomes a list
// holding {"field": "id", "value": "7"}. A record that is not an object shows just the headers.
void show_data(const json& record, const std::string& output) {
  Table table = get_table(SHOW_FIELDS);
  if (record.is_object()) {
    for (auto& [key, value] : record.items()) table.add_row({key, value_text(value)});
  }
  print_table(table, output);
}

}  // namespace zelvorn::cli
