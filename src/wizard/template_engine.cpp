/*
 * A scenario tree's answers become files in two stages that callers run in order. Constructing
 * JinjaTemplateEngine walks the flattened tree, takes a temporary copy of each template set that
 * will render, and puts aside the answers of scenarios with no set. render_template() then merges
 * both kinds of answers into one context shared by all sets, plans every target path, and only
 * afterwards writes. The quoting helpers serve as filters in that rendering, while the date and
 * list helpers are reached through the functions table. Temporary copies live as long as the
 * engine's settings.
 */
#include "wizard/template_engine.hpp"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cli/paths.hpp"
#include "jinja/engine.hpp"
#include "cli/utils.hpp"

namespace zelvorn::wizard {

namespace fs = std::filesystem;

// ---- template functions ---------------------------------------------------------

namespace {

// A point in time as templates see it: year, month, day, hour, minute,
// second, microsecond, isoformat() and strftime(format).
class DateTime : public jinja::CustomObject {
 public:
  // `micros` lies in 0..999999. `offset` is text such as "+02:00", or empty for local time, and is
  // appended unchanged to the printed forms.
  DateTime(struct tm tm, long micros, std::string offset) : tm_(tm), micros_(micros), offset_(std::move(offset)) {}

  jinja::Value attribute(std::string_view name) const override {
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 2 reads as
    // year 2024, month 3.
    if (name == "year") return jinja::Value(tm_.tm_year + 1900);
    if (name == "month") return jinja::Value(tm_.tm_mon + 1);
    if (name == "day") return jinja::Value(tm_.tm_mday);
    if (name == "hour") return jinja::Value(tm_.tm_hour);
    if (name == "minute") return jinja::Value(tm_.tm_min);
    if (name == "second") return jinja::Value(tm_.tm_sec);
    if (name == "microsecond") return jinja::Value(static_cast<int64_t>(micros_));
    if (name == "isoformat") {
      // The text is built now and captured by value, so the returned function does not depend on
      // this object staying alive.
      std::string text = format('T');
      return jinja::Value::function("isoformat", [text](const jinja::Args&) { return jinja::Value(text); });
    }
    if (name == "strftime") {
      // Captured by copy for the same reason as in isoformat: the function may be called after
      // this object is gone.
      struct tm tm = tm_;
      return jinja::Value::function("strftime", [tm](const jinja::Args& args) {
        std::string pattern = args.positional.empty() ? "" : args.positional[0].str();
        char buffer[512];
        // strftime returns 0 when the result does not fit in the buffer, whose contents are then
        // unspecified. Building the string from `n` bytes gives empty text in that case.
        size_t n = std::strftime(buffer, sizeof buffer, pattern.c_str(), &tm);
        return jinja::Value(std::string(buffer, n));
      });
    }
    return jinja::CustomObject::attribute(name);
  }
  std::string str() const override { return format(' '); }

 private:
  std::string format(char separator) const {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", tm_.tm_year + 1900, tm_.tm_mon + 1,
                  tm_.tm_mday, separator, tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    std::string out = buffer;
    // The fraction appears only when it is not zero: 42 microseconds add ".000042", while a whole
    // second ends at the seconds. The offset follows in both cases.
    if (micros_) {
      std::snprintf(buffer, sizeof buffer, ".%06ld", micros_);
      out += buffer;
    }
    return out + offset_;
  }
  struct tm tm_;
  long micros_;
  std::string offset_;
};

// Without a zone the result is local time and carries no offset; with one, the offset is part of
// its text.
jinja::Value now(const jinja::Value& zone) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  std::string offset;
  if (zone.is_none() || zone.is_undefined()) {
    localtime_r(&ts.tv_sec, &tm);
  } else {
    // The named zone through the time zone database, for this call only.
    std::string name = zone.str();
    const char* old = getenv("TZ");
    // setenv may invalidate the pointer getenv returned, so the old value is copied first.
    // Afterwards `old` only tells whether TZ was set at all, since unset and empty are different
    // states to restore.
    std::string saved = old ? old : "";
    setenv("TZ", name.c_str(), 1);
    tzset();
    localtime_r(&ts.tv_sec, &tm);
    if (old) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own zone state, so restoring the variable takes effect only once
    // tzset has read it again.
    tzset();
    long off = tm.tm_gmtoff;
    // labs keeps the divisions positive and leaves the sign to the prefix: -12600 seconds gives 3
    // hours and 30 minutes, written "-03:30".
    offset = fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::labs(off) / 3600, std::labs(off) % 3600 / 60);
  }
  return jinja::Value(std::shared_ptr<jinja::Object>(std::make_shared<DateTime>(tm, ts.tv_nsec / 1000, offset)));
}

}  // namespace

