// Small building blocks shared by the DNS, network, compute and value-store
// families: typed options, body helpers and the client of a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/entity_group.hpp"
#include "cli/command.hpp"

namespace zelvorn::resources {

using json = nlohmann::ordered_json;

// An integer option; `show_default` puts the default into the help page.
cli::Option int_option(std::string long_name, std::string short_name, std::string help,
                       std::optional<long long> default_value = std::nullopt, bool required = false);
// One of `choices`, matched in any case and passed on as spelled in `choices`.
cli::Option choice_option(std::string long_name, std::string short_name, std::string help,
                          std::vector<std::string> choices, std::optional<std::string> default_value = std::nullopt);
// A repeatable option, each occurrence one value.
cli::Option multi_option(std::string long_name, std::string short_name, std::string help);

// Sets `field` to the option's text / integer when the option has a value.
void put_text(json& body, const std::string& field, const cli::Params& p, const std::string& key);
void put_int(json& body, const std::string& field, const cli::Params& p, const std::string& key);

// The API client for the run's credentials.
api::CollectionBaseClient client_of(const cli::Params& p);

// `make_add_command` whose `-u` / `--uuid` has the entity's own help text.
cli::CommandPtr add_command(api::AddCommandSpec spec, std::string uuid_help);

// A leaf command with its options and arguments.
cli::CommandPtr leaf(std::string name, std::string help, std::vector<cli::Argument> arguments,
                     std::vector<cli::Option> options, cli::Handler handler);

}  // namespace zelvorn::resources
