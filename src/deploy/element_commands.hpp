// The element manager's element group (`ee`) and manifest group
// (`manifests`), with the choice of the repository element to install.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "deploy/deploy.hpp"  // DEFAULT_PRIORITY, DEFAULT_TIMEOUT

namespace zelvorn::deploy {

using json = nlohmann::ordered_json;

inline constexpr const char* DEFAULT_UPLOAD_REPO_NAME = "zelvorn-upload-repo";

// `ee` (also `em ee`): installed elements.
cli::CommandPtr make_ee_group();
// `em manifests`.
cli::CommandPtr make_manifests_group();

// The repository element to install for `name`: stable versions only
// unless `version` names one exactly; the highest (repository priority,
// version) pair wins, equal pairs in the platform's order.
json select_element_by_name(api::CollectionBaseClient& client, const std::string& name,
                            const std::optional<std::string>& version,
                            const std::optional<std::string>& excluded_uuid = std::nullopt);
// Uninstalls every non-base element (what `clear` does once confirmed);
// returns how many there were to uninstall. CommandError when some remain
// after the last attempt.
std::size_t clear_elements(api::CollectionBaseClient& client);

// The one installed repository element of that name.
json select_current_element_by_name(api::CollectionBaseClient& client, const std::string& name);

}  // namespace zelvorn::deploy
