// Announcing a new realm identity to the ecosystem service.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::stand {

inline constexpr double REGISTRATION_TIMEOUT = 10.0;
inline constexpr double TOKEN_REGISTRATION_TIMEOUT = 300.0;

struct RealmRegistration {
  std::string realm_uuid;
  std::string realm_secret;          // 128 lower-case hex digits
  nlohmann::ordered_json tokens;     // {} or {"access_token", "refresh_token"}
};

// POSTs {"uuid", "secret"} to "<endpoint>/api/ecosystem/v1/realms/".
// Without a token it never fails (anonymous: empty tokens). With one, a 401
// is CommandError "Invalid or expired organization token. Please check your
// org_token and try again." and every other failure passes on.
RealmRegistration register_realm(const std::string& ecosystem_endpoint,
                                 const std::optional<std::string>& org_token = std::nullopt);

}  // namespace zelvorn::stand
