/*
 * Answers a REST API over HTTP from an in-memory store and gives the owning program direct calls
 * on the same data. The listener's handlers all lead to Impl::handle, which locks the mutex,
 * records the request and lets dispatch choose between token grants, identity calls, actions and
 * collection access; the answer travels back as an HttpReply. Passwords, one-time codes and tokens
 * sit in maps beside the store, keyed by user UUID or token text, so changes to users go through
 * create_record, update_record and remove_record to keep both sides in step. The public Server
 * methods take the same mutex, which is recursive because action handlers call them while a
 * request already holds it. Worker threads from run_later have a mutex of their own, and stop ends
 * the listener before it waits for them.
 */
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "sandbox/collections.hpp"
#include "sandbox/compute.hpp"
#include "sandbox/em.hpp"
#include "sandbox/ecosystem.hpp"
#include "sandbox/repo.hpp"
#include "sandbox/openapi.hpp"
#include "sandbox/ssh_keys.hpp"
#include "sandbox/sandbox.hpp"
#include "sandbox/store.hpp"

namespace zelvorn::sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// Collection paths keep their trailing slash: path plus id is then a resource's path, and dispatch
// cuts request paths into the same form.
constexpr const char* USERS = "/v1/iam/users/";
constexpr const char* CLIENTS = "/v1/iam/clients/";
constexpr const char* ROLE_BINDINGS = "/v1/iam/role_bindings/";
constexpr const char* PERMISSION_BINDINGS = "/v1/iam/permission_bindings/";
constexpr const char* PERMISSIONS = "/v1/iam/permissions/";
constexpr const char* AGENTS = "/v1/ua/agents/";
constexpr const char* JSON_TYPE = "application/json";

// One answer on the wire.
struct HttpReply {
  int status = 200;
  std::string text;
  // An empty type means that there is no body at all; handle then sets no content on the response.
  std::string content_type = JSON_TYPE;
};

// A null body turns into empty text with an empty content type, which is how a handler's Reply
// asks for an answer without a body.
HttpReply json_reply(int status, const json& body) {
  if (body.is_null()) return {status, "", ""};
  return {status, dump(body), JSON_TYPE};
}

HttpReply error_reply(int status, const std::string& type, const std::string& message) {
  return json_reply(status, json{{"code", status}, {"type", type}, {"message", message}});
}

HttpReply oauth_error(int status, const std::string& error, const std::string& description) {
  return json_reply(status, json{{"error", error}, {"error_description", description}});
}

// Whole values become integers, so a lifetime of 3600.0 is written as 3600 while 0.5 stays a
// fraction. The 1e15 bound keeps the cast well inside the range of long long.
json number(double value) {
  if (std::floor(value) == value && std::fabs(value) < 1e15) return static_cast<long long>(value);
  return value;
}

// Writes each of the 32 digest bytes as two lower-case hex digits, so the result has 64
// characters.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return fmt::format("{:02x}", fmt::join(digest, digest + size, ""));
}

// Reads two digits per byte: "0aff" gives the bytes 0x0a and 0xff. An odd last digit is dropped,
// and std::stoi throws when a pair does not start with a hex digit.
std::string hex_bytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Takes hex text, not raw bytes, and adds no "=" padding. Traced for "ff": the eight bits 11111111
// give 31, written '7'; the three bits left are filled up to 11100, which is 28, written '4'; the
// result is "74".
std::string base32(const std::string& hex) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits are never cleared from the buffer. At most 4 are left over from the byte before, so
    // 12 are in use at a time, and the mask with 31 hides the others.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // One to four bits may remain; they are moved to the top of a last group of five and filled with
  // zeros.
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string base64(const std::string& hex) {
  std::string bytes = hex_bytes(hex);
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // at the end. For 32 bytes that is 4 * 11 + 1 = 45; the resize to the returned length, 44, takes
  // the NUL off again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A code of the enrolment key `key_hex` within one time step of now.
bool totp_matches(const std::string& key_hex, const std::string& code) {
  const std::string key = hex_bytes(key_hex);
  const auto now = static_cast<long long>(std::time(nullptr));
  // With the clock at 1000 the current step is 33, and the drifts of -30 and 30 seconds reach
  // steps 32 and 34. This leaves room for a code typed late or a clock slightly off.
  for (long long drift : {0LL, -30LL, 30LL}) {
    if (totp_code(key, now + drift) == code) return true;
  }
  return false;
}

// Serves both the query string of a URL and the form body of the token endpoint, since the two
// share one encoding. Repeated names stay separate entries, which query_object and the "fields"
// selection build on.
Query parse_query(const std::string& text) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  return Query(params.begin(), params.end());
}

