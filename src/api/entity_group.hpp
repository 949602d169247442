// Generated command groups for platform collections: `create_entity_group`
// makes the list/show/delete(/clear) group of one collection from a short
// description, and `make_add_command` the usual `add` beside it. A resource
// family is then a table of descriptions plus its own bodies and verbs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command.hpp"
#include "cli/console.hpp"

namespace zelvorn::api {

using json = nlohmann::ordered_json;

// Values of a command's parent and extra options, keyed by option key
// ("organization_uuid"): texts, booleans for flags, lists for repeatable
// options, null when absent.
using OptionValues = json;
// Takes the fetched records and the option values; returns the records to show.
using PostFetchHandler = std::function<json(json records, const OptionValues& values)>;

struct EntityGroupSpec {
  std::string entity_name;        // "user", "role_binding"
  std::string entity_collection;  // may hold "{<parent>_uuid}" placeholders
  cli::FieldsMap fields_map;      // list columns
  std::string group_name = {};    // default: entity_name + "s"
  bool add_list_command = true;
  bool add_show_command = true;
  bool add_delete_command = true;
  bool add_clear_command = false;
  std::vector<std::string> parents = {};  // outermost first: "lb", "vhost"
  PostFetchHandler post_fetch_handler = {};
  std::vector<cli::Option> extra_options = {};  // appended to `list` only
};

// The group "Manage <entity_name>s in the Zelvorn installation" with the
// generated commands; invoked alone it does nothing and ends with status 0.
cli::CommandPtr create_entity_group(EntityGroupSpec spec);

// The collection path with every "{<key>}" replaced by the value of that
// key in `values` (a text, encoded as one path segment).
std::string fill_collection(const std::string& collection, const OptionValues& values);

// ---- building blocks of resource families --------------------------------------

using cli::argument;
using cli::flag_option;
using cli::option;
using cli::text_option;
using cli::uuid_option;

// `-o` / `--output`: one of TABLE_FORMATS in any case, default "table".
cli::Option output_option();
// `-y` / `--yes` (or another long name): answer yes to every question.
cli::Option yes_option(std::string long_name = "--yes");

struct AddCommandSpec {
  std::string entity_collection;  // placeholders are filled from the options
  std::string help;
  std::vector<cli::Option> options;  // after `-u` / `--uuid`
  // The body's fields after "uuid", in the order sent.
  std::function<json(cli::Params&)> body;
};

// `add`: `-u` / `--uuid` (default: a new random UUID) plus the given options;
// POSTs {"uuid", ...body} with `add_entity` and shows the created record.
cli::CommandPtr make_add_command(AddCommandSpec spec);

struct UpdateField {
  cli::Option option;
  std::string field;  // the record field the option's value is sent as
};

struct UpdateCommandSpec {
  std::string entity_collection;
  std::string help;
  std::vector<UpdateField> fields;
  // Printed instead of sending anything when no field is given; without it
  // an empty object is sent.
  std::optional<std::string> nothing_to_send = std::nullopt;
};

// `update`: an entity reference (UUID or name) and the fields' options; PUTs
// the given fields only with `update_entity` and shows the updated record.
cli::CommandPtr make_update_command(UpdateCommandSpec spec);

// A list column holding the text form of `key`, or an empty cell when the
// record lacks it (the column stays even when the first record lacks it).
cli::ColumnSource text_or_empty(std::string key);

// "<prefix><uuid>": the platform's form of a reference to another object.
inline std::string reference(const std::string& collection, const std::string& uuid) {
  return collection + uuid;
}
// The last path segment of a reference ("/v1/iam/roles/<uuid>" -> "<uuid>").
std::string last_segment(const std::string& reference);

}  // namespace zelvorn::api
