// `zelvorn repo` (repositories and repository elements of the platform) and
// `zelvorn push` (also `zelvorn repo push`).
#pragma once

#include <nlohmann/json.hpp>

#include "cli/command.hpp"

namespace zelvorn::repo {

cli::CommandPtr make_repo_group();
cli::CommandPtr make_push_command();

// `repo elements list` without --dev: the stable versions (three decimal
// numbers) plus every element whose status is other than absent, NEW and
// AVAILABLE; then sorted by name and version (an unparsable one counts as 0).
nlohmann::ordered_json filter_repo_elements(nlohmann::ordered_json records, bool dev);

}  // namespace zelvorn::repo
