/*
 * Builds the options and commands of the resource families, so that a family file supplies just
 * names, help texts and handlers. The option builders refine what `api::option` returns. When a
 * command runs, its handler copies the options that have a value into a JSON body with the `put_`
 * helpers and sends it with the client from `client_of`.
 */
#include "commands/resources/family_commands.hpp"

#include "api/entities.hpp"
#include "cli/context.hpp"

namespace zelvorn::resources {

cli::Option int_option(std::string long_name, std::string short_name, std::string help,
                       std::optional<long long> default_value, bool required) {
  cli::Option o = api::option(std::move(long_name), std::move(short_name), std::move(help), cli::Kind::Int);
  // Defaults are stored as text, so 3600 becomes "3600". Without one, the option stays unset and
  // put_int can leave its field out.
  if (default_value) {
    o.default_value = std::to_string(*default_value);
    o.show_default = true;
  }
  o.required = required;
  return o;
}

cli::Option choice_option(std::string long_name, std::string short_name, std::string help,
                          std::vector<std::string> choices, std::optional<std::string> default_value) {
  cli::Option o = api::option(std::move(long_name), std::move(short_name), std::move(help), cli::Kind::Choice);
  o.choices = std::move(choices);
  o.default_value = std::move(default_value);
  return o;
}

cli::Option multi_option(std::string long_name, std::string short_name, std::string help) {
  return api::option(std::move(long_name), std::move(short_name), std::move(help), cli::Kind::Multi);
}

void put_text(json& body, const std::string& field, const cli::Params& p, const std::string& key) {
  // An unset option leaves the field absent, not null.
  if (auto v = p.get(key)) body[field] = *v;
}

void put_int(json& body, const std::string& field, const cli::Params& p, const std::string& key) {
  if (auto v = p.integer(key)) body[field] = *v;
}

api::CollectionBaseClient client_of(const cli::Params& p) { return api::get_user_api_client(p.ctx().auth_data); }

cli::CommandPtr add_command(api::AddCommandSpec spec, std::string uuid_help) {
  auto add = api::make_add_command(std::move(spec));
  // make_add_command creates --uuid itself, so its help can only be replaced afterwards.
  for (auto& o : add->options) {
    if (o.long_name == "--uuid") o.help = uuid_help;
  }
  return add;
}

cli::CommandPtr leaf(std::string name, std::string help, std::vector<cli::Argument> arguments,
                     std::vector<cli::Option> options, cli::Handler handler) {
  auto c = cli::make_command(std::move(name), std::move(help), std::move(handler));
  // List order is the order of the positional arguments.
  for (auto& a : arguments) c->arg(std::move(a));
  for (auto& o : options) c->opt(std::move(o));
  return c;
}

}  // namespace zelvorn::resources
