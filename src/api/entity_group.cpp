#include "api/entity_group.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"

namespace zelvorn::api {

using cli::Kind;
using cli::Option;
using cli::Params;

// ---- options ---------------------------------------------------------------------

Option output_option() {
  Option o = option("--output", "-o", "the output format, defaults to table", Kind::Choice);
  o.default_value = cli::DEFAULT_TABLE_FORMAT;
  o.choices = cli::TABLE_FORMATS;
  return o;
}

// The long name must match the flag its handler reads: clear passes "--y" and asks for "y", while
// delete uses the default name and asks for "yes".
Option yes_option(std::string long_name) {
  return option(std::move(long_name), "-y", "Automatically answer yes for all questions", Kind::Flag);
}

// "/v1/x/abc" gives "abc", text without a slash comes back whole, and a trailing slash gives an
// empty string.
std::string last_segment(const std::string& reference) {
  auto slash = reference.rfind('/');
  return slash == std::string::npos ? reference : reference.substr(slash + 1);
}

// ---- collection paths ------------------------------------------------------------

namespace {

// One path segment: unreserved characters kept, everything else (and the
// segments "." and "..") percent-encoded, so a value cannot leave its place.
std::string path_segment(const std::string& text) {
  if (text == "." || text == "..") return text == "." ? "%2E" : "%2E%2E";
  return percent_encode(text);
}

}  // namespace

// Replaces every "{key}" in the path with the encoded value of that key: "/v1/x/{parent}/y/" with
// parent "a/b" becomes "/v1/x/a%2Fb/y/". Values that are not strings, such as flags, lists and
// options not given, are skipped, so their placeholder stays in the path.
std::string fill_collection(const std::string& collection, const OptionValues& values) {
  std::string out = collection;
  if (!values.is_object()) return out;
  for (const auto& [key, value] : values.items()) {
    if (!value.is_string()) continue;
    const std::string placeholder = "{" + key + "}";
    const std::string segment = path_segment(value.get<std::string>());
    // The search resumes behind the inserted segment, so inserted text is not scanned again for
    // the same key.
    for (auto at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + segment.size())) {
      out.replace(at, placeholder.size(), segment);
    }
  }
  return out;
}

namespace {

// Gives every option an entry, with null for one that was not given, so a post-fetch handler can
// rely on the keys being there. Multi options become lists and flags become booleans.
OptionValues option_values(const std::vector<Option>& options, const Params& p) {
  OptionValues values = json::object();
  for (const auto& o : options) {
    const std::string key = o.key();
    if (o.kind == Kind::Multi) {
      values[key] = p.list(key);
    } else if (o.kind == Kind::Flag || o.kind == Kind::Switch) {
      values[key] = p.flag(key);
    } else if (auto v = p.get(key)) {
      values[key] = *v;
    } else {
      values[key] = nullptr;
    }
  }
  return values;
}

std::vector<Option> parent_options(const std::vector<std::string>& parents) {
  std::vector<Option> out;
  for (const auto& parent : parents) {
    // Option names use dashes where the spec uses underscores: "storage_pool" becomes
    // "--storage-pool-uuid".
    std::string dashed = parent;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    out.push_back(uuid_option("--" + dashed + "-uuid", "", "UUID of the parent " + parent, true));
  }
  return out;
}

// ---- live display ------------------------------------------------------------------

// A display whose content is replaced as a whole. On a terminal it takes the
// alternate screen with the cursor hidden and redraws in place, cropped to
// the window; the terminal is given back when it goes away. Elsewhere each
// new content is printed after the previous one.
class LiveDisplay {
 public:
  LiveDisplay() : tty_(isatty(STDOUT_FILENO) != 0) {
    if (tty_) write_out("\033[?1049h\033[?25l\033[H\033[2J");
  }
  // Undoes the constructor's switches. As a destructor it also runs when an interrupt or a failed
  // fetch leaves `watch` by an exception, so the shell gets its screen and cursor back.
  ~LiveDisplay() {
    if (tty_) write_out("\033[?25h\033[?1049l");
  }
  // A copy would give the terminal back a second time, possibly while the original is still
  // drawing.
  LiveDisplay(const LiveDisplay&) = delete;
  LiveDisplay& operator=(const LiveDisplay&) = delete;