std::vector<std::string> csv_list(const jinja::Value& value, const std::string& separator) {
  std::vector<std::string> out;
  if (value.is_none() || value.is_undefined()) return out;
  // List elements are trimmed but not split again, so an element "a,b" stays one text.
  if (value.is_list()) {
    jinja::Json items = value.to_json();
    for (auto& item : items) {
      if (item.is_null()) continue;
      std::string text = cli::trim(jinja::Value::from_json(item).str());
      if (!text.empty()) out.push_back(text);
    }
    return out;
  }
  std::string text = value.str();
  size_t start = 0;
  while (true) {
    // An empty separator takes the whole text as one piece. Searching for it would match at
    // `start` each time and the loop would not advance. With ",", the text "a, ,b" yields "a" and
    // "b", the blank piece being dropped after trimming.
    size_t at = separator.empty() ? std::string::npos : text.find(separator, start);
    std::string piece = cli::trim(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  return out;
}

jinja::Value get_jinja_functions() {
  // A positional argument wins over a keyword, and a missing one becomes none, which each function
  // maps to its own default. The functions below capture this helper by value because they outlive
  // this call.
  auto argument = [](const jinja::Args& args, size_t index, std::string_view name) -> jinja::Value {
    if (index < args.positional.size()) return args.positional[index];
    if (const jinja::Value* v = args.keyword(name)) return *v;
    return jinja::Value(nullptr);
  };
  return jinja::Value::dict({
      {jinja::Value("now"), jinja::Value::function("now", [argument](const jinja::Args& args) {
         return now(argument(args, 0, "tz"));
       })},
      {jinja::Value("csv_list"), jinja::Value::function("csv_list", [argument](const jinja::Args& args) {
         jinja::Value sep = argument(args, 1, "separator");
         std::vector<jinja::Value> items;
         // Only none selects the comma; an explicit empty separator is passed on and turns
         // splitting off.
         for (auto& text : csv_list(argument(args, 0, "value"), sep.is_none() ? "," : sep.str()))
           items.emplace_back(text);
         return jinja::Value::list(std::move(items));
       })},
  });
}

fs::path templates_dir() { return fs::path(cli::data_dir()) / "templates"; }

// ---- template settings ------------------------------------------------------------------

TemplateSetting::TemplateSetting(TemplateScenario& s) : scenario(s), answers(json::object()), name(s.name) {
  for (auto& [key, action] : s.actions) {
    // An unanswered action is stored as null, so its key still exists for templates. A chosen
    // scenario is left out here because the tree walk visits it separately.
    if (!action->result.is_scenario()) answers[key] = action->result.value;
  }
  fs::path source = templates_dir();
  std::string dotted = s.template_name;
  // Each dot starts a new path component: "a.b" becomes templates/a/b. The last component is
  // appended before the loop ends, so a name without dots works too.
  for (size_t start = 0;;) {
    size_t dot = dotted.find('.', start);
    source /= dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!fs::is_directory(source)) throw FileNotFound("Template set '" + dotted + "' not found: " + source.string());
  std::string pattern = (fs::temp_directory_path() / "zelvorn_templates_XXXXXX").string();
  // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real directory name
  // only after this call succeeds.
  if (!mkdtemp(pattern.data())) throw ZelvornException("Cannot create a temporary directory in " + pattern);
  path = pattern;
  file_name = fs::path(path).filename().string();
  // The destructor does not run for an object whose constructor throws, so a partly made copy has
  // to be removed here.
  try {
    fs::copy(source, path, fs::copy_options::recursive);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(path, ec);
    throw;
  }
}

TemplateSetting::~TemplateSetting() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

std::vector<std::string> TemplateSetting::template_files() const {
  std::vector<std::string> out;
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    // A directory comes before its contents, which lets render_template() create it before writing
    // the files inside.
    out.push_back(dir.string());
    std::vector<fs::path> files, dirs;
    for (auto& entry : fs::directory_iterator(dir)) {
      (entry.is_directory() ? dirs : files).push_back(entry.path());
    }
    // directory_iterator gives entries in no specified order; sorting makes the order of rendering
    // and writing repeatable.
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    for (auto& f : files) out.push_back(f.string());
    for (auto& d : dirs) walk(d);
  };
  walk(path);
  return out;
}

void TemplateSetting::save(const std::string& target) const {
  json record = json::object();
  for (auto& [key, value] : answers.items()) {
    if (key != FUNCTIONS_SECTION) record[key] = value;
  }
  // Assigned after the answers, so an answer stored under the same key is replaced by this record.
  record[TEMPLATE_INFO_SECTION] = {{"name", name}, {"version", version}, {"template_file_name", file_name}};
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << record.dump(4) << "\n";
  if (!out) throw ZelvornException("Cannot write " + target);
}

// ---- the engine ---------------------------------------------------------------------------

JinjaTemplateEngine::JinjaTemplateEngine(Scenario& template_scenario, const fs::path& target_path, bool force_)
    : target(target_path), force(force_) {
  // Parents come before the scenarios chosen inside them, and `settings` keeps that order, which
  // later decides whose answer wins for a repeated key.
  for (Scenario* s : template_scenario.flatten()) {
    auto* ts = dynamic_cast<TemplateScenario*>(s);
    if (!ts) continue;
    // A scenario whose every answer is another scenario only routes to its children and renders
    // nothing, even if it names a set. The emptiness test is needed because all_of is true for no
    // actions, and a scenario without questions may still have files to render.
    bool only_choices = !s->actions.empty() && std::all_of(s->actions.begin(), s->actions.end(), [](auto& kv) {
      return kv.second->result.is_scenario();
    });
    if (only_choices) continue;
    if (ts->template_name == EMPTY_TEMPLATE) {
      for (auto& [key, action] : s->actions) {
        if (!action->result.is_scenario()) extra_answers[key] = action->result.value;
      }
      continue;
    }
    settings.push_back(std::make_unique<TemplateSetting>(*ts));
  }
  // If this throws, the settings already built are destroyed with the member vector, which removes
  // their temporary copies.
  if (!fs::is_directory(target)) {
    throw InvalidValue("Target path must be a directory, not a file `" + target.string() + "`");
  }
}

namespace {

// Whether `inner` (normalised) lies inside or at `outer` (normalised).
bool within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing empty element of "dir/"
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The deepest existing ancestor of `p` (or `p` itself), resolved.
fs::path resolved_existing(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(fs::symlink_status(p, ec))) p = p.parent_path();
  return fs::canonical(p, ec);
}

// Single quotes keep everything literal except the quote itself, which is written by closing,
// escaping and reopening: it's becomes 'it'\''s', and empty text becomes ''.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string yaml_quote(const std::string& text, bool guard_template_syntax) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    // The two hex digits are the byte's high and low halves, so a guarded "{" (0x7B) is written
    // \x7B. YAML decodes it, but a template pass sees no brace.
    if (c < 0x20 || c == 0x7f || (c == '{' && guard_template_syntax)) {
      out += std::string("\\x") + hex[c >> 4] + hex[c & 0xf];
      continue;
    }
    // Code points YAML does not allow unescaped, or reads as line breaks
    // or a byte order mark: C1 controls, U+2028, U+2029, U+FEFF.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // For U+0080 to U+009F the second UTF-8 byte equals the code point, so C2 85 becomes \x85.
      // The increment consumes that byte; C2 A0 falls outside the range and is copied unchanged.
      const unsigned char low = static_cast<unsigned char>(text[++i]);
      out += std::string("\\x") + hex[low >> 4] + hex[low & 0xf];
      continue;
    }
    // compare shortens its range at the end of the text, so a cut-off sequence simply does not
    // match.
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      out += "\\uFEFF";
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out + "\"";
}

