/*
 * Exercises the collection client against an in-process HTTP server, once with bearer tokens and
 * once with encrypted bodies. The first fixture answers with an echo of method, target and body,
 * so a test can check the request from the return value, while `seen` also keeps refused requests.
 * The second fixture holds the key shared by client and handler, and `mode` picks the kind of
 * answer. Handlers read `accepted` and `mode` at request time, so a test can change them between
 * calls on a running server.
 */
#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/crypto.hpp"
#include "helpers.hpp"
#include "local_server.hpp"

namespace zelvorn::api {
namespace {

using testing::LocalServer;

// Hands out "token-1", "token-2", ... and counts the authentications.
class CountingAuthenticator : public AbstractAuthenticator {
 public:
  void authenticate() override { token = "token-" + std::to_string(++count); }
  Headers get_auth_header() override {
    // The first request fetches a token and later ones reuse it. A stale token is not noticed here
    // because it is not empty, so renewal needs a direct call of authenticate().
    if (token.empty()) authenticate();
    return {{"Authorization", "Bearer " + token}};
  }
  int count = 0;
  std::string token;
};

class CollectionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server;
    // Accepts only the bearer token in `accepted`.
    auto guarded = [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the token check, so a refused attempt counts too; the retry tests depend
      // on this.
      seen.push_back(req.method + " " + req.target + " " + req.get_header_value("Authorization"));
      if (req.get_header_value("Authorization") != "Bearer " + accepted) {
        res.status = 401;
        res.set_content(R"({"code": 401})", "application/json");
        return;
      }
      json answer = {{"method", req.method}, {"target", req.target}};
      // An empty text is not valid JSON and parsing it would throw, so a request without a body
      // gets an answer without a "body" key.
      if (!req.body.empty()) answer["body"] = json::parse(req.body);
      res.set_content(answer.dump(), "application/json");
    };
    s.Get(R"(/v1/.*)", guarded);
    s.Post(R"(/v1/.*)", guarded);
    s.Put(R"(/v1/.*)", guarded);
    s.Delete(R"(/v1/.*)", guarded);
    // Status 200 with no body: a success that holds no JSON.
    s.Get(R"(/plain/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    server.start();
  }