  void show(const cli::Table& table) {
    std::string drawn = cli::draw_table(table, cli::terminal_width(), cli::color_enabled(stdout));
    if (!tty_) {
      write_out(drawn);
      return;
    }
    std::string frame = "\033[H";
    int rows = window_rows();
    int line_no = 0;
    size_t start = 0;
    while (start < drawn.size()) {
      size_t nl = drawn.find('\n', start);
      size_t end = nl == std::string::npos ? drawn.size() : nl;
      if (++line_no >= rows && end < drawn.size() && drawn.find('\n', end + 1) != std::string::npos) {
        frame += std::string(cli::glyph("…", "...")) + "\033[K";
        break;
      }
      frame.append(drawn, start, end - start);
      frame += "\033[K\n";
      start = end + 1;
    }
    frame += "\033[J";
    write_out(frame);
  }

 private:
  // Asked anew for each frame, so a resized window takes effect at the next draw. 24 rows are
  // assumed when the terminal reports no size.
  static int window_rows() {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) return ws.ws_row;
    return 24;
  }
  static void write_out(const std::string& text) {
    std::cout << text << std::flush;
  }
  bool tty_;
};

// Lists again every `interval` seconds and shows the newest table, redrawing
// at most four times a second, until an interrupt (Abort, status 1).
void watch(const std::function<cli::Table()>& fetch, double interval) {
  using Clock = std::chrono::steady_clock;
  constexpr auto min_gap = std::chrono::milliseconds(250);
  // Declared before `display`, so it is destroyed after it: the terminal is restored while the
  // signal handling is still in place.
  cli::StopSignals signals;
  LiveDisplay display;
  std::optional<cli::Table> pending;
  // Set one gap into the past so that the first table is drawn at once.
  auto last_draw = Clock::now() - min_gap;
  auto next_fetch = Clock::now();
  while (true) {
    signals.check();
    auto now = Clock::now();
    if (now >= next_fetch) {
      pending = fetch();
      // The time is read again because the fetch may have been slow. The interval counts from the
      // end of a fetch: with 0.5 seconds and a fetch of 2 seconds, the next one starts 2.5 seconds
      // after the first began, and fetches never pile up.
      now = Clock::now();
      next_fetch = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
    }
    // Catches an interrupt that arrived during the fetch before anything more is drawn.
    signals.check();
    // A table that comes too early waits in `pending` and is replaced if a newer one arrives. With
    // instant fetches every 100 ms, the first is drawn at 0, the one from 100 is superseded, and
    // the one from 200 is drawn at 250.
    if (pending && now >= last_draw + min_gap) {
      display.show(*pending);
      pending.reset();
      last_draw = now;
    }
    // With a table waiting, the loop wakes for whichever comes first, the next fetch or the next
    // permitted draw.
    auto wake = pending ? std::min(next_fetch, last_draw + min_gap) : next_fetch;
    signals.sleep(wake - Clock::now());
  }
}

// ---- generated commands ------------------------------------------------------------

using SpecPtr = std::shared_ptr<const EntityGroupSpec>;

// The list of a collection straight into a table: each record becomes a row
// as soon as it is parsed and is then dropped, so a long list is never held
// as records and as a table at once.
cli::Table list_table(CollectionBaseClient& client, const std::string& collection, const json& filters,
                      const cli::FieldsMap& fields_map, const std::vector<std::string>& fields) {
  Response response =
      client.request("GET", client.collection_url(collection), {.params = encode_query(filters)});
  cli::TableBuilder builder(fields_map, fields);
  bool top_is_array = false;
  json parsed = json::parse(
      response.body,
      [&](int depth, json::parse_event_t event, json& value) {
        if (depth == 0 && event == json::parse_event_t::array_start) top_is_array = true;
        // Depth 1 holds the direct elements of the top-level array. Deeper values are kept so that
        // a record is complete when it ends, and if the top level is not an array nothing is taken
        // as a row.
        if (!top_is_array || depth != 1) return true;
        bool done = event == json::parse_event_t::object_end || event == json::parse_event_t::array_end ||
                    event == json::parse_event_t::value;
        if (!done) return true;
        builder.add(value);
        // Returning false makes the parser discard the element just added. For [{"a": 1}, 5], the
        // object is passed on and dropped at its end, then the 5, and `parsed` ends up as an empty
        // array.
        return false;
      },
      false);
  if (parsed.is_discarded()) (void)response.json_body();  // fails with the client's message
  return builder.take();
}

