/*
 * Runs the sandbox server in this process and checks it from two sides: over HTTP as a client sees
 * it, and through the Server object's own calls for seeding, expiry, handlers and recorded
 * requests. The fixture starts a fresh server for each of its tests, and its call() helper logs in
 * as the admin at the first need and reuses that token, so most tests deal only with method, path
 * and body. Tests about tokens pass one explicitly instead. The tests outside the fixture create
 * their own server where start, stop or special options matter.
 */
#include "sandbox/sandbox.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

using zelvorn::sandbox::ActionCall;
using zelvorn::sandbox::Options;
using zelvorn::sandbox::Reply;
using zelvorn::sandbox::Server;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* TOKEN_PATH = "/v1/iam/clients/default/actions/get_token/invoke";
constexpr const char* USERS = "/v1/iam/users/";

// Status 0 stands for no HTTP answer at all. The body is parsed on demand with exceptions off, so
// text that is not JSON gives a discarded value instead of throwing.
struct Answer {
  int status = 0;
  std::string body;
  json data() const { return json::parse(body, nullptr, false); }
};

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.admin_password = "s3cret";
    server_ = std::make_unique<Server>(o);
    server_->start();
  }

  // Each request gets its own client, so calls from several threads share no connection. Switching
  // off Nagle's algorithm spares small requests a delay.
  httplib::Client client() const {
    httplib::Client cli(server_->url());
    cli.set_tcp_nodelay(true);
    return cli;
  }

  Answer token_request(const httplib::Params& form, const httplib::Headers& headers = {}) const {
    auto res = client().Post(TOKEN_PATH, headers, form);
    if (!res) return {};
    return {res->status, res->body};
  }

  // Uses a non-fatal check because a function that returns a value cannot hold an ASSERT. The
  // lifetimes are only a wish: the server cuts the access token's 14400 down to 3600.
  json login(const std::string& user = "admin", const std::string& password = "s3cret",
             const std::string& extra_scope = "") const {
    auto answer = token_request({{"grant_type", "password"}, {"username", user}, {"password", password},
                                 {"scope", extra_scope}, {"ttl", "14400"}, {"refresh_ttl", "86400"}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.data();
  }

  // The first use logs in and later ones reuse the result, so that login also lands in the
  // recorded requests. Filling token_ is not guarded against several threads; call this once
  // before starting any.
  std::string token() {
    if (token_.empty()) token_ = login()["access_token"].get<std::string>();
    return token_;
  }

  httplib::Headers auth(const std::string& access) const { return {{"Authorization", "Bearer " + access}}; }

  // Without an access argument the cached admin token is used, so there is no way to send a
  // request without authorization through here; such tests use client() directly.
  Answer call(const std::string& method, const std::string& path, const json& body = nullptr,
              std::optional<std::string> access = std::nullopt) {
    auto cli = client();
    auto headers = auth(access ? *access : token());
    // A null body is sent as empty text, while json::object() is sent as "{}".
    std::string text = body.is_null() ? "" : body.dump();
    // A method other than GET, POST and PUT is sent as DELETE.
    auto res = method == "GET"    ? cli.Get(path, headers)
               : method == "POST" ? cli.Post(path, headers, text, "application/json")
               : method == "PUT"  ? cli.Put(path, headers, text, "application/json")
                                  : cli.Delete(path, headers);
    if (!res) return {};
    return {res->status, res->body};
  }

  std::unique_ptr<Server> server_;
  std::string token_;
};

// Keeps the order of the records, so comparisons also check the listing order. A record without
// the key adds an empty string.
std::vector<std::string> names_of(const json& records, const char* key = "name") {
  std::vector<std::string> names;
  for (const auto& r : records) names.push_back(r.value(key, ""));
  return names;
}

}  // namespace

// ---- tokens ---------------------------------------------------------------------

TEST_F(SandboxTest, PasswordGrantIssuesTokensCappedByTheServer) {
  json answer = login();
  EXPECT_EQ(answer["token_type"], "Bearer");
  EXPECT_EQ(answer["expires_in"], 3600);  // asked 14400, the server allows 3600
  EXPECT_EQ(answer["refresh_expires_in"], 86400);
  EXPECT_FALSE(answer["refresh_token"].get<std::string>().empty());

  // The lifetime comes as form text and may carry a decimal part: "600.0" gives 600, which is
  // below the cap and so granted as asked.
  auto shorter = token_request({{"grant_type", "password"}, {"username", "admin"}, {"password", "s3cret"},
                                {"scope", ""}, {"ttl", "600.0"}, {"refresh_ttl", "0"}});
  EXPECT_EQ(shorter.data()["expires_in"], 600);
  EXPECT_EQ(shorter.data()["refresh_expires_in"], 86400);  // 0 counts as not given

  EXPECT_EQ(call("GET", USERS, nullptr, answer["access_token"].get<std::string>()).status, 200);
}

TEST_F(SandboxTest, LoginGrantAcceptsUserNameOrEmail) {
  server_->create(USERS, {{"username", "alice"}, {"email", "alice@example.org"}, {"password", "pw"}});
  for (const char* login_name : {"alice", "alice@example.org"}) {
    auto answer = token_request({{"grant_type", "login+password"}, {"login", login_name}, {"password", "pw"}});
    EXPECT_EQ(answer.status, 200) << login_name << ": " << answer.body;
  }
}

