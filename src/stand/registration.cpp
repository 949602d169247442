/*
 * Makes a fresh realm identity and announces it to the ecosystem. The identity is complete before
 * the request goes out, so an anonymous caller gets it even when the announcement fails.
 */
#include "stand/registration.hpp"

#include <fmt/format.h>

#include "api/crypto.hpp"
#include "api/http.hpp"
#include "cli/errors.hpp"
#include "cli/utils.hpp"

namespace zelvorn::stand {

RealmRegistration register_realm(const std::string& ecosystem_endpoint, const std::optional<std::string>& org_token) {
  RealmRegistration out;
  out.realm_uuid = cli::new_uuid4();
  // Two digits per byte: 10 becomes "0a", so 64 bytes give 128 digits.
  for (unsigned char c : api::random_bytes(64)) out.realm_secret += fmt::format("{:02x}", c);
  out.tokens = nlohmann::ordered_json::object();

  const double limit = org_token ? TOKEN_REGISTRATION_TIMEOUT : REGISTRATION_TIMEOUT;
  api::HttpClient http(api::Timeouts{limit, limit});
  api::Request request;
  request.method = "POST";
  request.url = ecosystem_endpoint + "/api/ecosystem/v1/realms/";
  request.json = nlohmann::ordered_json{{"uuid", out.realm_uuid}, {"secret", out.realm_secret}};
  request.headers = {{"Content-Type", "application/json"}};
  if (org_token) request.headers.emplace_back("Authorization", "Bearer " + *org_token);
  try {
    const auto response = http.request(request);
    if (org_token) {
      const auto body = response.json_body();
      const auto value = [&](const char* key) {
        // A key absent from the answer, or an answer that is not an object, gives null instead of
        // an exception.
        return body.is_object() && body.contains(key) ? body[key] : nlohmann::ordered_json(nullptr);
      };
      out.tokens = {{"access_token", value("access_token")}, {"refresh_token", value("refresh_token")}};
    }
  } catch (const HttpError& e) {
    // Anonymous registration is best effort: the caller keeps the identity and empty tokens.
    if (!org_token) return out;
    if (e.status() == 401)
      throw CommandError("Invalid or expired organization token. Please check your org_token and try again.");
    throw;
  } catch (const TransportError&) {
    if (!org_token) return out;
    throw;
  } catch (const InvalidValue&) {  // an answer that is not JSON
    if (!org_token) return out;
    throw;
  }
  return out;
}

}  // namespace zelvorn::stand