  LocalServer server;
  std::vector<std::string> seen;
  std::string accepted = "token-1";
};

TEST_F(CollectionClientTest, OperationsBuildTheirCalls) {
  auto auth = std::make_shared<CountingAuthenticator>();
  CollectionBaseClient client(server.url(), nullptr, auth);
  EXPECT_EQ(client.get("/v1/iam/users/", "u1")["target"], "/v1/iam/users/u1");
  // The address already has a query, so the filter continues it with "&". Booleans are written
  // "True" or "False", and a list repeats its key: tag becomes tag=a&tag=b.
  EXPECT_EQ(client.filter("/v1/iam/users/?fields=name", {{"enabled", true}, {"n", 5}, {"tag", {"a", "b"}}})["target"],
            "/v1/iam/users/?fields=name&enabled=True&n=5&tag=a&tag=b");
  auto created = client.create("/v1/iam/users/", {{"name", "bob"}});
  EXPECT_EQ(created["method"], "POST");
  EXPECT_EQ(created["body"]["name"], "bob");
  auto updated = client.update("/v1/iam/users/", "u1", {{"name", "rob"}});
  EXPECT_EQ(updated["method"], "PUT");
  EXPECT_EQ(updated["target"], "/v1/iam/users/u1");
  EXPECT_NO_THROW(client.delete_("/v1/iam/users/", "u1"));
  EXPECT_EQ(client.me()["target"], "/v1/iam/clients/default/actions/me");
  EXPECT_EQ(client.introspect("cli")["target"], "/v1/iam/clients/cli/actions/introspect");

  // The last argument, true, selects a POST to .../invoke, with an empty JSON object when no body
  // is given. With false, below, the call is a GET without /invoke and the extra values go into
  // the query.
  auto invoked = client.do_action("/v1/iam/users/", "reset_password", "u1", true);
  ASSERT_TRUE(invoked);
  EXPECT_EQ((*invoked)["method"], "POST");
  EXPECT_EQ((*invoked)["target"], "/v1/iam/users/u1/actions/reset_password/invoke");
  EXPECT_EQ((*invoked)["body"], json::object());
  auto looked = client.do_action("/v1/iam/users/", "status", "u1", false, {{"full", false}});
  EXPECT_EQ((*looked)["method"], "GET");
  EXPECT_EQ((*looked)["target"], "/v1/iam/users/u1/actions/status?full=False");
  // One token served the whole sequence; a client that authenticated per call would show a higher
  // count.
  EXPECT_EQ(auth->count, 1);
}

TEST_F(CollectionClientTest, ReauthenticatesOnceAfter401) {
  auto auth = std::make_shared<CountingAuthenticator>();
  CollectionBaseClient client(server.url(), nullptr, auth);
  accepted = "token-2";  // the first token has "expired"
  EXPECT_EQ(client.get("/v1/iam/users/", "u1")["target"], "/v1/iam/users/u1");
  EXPECT_EQ(auth->count, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GET /v1/iam/users/u1 Bearer token-1");
  EXPECT_EQ(seen[1], "GET /v1/iam/users/u1 Bearer token-2");

  // a second 401 surfaces
  accepted = "never";
  // The client still holds "token-2" here. That is refused, authentication gives "token-3", the
  // retry is refused too and the error is thrown: two requests, and a count that goes from 2 to 3.
  seen.clear();
  EXPECT_THROW(client.get("/v1/iam/users/", "u1"), Unauthorized);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(auth->count, 3);

  // without an authenticator the 401 surfaces at once
  seen.clear();
  CollectionBaseClient anonymous(server.url());
  EXPECT_THROW(anonymous.get("/v1/iam/users/", "u1"), Unauthorized);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CollectionClientTest, RefusesOtherMethodsAndBadJson) {
  CollectionBaseClient client(server.url());
  // Catching the exception by hand gives access to its message, where EXPECT_THROW would check the
  // type alone.
  try {
    client.request("PATCH", server.url() + "/v1/x/");
    FAIL() << "PATCH accepted";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Method PATCH is not supported");
  }
  // an action without a JSON answer gives nothing; a get needs JSON
  EXPECT_FALSE(client.do_action("/plain/", "x", "empty"));
  // The same empty answer that do_action turns into an empty optional is an error for get(), whose
  // result must be JSON.
  EXPECT_THROW(client.get("/plain/", "empty"), InvalidValue);
}

// ---- encrypted exchange -------------------------------------------------------

class EncryptedExchangeTest : public ::testing::Test {
 protected:
  // The handler does the server's half of the exchange: it opens the request with the shared key
  // and the nonce from the header, then seals its answer. The request headers are stored first,
  // for the tests to compare afterwards.
  void SetUp() override {
    key = generate_key();
    server.server.Post("/v1/ua/echo/", [this](const httplib::Request& req, httplib::Response& res) {
      content_type = req.get_header_value("Content-Type");
      node = req.get_header_value("X-Vintrel-Node-UUID");
      auto nonce = base64_decode(req.get_header_value("X-Vintrel-Nonce"));
      auto plain = json::parse(decrypt_chacha20_poly1305(key, nonce, req.body));
      if (mode == "plain") {
        res.set_content(R"({"plain": true})", "application/json");
        return;
      }
      // The answer gets its own nonce, sent in the header because the client needs it to decrypt.
      // Reusing the request's nonce under the same key would break the rule that ChaCha20-Poly1305
      // needs a new nonce per message.
      auto [answer_nonce, answer_nonce_b64] = generate_nonce_base64();
      json answer = {{"got", plain}};
      // Only the status changes for a conflict; the body is encrypted as in a success.
      res.status = mode == "conflict" ? 409 : 200;
      res.set_header("X-Vintrel-Nonce", answer_nonce_b64);
      res.set_content(encrypt_chacha20_poly1305(key, answer.dump(), answer_nonce), ENCRYPTED_JSON_CONTENT_TYPE);
    });
    server.start();
  }

  LocalServer server;
  std::string key, content_type, node, mode = "encrypted";
};

TEST_F(EncryptedExchangeTest, RoundTrip) {
  CollectionBaseClient client(server.url(), nullptr, nullptr, Encryptor{key, "node-1"});
  auto answer = client.create("/v1/ua/echo/", {{"facts", {1, 2}}});
  EXPECT_EQ(answer["got"]["facts"], json({1, 2}));
  EXPECT_EQ(content_type, ENCRYPTED_JSON_CONTENT_TYPE);
  EXPECT_EQ(node, "node-1");
  // form data travels as the JSON text of the mapping
  auto response = client.request("POST", server.url() + "/v1/ua/echo/", {.data = QueryParams{{"a", "1"}}});
  EXPECT_EQ(response.json_body()["got"], json({{"a", "1"}}));
  // After decryption the response reports the type of the inner content, not the encrypted type
  // that the server sent.
  EXPECT_EQ(response.media_type(), "application/json");
}

TEST_F(EncryptedExchangeTest, Failures) {
  CollectionBaseClient client(server.url(), nullptr, nullptr, Encryptor{key, "node-1"});
  try {
    client.request("POST", server.url() + "/v1/ua/echo/", {.data = QueryParams{{"a", "1"}}, .json = json::object()});
    FAIL() << "both bodies accepted";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "data and json are mutually exclusive");
  }
  mode = "conflict";  // an encrypted error answer is decrypted into its typed error
  try {
    client.create("/v1/ua/echo/", {{"x", 1}});
    FAIL() << "no conflict";
  } catch (const Conflict& e) {
    EXPECT_EQ(e.json()["got"]["x"], 1);
  }
  // The server now answers in plain JSON with status 200. A client with an encryptor must refuse
  // that, even though the text would parse.
  mode = "plain";
  try {
    client.create("/v1/ua/echo/", {{"x", 1}});
    FAIL() << "plain answer accepted";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Not suitable content type application/json for encrypted response");
  }
  mode = "encrypted";
  // The handler cannot open this request because its key differs, so the call fails. The test
  // leaves the kind of error open.
  CollectionBaseClient wrong_key(server.url(), nullptr, nullptr, Encryptor{generate_key(), "node-1"});
  EXPECT_ANY_THROW(wrong_key.create("/v1/ua/echo/", {{"x", 1}}));
}

}  // namespace
}  // namespace zelvorn::api
