// Secrets, configs, security rules, the universal agent's records and the
// element manager's groups.
#pragma once

#include "cli/command.hpp"

namespace zelvorn::resources {

// `zelvorn secret` (alias `s`): certificates, passwords, RSA and SSH keys.
cli::CommandPtr make_secret_group();
// `zelvorn configs`: configuration files pushed to nodes.
cli::CommandPtr make_configs_group();
// `zelvorn rules`: security rules of the API gateway.
cli::CommandPtr make_rules_group();
// `zelvorn ua`: agents, actual resources and target resources.
cli::CommandPtr make_ua_group();
// `zelvorn em` (alias `e`): elements, exports, imports, manifests,
// resources and services.
// `elements` and `manifests` are the element and manifest commands of the
// deployment feature, attached as `em elements` (`em e`) and `em m`.
cli::CommandPtr make_em_group(cli::CommandPtr elements, cli::CommandPtr manifests);

}  // namespace zelvorn::resources