TEST_F(SandboxTest, TokenEndpointFailures) {
  struct Case {
    httplib::Params form;
    int status;
    std::string error;
  };
  // A wrong password and an unknown user get the same answer. Missing fields, unsupported grants
  // and unreadable numbers are faults of the request and give 400, as does an unknown refresh
  // token.
  const std::vector<Case> cases = {
      {{{"grant_type", "password"}, {"username", "admin"}, {"password", "wrong"}}, 401, "invalid_grant"},
      {{{"grant_type", "password"}, {"username", "nobody"}, {"password", "s3cret"}}, 401, "invalid_grant"},
      {{{"grant_type", "password"}, {"username", "admin"}}, 400, "invalid_request"},
      {{{"grant_type", "client_credentials"}}, 400, "unsupported_grant_type"},
      {{{"grant_type", "refresh_token"}, {"refresh_token", "unknown"}}, 400, "invalid_grant"},
      {{{"grant_type", "password"}, {"username", "admin"}, {"password", "s3cret"}, {"ttl", "abc"}}, 400,
       "invalid_request"},
  };
  for (const auto& c : cases) {
    auto answer = token_request(c.form);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.data()["error"], c.error) << answer.body;
    // Only a code demand may mention a one-time code.
    EXPECT_EQ(answer.body.find("OTP"), std::string::npos);
  }
  // The credentials are right here, so the 401 can come only from the client name in the path.
  auto unknown_client =
      client().Post("/v1/iam/clients/nope/actions/get_token/invoke",
                    httplib::Params{{"grant_type", "password"}, {"username", "admin"}, {"password", "s3cret"}});
  EXPECT_EQ(unknown_client->status, 401);
}

TEST_F(SandboxTest, CallsNeedALiveBearerToken) {
  auto cli = client();
  auto res = cli.Get(USERS);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json::parse(res->body)["message"], "Authorization required");
  res = cli.Get(USERS, auth("forged"));
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json::parse(res->body)["code"], 401);
  // The root path checks a token as well, so a forged one is refused there too.
  res = cli.Get("/", auth("forged"));
  EXPECT_EQ(res->status, 401);
  res = cli.Get("/", auth(token()));
  EXPECT_EQ(res->status, 200);
}

