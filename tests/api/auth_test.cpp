/*
 * Checks how an API client obtains, caches, renews and drops its tokens. Most tests build a client
 * against the sandbox server, call me(), and compare calls(), where token requests appear as
 * "grant <type>", with the exact expected sequence. The token cache in the test's home directory
 * links one client to the next: a successful grant fills it, and a later client without a password
 * can live on it. server.clear_requests() separates the preparation from the part being measured,
 * so leaving it out would add earlier requests to the sequence.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sandbox_fixture.hpp"

namespace zelvorn::api {
namespace {

using testing::form_value;
using testing::parse_form;
using testing::SandboxTest;
using testing::ADMIN_PASSWORD;
using testing::TempHome;
namespace fs = std::filesystem;

// The form in which calls() reports the request made by client.me().
const std::string ME = "GET /v1/iam/clients/default/actions/me";

// Counts its calls and answers `answer`.
struct CountingPrompt {
  std::string answer;
  // Shared, because fn() hands out a function that owns copies of the members. Its calls, and
  // those of further copies of it, still reach the counter the test reads.
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::function<std::string()> fn() {
    return [answer = answer, calls = calls] {
      ++*calls;
      return answer;
    };
  }
};

using AuthFlow = SandboxTest;

TEST_F(AuthFlow, PasswordGrantOnceThenCachedTokens) {
  auto client = get_user_api_client(admin_auth());
  EXPECT_EQ(client.me()["user"]["username"], "admin");
  // With an empty cache the grant comes first; no call is tried without a token.
  EXPECT_EQ(calls(), (std::vector<std::string>{"grant password", ME}));

  auto form = parse_form(token_requests().at(0).body);
  std::vector<std::string> names;
  for (auto& [k, v] : form) names.push_back(k);
  // The comparison covers the order of the fields as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"password", "scope", "ttl", "refresh_ttl", "username", "grant_type"}));
  // These two lifetimes are also what a ttl or refresh_ttl of 0 turns into in
  // LifetimesAndScopeAsSent.
  EXPECT_EQ(form_value(form, "ttl"), "14400");
  EXPECT_EQ(form_value(form, "refresh_ttl"), "86400");
  EXPECT_EQ(form_value(form, "scope"), "");

  // the cache holds the tokens, readable by the owner only
  struct stat st {};
  ASSERT_EQ(::stat(home.cache_file().c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cache = cache_content();
  // An assertion that stops the test, since begin() of an empty cache has no entry to read.
  ASSERT_EQ(cache.size(), 1u);
  auto entry = cache.begin().value();
  EXPECT_TRUE(entry["access_token"].is_string());
  EXPECT_TRUE(entry["refresh_token"].is_string());

  // a second run with no password at all takes the cached token
  server.clear_requests();
  auto auth = admin_auth(false);
  auth.password_prompt = std::make_shared<cli::PasswordPrompt>();  // must not be asked
  auto second = get_user_api_client(auth);
  EXPECT_EQ(second.me()["user"]["username"], "admin");
  EXPECT_EQ(calls(), std::vector<std::string>{ME});
  EXPECT_FALSE(auth.password_prompt->asked());
}

TEST_F(AuthFlow, ExpiredAccessTokenIsRefreshedAndTheCallRepeated) {
  get_user_api_client(admin_auth()).me();
  // Copied before the refresh, which overwrites the entry. The old values are needed to check both
  // the token sent and the new one received.
  auto before = cache_content().begin().value();
  server.expire_all_tokens();
  server.clear_requests();

  auto client = get_user_api_client(admin_auth(false));
  EXPECT_EQ(client.me()["user"]["username"], "admin");
  // The client learns of the expiry from the refused call, not from a clock of its own: it tries
  // the cached token, refreshes, then repeats the call. With no password given, the refresh is the
  // only way to succeed.
  EXPECT_EQ(calls(), (std::vector<std::string>{ME, "grant refresh_token", ME}));
  auto form = parse_form(token_requests().at(0).body);
  EXPECT_EQ(form_value(form, "refresh_token"), before["refresh_token"].get<std::string>());
  auto after = cache_content().begin().value();
  EXPECT_NE(after["access_token"], before["access_token"]);
}

TEST_F(AuthFlow, ExpiredRefreshTokenFallsBackToThePasswordGrant) {
  get_user_api_client(admin_auth()).me();
  // With true the refresh tokens expire too, so the refresh grant fails and the password has to be
  // used.
  server.expire_all_tokens(true);
  server.clear_requests();

  auto auth = admin_auth(false);
  CountingPrompt password{ADMIN_PASSWORD};
  // The password is given as a function rather than a value, so the test can tell when it is asked
  // for and how often.
  CoreIamAuthenticator::Options options{.username = "admin", .password_prompt = password.fn(), .realm = "dev"};
  auto authenticator = std::make_shared<CoreIamAuthenticator>(server.url(), options);
  EXPECT_EQ(*password.calls, 0);  // nothing asked before a grant is sent
  CollectionBaseClient client(server.url(), nullptr, authenticator);
  EXPECT_EQ(client.me()["user"]["username"], "admin");
  EXPECT_EQ(calls(), (std::vector<std::string>{ME, "grant refresh_token", "grant password", ME}));
  EXPECT_EQ(*password.calls, 1);
  // Index 1 is the password grant; index 0 is the refresh that failed before it.
  EXPECT_EQ(form_value(parse_form(token_requests().at(1).body), "password"), ADMIN_PASSWORD);
  // the fresh tokens replaced the dead entry
  server.clear_requests();
  // No password is passed here, so a single call without a grant proves that the new tokens were
  // cached.
  get_user_api_client(admin_auth(false)).me();
  EXPECT_EQ(calls(), std::vector<std::string>{ME});
}

// A refresh token the service refuses for another reason than expiry (here
// one it never issued): the cache entry goes, and the password grant runs
// when a password can be had; without one the refusal surfaces, the entry
// gone all the same.
TEST_F(AuthFlow, RefusedRefreshTokenIsForgottenAndThePasswordGrantRuns) {
  // User, realm and endpoint must equal those of the authenticator below, or it would not find
  // this entry and would start with a password grant.
  TokenCache().save_tokens("admin", "dev", "", "unknown-access", "unknown-refresh", server.url());
  CountingPrompt password{ADMIN_PASSWORD};
  CoreIamAuthenticator::Options options{.username = "admin", .password_prompt = password.fn(), .realm = "dev"};
  CollectionBaseClient client(server.url(), nullptr, std::make_shared<CoreIamAuthenticator>(server.url(), options));
  EXPECT_EQ(client.me()["user"]["username"], "admin");
  EXPECT_EQ(calls(), (std::vector<std::string>{ME, "grant refresh_token", "grant password", ME}));
  EXPECT_EQ(*password.calls, 1);
  EXPECT_NE(cache_content().begin().value()["refresh_token"], "unknown-refresh");

  server.clear_requests();
  // The first half replaced the planted entry with working tokens, so it is planted again for the
  // case without a password.
  TokenCache().save_tokens("admin", "dev", "", "unknown-access", "unknown-refresh", server.url());
  CoreIamAuthenticator::Options no_password{.username = "admin", .realm = "dev"};
  CollectionBaseClient stuck(server.url(), nullptr, std::make_shared<CoreIamAuthenticator>(server.url(), no_password));
  // The error is that of the refresh grant, not of the first call to me(), because no password
  // grant follows that could replace it.
  EXPECT_THROW(stuck.me(), BadRequest);
  EXPECT_EQ(calls(), (std::vector<std::string>{ME, "grant refresh_token"}));
  EXPECT_TRUE(cache_content().empty());
}

TEST_F(AuthFlow, DemandedCodeIsAskedOnceAndSentAsXOtp) {
  server.require_otp("admin", "246810");
  auto auth = admin_auth();
  CountingPrompt otp{"246810"};
  auth.otp_prompt = otp.fn();
  auto client = get_user_api_client(auth);
  EXPECT_EQ(client.me()["user"]["username"], "admin");
  EXPECT_EQ(*otp.calls, 1);
  auto grants = token_requests();
  // The first grant goes out without a code and is refused. That refusal triggers the prompt, and
  // the same grant is repeated with the header.
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].headers.count("X-OTP"), 0u);
  EXPECT_EQ(grants[1].headers.at("X-OTP"), "246810");
  EXPECT_EQ(cache_content().size(), 1u);
}

TEST_F(AuthFlow, WrongCodeSurfacesAndKeepsTheCacheEntry) {
  server.require_otp("admin", "246810");
  // The entry has no refresh token, so after the refused call the client goes straight to the
  // password grant.
  TokenCache().save_tokens("admin", "dev", "", "stale", std::nullopt, server.url());
  auto auth = admin_auth();
  CountingPrompt otp{"000000"};
  auth.otp_prompt = otp.fn();
  auto client = get_user_api_client(auth);
  EXPECT_THROW(client.me(), Unauthorized);
  EXPECT_EQ(*otp.calls, 1);
  // The two password grants are the one without a code and the one with the wrong code. The prompt
  // is not asked a second time.
  EXPECT_EQ(calls(), (std::vector<std::string>{ME, "grant password", "grant password"}));
  // Unlike a wrong password in the next test, a wrong code leaves the entry in place.
  EXPECT_EQ(cache_content().size(), 1u);
}

TEST_F(AuthFlow, WrongPasswordRaisesAndClearsTheCacheEntry) {
  TokenCache cache;
  cache.save_tokens("admin", "dev", "", "stale", std::nullopt, server.url());
  // A second user's entry shows that only the entry of the failed login is removed, and it keeps
  // the file in existence until it is cleared below.
  cache.save_tokens("other", "dev", "", "keep", std::nullopt, server.url());
  auto auth = admin_auth();
  auth.password = "wrong";
  auto client = get_user_api_client(auth);
  try {
    client.me();
    // Without this line the test would pass when nothing is thrown. The try block is used because
    // the exception's status and body are checked too.
    FAIL() << "no error";
  } catch (const Unauthorized& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_FALSE(e.body().empty());
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{ME, "grant password"}));
  EXPECT_FALSE(cache.load_tokens("admin", "dev", "", server.url()));
  EXPECT_TRUE(cache.load_tokens("other", "dev", "", server.url()));
  // clearing the last entry removes the file
  cache.clear_tokens("other", "dev", "", server.url());
  auth.password = "wrong";
  // The cache is empty by now, so this attempt begins with a grant. Its failure must not leave a
  // cache file behind.
  EXPECT_THROW(get_user_api_client(auth).me(), Unauthorized);
  EXPECT_FALSE(fs::exists(home.cache_file()));
}

TEST_F(AuthFlow, DeadEndpointIsATransportError) {
  auto auth = admin_auth();
  get_user_api_client(auth).me();  // a pooled connection that then dies
  server.stop();
  try {
    get_user_api_client(auth).me();
    FAIL() << "no error";
  } catch (const TransportError& e) {
    // No HTTP answer arrived, so the error carries no status.
    EXPECT_FALSE(e.status());
  }
}

TEST_F(AuthFlow, InsufficientCredentialsFailBeforeAnyCall) {
  auto auth = admin_auth(false);
  try {
    // The check happens while the client is being built, which is why no request reaches the
    // server.
    get_user_api_client(auth);
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(),
                 "Insufficient authentication credentials. Provide 'access_token', 'refresh_token', "
                 "or both 'username' and 'password'.");
  }
  EXPECT_TRUE(server.requests().empty());
  auth.access_token = "given";  // a token alone is enough to try
  // Building the client does not test the token; a bad one would show up at the first call.
  EXPECT_NO_THROW(get_user_api_client(auth));
}

TEST_F(AuthFlow, LifetimesAndScopeAsSent) {
  struct Case {
    // Kept as JSON because the kind of number decides the text sent: 600.0 goes out as "600.0" but
    // the integer 7200 as "7200". A null refresh_ttl is sent as "86400".
    json ttl, refresh_ttl;
    std::string ttl_text, refresh_text;
  };
  std::vector<Case> cases = {
      {600.0, 7200.5, "600.0", "7200.5"},   // from the command line: real numbers
      {7200, nullptr, "7200", "86400"},     // an integer from the settings file
      {0, 0.0, "14400", "86400"},           // 0 counts as not given
  };
  for (const auto& c : cases) {
    TempHome fresh;  // no cache between the cases
    server.clear_requests();
    auto auth = admin_auth();
    auth.ttl = c.ttl;
    auth.refresh_ttl = c.refresh_ttl;
    auth.scope = "project:00000000-0000-4000-8000-000000000001";
    auth.realm.reset();
    get_user_api_client(auth).me();
    auto form = parse_form(token_requests().at(0).body);
    EXPECT_EQ(form_value(form, "ttl"), c.ttl_text);
    EXPECT_EQ(form_value(form, "refresh_ttl"), c.refresh_text);
    EXPECT_EQ(form_value(form, "scope"), "project:00000000-0000-4000-8000-000000000001");
    EXPECT_FALSE(fs::exists(fresh.cache_file()));  // no realm, no cache
  }
}

TEST_F(AuthFlow, LoginGrantIsCachedUnderTheSameIdentity) {
  auto auth = admin_auth();
  auth.login = "admin";
  get_user_api_client(auth).me();
  ASSERT_EQ(token_requests().size(), 1u);
  auto form = parse_form(token_requests().at(0).body);
  EXPECT_EQ(form_value(form, "grant_type"), "login+password");
  EXPECT_EQ(form_value(form, "login"), "admin");
  // The login takes the place of the username in the form; the two are not sent together.
  EXPECT_FALSE(form_value(form, "username"));
  server.clear_requests();
  // Without the password only cached tokens can work, so the single call below shows that the
  // login grant is found again by the next client.
  auth.password.reset();
  get_user_api_client(auth).me();
  EXPECT_EQ(calls(), std::vector<std::string>{ME});
}

TEST_F(AuthFlow, CachedTokensStayWithTheirRealmUserAndEndpoint) {
  for (const char* user : {"c", "b_c"}) {
    server.create("/v1/iam/users/", {{"username", user}, {"name", user}});
    server.set_password(user, std::string("pw-") + user);
  }
  // Signs in with a new client and returns the name the server sees, so a token taken from another
  // user's entry would show up as the wrong name.
  auto login = [&](const std::string& realm, const std::string& user, const std::string& endpoint) {
    cli::AuthData auth;
    auth.endpoint = endpoint;
    auth.username = user;
    auth.password = "pw-" + user;
    auth.realm = realm;
    return get_user_api_client(auth).me()["user"]["username"].get<std::string>();
  };
  // "a_b" + "c" and "a" + "b_c" would share the key "a_b_c_" if joined by "_"
  EXPECT_EQ(login("a_b", "c", server.url()), "c");
  EXPECT_EQ(login("a", "b_c", server.url()), "b_c");
  // Two grants mean the second login did not pick up the first one's entry. With a shared key
  // there would be one grant, and "b_c" would be answered as "c".
  EXPECT_EQ(token_requests().size(), 2u);
  EXPECT_EQ(cache_content().size(), 2u);

  // the same realm and user against another endpoint get tokens of their own
  sandbox::Server other(sandbox::Options{.admin_password = "x"});
  other.start();
  other.create("/v1/iam/users/", {{"username", "c"}, {"name", "c"}});
  // Same user and password as on the first server, so the endpoint is the only thing that tells
  // the two logins apart.
  other.set_password("c", "pw-c");
  EXPECT_EQ(login("a_b", "c", other.url()), "c");
  EXPECT_EQ(cache_content().size(), 3u);
  std::vector<std::string> paths;
  for (auto& r : other.requests()) paths.push_back(r.path);
  // The grant comes first here too: the token cached for the first server is not tried on this
  // one.
  EXPECT_EQ(paths, (std::vector<std::string>{testing::TOKEN_PATH, "/v1/iam/clients/default/actions/me"}));
  other.stop();
}

TEST_F(AuthFlow, SecretsNeverReachTheLog) {
  server.require_otp("admin", "135797");
  // Created before the first request so that the grants are captured as well.
  testing::LogCapture log;
  auto auth = admin_auth();
  CountingPrompt otp{"135797"};
  auth.otp_prompt = otp.fn();
  get_user_api_client(auth).me();               // password grant with a code
  // Forces the next client to refresh, so that kind of grant also passes through the log.
  server.expire_all_tokens();
  get_user_api_client(admin_auth(false)).me();  // refresh grant
  auto client = get_user_api_client(admin_auth(false));
  // Here the secret is a query parameter, which would end up in the log if the full URL were
  // written.
  client.filter("/v1/iam/users/", {{"name", "admin"}, {"password", "hunter2"}});

  auto text = log.text();
  // These two lines prove that requests were logged at all; with an empty log the search for
  // secrets would pass without showing anything. The 401 belongs to the grant sent without a code.
  EXPECT_NE(text.find("POST " + server.url() + testing::TOKEN_PATH + " -> 401"), std::string::npos) << text;
  EXPECT_NE(text.find("GET " + server.url() + "/v1/iam/clients/default/actions/me -> 200"), std::string::npos) << text;
  std::vector<std::string> secrets = {ADMIN_PASSWORD, "135797", "hunter2"};
  auto cache = cache_content();
  for (auto& [key, entry] : cache.items()) {
    secrets.push_back(entry["access_token"]);
    secrets.push_back(entry["refresh_token"]);
  }
  // The cache holds only the latest tokens, so access tokens replaced by the refresh are collected
  // from the requests. substr(7) cuts off "Bearer ", turning "Bearer abc" into "abc".
  for (auto& r : server.requests())
    if (auto it = r.headers.find("Authorization"); it != r.headers.end()) secrets.push_back(it->second.substr(7));
  for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "leaked " << secret;
}

// Needs no server, since the test only builds clients and reads their settings. The first client
// gets the default timeouts, the second the ones passed in.
TEST(ClientFactory, TimeoutsAndSharedTransport) {
  testing::TempHome home;
  cli::AuthData auth;
  auth.endpoint = "http://127.0.0.1:9";
  auth.access_token = "t";
  auto client = get_user_api_client(auth);
  EXPECT_EQ(client.http().timeouts().connect, CONNECT_TIMEOUT);
  EXPECT_EQ(client.http().timeouts().read, READ_TIMEOUT);
  auto quick = get_user_api_client(auth, Timeouts{1, 1});
  EXPECT_EQ(quick.http().timeouts().connect, 1);
  EXPECT_EQ(quick.http().timeouts().read, 1);
  EXPECT_EQ(client.base_url(), "http://127.0.0.1:9");
}

}  // namespace
}  // namespace zelvorn::api