// Keeps an absent key (nullopt) apart from a key sent with an empty value (an empty string).
std::optional<std::string> first(const Query& query, const std::string& key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Turns a GET action's query into arguments: "a=1&a=2&b=3" becomes {"a": ["1", "2"], "b": "3"}.
// The values stay strings, so a handler reached by GET sees "1" where a JSON body could hold the
// number 1.
json query_object(const Query& query) {
  json args = json::object();
  for (const auto& [key, value] : query) {
    if (!args.contains(key)) {
      args[key] = value;
    } else {
      // The second value of a name wraps the first in an array; from the third on the array is
      // there already.
      if (!args[key].is_array()) args[key] = json::array({args[key]});
      args[key].push_back(value);
    }
  }
  return args;
}

// httplib can list the connection's addresses among the request headers under these names. They
// are left out so that a RecordedRequest holds what the client sent.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Brings "/v1/iam/roles/<uuid>" and a bare UUID to the same form, so that references written
// either way can be compared.
std::string last_segment(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct Server::Impl {
  explicit Impl(Server& owner, Options o) : server(owner), options(std::move(o)) {}

  // Handed to action handlers as their first argument, which gives them the public seeding calls.
  Server& server;
  Options options;
  // Recursive because a handler runs inside handle's lock and may call Server::create, update and
  // the like, which lock again on the same thread; a plain mutex would deadlock there. Mutable so
  // that the const readers can lock it.
  mutable std::recursive_mutex mutex;
  Store store;
  // Grows by one entry per request until clear_requests empties it.
  std::vector<RecordedRequest> recorded;

  struct Credential {
    // The hash is sha256_hex of the salt followed by the password; the password itself is not
    // kept.
    std::string salt, hash;
  };
  struct Token {
    std::string user;  // user UUID
    std::string scope;
    // Measured on the steady clock, so setting the system time neither expires nor revives a
    // token.
    Clock::time_point expires;
    double access_ttl = 0, refresh_ttl = 0;  // lifetimes asked for, reused by the refresh grant
  };
  std::unordered_map<std::string, Credential> credentials;  // user UUID -> password
  std::unordered_map<std::string, std::string> otp_codes;   // user UUID -> one-time code
  std::unordered_map<std::string, std::string> otp_pending;  // user UUID -> enrolment key (hex)
  std::unordered_map<std::string, std::string> otp_keys;     // user UUID -> activated key (hex)
  std::unordered_map<std::string, Token> access_tokens, refresh_tokens;
  std::string admin_id;
  // Keys "<collection>\n<action>" or "\n<action>"; set handlers win over built-in ones.
  std::map<std::string, ActionHandler> handlers, builtins;

  httplib::Server http;
  std::thread thread;
  // Guards only `background`. It is apart from `mutex` because a task may need `mutex` to finish,
  // and waiting for a task must not depend on that lock.
  std::mutex background_mutex;
  struct Task {
    std::thread thread;
    // Shared by the list entry and the running thread, so the flag outlives whichever of them goes
    // first.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> background;  // run_later tasks
  int bound_port = 0;
  // Set by start once the port is bound and cleared by stop; a second start while it is set
  // returns at once.
  bool running = false;
  // Turns true when the listen call returns, so that the wait in start also ends if listening
  // fails straight away.
  std::atomic<bool> listener_done{false};

  // ---- users and tokens --------------------------------------------------------

  void set_credential(const std::string& user, const std::string& password) {
    // A fresh salt each time, so setting the same password twice stores two different hashes. The
    // former credential of the user is replaced.
    std::string salt = random_hex(16);
    credentials[user] = {salt, sha256_hex(salt + password)};
  }

  bool password_matches(const std::string& user, const std::string& password) const {
    auto found = credentials.find(user);
    // A user without a stored password matches nothing, not even an empty text, so seeded users
    // cannot use a password grant until set_password has run.
    if (found == credentials.end()) return false;
    std::string hash = sha256_hex(found->second.salt + password);
    // CRYPTO_memcmp takes a single length for both sides, so the sizes are compared first. Its
    // running time does not depend on where the texts differ.
    return hash.size() == found->second.hash.size() &&
           CRYPTO_memcmp(hash.data(), found->second.hash.data(), hash.size()) == 0;
  }

  json* user_by_username(const std::string& name) { return store.find_by_name(USERS, name); }

  json* user_by_login(const std::string& login) {
    // A user name wins over an e-mail address: the addresses are searched only when no user has
    // the login as its name.
    if (json* user = user_by_username(login)) return user;
    json* match = nullptr;
    store.for_each(USERS, [&](const json& record) {
      // The callback sees a const record, so the match is fetched again by UUID to get a
      // changeable pointer. A record without "email" yields null, which equals no text.
      if (!match && record.value("email", json()) == login) match = store.find(USERS, record["uuid"].get<std::string>());
    });
    return match;
  }

  // Takes "password" out of a user body and keeps it apart.
  std::optional<std::string> take_password(json& body) {
    // Must run before the body reaches the store, or the password would be part of the record that
    // reads return. A value that is not a string is taken out as well, but sets no password.
    if (!body.is_object() || !body.contains("password")) return std::nullopt;
    json password = body["password"];
    body.erase("password");
    if (password.is_string()) return password.get<std::string>();
    return std::nullopt;
  }

  // Registers two independent random tokens for the user. Both keep the lifetimes they were issued
  // with, because the refresh grant derives the next pair from them. The caller does the capping;
  // the values are used here as they come.
  json issue_pair(const std::string& user, const std::string& scope, double access_ttl, double refresh_ttl) {
    auto now = Clock::now();
    // Goes through a floating-point duration so that fractions survive: 0.5 becomes half a second
    // rather than zero.
    auto seconds = [](double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    std::string access = random_hex(32), refresh = random_hex(32);
    access_tokens[access] = {user, scope, now + seconds(access_ttl), access_ttl, refresh_ttl};
    refresh_tokens[refresh] = {user, scope, now + seconds(refresh_ttl), access_ttl, refresh_ttl};
    return json{{"access_token", access},     {"token_type", "Bearer"},
                {"expires_in", number(access_ttl)}, {"refresh_token", refresh},
                {"refresh_expires_in", number(refresh_ttl)}, {"scope", scope}};
  }

  void revoke_tokens_of(const std::string& user) {
    std::erase_if(access_tokens, [&](const auto& item) { return item.second.user == user; });
    std::erase_if(refresh_tokens, [&](const auto& item) { return item.second.user == user; });
  }

  // Walks the words of a scope split at spaces and returns the rest of the first one that starts
  // with "project:". For "openid project:abc", "openid" is passed over and "abc" returned; a scope
  // without such a word gives nullopt.
  static std::optional<std::string> project_of(const std::string& scope) {
    size_t start = 0;
    while (start < scope.size()) {
      size_t end = scope.find(' ', start);
      std::string word = scope.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (word.rfind("project:", 0) == 0) return word.substr(8);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return std::nullopt;
  }

  // A lifetime asked for in a form: absent or 0 takes the cap; larger values are capped.
  static std::optional<double> lifetime(const Query& form, const std::string& key, double cap) {
    // With a cap of 3600, "60" gives 60, while "7200", "0" and a missing field give 3600. Nullopt
    // stands for malformed text, which token_endpoint answers with 400.
    auto text = first(form, key);
    if (!text || text->empty()) return cap;
    char* end = nullptr;
    double value = std::strtod(text->c_str(), &end);
    // strtod stops at the first character it cannot use, so "12x" is caught by `end` falling short
    // of the text's end. It also accepts "inf" and "nan", hence the isfinite test.
    if (end != text->c_str() + text->size() || !std::isfinite(value) || value < 0) return std::nullopt;
    return value == 0 ? cap : std::min(value, cap);
  }

  // "default" is accepted without any record; other clients are found by resource id or by their
  // "client_id" field.
  bool known_client(const std::string& client) {
    if (client == "default" || store.find(CLIENTS, client)) return true;
    bool found = false;
    store.for_each(CLIENTS, [&](const json& record) { found = found || record.value("client_id", json()) == client; });
    return found;
  }

  // Checks run in the order client, grant type, credentials, one-time code, lifetimes, and the
  // first failure decides the answer. Tokens are created only in the return statements, so a
  // refused password grant leaves no token behind.
  HttpReply token_endpoint(const std::string& client, const httplib::Request& req) {
    if (!known_client(client)) return oauth_error(401, "invalid_client", "Unknown client " + client);
    Query form = parse_query(req.body);
    std::string grant = first(form, "grant_type").value_or("");
    if (grant == "refresh_token") {
      auto found = refresh_tokens.find(first(form, "refresh_token").value_or(""));
      if (found == refresh_tokens.end() || !store.find(USERS, found->second.user)) {
        return oauth_error(400, "invalid_grant", "Invalid refresh token");
      }
      // Copied because the erase invalidates `found`. Erasing before the expiry check makes each
      // refresh token good for one try: an expired one is told so once, and after that it is
      // simply unknown.
      Token old = found->second;
      refresh_tokens.erase(found);
      if (old.expires <= Clock::now()) return oauth_error(400, "invalid_grant", "Refresh token has expired");
      // The caps are applied again, as set_token_lifetimes may have lowered them since. A pair
      // issued for 600 seconds is renewed for 60 under a cap of 60; a raised cap does not lengthen
      // it beyond 600.
      return json_reply(200, issue_pair(old.user, old.scope, std::min(old.access_ttl, options.access_ttl),
                                        std::min(old.refresh_ttl, options.refresh_ttl)));
    }
    if (grant != "password" && grant != "login+password") {
      return oauth_error(400, "unsupported_grant_type", "Unsupported grant type '" + grant + "'");
    }
    auto identity = first(form, grant == "password" ? "username" : "login");
    auto password = first(form, "password");
    if (!identity || !password) return oauth_error(400, "invalid_request", "Missing credentials");
    json* user = grant == "password" ? user_by_username(*identity) : user_by_login(*identity);
    std::string user_id = user ? (*user)["uuid"].get<std::string>() : "";
    // An unknown user and a wrong password get the same answer. The test for a missing user comes
    // first, so password_matches only ever sees a real UUID here.
    if (!user || !password_matches(user_id, *password)) {
      return oauth_error(401, "invalid_grant", "Invalid username or password");
    }
    // Looked at only once the password has matched. A fixed code from require_otp takes the place
    // of an activated TOTP key, which is consulted only in the else branch.
    if (auto code = otp_codes.find(user_id); code != otp_codes.end()) {
      if (!req.has_header("X-OTP")) return oauth_error(401, "invalid_client", "OTP code required");
      if (req.get_header_value("X-OTP") != code->second) return oauth_error(401, "invalid_client", "Invalid OTP code");
    } else if (auto key = otp_keys.find(user_id); key != otp_keys.end()) {
      if (!req.has_header("X-OTP")) return oauth_error(401, "invalid_client", "OTP code required");
      if (!totp_matches(key->second, req.get_header_value("X-OTP")))
        return oauth_error(401, "invalid_client", "Invalid OTP code");
    }
    auto access_ttl = lifetime(form, "ttl", options.access_ttl);
    auto refresh_ttl = lifetime(form, "refresh_ttl", options.refresh_ttl);
    if (!access_ttl || !refresh_ttl) return oauth_error(400, "invalid_request", "Invalid token lifetime");
    return json_reply(200, issue_pair(user_id, first(form, "scope").value_or(""), *access_ttl, *refresh_ttl));
  }

  // The live access token of a call, or the 401 answer.
  std::variant<const Token*, HttpReply> authorize(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    // The size test keeps the seven-character comparison inside the header. Only the header's side
    // is lowered, so the literal has to stay in lower case.
    if (header.size() < 7 || !std::equal(header.begin(), header.begin() + 7, "bearer ",
                                         [](char a, char b) { return std::tolower(a) == b; })) {
      return error_reply(401, "Unauthorized", "Authorization required");
    }
    auto found = access_tokens.find(header.substr(7));
    if (found == access_tokens.end()) return error_reply(401, "Unauthorized", "Invalid access token");
    if (found->second.expires <= Clock::now()) {
      // Expired tokens are dropped when they are next used, so a second call with the same one is
      // answered "Invalid access token" instead.
      access_tokens.erase(found);
      return error_reply(401, "Unauthorized", "Access token has expired");
    }
    return &found->second;
  }

  // Works in two passes: role bindings of the user give role ids, then permission bindings of
  // those roles give permission ids, whose names are looked up last. A permission reached through
  // two bindings is listed twice, and one whose record is gone is left out.
  json permissions_of(const std::string& user, const std::optional<std::string>& project) {
    json names = json::array();
    if (user == admin_id) names.push_back("*.*.*");
    std::vector<std::string> roles, permission_ids;
    store.for_each(ROLE_BINDINGS, [&](const json& binding) {
      if (!value_matches(binding.value("user", json()), user)) return;
      json bound_project = binding.value("project", json());
      // A binding tied to a project counts only when the token's scope selects that project. One
      // without a project counts for every token of the user, with or without a project scope.
      if (!bound_project.is_null() && !(project && value_matches(bound_project, *project))) return;
      roles.push_back(last_segment(binding.value("role", "")));
    });
    store.for_each(PERMISSION_BINDINGS, [&](const json& binding) {
      std::string role = last_segment(binding.value("role", ""));
      if (std::find(roles.begin(), roles.end(), role) != roles.end()) {
        permission_ids.push_back(last_segment(binding.value("permission", "")));
      }
    });
    for (const auto& id : permission_ids) {
      if (const json* permission = store.find(PERMISSIONS, id)) names.push_back(permission->value("name", ""));
    }
    return names;
  }

  HttpReply identity(const std::string& what, const Token& token) {
    const json* user = store.find(USERS, token.user);
    if (!user) return error_reply(401, "Unauthorized", "The token's user no longer exists");
    auto project = project_of(token.scope);
    // Null when the scope selects no project, so the field is present in either case.
    json project_id = project ? json(*project) : json();
    if (what == "me") return json_reply(200, json{{"user", *user}, {"project_id", project_id}, {"scope", token.scope}});
    return json_reply(200, json{{"user_info", *user},
                                {"project_id", project_id},
                                {"otp_verified", otp_codes.count(token.user) > 0 || otp_keys.count(token.user) > 0},
                                {"permissions", permissions_of(token.user, project)}});
  }

  // ---- collections -------------------------------------------------------------

  HttpReply guarded(const std::function<HttpReply()>& body) {
    try {
      return body();
    } catch (const StoreError& e) {
      return json_reply(e.status, e.body());
    } catch (const json::exception& e) {
      return error_reply(400, "BadRequest", e.what());
    }
  }

  json parse_body(const std::string& text) {
    // No body counts as an empty object, so an action can be invoked without arguments.
    if (text.empty()) return json::object();
    // The false asks for a discarded value rather than a parse exception, so the client gets a
    // plain message. The StoreError needs guarded around the call to become an answer.
    auto body = json::parse(text, nullptr, false);
    if (body.is_discarded()) throw StoreError(400, "BadRequest", "The body is not valid JSON");
    return body;
  }

  // The common way in for POST, Server::create, Server::insert and the admin user. The hooks see
  // the body before the store takes it over. The result is a copy, so it stays usable after the
  // lock is released.
  json create_record(const std::string& collection, json body, bool unique_names) {
    std::optional<std::string> password;
    if (collection == USERS) password = take_password(body);
    provision_on_create(collection, body);
    realm_on_create(collection, body);
    ssh_key_on_create(collection, body);
    json& record = store.create(collection, std::move(body), unique_names);
    // Has to follow store.create: the UUID may have been generated there, and a conflict thrown by
    // it must not leave a credential behind.
    if (password) set_credential(record["uuid"].get<std::string>(), *password);
    return record;
  }

  json update_record(const std::string& collection, const std::string& id, json fields) {
    std::optional<std::string> password;
    if (collection == USERS) password = take_password(fields);
    // Comes before the password is set, so that an exception here leaves the old password in
    // force.
    json& record = store.update(collection, id, fields);
    if (password) set_credential(id, *password);
    return record;
  }

  void remove_record(const std::string& collection, const std::string& id) {
    store.remove(collection, id);
    // These maps are keyed by user UUID outside the store, so nothing else would clear them; the
    // user's live tokens end with the record.
    if (collection == USERS) {
      credentials.erase(id);
      otp_codes.erase(id);
      otp_pending.erase(id);
      otp_keys.erase(id);
      revoke_tokens_of(id);
    }
  }

  HttpReply action(const std::string& collection, const std::string& id, const std::string& name, bool invoke,
                   const json& args, const std::string& caller) {
    ActionCall call{collection, id, name, invoke, store.find(collection, id), args, caller};
    const ActionHandler* handler = nullptr;
    // The first match wins, in the order set handler for this collection, set handler for any
    // collection, built-in for this collection, built-in for any. A handler set for any collection
    // thus also replaces a built-in made for one.
    for (auto* table : {&handlers, &builtins}) {
      for (const auto& key : {collection + "\n" + name, "\n" + name}) {
        if (auto found = table->find(key); !handler && found != table->end()) handler = &found->second;
      }
    }
    if (!handler) {
      // Only actions without a handler get this check. A handler is called even when the record is
      // missing and has to test call.record for nullptr itself.
      if (!call.record) return error_reply(404, "NotFound", fmt::format("Resource {}{} not found", collection, id));
      return json_reply(200, json::object());
    }
    Reply reply = (*handler)(server, call);
    // Handlers may write through call.record, past the store's own methods, so the store is told
    // of a change after each one, whether or not it made any.
    store.changed(collection);
    return json_reply(reply.status, reply.body);
  }

  // The order of the branches matters: realm registration and get_token come before authorize
  // because they can be called without a token, and the client identity calls come before the
  // general handling of "/actions/" paths.
  HttpReply dispatch(const httplib::Request& req, const std::string& raw_query) {
    const std::string& method = req.method;
    auto v1 = req.path.find("/v1/");
    if (v1 == std::string::npos) {
      auto token = authorize(req);
      if (auto* failure = std::get_if<HttpReply>(&token)) return *failure;
      if (method != "GET") return error_reply(405, "MethodNotAllowed", "Method not allowed");
      if (req.path.ends_with("/specifications/3.0.3")) return json_reply(200, openapi_document());
      return json_reply(200, json{{"versions", json::array({json{{"id", "v1"}, {"status", "CURRENT"}}})}});
    }
    // Drops whatever stands before the first "/v1/": "/api/core/v1/iam/users/" becomes
    // "/v1/iam/users/".
    std::string path = req.path.substr(v1);

    if (is_realm_registration(method, req.path, req.body)) {
      // Registration works without a token, but a token that is sent has to be live.
      // register_realm is told which of the two cases it has.
      const bool authorised = req.has_header("Authorization");
      if (authorised) {
        auto token = authorize(req);
        if (auto* failure = std::get_if<HttpReply>(&token)) return *failure;
      }
      Reply reply = register_realm(store, req.body, authorised);
      return json_reply(reply.status, reply.body);
    }

    static const std::string clients = CLIENTS;
    std::string client_action;  // "<client>/actions/<name>[/invoke]"
    // For "/v1/iam/clients/default/actions/me" this leaves "default/actions/me", split below into
    // the client "default" and the tail "/actions/me". On other paths all three strings stay empty
    // and match none of the tails tested.
    if (path.rfind(clients, 0) == 0) client_action = path.substr(clients.size());
    auto client_slash = client_action.find('/');
    std::string client = client_action.substr(0, client_slash);
    std::string client_tail = client_slash == std::string::npos ? "" : client_action.substr(client_slash);
    if (client_tail == "/actions/get_token/invoke") {
      if (method != "POST") return error_reply(405, "MethodNotAllowed", "Method not allowed");
      return token_endpoint(client, req);
    }

    auto token = authorize(req);
    if (auto* failure = std::get_if<HttpReply>(&token)) return *failure;
    // Refers into access_tokens. Deleting the caller's own user erases this token through
    // revoke_tokens_of, so it must not be read after remove_record.
    const Token& caller = *std::get<const Token*>(token);

    for (const char* what : {"me", "introspect"}) {
      std::string tail = std::string("/actions/") + what;
      if (client_tail == tail || client_tail == tail + "/invoke") return identity(what, caller);
    }

    return guarded([&]() -> HttpReply {
      Query query = parse_query(raw_query);
      auto actions = path.rfind("/actions/");
      if (actions != std::string::npos) {
        // "/v1/iam/users/42/actions/reset_password/invoke" is cut into the resource
        // "/v1/iam/users/42" and the name "reset_password" with invoke set; the last slash of the
        // resource then parts "/v1/iam/users/" from "42".
        std::string resource = path.substr(0, actions);
        std::string name = path.substr(actions + 9);
        // Asks for more than the seven characters of "/invoke", so the suffix is only taken off
        // when a name remains in front of it.
        bool invoke = name.size() > 7 && name.compare(name.size() - 7, 7, "/invoke") == 0;
        if (invoke) name.resize(name.size() - 7);
        auto slash = resource.rfind('/');
        // The resource holds at least "/v1", so rfind does find a slash. Refused are an empty
        // name, a name with further segments and a path without a resource id.
        if (name.empty() || name.find('/') != std::string::npos || slash + 1 >= resource.size()) {
          return error_reply(404, "NotFound", "No such action");
        }
        if (method != (invoke ? "POST" : "GET")) return error_reply(405, "MethodNotAllowed", "Method not allowed");
        json args = invoke ? parse_body(req.body) : query_object(query);
        return action(resource.substr(0, slash + 1), resource.substr(slash + 1), name, invoke, args, caller.user);
      }
      if (path.back() == '/') {
        if (method == "GET") {
          if (auto document = em_document(path)) return json_reply(200, *document);
          // The read hooks run before the list is rendered, so the status moves they make already
          // show in this answer.
          provision_on_read(store, path);
          repo_on_read(store, path);
          ssh_key_on_read(store, path, {}, options.authorized_keys);
          return {200, store.list_text(path, query), JSON_TYPE};
        }
        if (method == "POST") return json_reply(201, create_record(path, parse_body(req.body), names_unique_in(path)));
        return error_reply(405, "MethodNotAllowed", "Method not allowed");
      }
      auto slash = path.rfind('/');
      std::string collection = path.substr(0, slash + 1), id = path.substr(slash + 1);
      if (method == "GET") {
        // Checks the parent first, so that a nested path under a missing resource fails there
        // before any hook runs.
        store.check_parent(collection);
        provision_on_read(store, collection, id);
        repo_on_read(store, collection, id);
        ssh_key_on_read(store, collection, id, options.authorized_keys);
        // Looked up after the hooks, so that the answer shows the record as they left it.
        const json* record = store.find(collection, id);
        if (!record) return error_reply(404, "NotFound", fmt::format("Resource {}{} not found", collection, id));
        std::vector<std::string> fields;
        for (const auto& [key, value] : query) {
          if (key == "fields") fields.push_back(value);
        }
        return json_reply(200, fields.empty() ? *record : select_fields(*record, fields));
      }
      if (method == "PUT") return json_reply(200, update_record(collection, id, parse_body(req.body)));
      if (method == "DELETE") {
        // Runs ahead of remove_record, while the key's record is still in the store.
        ssh_key_on_delete(store, collection, id, options.authorized_keys);
        remove_record(collection, id);
        return {204, "", ""};
      }
      return error_reply(405, "MethodNotAllowed", "Method not allowed");
    });
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    auto mark = req.target.find('?');
    // Cut from the raw target, since RecordedRequest promises the query as it was sent, before
    // decoding.
    std::string raw_query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
    HttpReply reply;
    {
      // Held through the whole dispatch, so requests are handled one at a time and the references
      // into the store and the token maps stay valid. The response is filled in after its release.
      std::lock_guard lock(mutex);
      // Recorded before dispatch, so calls that end in an error are listed too.
      RecordedRequest entry{req.method, req.path, raw_query, req.body, {}};
      for (const auto& [name, value] : req.headers) {
        // The map holds one value per name; when a header is repeated, the last one stays.
        if (!is_pseudo_header(name)) entry.headers[name] = value;
      }
      recorded.push_back(std::move(entry));
      reply = dispatch(req, raw_query);
    }
    res.status = reply.status;
    if (!reply.content_type.empty()) res.set_content(std::move(reply.text), reply.content_type.c_str());
  }

  // ---- built-in actions ----------------------------------------------------------

  static Reply fail(int status, const std::string& type, const std::string& message) {
    return {status, json{{"code", status}, {"type", type}, {"message", message}}};
  }

  void install_builtin_actions() {
    // Registers a user action behind two shared checks, so each body gets an existing record and
    // an argument object. `body` is captured by value because the stored handler outlives this
    // call.
    auto on_user = [this](const std::string& name, std::function<Reply(json&, const std::string&, const json&)> body) {
      builtins[std::string(USERS) + "\n" + name] = [body](Server&, ActionCall& call) -> Reply {
        if (!call.record) return fail(404, "NotFound", fmt::format("Resource {}{} not found", call.collection, call.id));
        if (!call.args.is_object()) return fail(400, "BadRequest", "The arguments must be a JSON object");
        return body(*call.record, call.id, call.args);
      };
    };
    // An argument that is missing and one that is not a string look the same to the actions: both
    // give nullopt.
    auto text_arg = [](const json& args, const char* key) -> std::optional<std::string> {
      auto found = args.find(key);
      if (found == args.end() || !found->is_string()) return std::nullopt;
      return found->get<std::string>();
    };
    on_user("reset_password", [this, text_arg](json&, const std::string& id, const json& args) {
      auto password = text_arg(args, "new_password");
      if (!password) return fail(400, "BadRequest", "new_password is required");
      set_credential(id, *password);
      return Reply{};
    });
    on_user("change_password", [this, text_arg](json&, const std::string& id, const json& args) {
      auto old_password = text_arg(args, "old_password");
      auto password = text_arg(args, "new_password");
      // The old password is checked before the new one is looked at. A user without any password
      // always fails here and needs reset_password.
      if (!old_password || !password_matches(id, *old_password)) {
        return fail(400, "InvalidPassword", "Old password is incorrect");
      }
      if (!password) return fail(400, "BadRequest", "new_password is required");
      set_credential(id, *password);
      return Reply{};
    });
    for (const char* name : {"confirm_email", "force_confirm_email"}) {
      on_user(name, [](json& user, const std::string&, const json&) {
        user["email_verified"] = true;
        return Reply{};
      });
    }
    on_user("enable_otp", [this, text_arg](json& user, const std::string& id, const json& args) {
      auto password = text_arg(args, "password");
      if (!password || !password_matches(id, *password)) return fail(400, "InvalidPassword", "Invalid password");
      std::string key = random_hex(20);
      std::string secret = base32(key);
      // The key only waits here: the password grant does not ask for it until activate_otp moves
      // it to otp_keys. Calling enable_otp again replaces a waiting key, while a key activated
      // earlier stays in force.
      otp_pending[id] = key;
      std::string account = user.value("username", id);
      return Reply{200, json{{"otp_uri", fmt::format("otpauth://totp/Zelvorn:{}?secret={}&issuer=Zelvorn",
                                                     httplib::detail::encode_query_param(account), secret)}}};
    });
    on_user("activate_otp", [this, text_arg](json& user, const std::string& id, const json& args) {
      auto code = text_arg(args, "code");
      if (!code || code->empty()) return fail(400, "BadRequest", "code is required");
      auto pending = otp_pending.find(id);
      if (pending == otp_pending.end()) return fail(400, "BadRequest", "Two-factor authentication was not enabled");
      // A correct code proves that the user's device holds the key. After a wrong one the key
      // keeps waiting, so another code can be tried.
      if (!totp_matches(pending->second, *code)) return fail(400, "InvalidOTPCode", "Invalid OTP code");
      // Copied before the erase, which invalidates `pending`.
      otp_keys[id] = pending->second;
      otp_pending.erase(pending);
      user["otp_enabled"] = true;
      return Reply{};
    });
    on_user("disable_otp", [this, text_arg](json& user, const std::string& id, const json& args) {
      auto password = text_arg(args, "password");
      if (!password || !password_matches(id, *password)) return fail(400, "InvalidPassword", "Invalid password");
      // Clears the fixed code, the waiting key and the activated key together; any of the first
      // and last left behind would still be demanded at login.
      otp_codes.erase(id);
      otp_pending.erase(id);
      otp_keys.erase(id);
      user["otp_enabled"] = false;
      return Reply{};
    });
    install_repo_actions(builtins);
    install_realm_actions(builtins);
    builtins[std::string(AGENTS) + "\nissue_key"] = [](Server&, ActionCall& call) -> Reply {
      if (!call.record) return fail(404, "NotFound", fmt::format("Resource {}{} not found", call.collection, call.id));
      return {200, json{{"key", base64(random_hex(32))}}};
    };
  }
};

// ---- Server -----------------------------------------------------------------------

Server::Server(Options o) : impl_(std::make_unique<Impl>(*this, std::move(o))) {
  // A generated password is written back to the options, where the caller can read it through
  // options().
  if (impl_->options.admin_password.empty()) impl_->options.admin_password = random_hex(12);
  json admin{{"uuid", random_uuid()},
             {"username", impl_->options.admin_user},
             {"email", impl_->options.admin_user + "@sandbox.invalid"},
             {"first_name", "Admin"},
             {"last_name", ""},
             {"email_verified", true},
             {"otp_enabled", false}};
  impl_->admin_id = impl_->create_record(USERS, admin, true)["uuid"].get<std::string>();
  // The admin body carries no "password", so the credential is set separately, under the UUID that
  // create_record returned.
  impl_->set_credential(impl_->admin_id, impl_->options.admin_password);
  impl_->install_builtin_actions();
  // An idle connection occupies one of httplib's workers until this timeout, so a short one keeps
  // stop from waiting long.
  impl_->http.set_keep_alive_timeout(1);
  impl_->http.set_tcp_nodelay(true);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->http.Get(".*", handler);
  impl_->http.Post(".*", handler);
  impl_->http.Put(".*", handler);
  impl_->http.Delete(".*", handler);
  // Dispatch has no branch for PATCH; registering it still gets such calls recorded and, on
  // collections, answered with the JSON 405.
  impl_->http.Patch(".*", handler);
}

// The threads use impl_ through captured pointers, so they have to be joined before it is
// destroyed.
Server::~Server() { stop(); }

void Server::start() {
  if (impl_->running) return;
  auto& o = impl_->options;
  // Both ways of binding end in one value: the real port, or a number that is not positive on
  // failure. As `running` is set only afterwards, start can be tried again after the exception.
  int port = o.port == 0 ? impl_->http.bind_to_any_port(o.host) : (impl_->http.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port <= 0) throw std::runtime_error(fmt::format("Cannot listen on {}:{}", o.host, o.port));
  impl_->bound_port = port;
  impl_->running = true;
  impl_->listener_done = false;
  impl_->thread = std::thread([this] {
    impl_->http.listen_after_bind();
    impl_->listener_done = true;
  });
  // stop() is only heard once the accept loop runs: wait for it, so that an
  // early stop cannot be lost.
  while (!impl_->http.is_running() && !impl_->listener_done) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// The listener goes first, so no request can add a task while the tasks are awaited. Do not call
// this with `mutex` held, from a handler or from a task: the joins would wait for a thread that
// cannot finish.
void Server::stop() {
  if (impl_->running) {
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->running = false;
  }
  std::vector<Impl::Task> tasks;
  {
    std::lock_guard lock(impl_->background_mutex);
    // Swapped out so that the joins happen without the lock; a task that calls run_later while it
    // is being awaited would otherwise block for good.
    tasks.swap(impl_->background);
  }
  for (auto& task : tasks) task.thread.join();
}

void Server::run_later(std::function<void()> task) {
  std::lock_guard lock(impl_->background_mutex);
  auto& tasks = impl_->background;
  // Without this sweep the list would keep an ended thread for each task until stop.
  for (auto it = tasks.begin(); it != tasks.end();) {  // join the finished ones
    if (!*it->done) {
      ++it;
      continue;
    }
    // Returns almost at once, since the flag is the last thing the thread sets.
    it->thread.join();
    it = tasks.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // An exception leaving a thread's function would end the whole process, so those derived from
  // std::exception are dropped here. A task has to report its failures itself, for example in a
  // record.
  tasks.push_back({std::thread([task = std::move(task), done] {
                     try {
                       task();
                     } catch (const std::exception&) {
                     }
                     *done = true;
                   }),
                   done});
}

// Zero until start has bound a port, so url is of use only after that.
int Server::port() const { return impl_->bound_port; }

std::string Server::url() const { return fmt::format("http://{}:{}", impl_->options.host, impl_->bound_port); }

const Options& Server::options() const { return impl_->options; }

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

void Server::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Tokens already issued keep their expiry, but the refresh grant applies the new caps to the next
// pair.
void Server::set_token_lifetimes(double access_ttl, double refresh_ttl) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.access_ttl = access_ttl;
  impl_->options.refresh_ttl = refresh_ttl;
}

void Server::expire_all_tokens(bool include_refresh) {
  std::lock_guard lock(impl_->mutex);
  // The tokens stay in their maps with a time already past, so their next use is answered with
  // "has expired" rather than as unknown.
  auto past = Clock::now() - std::chrono::seconds(1);
  for (auto& [key, token] : impl_->access_tokens) token.expires = past;
  if (include_refresh) {
    for (auto& [key, token] : impl_->refresh_tokens) token.expires = past;
  }
}

void Server::require_otp(const std::string& user, const std::string& code) {
  std::lock_guard lock(impl_->mutex);
  json* record = impl_->user_by_username(user);
  if (!record) throw std::invalid_argument("No user " + user);
  std::string id = (*record)["uuid"].get<std::string>();
  // Lifting the demand removes an activated TOTP key along with the fixed code. Setting a code
  // leaves such a key in place, where it counts again only once the fixed code is gone.
  if (code.empty()) {
    impl_->otp_codes.erase(id);
    impl_->otp_keys.erase(id);
  } else {
    impl_->otp_codes[id] = code;
  }
  (*record)["otp_enabled"] = !code.empty();
  // The record was changed through a pointer, past the store's own methods, so the store has to be
  // told.
  impl_->store.changed(USERS);
}

json Server::create(const std::string& collection_path, json body) {
  std::lock_guard lock(impl_->mutex);
  // Asks for unique names outright, where POST lets names_unique_in decide by collection.
  return impl_->create_record(collection_path, std::move(body), true);
}

json Server::insert(const std::string& collection_path, json body) {
  std::lock_guard lock(impl_->mutex);
  return impl_->create_record(collection_path, std::move(body), false);
}

// Does not run the read hooks of an HTTP GET, so looking at a record this way does not itself move
// its status on.
std::optional<json> Server::get(const std::string& collection_path, const std::string& id) const {
  std::lock_guard lock(impl_->mutex);
  const json* record = impl_->store.find(collection_path, id);
  return record ? std::optional<json>(*record) : std::nullopt;
}

std::vector<json> Server::list(const std::string& collection_path) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->store.records(collection_path);
}

std::optional<json> Server::update(const std::string& collection_path, const std::string& id, const json& fields) {
  std::lock_guard lock(impl_->mutex);
  // Tested first so that a missing record comes back as nullopt.
  if (!impl_->store.find(collection_path, id)) return std::nullopt;
  return impl_->update_record(collection_path, id, fields);
}

bool Server::remove(const std::string& collection_path, const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->store.find(collection_path, id)) return false;
  impl_->remove_record(collection_path, id);
  return true;
}

void Server::seed_users(int count) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 1; i <= count; ++i) {
    std::string name = fmt::format("user{:05d}", i);
    // Goes straight to the store without the create hooks and without a check for names in use: a
    // second call adds the same names again under new UUIDs.
    impl_->store.create(USERS,
                        json{{"uuid", random_uuid()},
                             {"username", name},
                             {"email", name + "@sandbox.invalid"},
                             {"first_name", fmt::format("First{}", i)},
                             {"last_name", fmt::format("Last{}", i)},
                             {"email_verified", false},
                             {"otp_enabled", false}},
                        false);
  }
}

void Server::set_password(const std::string& username, const std::string& password) {
  std::lock_guard lock(impl_->mutex);
  json* record = impl_->user_by_username(username);
  if (!record) throw std::invalid_argument("No user " + username);
  impl_->set_credential((*record)["uuid"].get<std::string>(), password);
}

std::string Server::admin_uuid() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->admin_id;
}

std::string Server::issue_token(const std::string& username, const std::string& scope) {
  std::lock_guard lock(impl_->mutex);
  json* record = impl_->user_by_username(username);
  if (!record) throw std::invalid_argument("No user " + username);
  // Registers a whole pair at the present caps and returns its access half; the refresh token
  // exists but is not handed out.
  return impl_->issue_pair((*record)["uuid"].get<std::string>(), scope, impl_->options.access_ttl,
                           impl_->options.refresh_ttl)["access_token"];
}

void Server::set_action_handler(const std::string& action, ActionHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // The empty collection part in front of the newline is the form that `action` looks up second in
  // each table.
  impl_->handlers["\n" + action] = std::move(handler);
}

void Server::set_action_handler(const std::string& collection_path, const std::string& action, ActionHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // The path has to be written as dispatch cuts it, from "/v1/" to the trailing slash, or the key
  // will not be found.
  impl_->handlers[collection_path + "\n" + action] = std::move(handler);
}

std::string totp_code(const std::string& key, long long unix_time) {
  unsigned char counter[8];
  auto step = static_cast<unsigned long long>(unix_time / 30);
  // Writes the step number with the highest byte first, as the HMAC input requires. Time 59 lies
  // in step 1, so the counter is seven zero bytes followed by 1.
  for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<unsigned char>(step & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, sizeof counter, mac, &size);
  // The low four bits of the last byte choose where to read, 0 to 15. An HMAC-SHA1 has 20 bytes,
  // so the four bytes read end at index 18 at the latest.
  int offset = mac[size - 1] & 0x0f;
  // The mask clears the top bit, which leaves a 31-bit number that reads the same whether taken as
  // signed or unsigned.
  unsigned long binary = ((mac[offset] & 0x7fUL) << 24) | (static_cast<unsigned long>(mac[offset + 1]) << 16) |
                         (static_cast<unsigned long>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Keeps the last six decimal digits with leading zeros: 1234000042 gives "000042". Codes are
  // compared as text, so the zeros count.
  return fmt::format("{:06d}", binary % 1000000);
}

}  // namespace zelvorn::sandbox