TEST_F(SandboxTest, ExpiredAccessTokenIsRefreshedAndRefreshTokensRotate) {
  json first = login();
  std::string access = first["access_token"], refresh = first["refresh_token"];
  // Without an argument this ends access tokens but leaves refresh tokens usable, which the
  // renewal below depends on.
  server_->expire_all_tokens();
  auto expired = call("GET", USERS, nullptr, access);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.data()["message"], "Access token has expired");

  auto renewed = token_request({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(call("GET", USERS, nullptr, renewed.data()["access_token"].get<std::string>()).status, 200);
  // A refresh token is good for one renewal.
  auto reused = token_request({{"grant_type", "refresh_token"}, {"refresh_token", refresh}});
  EXPECT_EQ(reused.status, 400);
}

TEST_F(SandboxTest, ShortLifetimesExpireByThemselves) {
  // Access lasts 0.2 s and refresh 0.4 s, whatever login() asks for. The first call has to come
  // within 0.2 s, and the 500 ms sleep then outlasts both.
  server_->set_token_lifetimes(0.2, 0.4);
  json pair = login();
  EXPECT_EQ(call("GET", USERS, nullptr, pair["access_token"].get<std::string>()).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(call("GET", USERS, nullptr, pair["access_token"].get<std::string>()).status, 401);
  auto refreshed = token_request({{"grant_type", "refresh_token"}, {"refresh_token", pair["refresh_token"]}});
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_EQ(refreshed.data()["error"], "invalid_grant");
  EXPECT_EQ(refreshed.data()["error_description"], "Refresh token has expired");
}

TEST_F(SandboxTest, ExpiringRefreshTokensToo) {
  json pair = login();
  // The true argument extends the expiry to refresh tokens, so the renewal that works after a
  // plain call fails here.
  server_->expire_all_tokens(true);
  auto refreshed = token_request({{"grant_type", "refresh_token"}, {"refresh_token", pair["refresh_token"]}});
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_NE(refreshed.data()["error_description"].get<std::string>().find("expire"), std::string::npos);
}

TEST_F(SandboxTest, OneTimeCodeDemand) {
  // From here on the admin's password alone is not enough. The password is judged before the code,
  // so a demand for a code is seen only by someone who knows the password.
  server_->require_otp("admin", "123456");
  httplib::Params form{{"grant_type", "password"}, {"username", "admin"}, {"password", "s3cret"}};
  auto missing = token_request(form);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.data()["error"], "invalid_client");
  EXPECT_EQ(missing.data()["error_description"], "OTP code required");
  auto wrong = token_request(form, {{"X-OTP", "000000"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.data()["error_description"], "Invalid OTP code");
  auto right = token_request(form, {{"X-OTP", "123456"}});
  ASSERT_EQ(right.status, 200);
  // A wrong password is not answered with a code demand.
  auto bad_password = token_request({{"grant_type", "password"}, {"username", "admin"}, {"password", "x"}});
  EXPECT_EQ(bad_password.data()["error"], "invalid_grant");
  // The refresh grant needs no code.
  auto refreshed = token_request({{"grant_type", "refresh_token"}, {"refresh_token", right.data()["refresh_token"]}});
  EXPECT_EQ(refreshed.status, 200);
  // An empty code lifts the demand, and the same form without the header works again.
  server_->require_otp("admin", "");
  EXPECT_EQ(token_request(form).status, 200);
}

TEST_F(SandboxTest, MeAndIntrospect) {
  std::string project = "0d8c5f3e-3a58-4e5c-9d59-8fb0a2c6a7e1";
  // A scope of "project:<uuid>" ties the token to that project, and both me and introspect report
  // it. Bob's login further down sends an empty scope and gets a null project_id.
  json pair = login("admin", "s3cret", "project:" + project);
  std::string access = pair["access_token"];
  auto me = call("GET", "/v1/iam/clients/default/actions/me", nullptr, access);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.data()["user"]["uuid"], server_->admin_uuid());
  EXPECT_EQ(me.data()["user"]["username"], "admin");
  EXPECT_EQ(me.data()["user"].contains("password"), false);
  EXPECT_EQ(me.data()["project_id"], project);

  auto intro = call("GET", "/v1/iam/clients/default/actions/introspect", nullptr, access);
  EXPECT_EQ(intro.data()["project_id"], project);
  EXPECT_EQ(intro.data()["permissions"], json::array({"*.*.*"}));

  // An ordinary user's permissions come from role and permission bindings.
  json bob = server_->create(USERS, {{"username", "bob"}, {"password", "pw"}});
  // Bob reaches the permission in two steps: a role binding joins him to the role, and a
  // permission binding joins the role to the permission. The bindings name the records by path,
  // not by bare uuid.
  json role = server_->create("/v1/iam/roles/", {{"name", "reader"}});
  json perm = server_->create("/v1/iam/permissions/", {{"name", "iam.users.read"}});
  server_->create("/v1/iam/permission_bindings/", {{"role", "/v1/iam/roles/" + role["uuid"].get<std::string>()},
                                                   {"permission", "/v1/iam/permissions/" + perm["uuid"].get<std::string>()}});
  server_->create("/v1/iam/role_bindings/", {{"role", "/v1/iam/roles/" + role["uuid"].get<std::string>()},
                                             {"user", "/v1/iam/users/" + bob["uuid"].get<std::string>()}});
  std::string bob_access = login("bob", "pw")["access_token"];
  auto bob_intro = call("GET", "/v1/iam/clients/default/actions/introspect", nullptr, bob_access);
  EXPECT_EQ(bob_intro.data()["permissions"], json::array({"iam.users.read"}));
  EXPECT_TRUE(bob_intro.data()["project_id"].is_null());
}

// ---- collections ------------------------------------------------------------------

TEST_F(SandboxTest, CreateGetUpdateDelete) {
  auto created = call("POST", "/v1/iam/roles/", {{"name", "ops"}, {"description", "d"}});
  ASSERT_EQ(created.status, 201) << created.body;
  json role = created.data();
  std::string id = role["uuid"];
  // 32 hex digits and 4 dashes.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(role["status"], "ACTIVE");

  auto fetched = call("GET", "/v1/iam/roles/" + id);
  EXPECT_EQ(fetched.data(), role);

  // The uuid and the name are each unique within a collection, so this one clashes by uuid alone
  // and the next by name alone.
  auto dup_uuid = call("POST", "/v1/iam/roles/", {{"uuid", id}, {"name", "other"}});
  EXPECT_EQ(dup_uuid.status, 409);
  EXPECT_EQ(dup_uuid.data()["code"], 409);
  EXPECT_EQ(call("POST", "/v1/iam/roles/", {{"name", "ops"}}).status, 409);

  // A uuid in an update is dropped without an error, so a record keeps its identity and its path.
  auto updated = call("PUT", "/v1/iam/roles/" + id, {{"description", "new"}, {"uuid", "ignored"}});
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.data()["description"], "new");
  EXPECT_EQ(updated.data()["uuid"], id);
  call("POST", "/v1/iam/roles/", {{"name", "taken"}});
  // The uniqueness check on update has to leave out the record itself. Otherwise sending back an
  // unchanged name, as the next line does, would conflict with its own entry.
  EXPECT_EQ(call("PUT", "/v1/iam/roles/" + id, {{"name", "taken"}}).status, 409);
  EXPECT_EQ(call("PUT", "/v1/iam/roles/" + id, {{"name", "ops"}}).status, 200);  // its own name

  auto deleted = call("DELETE", "/v1/iam/roles/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_TRUE(deleted.body.empty());
  EXPECT_EQ(call("GET", "/v1/iam/roles/" + id).status, 404);
  EXPECT_EQ(call("DELETE", "/v1/iam/roles/" + id).status, 404);
  EXPECT_EQ(call("PUT", "/v1/iam/roles/" + id, {{"name", "x"}}).status, 404);
  // The name is free again.
  EXPECT_EQ(call("POST", "/v1/iam/roles/", {{"name", "ops"}}).status, 201);
}

TEST_F(SandboxTest, MalformedBodiesAreBadRequests) {
  // Sent through client() because call() can only produce well-formed JSON.
  auto res = client().Post("/v1/iam/roles/", auth(token()), "{bad", "application/json");
  EXPECT_EQ(res->status, 400);
  // Valid JSON is not enough: a record must be an object, and a given uuid must be a string.
  EXPECT_EQ(call("POST", "/v1/iam/roles/", json::array({1})).status, 400);
  EXPECT_EQ(call("POST", "/v1/iam/roles/", {{"uuid", 5}}).status, 400);
}

TEST_F(SandboxTest, UnknownCollectionsWorkGenerically) {
  // A collection need not be declared: one that nobody has written to lists as empty rather than
  // 404, and the first POST brings it into being.
  EXPECT_EQ(call("GET", "/v1/made/up/things/").body, "[]");
  auto created = call("POST", "/v1/made/up/things/", {{"name", "x"}, {"size", 3}});
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(names_of(call("GET", "/v1/made/up/things/").data()), std::vector<std::string>{"x"});
}

TEST_F(SandboxTest, FiltersMatchValuesAsTheClientEncodesThem) {
  std::string role_a = "11111111-1111-4111-8111-111111111111";
  server_->create("/v1/things/", {{"name", "a"}, {"enabled", true}, {"count", 5}, {"ratio", 0.5},
                                  {"role", "/v1/iam/roles/" + role_a}, {"tags", {"x", "y"}}, {"status", "NEW"}});
  server_->create("/v1/things/", {{"name", "b"}, {"enabled", false}, {"count", 7}, {"ratio", 1.5},
                                  {"role", "/v1/iam/roles/other"}, {"tags", {"z"}}});
  server_->create("/v1/things/", {{"name", "c"}, {"enabled", true}, {"count", 7}, {"note", nullptr}});
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  // Repeating a field means "either value" and different fields must all match: count=7 finds b
  // and c, and adding enabled=True leaves c. Booleans match in both spellings and None matches
  // null. A reference matches by its full path or its last part, and a list by one of its
  // elements. Records b and c match ACTIVE because that is the status given when none is set.
  const std::vector<Case> cases = {
      {"", {"a", "b", "c"}},
      {"name=b", {"b"}},
      {"enabled=True", {"a", "c"}},
      {"enabled=False", {"b"}},
      {"enabled=true", {"a", "c"}},
      {"count=7", {"b", "c"}},
      {"count=7&enabled=True", {"c"}},
      {"name=a&name=c", {"a", "c"}},
      {"ratio=0.5", {"a"}},
      {"role=" + role_a, {"a"}},
      {"role=%2Fv1%2Fiam%2Froles%2F" + role_a, {"a"}},
      {"tags=y", {"a"}},
      {"status=ACTIVE", {"b", "c"}},
      {"note=None", {"c"}},
      {"missing=1", {}},
      {"name=a%20b", {}},
  };
  for (const auto& c : cases) {
    auto answer = call("GET", "/v1/things/?" + c.query);
    ASSERT_EQ(answer.status, 200) << c.query;
    EXPECT_EQ(names_of(answer.data()), c.names) << c.query;
  }
}

TEST_F(SandboxTest, FieldsSelection) {
  server_->create("/v1/things/", {{"name", "a"}, {"kind", "k"}, {"size", 1}});
  auto listed = call("GET", "/v1/things/?fields=size&fields=name");
  // The fields come in the record's own order, not in the order of the query, which asked for size
  // first.
  EXPECT_EQ(listed.body, R"([{"name":"a","size":1}])");
  std::string id = server_->list("/v1/things/").front()["uuid"];
  EXPECT_EQ(call("GET", "/v1/things/" + id + "?fields=kind").body, R"({"kind":"k"})");
  // "fields" is not taken as a filter itself, while the other parameter still filters: no record
  // has the kind "other", so nothing is listed.
  EXPECT_EQ(call("GET", "/v1/things/?fields=kind&kind=other").body, "[]");
}

TEST_F(SandboxTest, UsersKeepPasswordsApartAndMatchNameByUserName) {
  auto created = call("POST", USERS, {{"username", "carol"}, {"password", "pw1"}, {"email", "c@example.org"}});
  ASSERT_EQ(created.status, 201);
  EXPECT_FALSE(created.data().contains("password"));
  EXPECT_EQ(call("GET", USERS).body.find("pw1"), std::string::npos);
  // User records have a username instead of a name, so a filter on name is matched against that.
  EXPECT_EQ(names_of(call("GET", std::string(USERS) + "?name=carol").data(), "username"),
            std::vector<std::string>{"carol"});
  EXPECT_EQ(call("POST", USERS, {{"username", "carol"}}).status, 409);
  login("carol", "pw1");

  std::string id = created.data()["uuid"];
  call("PUT", std::string(USERS) + id, {{"password", "pw2"}});
  EXPECT_EQ(token_request({{"grant_type", "password"}, {"username", "carol"}, {"password", "pw1"}}).status, 401);
  // This token is taken before the user is deleted, so the 401 at the end shows the session ending
  // and not a failed login.
  std::string access = login("carol", "pw2")["access_token"];
  // Deleting a user ends its sessions.
  call("DELETE", std::string(USERS) + id);
  EXPECT_EQ(call("GET", USERS, nullptr, access).status, 401);
}

TEST_F(SandboxTest, NestedCollectionsNeedTheirParent) {
  std::string org = server_->create("/v1/iam/organizations/", {{"name", "org"}})["uuid"];
  std::string members = "/v1/iam/organizations/" + org + "/members/";
  auto member = call("POST", members, {{"user", "/v1/iam/users/" + server_->admin_uuid()}, {"role", "OWNER"}});
  ASSERT_EQ(member.status, 201) << member.body;
  // The server fills in the reference to the parent from the path; the request did not send it.
  EXPECT_EQ(member.data()["organization"], "/v1/iam/organizations/" + org);
  EXPECT_EQ(call("GET", members + "?user=" + server_->admin_uuid()).data().size(), 1u);

  // A well-formed uuid that belongs to no organization, so the 404 is about the missing parent and
  // not about the form of the path.
  std::string missing = "/v1/iam/organizations/22222222-2222-4222-8222-222222222222/members/";
  EXPECT_EQ(call("POST", missing, {{"role", "MEMBER"}}).status, 404);
  EXPECT_EQ(call("GET", missing).status, 404);

  // Deleting the parent removes what hangs below it.
  call("DELETE", "/v1/iam/organizations/" + org);
  EXPECT_EQ(call("GET", members).status, 404);
  // The 404 above would also appear if the members were merely hidden by the missing parent.
  // Creating the organization again under the same uuid shows that they are really gone.
  server_->create("/v1/iam/organizations/", {{"uuid", org}, {"name", "org"}});
  EXPECT_EQ(call("GET", members).body, "[]");
}

TEST_F(SandboxTest, PathPrefixesAreIgnored) {
  server_->create("/v1/iam/roles/", {{"name", "r"}});
  // What stands before "/v1/" is dropped, so this reads the collection that was filled without the
  // prefix.
  auto listed = call("GET", "/api/core/v1/iam/roles/");
  EXPECT_EQ(names_of(listed.data()), std::vector<std::string>{"r"});
  auto res = client().Post("/api/ecosystem/v1/iam/clients/default/actions/get_token/invoke",
                           httplib::Params{{"grant_type", "password"}, {"username", "admin"}, {"password", "s3cret"}});
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(call("GET", "/api/core/").status, 200);
}

TEST_F(SandboxTest, EcosystemRealmsManagedAndRegistered) {
  const std::string realms = "/api/ecosystem/v1/realms/";
  auto created = call("POST", realms, {{"name", "prod"}, {"kind", "MANAGED"}, {"admin_password", "pw"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json realm = created.data();
  // The domain is made from the name: "prod" gives "prod.realms.sandbox.invalid".
  EXPECT_EQ(realm["domain"], "prod.realms.sandbox.invalid");
  EXPECT_EQ(realm["status"], "ACTIVE");
  EXPECT_FALSE(realm.contains("admin_password"));
  // The password comes back only as a SHA-256 digest, 32 bytes written as 64 hex digits.
  EXPECT_EQ(realm["admin_password_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(call("POST", realms, {{"name", "prod"}, {"kind", "MANAGED"}}).status, 409);
  EXPECT_EQ(call("POST", realms, {{"kind", "MANAGED"}}).status, 400);
  // A realm with a kind needs a valid token, unlike the registration further down, which has none
  // and is accepted.
  EXPECT_EQ(call("POST", realms, {{"name", "x"}, {"kind", "MANAGED"}}, "not-a-token").status, 401);

  const std::string id = realm["uuid"];
  auto ssh = call("GET", realms + id + "/actions/ssh_connection");
  EXPECT_EQ(ssh.data(), json::parse(R"({"host": "prod.realms.sandbox.invalid", "port": 22, "username": "ubuntu"})"));
  // This action can only be read; invoking it with POST is refused by method, even though the
  // realm exists.
  EXPECT_EQ(call("POST", realms + id + "/actions/ssh_connection/invoke", json::object()).status, 405);
  EXPECT_EQ(call("GET", realms + "33333333-3333-4333-8333-333333333333/actions/ssh_connection").status, 404);

  // A registration (no "kind") is still anonymous without a token.
  auto res = client().Post(realms, json{{"uuid", "44444444-4444-4444-8444-444444444444"}, {"secret", std::string(128, 'a')}}.dump(),
                           "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  // The managed realm and the registered one; the refused requests above left nothing behind.
  EXPECT_EQ(call("GET", realms).data().size(), 2u);
  EXPECT_EQ(call("DELETE", realms + id).status, 204);
  EXPECT_EQ(call("GET", realms + id).status, 404);
}

// ---- actions ----------------------------------------------------------------------

TEST_F(SandboxTest, ActionsAreRecordedAndHandledPerName) {
  std::string node = server_->create("/v1/example/machines/", {{"name", "n1"}})["uuid"];
  std::string action_path = "/v1/example/machines/" + node + "/actions/reboot/invoke";
  auto plain = call("POST", action_path, {{"mode", "soft"}});
  EXPECT_EQ(plain.status, 200);
  // An action without a handler still succeeds with an empty object, provided its target exists.
  EXPECT_EQ(plain.body, "{}");
  EXPECT_EQ(call("POST", "/v1/example/machines/33333333-3333-4333-8333-333333333333/actions/reboot/invoke", json::object())
                .status,
            404);
  EXPECT_EQ(call("GET", action_path).status, 405);

  std::vector<json> seen;
  // The handler holds seen by reference, so it must not run after this test body has ended. It
  // runs before the answer is sent, so seen can be read once call() returns.
  server_->set_action_handler("reboot", [&](Server&, ActionCall& call) {
    seen.push_back(call.args);
    // The record pointer is null when the target does not exist, so a handler has to check it
    // before writing through it.
    if (!call.record) return Reply{404, nullptr};
    (*call.record)["status"] = "REBOOTING";
    return Reply{202, json{{"accepted", call.id}}};
  });
  // Reading the listing first gives the server a chance to cache it; otherwise the later check for
  // a stale listing would have nothing to catch.
  EXPECT_EQ(call("GET", "/v1/example/machines/").data()[0]["status"], "ACTIVE");
  auto handled = call("POST", action_path, {{"mode", "hard"}});
  EXPECT_EQ(handled.status, 202);
  EXPECT_EQ(handled.data()["accepted"], node);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["mode"], "hard");
  // A change made by the handler shows in listings (no stale cached listing).
  EXPECT_EQ(call("GET", "/v1/example/machines/").data()[0]["status"], "REBOOTING");

  // A GET action passes its query as arguments; a collection-specific
  // handler wins over a general one.
  server_->set_action_handler("/v1/example/machines/", "console", [](Server&, ActionCall& call) {
    return Reply{200, json{{"invoke", call.invoke}, {"args", call.args}}};
  });
  auto console = call("GET", "/v1/example/machines/" + node + "/actions/console?kind=vnc&kind=spice");
  // A repeated query parameter arrives as an array in its original order, and invoke is false
  // because the path does not end in "/invoke".
  EXPECT_EQ(console.data(), json::parse(R"({"invoke":false,"args":{"kind":["vnc","spice"]}})"));

  bool recorded = false;
  for (const auto& r : server_->requests()) {
    // The recorded body is the text as sent, so it is compared with the compact form that dump()
    // produces.
    if (r.path == action_path && r.method == "POST" && r.body == R"({"mode":"hard"})") recorded = true;
  }
  EXPECT_TRUE(recorded);
}

TEST_F(SandboxTest, UserPasswordActions) {
  std::string id = server_->create(USERS, {{"username", "dave"}, {"password", "old"}})["uuid"];
  std::string base = std::string(USERS) + id + "/actions/";
  EXPECT_EQ(call("POST", base + "change_password/invoke", {{"old_password", "bad"}, {"new_password", "n"}}).status,
            400);
  EXPECT_EQ(call("POST", base + "change_password/invoke", {{"old_password", "old"}, {"new_password", "new"}}).status,
            200);
  login("dave", "new");
  // Unlike change_password, a reset asks for no old password. The login after it proves that the
  // new one is in force.
  EXPECT_EQ(call("POST", base + "reset_password/invoke", {{"new_password", "reset"}}).status, 200);
  login("dave", "reset");
  EXPECT_EQ(call("POST", base + "force_confirm_email/invoke", json::object()).status, 200);
  EXPECT_EQ(server_->get(USERS, id)->at("email_verified"), true);
}

// The raw key of the "secret" parameter (base32) of an otpauth URI.
std::string otp_key(const std::string& uri) {
  // Takes the text between "secret=", seven characters long, and the next "&". Without an "&" the
  // count becomes very large and substr stops at the end of the string.
  auto at = uri.find("secret=");
  std::string secret = uri.substr(at + 7, uri.find('&', at) - at - 7);
  std::string key;
  unsigned buffer = 0;
  int bits = 0;
  // Each character adds 5 bits, and a byte is taken off the top once 8 are there. "ME" gives 12
  // and 4, together 388; shifted right by 2 that is 97, the letter "a", with 2 bits left over.
  // Used bits stay in the buffer, but the mask hides them. The secret must be upper case and
  // without padding, as strchr has to find every character.
  for (char c : secret) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    buffer = (buffer << 5) | static_cast<unsigned>(std::strchr(alphabet, c) - alphabet);
    bits += 5;
    if (bits >= 8) {
      key += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return key;
}

TEST(Totp, MatchesTheReferenceVectors) {
  // The key is these 20 characters as raw bytes, not base32 text, so it does not go through
  // otp_key.
  const std::string key = "12345678901234567890";
  EXPECT_EQ(zelvorn::sandbox::totp_code(key, 59), "287082");
  EXPECT_EQ(zelvorn::sandbox::totp_code(key, 1111111109), "081804");
  EXPECT_EQ(zelvorn::sandbox::totp_code(key, 2000000000), "279037");
}

TEST_F(SandboxTest, TwoFactorEnrolment) {
  // call() logs in at its first use below, before any code is demanded, and keeps that token. That
  // is why the later calls go through without a code.
  std::string base = std::string(USERS) + server_->admin_uuid() + "/actions/";
  EXPECT_EQ(call("POST", base + "enable_otp/invoke", {{"password", "wrong"}}).status, 400);
  EXPECT_EQ(call("POST", base + "activate_otp/invoke", {{"code", "111111"}}).status, 400);  // not enabled yet
  auto enabled = call("POST", base + "enable_otp/invoke", {{"password", "s3cret"}});
  ASSERT_EQ(enabled.status, 200);
  std::string uri = enabled.data()["otp_uri"].get<std::string>();
  EXPECT_EQ(uri.rfind("otpauth://totp/", 0), 0u);
  const std::string key = otp_key(uri);
  // The offset is in seconds. With the usual 30-second step, -300 lies ten steps back, far beyond
  // a tolerance for clocks that differ slightly.
  auto code_at = [&](long long offset) { return zelvorn::sandbox::totp_code(key, std::time(nullptr) + offset); };
  // A code of another time step is refused; a current one activates.
  EXPECT_EQ(call("POST", base + "activate_otp/invoke", {{"code", code_at(-300)}}).status, 400);
  EXPECT_EQ(call("POST", base + "activate_otp/invoke", {{"code", code_at(0)}}).status, 200);

  httplib::Params form{{"grant_type", "password"}, {"username", "admin"}, {"password", "s3cret"}};
  // Enabling alone only hands out the key; the demand is checked here, after a valid code has
  // activated it.
  EXPECT_EQ(token_request(form).data()["error_description"], "OTP code required");
  EXPECT_EQ(token_request(form, {{"X-OTP", code_at(-300)}}).data()["error_description"], "Invalid OTP code");
  EXPECT_EQ(token_request(form, {{"X-OTP", code_at(0)}}).status, 200);

  EXPECT_EQ(call("POST", base + "disable_otp/invoke", {{"password", "s3cret"}}).status, 200);
  EXPECT_EQ(token_request(form).status, 200);
}

TEST_F(SandboxTest, AgentKeys) {
  std::string agent = server_->create("/v1/ua/agents/", {{"name", "universal_agent_1"}})["uuid"];
  auto key = call("POST", "/v1/ua/agents/" + agent + "/actions/issue_key/invoke", json::object());
  ASSERT_EQ(key.status, 200);
  // Base64 turns every 3 bytes, or a part of 3, into 4 characters: 32 bytes make 11 groups, so 44.
  EXPECT_EQ(key.data()["key"].get<std::string>().size(), 44u);  // 32 bytes in base64
}

// ---- recording, seeding, concurrency ------------------------------------------------

TEST_F(SandboxTest, RequestsAreRecordedWithQueryBodyAndHeaders) {
  // Logs in ahead of the clearing, so that the login is not among the records and exactly one
  // request is left to look at.
  token();
  server_->clear_requests();
  auto res = client().Get("/v1/iam/users/?fields=username&status=ACTIVE", {{"Authorization", "Bearer " + token()},
                                                                            {"X-OTP", "1"}});
  ASSERT_TRUE(res);
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/iam/users/");
  // The query is kept as raw text in its original order and without the question mark, apart from
  // the path.
  EXPECT_EQ(requests[0].query, "fields=username&status=ACTIVE");
  EXPECT_EQ(requests[0].headers.at("Authorization"), "Bearer " + token());
  EXPECT_EQ(requests[0].headers.at("X-OTP"), "1");
  // The client did not send this header, so it must not appear in the record.
  EXPECT_EQ(requests[0].headers.count("REMOTE_ADDR"), 0u);
  server_->clear_requests();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SandboxTest, SeededUsersAndTheCachedListingStaysCurrent) {
  server_->seed_users(10000);
  auto listed = call("GET", USERS).data();
  // The admin comes first at index 0, so the seeded users take 1 to 10000 and the total is 10001.
  ASSERT_EQ(listed.size(), 10001u);
  EXPECT_EQ(listed[1]["username"], "user00001");
  EXPECT_EQ(listed[10000]["username"], "user10000");
  // Each change follows a full listing and is followed by another, so a cached listing that is not
  // renewed by create, update or delete shows up as a wrong count or name.
  call("POST", USERS, {{"username", "late"}});
  EXPECT_EQ(call("GET", USERS).data().size(), 10002u);
  call("PUT", std::string(USERS) + listed[1]["uuid"].get<std::string>(), {{"first_name", "Renamed"}});
  EXPECT_EQ(call("GET", USERS).data()[1]["first_name"], "Renamed");
  call("DELETE", std::string(USERS) + listed[1]["uuid"].get<std::string>());
  EXPECT_EQ(call("GET", USERS).data().size(), 10001u);
}

TEST_F(SandboxTest, SeedingHelpers) {
  json first = server_->create("/v1/iam/roles/", {{"name", "same"}});
  // create applies the same uniqueness rule as the HTTP call and reports a clash by throwing.
  // insert skips that rule, which lets a test set up two records with one name.
  EXPECT_THROW(server_->create("/v1/iam/roles/", {{"name", "same"}}), std::runtime_error);
  json second = server_->insert("/v1/iam/roles/", {{"name", "same"}});
  EXPECT_EQ(call("GET", "/v1/iam/roles/?name=same").data().size(), 2u);
  EXPECT_EQ(server_->update("/v1/iam/roles/", first["uuid"], {{"name", "other"}})->at("name"), "other");
  // An unknown uuid is no error for these helpers: update and get give nullopt, and remove gives
  // false.
  EXPECT_EQ(server_->update("/v1/iam/roles/", "nope", {{"name", "x"}}), std::nullopt);
  EXPECT_TRUE(server_->remove("/v1/iam/roles/", second["uuid"]));
  EXPECT_FALSE(server_->remove("/v1/iam/roles/", second["uuid"]));
  EXPECT_EQ(server_->get("/v1/iam/roles/", second["uuid"]), std::nullopt);
  // Gives a working token without a password or a login request.
  std::string access = server_->issue_token("admin");
  EXPECT_EQ(call("GET", "/v1/iam/roles/", nullptr, access).status, 200);
}

TEST_F(SandboxTest, ConcurrentCallsAreSafe) {
  // Fills token_ before the threads exist; they then only read it and pass it on explicitly, so
  // none of them enters the lazy login.
  token();
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (call("POST", "/v1/things/", {{"name", "t" + std::to_string(t) + "-" + std::to_string(i)}}, token_)
                .status == 201) {
          ++created;
        }
        call("GET", "/v1/things/", nullptr, token_);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 25 records each. The names, such as "t3-7", differ by thread and index, so no
  // create may fail as a duplicate.
  EXPECT_EQ(created.load(), 200);
  EXPECT_EQ(call("GET", "/v1/things/").data().size(), 200u);
}

TEST(SandboxServer, StopRightAfterStartReturns) {
  // Many rounds, because a stop that overtakes a server thread still starting up would fail or
  // hang only now and then.
  for (int i = 0; i < 50; ++i) {
    Server server;
    server.start();
    server.stop();
  }
}

TEST(SandboxServer, GeneratesAnAdminPasswordAndStops) {
  Server a, b;
  // The password is there before start(), so it can be read as soon as the object exists, and each
  // server draws its own.
  EXPECT_FALSE(a.options().admin_password.empty());
  EXPECT_NE(a.options().admin_password, b.options().admin_password);
  a.start();
  EXPECT_GT(a.port(), 0);
  EXPECT_EQ(a.url(), "http://127.0.0.1:" + std::to_string(a.port()));
  httplib::Client cli(a.url());
  EXPECT_TRUE(cli.Get("/"));
  a.stop();
  // A new client, so the failure cannot be put down to an old connection that was kept open.
  httplib::Client again(a.url());
  EXPECT_FALSE(again.Get("/"));
}

// Like the platform, a refresh answers at once and reads the repository on a
// worker: a server that accepts and never answers only turns the repository
// to ERROR once the read times out.
TEST(SandboxRepositories, RefreshAnswersAtOnceAndMarksASilentRepositoryLater) {
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose a free one; getsockname below fills in the
  // number that the repository url needs.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // accepted by the kernel, never answered
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/zelvorn-elements/";

  Options o;
  o.admin_password = "s3cret";
  // Kept short so that the read gives up well within the ten-second deadline of the polling loop.
  o.repository_timeout = 1;
  Server server(o);
  server.start();
  const std::string uuid =
      server.create("/v1/repo/repositories/", {{"name", "slow"}, {"driver_spec", {{"kind", "nginx"}, {"url", url}}}})["uuid"];
  httplib::Client cli(server.url());
  const std::string token = json::parse(cli.Post("/v1/iam/clients/default/actions/get_token/invoke",
                                                 httplib::Params{{"grant_type", "password"}, {"username", "admin"},
                                                                 {"password", "s3cret"}})
                                            ->body)["access_token"];
  const auto start = std::chrono::steady_clock::now();
  auto answer = cli.Post("/v1/repo/repositories/" + uuid + "/actions/refresh/invoke",
                         {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // An answer that waited for the silent server would have to sit out the read timeout and miss
  // this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The state is set before the refresh answers, so a client that looks straight afterwards does
  // not see the old status.
  EXPECT_EQ((*server.get("/v1/repo/repositories/", uuid))["status"], "IN_PROGRESS");
  // Bounds the polling: if the worker never reports, the loop ends and the status check below
  // fails instead of the test hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*server.get("/v1/repo/repositories/", uuid))["status"] == "IN_PROGRESS" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json repository = *server.get("/v1/repo/repositories/", uuid);
  EXPECT_EQ(repository["status"], "ERROR");
  // The failure has to leave a reason on the record, as the refresh call itself had already
  // answered with 200.
  EXPECT_FALSE(repository.value("status_reason", "").empty());
  server.stop();
  ::close(silent);
}
