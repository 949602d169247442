// `zelvorn iam`: organizations and their members, projects, clients,
// identity providers, permissions, roles, bindings and users.
#pragma once

#include "cli/command.hpp"

namespace zelvorn::resources {

cli::CommandPtr make_iam_group();

}  // namespace zelvorn::resources
