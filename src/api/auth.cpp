/*
 * Obtains bearer tokens from an IAM token endpoint and keeps them in a JSON cache file shared
 * between runs. The authenticator takes its tokens from the options or else from the cache, and
 * does without a request until a header is wanted and no access token is held. A token request
 * then uses the refresh grant while a refresh token is held, and the password grant otherwise. New
 * tokens replace the held ones and are written back under the key they are looked up by. Cache
 * failures are logged at debug level and never stop authentication.
 */
#include "api/auth.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/files.hpp"
#include "cli/paths.hpp"

namespace zelvorn::api {

namespace fs = std::filesystem;

namespace {

// An empty string counts as missing, so a blank option behaves like one that was not given.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

// The answer's `error` is `code` and its `error_description` contains `word`
// in any case. A body that is not a JSON object matches nothing.
bool error_matches(const json& body, const char* code, const char* word) {
  if (!body.is_object()) return false;
  auto error = body.find("error");
  auto description = body.find("error_description");
  return error != body.end() && error->is_string() && *error == code &&
         description != body.end() && description->is_string() &&
         ascii_lower(description->get<std::string>()).find(word) != std::string::npos;
}

// A missing file, broken JSON and JSON that is not an object all give an empty object, so callers
// can look up keys without checking. Parsing runs with exceptions off, and its discarded value
// fails the is_object test.
json read_cache_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

// Replaced whole (temporary file, forced to disk, renamed), mode 0600.
void write_cache_file(const std::string& path, const json& content) {
  try {
    cli::write_file_atomically(path, content.dump(2), 0600);
  } catch (const std::exception& e) {
    spdlog::debug("Token cache not written: {}", e.what());
  }
}

// Null counts as absent here, which undoes the null that save_tokens writes for a missing token.
std::optional<std::string> text_member(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string lifetime_text(const json& value, long long default_value) {
  auto fallback = std::to_string(default_value);
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>() ? "True" : fallback;
  // Comparing as double catches 0 and 0.0 alike.
  if (value.is_number() && value.get<double>() == 0) return fallback;
  if (value.is_string() && value.get<std::string>().empty()) return fallback;
  return param_text(value);
}

// ---- TokenCache -------------------------------------------------------------

TokenCache::TokenCache(std::optional<std::string> cache_dir)
    : dir_(cache_dir ? *cache_dir : cli::config_dir()),
      path_((fs::path(dir_) / TOKEN_CACHE_FILE).string()) {}

// The endpoint is a fourth element only when known: realm "r", identity "u" and scope "s" give
// ["r","u","s"], and endpoint "e" makes it ["r","u","s","e"]. Element order is part of the file
// format, and changing it orphans saved entries. dump() throws on invalid UTF-8, so the cache
// methods build the key inside their try blocks.
std::string TokenCache::key(const std::string& identity, const std::string& realm,
                            const std::string& scope, const std::string& endpoint) {
  json parts = json::array({realm, identity, scope});
  if (!endpoint.empty()) parts.push_back(endpoint);
  return parts.dump();
}

// Reads without the lock, since writers replace the file whole by a rename. An entry that is not
// an object counts as a miss.
std::optional<Tokens> TokenCache::load_tokens(const std::string& identity,
                                              const std::string& realm,
                                              const std::string& scope,
                                              const std::string& endpoint) const {
  try {
    auto content = read_cache_file(path_);
    auto it = content.find(key(identity, realm, scope, endpoint));
    if (it == content.end() || !it->is_object()) return std::nullopt;
    return Tokens{text_member(*it, "access_token"), text_member(*it, "refresh_token")};
  } catch (const std::exception& e) {
    spdlog::debug("Token cache not read: {}", e.what());
    return std::nullopt;
  }
}

void TokenCache::save_tokens(const std::string& identity, const std::string& realm,
                             const std::string& scope,
                             const std::optional<std::string>& access_token,
                             const std::optional<std::string>& refresh_token,
                             const std::string& endpoint) const {
  try {
    // Held across the read, the change and the write, so that two runs saving at once do not drop
    // each other's entries.
    cli::FileLock lock(path_);  // creates the directory 0700 when missing
    auto content = read_cache_file(path_);
    json entry = json::object();
    entry["access_token"] = access_token ? json(*access_token) : json();
    entry["refresh_token"] = refresh_token ? json(*refresh_token) : json();
    content[key(identity, realm, scope, endpoint)] = entry;
    write_cache_file(path_, content);
  } catch (const std::exception& e) {
    spdlog::debug("Token cache not written: {}", e.what());
  }
}

void TokenCache::clear_tokens(const std::string& identity, const std::string& realm,
                              const std::string& scope, const std::string& endpoint) const {
  try {
    std::error_code ec;
    // Checked before locking because the lock would create the directory, and there is nothing to
    // clear without a file. The error_code overload reports failure without throwing.
    if (!fs::exists(path_, ec)) return;
    cli::FileLock lock(path_);
    auto content = read_cache_file(path_);
    if (content.erase(key(identity, realm, scope, endpoint)) == 0) return;
    // Removing the last entry removes the file too, rather than leaving an empty object behind.
    if (content.empty()) fs::remove(path_, ec);
    else write_cache_file(path_, content);
  } catch (const std::exception& e) {
    spdlog::debug("Token cache not cleared: {}", e.what());
  }
}

// ---- CoreIamAuthenticator ---------------------------------------------------

CoreIamAuthenticator::CoreIamAuthenticator(std::string base_url, Options options)
    : base_url_(std::move(base_url)),
      o_(std::move(options)),
      http_(o_.http ? o_.http : std::make_shared<HttpClient>()),
      cache_(o_.cache_dir) {
  scope_ = o_.scope.value_or(empty_scope());
  endpoint_ = base_url_;
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // Empty tokens become nullopt here, so later code can test has_value alone.
  access_token_ = present(o_.access_token) ? o_.access_token : std::nullopt;
  refresh_token_ = present(o_.refresh_token) ? o_.refresh_token : std::nullopt;
  auto identity = cache_identity();
  // A token given in the options, of either kind, keeps the cache out, so tokens from two sources
  // are not mixed. can_cache() guarantees that identity and realm can be dereferenced.
  if (!access_token_ && !refresh_token_ && can_cache()) {
    if (auto cached = cache_.load_tokens(*identity, *o_.realm, scope_, endpoint_)) {
      access_token_ = present(cached->access_token) ? cached->access_token : std::nullopt;
      refresh_token_ = present(cached->refresh_token) ? cached->refresh_token : std::nullopt;
    }
  }
  // Without a token, an identity plus a password or a prompt is enough. The prompt is not called
  // yet, because a cached token may make it needless.
  if (!access_token_ && !refresh_token_ &&
      !(identity && (present(o_.password) || o_.password_prompt)))
    throw InvalidValue(
        "Insufficient authentication credentials. Provide 'access_token', 'refresh_token', "
        "or both 'username' and 'password'.");
  token_url_ = base_url_ + "/v1/iam/clients/" + o_.client_id + "/actions/get_token/invoke";
  ttl_text_ = lifetime_text(o_.ttl, DEFAULT_TTL);
  refresh_ttl_text_ = lifetime_text(o_.refresh_ttl, DEFAULT_REFRESH_TTL);
}

std::optional<std::string> CoreIamAuthenticator::cache_identity() const {
  // The password grant names the login when there is one; looking up, saving
  // and clearing all use that same identity.
  if (present(o_.login)) return o_.login;
  if (present(o_.username)) return o_.username;
  return std::nullopt;
}

// Callers dereference the identity and the realm after this test, so it must keep requiring both.
bool CoreIamAuthenticator::can_cache() const { return cache_identity() && present(o_.realm); }

void CoreIamAuthenticator::clear_cache() const {
  if (can_cache()) cache_.clear_tokens(*cache_identity(), *o_.realm, scope_, endpoint_);
}

// A login takes precedence over a username and selects its own grant type. grant_type must stay
// the last pair, because token_request logs form.back().
QueryParams CoreIamAuthenticator::password_form() const {
  QueryParams form;
  if (o_.password) form.emplace_back("password", *o_.password);
  form.emplace_back("scope", scope_);
  form.emplace_back("ttl", ttl_text_);
  form.emplace_back("refresh_ttl", refresh_ttl_text_);
  if (present(o_.login)) {
    form.emplace_back("login", *o_.login);
    form.emplace_back("grant_type", GRANT_TYPE_LOGIN_PASSWORD);
  } else {
    if (o_.username) form.emplace_back("username", *o_.username);
    form.emplace_back("grant_type", GRANT_TYPE_PASSWORD);
  }
  return form;
}

// The held refresh token alone decides the grant, so resetting it is how authenticate() switches
// to the password grant. A prompted password is stored in the options, so a repeat with a one-time
// code does not ask again.
json CoreIamAuthenticator::token_request(const std::optional<std::string>& otp_code) {
  Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  if (otp_code) headers.emplace_back("X-OTP", *otp_code);
  QueryParams form;
  if (refresh_token_) {
    form = {{"grant_type", GRANT_TYPE_REFRESH_TOKEN}, {"refresh_token", *refresh_token_}};
    spdlog::debug("Requesting tokens with the refresh grant");
  } else {
    // Asked here and only here: a password grant is about to be sent.
    if (!present(o_.password) && o_.password_prompt) o_.password = o_.password_prompt();
    form = password_form();
    spdlog::debug("Requesting tokens with the {} grant", form.back().second);
  }
  return http_->request({.method = "POST", .url = token_url_, .headers = headers, .data = form})
      .json_body();
}

// Runs one exchange, or two rounds when a refused refresh token gives way to the password grant.
// It returns with access_token_ set or throws.
void CoreIamAuthenticator::authenticate() {
  bool expired_retry_done = false;
  json answer;
  for (;;) {
    // Noted before the request, because invalid_grant leads to the fallback only if a refresh
    // token was sent; after a password grant it goes to the caller.
    const bool refresh_grant = refresh_token_.has_value();
    try {
      answer = token_request(std::nullopt);
    } catch (const Unauthorized& e) {
      if (!error_matches(e.json(), "invalid_client", "otp") || !o_.otp_prompt) {
        // Drops the cached entry, so the next run does not load the refused tokens again.
        clear_cache();
        throw;
      }
      // Two-factor authentication: one more exchange with the code, final.
      answer = token_request(o_.otp_prompt());
    } catch (const BadRequest& e) {
      // A refresh token the service refuses (expired, revoked, issued by
      // another installation, ...) will never work again: forget it, in the
      // cache too, and start over with the password grant when a password or
      // a prompt for one is at hand. That grant gets the same handling (a
      // code may be demanded again).
      const json body = e.json();
      // value() throws on anything but an object, so is_object() has to come first.
      const bool refused = refresh_grant && body.is_object() && body.value("error", json()) == "invalid_grant";
      if (!refused) throw;
      clear_cache();
      refresh_token_.reset();
      // The fallback also needs an identity and a realm, through can_cache(). When it is not
      // possible, the service's refusal is rethrown with the refresh token already forgotten.
      if (expired_retry_done || !can_cache() || !(present(o_.password) || o_.password_prompt)) throw;
      spdlog::debug("Refresh token refused; falling back to the password grant");
      expired_retry_done = true;
      continue;
    }
    break;
  }
  auto access = answer.is_object() ? text_member(answer, "access_token") : std::nullopt;
  // Thrown before any member is assigned, so an unusable answer leaves the held tokens as they
  // were.
  if (!present(access)) throw InvalidValue("The token answer carries no access_token");
  access_token_ = access;
  // An answer without a refresh token clears the old one, and the next authenticate() then uses
  // the password grant.
  refresh_token_ = text_member(answer, "refresh_token");
  if (can_cache())
    cache_.save_tokens(*cache_identity(), *o_.realm, scope_, access_token_, refresh_token_, endpoint_);
}

// Expiry is not checked: a held token is returned as it is, and a caller that sees it refused must
// call authenticate() itself.
Headers CoreIamAuthenticator::get_auth_header() {
  if (!access_token_) authenticate();
  return {{"Authorization", "Bearer " + *access_token_}};
}

}  // namespace zelvorn::api
