// IAM authentication: the token grants of the platform's IAM service and the
// per-user token cache that keeps tokens between runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/http.hpp"

namespace zelvorn::api {

inline constexpr const char* DEFAULT_CLIENT_SLUG = "default";
inline constexpr const char* GRANT_TYPE_PASSWORD = "password";
inline constexpr const char* GRANT_TYPE_LOGIN_PASSWORD = "login+password";
inline constexpr const char* GRANT_TYPE_REFRESH_TOKEN = "refresh_token";
inline constexpr long long DEFAULT_TTL = 14400;
inline constexpr long long DEFAULT_REFRESH_TTL = 86400;
inline constexpr const char* TOKEN_CACHE_FILE = "zelvorn_tokens.json";

inline std::string empty_scope() { return ""; }
inline std::string project_scope(const std::string& project_id) { return "project:" + project_id; }

class AbstractAuthenticator {
 public:
  virtual ~AbstractAuthenticator() = default;
  // Obtains fresh tokens.
  virtual void authenticate() = 0;
  // Headers to add to a call.
  virtual Headers get_auth_header() = 0;
};

struct Tokens {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Tokens kept between runs in "<cache dir>/zelvorn_tokens.json" (mode 0600,
// replaced atomically). An entry belongs to one realm, identity and scope
// and, when known, the endpoint that issued the tokens; the key is the JSON
// text of those parts, so no two different tuples share an entry.
// Nothing here ever fails: a cache that cannot be read or written is skipped.
class TokenCache {
 public:
  explicit TokenCache(std::optional<std::string> cache_dir = std::nullopt);

  std::optional<Tokens> load_tokens(const std::string& identity, const std::string& realm,
                                    const std::string& scope,
                                    const std::string& endpoint = "") const;
  void save_tokens(const std::string& identity, const std::string& realm,
                   const std::string& scope, const std::optional<std::string>& access_token,
                   const std::optional<std::string>& refresh_token,
                   const std::string& endpoint = "") const;
  void clear_tokens(const std::string& identity, const std::string& realm,
                    const std::string& scope, const std::string& endpoint = "") const;

  const std::string& path() const { return path_; }
  static std::string key(const std::string& identity, const std::string& realm,
                         const std::string& scope, const std::string& endpoint = "");

 private:
  std::string dir_;
  std::string path_;
};

class CoreIamAuthenticator : public AbstractAuthenticator {
 public:
  struct Options {
    std::optional<std::string> username;
    std::optional<std::string> login;
    std::optional<std::string> password;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::string client_id = DEFAULT_CLIENT_SLUG;
    std::optional<std::string> scope;
    // Lifetimes as given: null or 0 take the default; a real number is sent
    // with its fractional part ("600.0"), an integer without ("14400").
    json ttl;
    json refresh_ttl;
    std::shared_ptr<HttpClient> http;
    std::function<std::string()> otp_prompt;
    std::function<std::string()> password_prompt;
    std::optional<std::string> realm;
    std::optional<std::string> cache_dir;  // default: the settings directory
  };

  // Fails with InvalidValue "Insufficient authentication credentials. ..."
  // when there is neither a token nor a way to get one.
  CoreIamAuthenticator(std::string base_url, Options options);

  void authenticate() override;
  Headers get_auth_header() override;

  const std::optional<std::string>& access_token() const { return access_token_; }
  const std::optional<std::string>& refresh_token() const { return refresh_token_; }
  const std::string& token_url() const { return token_url_; }
  // The password-grant form as it would be sent now (for inspection).
  QueryParams password_form() const;

 private:
  json token_request(const std::optional<std::string>& otp_code);
  // The identity that keys the cache: the one the password grant carries.
  std::optional<std::string> cache_identity() const;
  bool can_cache() const;
  void clear_cache() const;

  std::string base_url_;
  Options o_;
  std::shared_ptr<HttpClient> http_;
  std::string token_url_;
  std::string scope_;
  std::string endpoint_;  // base URL without trailing "/", part of the cache key
  std::string ttl_text_;
  std::string refresh_ttl_text_;
  std::optional<std::string> access_token_;
  std::optional<std::string> refresh_token_;
  TokenCache cache_;
};

// A lifetime as form text: the default when null, 0 or false.
std::string lifetime_text(const json& value, long long default_value);

}  // namespace zelvorn::api