std::string yaml_comment(const std::string& text, bool guard_template_syntax) {
  std::string out;
  bool folding = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t skip = 0;  // bytes of a line break or control character after this one
    // A tab is the one control character kept, since it does not end a comment line.
    bool fold = (c < 0x20 && c != '\t') || c == 0x7f;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      fold = true;  // C1 controls, NEL among them
      skip = 1;
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      fold = true;
      skip = 2;
    }
    if (fold) {
      // Only the first character of a run writes a space, so "a\r\nb" becomes "a b". Ordinary
      // spaces do not belong to a run and are kept.
      if (!folding) out += ' ';
      folding = true;
      i += skip;
      continue;
    }
    folding = false;
    if (c == '{' && guard_template_syntax) {
      out += "{{ \"{\" }}";
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

namespace {

// One path to produce: `source` lies in a set's temporary copy, `target` is absolute and
// normalised, and `directory` follows the source, not what already exists at the target.
struct Planned {
  fs::path source;
  fs::path target;
  bool directory;
};

}  // namespace

void JinjaTemplateEngine::render_template() {
  json context = extra_answers;
  // Rendering sets override `extra_answers`, and among them a later set overrides an earlier one,
  // so for a repeated key the more deeply chosen scenario beats its parent. All sets see the same
  // merged result.
  for (auto& s : settings) {
    const json vars = s->settings_vars();  // a copy: items() must not outlive it
    for (auto& [key, value] : vars.items()) context[key] = value;
  }
  jinja::Environment env;
  env.add_global(TemplateSetting::FUNCTIONS_SECTION, get_jinja_functions());
  // Answers placed in generated shell scripts stay single words.
  env.add_filter("shquote", [](const jinja::Value& v, const jinja::Args&) { return jinja::Value(shell_quote(v.str())); });
  // Answers placed in generated YAML files read back as the same text;
  // `yaml_quote(template=true)` for files that are rendered once more
  // (manifest templates), where an answer must not turn into template
  // syntax.
  env.add_filter("yaml_quote", [](const jinja::Value& v, const jinja::Args& args) {
    const jinja::Value* guard = args.keyword("template");
    if (!guard && !args.positional.empty()) guard = &args.positional.front();
    return jinja::Value(yaml_quote(v.str(), guard && guard->truthy()));
  });

  // Answers placed in YAML comments stand as written, on one line.
  env.add_filter("yaml_comment", [](const jinja::Value& v, const jinja::Args& args) {
    const jinja::Value* guard = args.keyword("template");
    if (!guard && !args.positional.empty()) guard = &args.positional.front();
    return jinja::Value(yaml_comment(v.str(), guard && guard->truthy()));
  });

  // Render every path and check it before anything is written.
  const fs::path root = fs::absolute(target).lexically_normal();
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  // Entry k belongs to settings[k]; the write loop relies on the two staying in step.
  std::vector<std::vector<Planned>> plans;
  for (auto& s : settings) {
    auto& plan = plans.emplace_back();
    for (auto& entry : s->template_files()) {
      std::string rendered = env.render(entry, context, entry);
      // Cuts off the temporary directory and its slash, so a file "{{ name }}.py" in the copy's
      // top directory gives "demo.py". The first entry is the copy itself, which gives empty text
      // and maps to the target root.
      std::string relative = rendered.size() > s->path.size() ? rendered.substr(s->path.size() + 1) : "";
      // relative_path() drops a leading slash, because joining an absolute path would replace
      // `root` altogether.
      fs::path dest = (root / fs::path(relative).relative_path()).lexically_normal();
      // Three separate escapes are refused: a name rendered with a leading slash, ".." steps that
      // climb above the root, and an existing link inside the target that leads elsewhere. The
      // last needs the resolved root, since the target itself may be reached through a link.
      if (fs::path(relative).has_root_path() || !within(root, dest) || !within(real_root, resolved_existing(dest))) {
        throw InvalidValue("Refusing to write '" + relative + "': the path leaves the target directory " +
                           root.string());
      }
      const bool directory = fs::is_directory(entry);
      // What --force cannot overwrite is refused before anything is written.
      if (directory && force && fs::exists(dest, ec) && !fs::is_directory(dest, ec)) {
        throw ZelvornException("Cannot create the directory " + dest.string() + ": a file is in the way");
      }
      if (!directory && fs::is_directory(dest, ec)) {
        throw ZelvornException("Cannot write " + dest.string() + ": a directory is in the way");
      }
      plan.push_back({entry, dest, directory});
    }
  }

  std::vector<fs::path> written;
  try {
    for (size_t k = 0; k < settings.size(); ++k) {
      for (auto& item : plans[k]) {
        // Existing directories are reused. Two sets that render the same path also meet here:
        // without `force` the second finds the first one's file, with it the later set overwrites.
        if (!force && fs::exists(item.target) && !fs::is_directory(item.target)) {
          throw FileExistsError("File " + item.target.string() + " already exists");
        }
        if (item.directory) {
          fs::create_directories(item.target);
          continue;
        }
        std::ifstream in(item.source, std::ios::binary);
        std::stringstream source;
        source << in.rdbuf();
        std::string text = env.render(source.str(), context, item.source.string());
        std::ofstream out(item.target, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffered text, so a write error such as a full disk shows in the
        // test that follows.
        out.close();
        if (!out) throw ZelvornException("Cannot write " + item.target.string());
        written.push_back(item.target);
      }
    }
  } catch (const FileExistsError&) {
    // Removal with an error code cannot throw, so the original exception is the one that reaches
    // the caller. Directories created on the way are not in `written` and stay.
    for (auto& path : written) fs::remove(path, ec);
    throw;
  }
}

}  // namespace zelvorn::wizard
