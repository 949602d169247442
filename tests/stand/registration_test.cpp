/*
 * Exercises register_realm against three kinds of peer: a sandbox server that records its
 * requests, a port that refuses connections, and a small HTTP server with canned answers. The
 * outcome hinges on the token. Without one, a failed call still returns a fresh identity with
 * empty tokens; with one, the same failure throws an error whose type tells the causes apart.
 */
#include "stand/registration.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "cli/errors.hpp"
#include "sandbox/sandbox.hpp"

namespace zelvorn::stand {
namespace {

// The fixed 4 and the [89ab] digit mark a version 4 UUID. regex_match must cover the whole string,
// so uppercase digits or surrounding text fail.
const std::regex UUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
const std::regex SECRET("[0-9a-f]{128}");

// GoogleTest builds a new fixture for each test, so every test has its own server and can look for
// its request at index 0.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override { server_.start(); }
  void TearDown() override { server_.stop(); }
  sandbox::Server server_;
};

TEST_F(Registration, AnonymousRegistrationSendsTheIdentity) {
  const auto r = register_realm(server_.url());
  EXPECT_TRUE(std::regex_match(r.realm_uuid, UUID4));
  EXPECT_TRUE(std::regex_match(r.realm_secret, SECRET));
  EXPECT_TRUE(r.tokens.is_object() && r.tokens.empty());
  const auto requests = server_.requests();
  // ASSERT rather than EXPECT: it leaves the test before requests[0] is read from an empty list.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/ecosystem/v1/realms/");
  EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");
  // Comparing parsed JSON ignores key order and spacing but still fails on an additional field.
  EXPECT_EQ(nlohmann::json::parse(requests[0].body),
            (nlohmann::json{{"uuid", r.realm_uuid}, {"secret", r.realm_secret}}));
  ASSERT_TRUE(server_.get("/v1/realms/", r.realm_uuid).has_value());

  const auto again = register_realm(server_.url());
  EXPECT_NE(again.realm_uuid, r.realm_uuid);
  EXPECT_NE(again.realm_secret, r.realm_secret);
}

TEST_F(Registration, ValidTokenReturnsRealmTokens) {
  const std::string token = server_.issue_token("admin");
  const auto r = register_realm(server_.url(), token);
  EXPECT_TRUE(r.tokens["access_token"].is_string());
  EXPECT_TRUE(r.tokens["refresh_token"].is_string());
  EXPECT_EQ(server_.requests().at(0).headers.at("Authorization"), "Bearer " + token);
}

TEST_F(Registration, RefusedTokenIsACommandError) {
  try {
    register_realm(server_.url(), "not-a-live-token");
    // Reached only when nothing was thrown. An exception of another type passes the catch and
    // fails the test too.
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), "Invalid or expired organization token. Please check your org_token and try again.");
  }
}

TEST(RegistrationFailures, UnreachableEcosystem) {
  // Port 9 (discard) on loopback refuses.
  const auto start = std::chrono::steady_clock::now();
  const auto r = register_realm("http://127.0.0.1:9");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(std::regex_match(r.realm_uuid, UUID4));
  EXPECT_THROW(register_realm("http://127.0.0.1:9", "token"), TransportError);
}

TEST(RegistrationFailures, ServerErrorsAndPartialAnswers) {
  httplib::Server server;
  // The /e500 and /partial prefixes let one server play two ecosystems, as the base URL selects
  // the handler.
  server.Post("/e500/api/ecosystem/v1/realms/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("{\"message\": \"down\"}", "application/json");
  });
  server.Post("/partial/api/ecosystem/v1/realms/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_content("{\"access_token\": \"a1\"}", "application/json");
  });
  // Binding before the thread starts makes the port known here; the loop below then waits until
  // the server is really running.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(register_realm(base + "/e500").tokens.empty());
  EXPECT_THROW(register_realm(base + "/e500", "t"), HttpError);
  const auto partial = register_realm(base + "/partial", "t");
  EXPECT_EQ(partial.tokens["access_token"], "a1");
  // partial is const, so operator[] cannot insert the key: the null has to come from
  // register_realm.
  EXPECT_TRUE(partial.tokens["refresh_token"].is_null());
  EXPECT_TRUE(partial.tokens.contains("refresh_token"));
  // stop() makes listen_after_bind return, which lets join() finish. Destroying a thread that was
  // not joined would terminate the program.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace zelvorn::stand
