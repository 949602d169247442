/*
 * Tells two kinds of POST to the realm collection apart by the "kind" field and handles each. A
 * body with "kind" is completed by realm_on_create before the ordinary creation, while one without
 * it goes through register_realm, which stores its own record. Both end up in the same collection,
 * and both replace the secret value with a digest before storing it.
 */
#include "sandbox/ecosystem.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

namespace zelvorn::sandbox {

namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), md, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Uppercase digits are refused, as is any length other than the one given.
bool is_hex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

constexpr const char* REALMS = "/v1/realms/";

bool is_managed_realm(const json& body) { return body.is_object() && body.contains("kind"); }

}  // namespace

// An unparsable body becomes a discarded value rather than an exception, so it counts as a
// registration, and register_realm answers it with 400.
bool is_realm_registration(const std::string& method, const std::string& request_path, const std::string& body) {
  return method == "POST" &&
         (request_path == "/api/ecosystem/v1/realms/" || request_path == "/api/ecosystem/v1/realms") &&
         !is_managed_realm(json::parse(body, nullptr, false));
}

void realm_on_create(const std::string& collection, json& body) {
  if (collection != REALMS || !is_managed_realm(body)) return;
  const json name = body.value("name", json());
  // The check comes first because the default domain below is built from the name.
  if (!name.is_string() || name.get<std::string>().empty())
    throw StoreError(400, "BadRequest", "A managed realm needs a name");
  if (auto password = body.find("admin_password"); password != body.end()) {
    if (password->is_string()) body["admin_password_sha256"] = sha256_hex(password->get<std::string>());
    // The plain password is dropped even when it is not a string, in which case no digest is kept
    // either.
    body.erase("admin_password");
  }
  if (!body.contains("domain")) body["domain"] = name.get<std::string>() + ".realms.sandbox.invalid";
  if (!body.contains("status")) body["status"] = "ACTIVE";
}

void install_realm_actions(std::map<std::string, ActionHandler>& table) {
  table[std::string(REALMS) + "\nssh_connection"] = [](Server&, ActionCall& call) -> Reply {
    // A missing realm is reported before the method is judged, so invoking the action on an
    // unknown id gives 404, not 405.
    if (!call.record) return {404, json{{"code", 404}, {"type", "NotFound"}, {"message", "Realm not found"}}};
    if (call.invoke)
      return {405, json{{"code", 405}, {"type", "MethodNotAllowed"}, {"message", "ssh_connection is only read"}}};
    return {200, json{{"host", call.record->value("domain", "")}, {"port", 22}, {"username", "ubuntu"}}};
  };
}

Reply register_realm(Store& store, const std::string& body, bool authorised) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("uuid") || !request["uuid"].is_string() ||
      !request.contains("secret") || !request["secret"].is_string() || !is_hex(request["secret"], 128))
    return Reply{400, json{{"code", 400}, {"type", "BadRequest"}, {"message", "uuid and a 128-digit secret are required"}}};
  // A registration sends no name, so the UUID serves as one.
  json record{{"uuid", request["uuid"]},
              {"name", request["uuid"]},
              {"secret_sha256", sha256_hex(request["secret"].get<std::string>())},
              {"anonymous", !authorised}};
  try {
    store.create("/v1/realms/", record, true);
  } catch (const StoreError& e) {
    // A refusal by the store, such as a duplicate, is passed on with its own status and body.
    return Reply{e.status, e.body()};
  }
  json answer{{"uuid", request["uuid"]}};
  // The tokens are random text made for the answer and are not written to the realm's record.
  if (authorised) {
    answer["access_token"] = random_hex(32);
    answer["refresh_token"] = random_hex(32);
  }
  return Reply{201, answer};
}

}  // namespace zelvorn::sandbox
