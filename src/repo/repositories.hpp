// The platform's repository collections: finding and ensuring a repository,
// and waiting for the platform to synchronise and install elements.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "api/client.hpp"

namespace zelvorn::repo {

using json = nlohmann::ordered_json;

inline constexpr const char* REPOSITORIES = "/v1/repo/repositories/";
inline constexpr const char* REPO_ELEMENTS = "/v1/repo/elements/";
inline constexpr const char* EM_ELEMENTS = "/v1/em/elements/";

inline constexpr double POLL_INTERVAL = 2.0;  // seconds
inline constexpr int STABLE_CHECKS = 10;
// Refresh rate of the repositories this tool manages: 365 days.
inline constexpr long long MANAGED_REFRESH_RATE = 31536000;

// The pause between two polls: POLL_INTERVAL, or the number of seconds in
// ZELVORN_POLL_INTERVAL when that is set (tests use a short one).
double poll_interval();

// The text after the last "/" of the element's `repository` reference (one
// trailing "/" removed first); "" when the reference is missing or not text.
std::string extract_repository_uuid(const json& repo_element);

// Polls the repository elements named `name` `version` until one of
// repository `repository_uuid` has a status among `statuses`, and returns it.
// At least one query is made. CommandError "Timed out waiting for element
// ..." after `timeout` seconds (monotonic clock). With `watch_repository`
// (a wait for a refresh), the repository's own status is read at each poll
// too, and a refresh that ended in ERROR fails at once with CommandError
// "Repository '<name>' failed to sync (status ERROR): <status_reason>".
json wait_for_repo_element(api::CollectionBaseClient& client, const std::string& repository_uuid,
                           const std::string& name, const std::string& version,
                           const std::set<std::string>& statuses, double timeout, bool watch_repository = false);

// Polls the installed element `name` `version` until it is ACTIVE in
// `stable_checks` consecutive polls. CommandError "Element '{name}' failed
// to install (status ERROR)" and "Timed out waiting for element '{name}' to
// become ACTIVE".
void wait_for_element_active(api::CollectionBaseClient& client, const std::string& name,
                             const std::string& version, double timeout, int stable_checks = 1);

// The repository of that name, or nothing; CommandError "Multiple
// repositories found with name ..." when there are several.
std::optional<json> find_repository(api::CollectionBaseClient& client, const std::string& name);

// The repository `name`, re-pointed at `driver_spec` (with `priority`,
// `sync_mode` and the managed refresh rate) when it exists, else created in
// project `project_uuid`.
json ensure_repository(api::CollectionBaseClient& client, const std::string& name, const json& driver_spec,
                       const std::string& project_uuid, long long priority, const std::string& sync_mode);

}  // namespace zelvorn::repo
