/*
 * Looks up, creates and updates repositories through the API client, and blocks until the platform
 * reports an element in a wanted state. Both waits run the same loop: query, return or throw on a
 * decisive status, check the deadline, then pause. The order matters, since a result that arrives
 * with the last query still counts even when the time is already up. ensure_repository relies on
 * find_repository to choose between update and create.
 */
#include "repo/repositories.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "api/entities.hpp"
#include "cli/errors.hpp"
#include "cli/pyrepr.hpp"
#include "cli/signals.hpp"
#include "cli/utils.hpp"

namespace zelvorn::repo {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point deadline_after(double seconds) {
  // Written as a negated comparison so that NaN lands here along with zero and negative values.
  // The deadline is then already reached, which leaves the caller exactly one query.
  if (!(seconds > 0)) return Clock::now();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// One poll interval; Ctrl-C or SIGTERM during the wait ends it as an abort
// ("Aborted!"), which unwinds whatever the caller holds open.
void pause(const cli::StopSignals& signals) {
  signals.sleep(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(poll_interval())));
  signals.check();
}

// A missing or non-text field reads as "", so a malformed record compares unequal to "ACTIVE" or
// "ERROR" instead of throwing.
std::string text_of(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

double poll_interval() {
  // Evaluated once, on the first call; later changes to the environment variable have no effect in
  // this process.
  static const double interval = [] {
    const char* text = std::getenv("ZELVORN_POLL_INTERVAL");
    if (!text || !*text) return POLL_INTERVAL;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // The whole text must be a number from 0 to 3600: "0.5" is used, while "2s", "nan" and "5000"
    // fall back to POLL_INTERVAL. Zero is allowed and means polling without a pause.
    return (end && *end == '\0' && value >= 0 && value <= 3600) ? value : POLL_INTERVAL;
  }();
  return interval;
}

std::string extract_repository_uuid(const json& repo_element) {
  if (!repo_element.is_object()) return "";
  auto it = repo_element.find("repository");
  if (it == repo_element.end() || !it->is_string()) return "";
  std::string reference = it->get<std::string>();
  // "/v1/repo/repositories/abc/" loses its last slash and yields "abc"; without this step the text
  // after the last slash would be empty. A reference with no slash is returned whole.
  if (!reference.empty() && reference.back() == '/') reference.pop_back();
  auto slash = reference.rfind('/');
  return slash == std::string::npos ? reference : reference.substr(slash + 1);
}

json wait_for_repo_element(api::CollectionBaseClient& client, const std::string& repository_uuid,
                           const std::string& name, const std::string& version,
                           const std::set<std::string>& statuses, double timeout, bool watch_repository) {
  const auto deadline = deadline_after(timeout);
  cli::StopSignals signals;
  for (;;) {
    const json found = api::list_entities(client, REPO_ELEMENTS, json{{"name", name}, {"version", version}});
    for (const auto& element : found) {
      // The query filters by name and version alone, so the same element from another repository
      // can be in the answer and has to be excluded here.
      if (extract_repository_uuid(element) == repository_uuid && statuses.count(text_of(element, "status")))
        return element;
    }
    // Checked after the elements, so an element already in a wanted status is returned even if its
    // repository is in ERROR.
    if (watch_repository) {
      // A refresh that failed (an unreachable or refusing repository) brings
      // no element however long one waits.
      const json repository = client.get(REPOSITORIES, repository_uuid);
      if (repository.is_object() && text_of(repository, "status") == "ERROR") {
        const json reason = repository.value("status_reason", json());
        throw CommandError(fmt::format("Repository '{}' failed to sync (status ERROR): {}", text_of(repository, "name"),
                                       reason.is_null() ? "no reason given" : cli::py_str(reason)));
      }
    }
    // A pause is not shortened to fit the deadline. With an interval of 2 seconds and a timeout of
    // 3, queries go out at about 0, 2 and 4 seconds, and the error follows the third.
    if (Clock::now() >= deadline) {
      json wanted = json::array();
      for (const auto& status : statuses) wanted.push_back(status);
      std::string set_form = cli::py_repr(wanted);
      // Swaps the list's outer brackets for braces, so the statuses read as a set, such as
      // {'ACTIVE', 'NEW'}. They come from a std::set, so their order is stable.
      set_form = "{" + set_form.substr(1, set_form.size() - 2) + "}";
      throw CommandError(fmt::format(
          "Timed out waiting for element '{}' ({}) to become {} in the repository catalog. Check `zelvorn "
          "repo show {}` for sync errors.",
          name, version, set_form, repository_uuid));
    }
    pause(signals);
  }
}

void wait_for_element_active(api::CollectionBaseClient& client, const std::string& name,
                             const std::string& version, double timeout, int stable_checks) {
  const auto deadline = deadline_after(timeout);
  cli::StopSignals signals;
  int streak = 0;
  for (;;) {
    const json found = api::list_entities(client, EM_ELEMENTS, json{{"name", name}, {"version", version}});
    if (found.is_array() && !found.empty()) {
      const std::string status = text_of(found[0], "status");
      if (status == "ACTIVE") {
        // With `stable_checks` 3, the statuses ACTIVE, ACTIVE, other, ACTIVE, ACTIVE, ACTIVE
        // return at the sixth poll, because the third sets the streak back to 0.
        if (++streak >= stable_checks) return;
      } else {
        streak = 0;
        // ERROR is taken as final, so the wait ends without using up the rest of the timeout.
        if (status == "ERROR") throw CommandError(fmt::format("Element '{}' failed to install (status ERROR)", name));
      }
    }
    if (Clock::now() >= deadline)
      throw CommandError(fmt::format("Timed out waiting for element '{}' to become ACTIVE", name));
    pause(signals);
  }
}

std::optional<json> find_repository(api::CollectionBaseClient& client, const std::string& name) {
  const json found = api::list_entities(client, REPOSITORIES, json{{"name", name}});
  if (!found.is_array() || found.empty()) return std::nullopt;
  // Picking one of several would let ensure_repository re-point an arbitrary repository, so the
  // choice is left to the user.
  if (found.size() > 1)
    throw CommandError(fmt::format(
        "Multiple repositories found with name '{}'. Please clean them up manually (`zelvorn repo list` / "
        "`zelvorn repo delete`) before deploying.",
        name));
  return found[0];
}

json ensure_repository(api::CollectionBaseClient& client, const std::string& name, const json& driver_spec,
                       const std::string& project_uuid, long long priority, const std::string& sync_mode) {
  if (auto existing = find_repository(client, name)) {
    // Only these four fields are sent for an existing repository; `project_uuid` is used for
    // creation alone and does not move it to another project.
    return api::update_entity(client, REPOSITORIES, text_of(*existing, "uuid"),
                              json{{"driver_spec", driver_spec},
                                   {"priority", priority},
                                   {"sync_mode", sync_mode},
                                   {"refresh_rate", MANAGED_REFRESH_RATE}});
  }
  return api::add_entity(client, REPOSITORIES,
                         json{{"uuid", cli::new_uuid4()},
                              {"project_id", project_uuid},
                              {"name", name},
                              {"description", "Managed by `zelvorn deploy`"},
                              {"priority", priority},
                              {"refresh_rate", MANAGED_REFRESH_RATE},
                              {"sync_mode", sync_mode},
                              {"driver_spec", driver_spec}});
}

}  // namespace zelvorn::repo
