// An in-memory stand-in for a realm's REST API on loopback, for tests and
// benchmarks of the CLI.
//
// What it serves (paths may carry a prefix before "/v1/", such as
// "/api/core" or "/api/ecosystem"; the prefix is ignored):
//
//   POST /v1/iam/clients/<client>/actions/get_token/invoke
//        form fields: grant_type = "password" (username, password),
//        "login+password" (login = user name or e-mail, password) or
//        "refresh_token" (refresh_token); scope ("project:<uuid>" selects a
//        project), ttl, refresh_ttl (seconds; capped by the server's
//        lifetimes). Answers access_token, refresh_token, token_type,
//        expires_in, refresh_expires_in, scope.
//        Failures: 401 {"error": "invalid_grant", ...} for wrong credentials;
//        401 {"error": "invalid_client", "error_description": "OTP code
//        required" / "Invalid OTP code"} when the user has a one-time code
//        and the X-OTP header is missing or wrong; 400 {"error":
//        "invalid_grant", "error_description": "Refresh token has expired"}
//        or "... Invalid refresh token".
//   GET  /v1/iam/clients/<client>/actions/me          {"user": {...}, "project_id": ...}
//   GET  /v1/iam/clients/<client>/actions/introspect  {"user_info", "project_id", "permissions"}
//   any collection under /v1/ (a path ending with "/"):
//        GET  <collection>              list; query parameters filter (a repeated
//                                       name matches any of its values; "fields"
//                                       selects the fields returned)
//        POST <collection>              create (uuid generated when absent,
//                                       "status" defaults to "ACTIVE"); 409 on a
//                                       duplicate uuid or name
//        GET/PUT/DELETE <collection><id>
//        GET  <collection><id>/actions/<name>          action, query as arguments
//        POST <collection><id>/actions/<name>/invoke   action, JSON body as arguments
//   Nested collections (<collection><id>/<word>/) need their parent resource
//   and get a reference to it ("organization": "/v1/iam/organizations/<id>").
//   GET / (and a bare prefix) answers a small index.
//
// Every call except the token endpoint needs "Authorization: Bearer <access
// token>" with a live token; otherwise 401 {"code": 401, "type":
// "Unauthorized", "message": ...}. Errors of the collections answer
// {"code", "type", "message"}.
//
// Filter values match as the CLI encodes them: texts as they are, booleans
// as "True"/"False" (any case), numbers in decimal, lists when any item
// matches; a reference ("/v1/iam/roles/<uuid>") also matches its bare last
// segment; "name" falls back to "username" on records without a name.
//
// Users live in /v1/iam/users/ (the admin user among them). A "password"
// sent with a user is kept apart (salted hash) and never returned. User
// actions reset_password, change_password, confirm_email,
// force_confirm_email, enable_otp (hands out a fresh TOTP secret in an
// "otpauth://" URI), activate_otp (takes a current code of that secret; from
// then on the password grant needs one in X-OTP) and disable_otp are built in, as is issue_key on
// /v1/ua/agents/. Other actions answer {} on an existing resource unless a
// handler is set.
//
// The repository service (repositories, repository elements, installed
// elements) is described in sandbox/repo.hpp.
//
// Thread-safe: one mutex guards all state.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::sandbox {

using json = nlohmann::ordered_json;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port
  std::string admin_user = "admin";
  std::string admin_password;  // generated when empty
  double access_ttl = 3600;    // upper bound of access-token lifetimes, seconds
  double refresh_ttl = 86400;  // upper bound of refresh-token lifetimes, seconds
  // Access keys turning active are written here, deleted ones taken out
  // (sandbox/ssh_keys.hpp); empty: nowhere.
  std::string authorized_keys;
  // Seconds a repository refresh waits for the repository's server to
  // answer (each read); one that does not answer ends in ERROR.
  double repository_timeout = 10;
};

struct RecordedRequest {
  std::string method, path, query /*raw query string*/, body;
  // Header names as the client sent them.
  std::map<std::string, std::string> headers;
};

// What an action handler answers: a status and a JSON body (null: empty body).
struct Reply {
  int status = 200;
  json body = json::object();
};

// One action call as a handler sees it.
struct ActionCall {
  std::string collection;  // normalised collection path, "/v1/iam/users/"
  std::string id;          // the resource's id (a UUID for most collections)
  std::string action;      // "reset_password"
  bool invoke = true;      // POST .../invoke (true) or GET .../actions/<name>
  json* record = nullptr;  // the stored resource, changeable; nullptr when missing
  json args = json::object();  // the JSON body, or the query parameters of a GET
  std::string caller;      // UUID of the authenticated user
};

// The six-digit TOTP code (HMAC-SHA1, 30-second steps) of the raw `key` at
// `unix_time`. The sandbox accepts the code of the current step and of the
// steps just before and after it.
std::string totp_code(const std::string& key, long long unix_time);

class Server;
// Runs with the server's lock held; may use the server's seeding methods.
using ActionHandler = std::function<Reply(Server&, ActionCall&)>;

class Server {
 public:
  explicit Server(Options o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves on background threads; returns once it accepts calls.
  void start();
  void stop();
  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  const Options& options() const;

  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Caps the lifetimes of tokens issued from now on.
  void set_token_lifetimes(double access_ttl, double refresh_ttl);
  // Makes every access token issued so far expire now (and every refresh
  // token too with `include_refresh`).
  void expire_all_tokens(bool include_refresh = false);
  // From now on the password grant of `user` (a user name) needs `code` in
  // X-OTP (instead of a TOTP code); an empty code lifts every demand.
  void require_otp(const std::string& user, const std::string& code);

  // ---- seeding for tests and benches -----------------------------------------
  // Like POST <collection_path>: returns the stored record; throws
  // std::runtime_error with the answer's message on a conflict or a
  // missing parent.
  json create(const std::string& collection_path, json body);
  // Like create, but a name already in use is accepted (fixtures with
  // entities that share a name).
  json insert(const std::string& collection_path, json body);
  std::optional<json> get(const std::string& collection_path, const std::string& id) const;
  std::vector<json> list(const std::string& collection_path) const;
  // Merges `fields` into the record; nullopt when it does not exist.
  std::optional<json> update(const std::string& collection_path, const std::string& id, const json& fields);
  bool remove(const std::string& collection_path, const std::string& id);
  // Creates `count` users "user00001", "user00002", ... (no password).
  void seed_users(int count);
  // Sets (or replaces) the password of a user given by user name.
  void set_password(const std::string& username, const std::string& password);
  // The admin user's UUID.
  std::string admin_uuid() const;
  // A live access token for `username` (no grant, not recorded).
  std::string issue_token(const std::string& username, const std::string& scope = "");

  // Runs `task` on a thread of its own, as the platform's workers do; stop()
  // and the destructor wait for it. Tasks reach the data through the
  // seeding calls above.
  void run_later(std::function<void()> task);

  // Handler for an action name on any collection, or on one collection
  // (that one wins). Either takes precedence over a built-in action.
  void set_action_handler(const std::string& action, ActionHandler handler);
  void set_action_handler(const std::string& collection_path, const std::string& action, ActionHandler handler);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvorn::sandbox
