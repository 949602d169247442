// The REST client for every platform collection: URL rules, the bearer
// header of an authenticator with one re-authentication after a 401, and the
// optional ChaCha20-Poly1305 encrypted exchange of node agents.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/auth.hpp"
#include "api/http.hpp"

namespace zelvorn::api {

inline constexpr const char* ACTIONS_KEY = "actions";
inline constexpr const char* INVOKE_KEY = "invoke";
inline constexpr const char* ENCRYPTED_JSON_CONTENT_TYPE =
    "application/x-vintrel-agent-chacha20-poly1305-encrypted";
inline constexpr const char* NODE_UUID_HEADER = "X-Vintrel-Node-UUID";
inline constexpr const char* NONCE_HEADER = "X-Vintrel-Nonce";

// Key material of the encrypted exchange.
struct Encryptor {
  std::string key;  // KEY_SIZE bytes
  std::string node_uuid;
};

// One path segment: characters outside a segment's alphabet (and the dot
// segments "." and "..") percent-encoded, so it can never climb or end the path.
std::string encode_path_segment(const std::string& text);

// Base URL and collection path as texts, with one "/" between them only when
// neither side has one ("http://h/" + "/v1/x/" keeps its "//").
std::string collection_url(const std::string& base_url, const std::string& collection);
// `reference` resolved against `collection_url` as one relative path segment:
// appended after a trailing "/", else replacing the last segment; the query
// is dropped. Characters outside a path segment's alphabet are
// percent-encoded, so a reference cannot climb to another path.
std::string resource_url(const std::string& collection_url, const std::string& reference);

// Extra parts of one call.
struct CallOptions {
  QueryParams params = {};
  Headers headers = {};
  std::optional<QueryParams> data = {};
  std::optional<nlohmann::ordered_json> json = {};
};

class CollectionBaseClient {
 public:
  explicit CollectionBaseClient(std::string base_url, std::shared_ptr<HttpClient> http = nullptr,
                                std::shared_ptr<AbstractAuthenticator> authenticator = nullptr,
                                std::optional<Encryptor> encryptor = std::nullopt);

  const std::string& base_url() const { return base_url_; }
  HttpClient& http() const { return *http_; }
  const std::shared_ptr<HttpClient>& http_client() const { return http_; }
  const std::shared_ptr<AbstractAuthenticator>& authenticator() const { return authenticator_; }

  std::string collection_url(const std::string& collection) const;
  std::string resource_url(const std::string& collection, const std::string& uuid) const;
  std::string action_url(const std::string& collection, const std::string& action,
                         const std::string& uuid, bool invoke) const;

  json get(const std::string& collection, const std::string& uuid);
  json filter(const std::string& collection, const json& filters = json::object());
  json create(const std::string& collection, const json& body);
  json update(const std::string& collection, const std::string& uuid, const json& fields);
  void delete_(const std::string& collection, const std::string& uuid);
  json me(const std::string& client = DEFAULT_CLIENT_SLUG);
  json introspect(const std::string& client = DEFAULT_CLIENT_SLUG);
  // invoke off: GET ".../actions/<action>" with the arguments as query;
  // invoke on: POST ".../actions/<action>/invoke" with them as JSON body.
  // The decoded answer, or nothing when it is not JSON.
  std::optional<json> do_action(const std::string& collection, const std::string& action,
                                const std::string& uuid, bool invoke = false,
                                const json& arguments = json::object());

  // Sends one call with the bearer header, re-authenticating once after a 401.
  Response request(const std::string& method, const std::string& url, CallOptions options = {});

 private:
  Response send(const std::string& method, const std::string& url, const CallOptions& options);

  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<AbstractAuthenticator> authenticator_;
  std::optional<Encryptor> encryptor_;
};

}  // namespace zelvorn::api