void list_cmd(const SpecPtr& s, const std::vector<Option>& value_options, Params& p) {
  auto client = get_user_api_client(p.ctx().auth_data);
  json filters = cli::convert_input_multiply(p.list("filters"));
  OptionValues values = option_values(value_options, p);
  const auto fields = p.list("fields");
  const std::string collection = add_fields_to_url(fill_collection(s->entity_collection, values), fields);
  auto fetch = [&] {
    // Without a handler the records can be streamed into the table. A handler works on the
    // complete list and the option values, so the records are then loaded as a whole first.
    if (!s->post_fetch_handler) return list_table(client, collection, filters, s->fields_map, fields);
    json records = s->post_fetch_handler(list_entities(client, collection, filters), values);
    return cli::fill_table(records, s->fields_map, fields);
  };
  if (p.flag("watch")) {
    // `fetch` refers to locals of this function, which is fine because both uses finish before it
    // returns. The output format applies only to the single print below.
    watch(fetch, p.real("interval").value_or(0.5));
    return;
  }
  cli::print_table(fetch(), p.str("output", cli::DEFAULT_TABLE_FORMAT));
}

void show_cmd(const SpecPtr& s, const std::vector<Option>& parents, Params& p) {
  auto client = get_user_api_client(p.ctx().auth_data);
  std::string collection = fill_collection(s->entity_collection, option_values(parents, p));
  cli::show_data(get_entity(client, collection, p.str("entity")), p.str("output", cli::DEFAULT_TABLE_FORMAT));
}

// The yes/no question of a deletion; a cancelled question counts as no.
bool deletion_confirmed(const std::string& question, bool yes) {
  if (yes) return true;
  try {
    return cli::confirm(question, true, "an answer to \"" + question + "\" is required: pass -y to say yes");
  } catch (const NoAnswer&) {
    throw;  // nobody to ask: the run says so rather than keeping everything silently
  } catch (const Abort&) {
    cli::prompt_write("\n");
    return false;
  }
}

void delete_cmd(const SpecPtr& s, const std::vector<Option>& parents, Params& p) {
  auto client = get_user_api_client(p.ctx().auth_data);
  std::string collection = fill_collection(s->entity_collection, option_values(parents, p));
  const bool yes = p.flag("yes");
  for (const auto& ref : p.list("entities")) {
    // Asked before any lookup, so the question shows the reference as typed. The deletions run one
    // by one: if one fails, the command stops, the earlier ones stand and the rest are not
    // attempted.
    if (!deletion_confirmed(fmt::format("Delete {} {}?", s->entity_name, ref), yes)) continue;
    delete_entity(client, collection, ref);
    cli::echo(fmt::format("{} {} deleted", s->entity_name, ref));
  }
}

void clear_cmd(const SpecPtr& s, Params& p) {
  auto client = get_user_api_client(p.ctx().auth_data);
  // The list is taken once, before the first question, so entities created while the command runs
  // are not touched.
  json records = list_entities(client, s->entity_collection);
  const bool yes = p.flag("y");
  for (const auto& record : records) {
    if (!record.is_object()) continue;
    std::string uuid = cli::value_text(record.value("uuid", json("")));
    std::string name = record.contains("name") && !record["name"].is_null() ? cli::value_text(record["name"]) : "";
    if (!deletion_confirmed(fmt::format("Delete {} {} ({})?", s->entity_name, uuid, name), yes)) continue;
    // The UUID comes from the record itself, so no name lookup is needed and duplicate names do no
    // harm.
    client.delete_(s->entity_collection, uuid);
    cli::echo(fmt::format("{} {} deleted", s->entity_name, uuid));
  }
}

}  // namespace

