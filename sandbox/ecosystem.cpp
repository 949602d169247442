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

bool is_hex(const std::string& text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool is_realm_registration(const std::string& method, const std::string& request_path) {
  return method == "POST" && (request_path == "/api/ecosystem/v1/realms/" || request_path == "/api/ecosystem/v1/realms");
}

Reply register_realm(Store& store, const std::string& body, bool authorised) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("uuid") || !request["uuid"].is_string() ||
      !request.contains("secret") || !request["secret"].is_string() || !is_hex(request["secret"], 128))
    return Reply{400, json{{"code", 400}, {"type", "BadRequest"}, {"message", "uuid and a 128-digit secret are required"}}};
  json record{{"uuid", request["uuid"]},
              {"name", request["uuid"]},
              {"secret_sha256", sha256_hex(request["secret"].get<std::string>())},
              {"anonymous", !authorised}};
  try {
    store.create("/v1/realms/", record, true);
  } catch (const StoreError& e) {
    return Reply{e.status, e.body()};
  }
  json answer{{"uuid", request["uuid"]}};
  if (authorised) {
    answer["access_token"] = random_hex(32);
    answer["refresh_token"] = random_hex(32);
  }
  return Reply{201, answer};
}

}  // namespace zelvorn::sandbox