cli::CommandPtr create_entity_group(EntityGroupSpec spec) {
  // An entity "node" gives the group "nodes". This has to happen before the spec becomes const and
  // shared.
  if (spec.group_name.empty()) spec.group_name = spec.entity_name + "s";
  auto s = std::make_shared<const EntityGroupSpec>(std::move(spec));
  const std::string& entity = s->entity_name;

  auto group = cli::make_group(s->group_name, fmt::format("Manage {}s in the Zelvorn installation", entity));
  group->invoke_without_command = true;
  group->handler = [](Params&) {};

  const std::vector<Option> parents = parent_options(s->parents);
  // Captures by reference, which is enough because it is called only while the group is being
  // built. The handlers below outlive this function and so capture `s` and the option lists by
  // value.
  auto with_parents = [&](cli::Command& c) {
    for (const auto& o : parents) c.opt(o);
  };

  if (s->add_list_command) {
    auto list = cli::make_command("list", fmt::format("List {}s", entity));
    Option interval = option("--interval", "", "Refresh interval in seconds.", Kind::Real);
    interval.default_value = "0.5";
    interval.min = 0.1;
    list->opt(option("--filters", "-f", "Filter as key=value", Kind::Multi))
        .opt(option("--fields", "", "Field to fetch and show", Kind::Multi))
        .opt(output_option())
        .opt(option("--watch", "-w", fmt::format("Watch the list of {}s", entity), Kind::Flag))
        .opt(interval);
    with_parents(*list);
    for (const auto& o : s->extra_options) list->opt(o);
    // Parent and extra options together form the values of a list run: both can fill placeholders
    // in the path, and both reach the post-fetch handler.
    std::vector<Option> value_options = parents;
    value_options.insert(value_options.end(), s->extra_options.begin(), s->extra_options.end());
    list->handler = [s, value_options](Params& p) { list_cmd(s, value_options, p); };
    group->add(list, {"l"});
  }
  if (s->add_show_command) {
    auto show = cli::make_command("show", fmt::format("Show {}", entity));
    show->arg(argument("entity", "UUID or name")).opt(output_option());
    with_parents(*show);
    show->handler = [s, parents](Params& p) { show_cmd(s, parents, p); };
    group->add(show, {"get", "g"});
  }
  if (s->add_delete_command) {
    auto del = cli::make_command("delete", fmt::format("Delete {}", entity));
    del->arg(argument("entities", "UUIDs or names", Kind::Text, true)).opt(yes_option());
    with_parents(*del);
    del->handler = [s, parents](Params& p) { delete_cmd(s, parents, p); };
    group->add(del, {"d"});
  }
  if (s->add_clear_command) {
    auto clear = cli::make_command("clear", fmt::format("Delete all {}s", entity));
    clear->opt(yes_option("--y"));
    clear->handler = [s](Params& p) { clear_cmd(s, p); };
    group->add(clear, {"c"});
  }
  return group;
}

// ---- add ---------------------------------------------------------------------------

cli::CommandPtr make_add_command(AddCommandSpec spec) {
  auto add = cli::make_command("add", spec.help);
  add->opt(uuid_option("--uuid", "-u", "UUID of the new entity, a random one by default"));
  for (auto& o : spec.options) add->opt(o);
  // Copied only after all options have been added, so the handler sees the complete set, "--uuid"
  // included, when it fills the placeholders.
  auto options = add->options;
  add->handler = [collection = std::move(spec.entity_collection), body = std::move(spec.body),
                  options](Params& p) {
    json record = json::object();
    // Evaluated on each run, so every new entity without a given UUID gets its own random one.
    record["uuid"] = p.get("uuid").value_or(cli::new_uuid4());
    json fields = body(p);
    // The body's fields are applied after the UUID, so a "uuid" in the body replaces the one set
    // above.
    for (auto& [key, value] : fields.items()) record[key] = std::move(value);
    auto client = get_user_api_client(p.ctx().auth_data);
    cli::show_data(add_entity(client, fill_collection(collection, option_values(options, p)), record));
  };
  return add;
}

// ---- update ------------------------------------------------------------------------

cli::CommandPtr make_update_command(UpdateCommandSpec spec) {
  auto update = cli::make_command("update", spec.help);
  update->arg(argument("entity", "UUID or name"));
  for (const auto& f : spec.fields) update->opt(f.option);
  // The spec is moved into the handler only after the loop above has read its fields.
  update->handler = [s = std::make_shared<const UpdateCommandSpec>(std::move(spec))](Params& p) {
    json fields = json::object();
    for (const auto& f : s->fields) {
      // Only options that were given are sent, under the record's field name, which may differ
      // from the option's key. Everything else stays out of the update.
      if (auto v = p.get(f.option.key())) fields[f.field] = *v;
    }
    // With a message configured, an empty update ends here without creating a client. Without one,
    // the empty object is sent.
    if (fields.empty() && s->nothing_to_send) {
      cli::echo(*s->nothing_to_send);
      return;
    }
    auto client = get_user_api_client(p.ctx().auth_data);
    cli::show_data(update_entity(client, s->entity_collection, p.str("entity"), fields));
  };
  return update;
}

// Makes a column source that yields an empty cell when the record is not an object or lacks the
// key, so incomplete records do not break the table.
cli::ColumnSource text_or_empty(std::string key) {
  return std::function<std::string(const json&)>([key = std::move(key)](const json& record) -> std::string {
    if (!record.is_object()) return "";
    auto found = record.find(key);
    return found == record.end() ? "" : cli::value_text(*found);
  });
}

}  // namespace zelvorn::api
