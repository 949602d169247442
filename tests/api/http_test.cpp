/*
 * Tests the HTTP client against servers started in the same process: typed errors, encoding of
 * queries and bodies, connection reuse, time limits, downloads and redirects. Most handlers echo
 * the request as JSON, so the assertions look at what arrived at the server rather than at what
 * the client meant to send. Transport failures are expected as TransportError without a status,
 * answers with a failing status as HttpError or one of its subclasses. The redirect tests run two
 * servers, because another port on the same host already counts as another origin.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "api/http.hpp"
#include "helpers.hpp"
#include "local_server.hpp"

namespace zelvorn::api {
namespace {

namespace fs = std::filesystem;

using testing::LocalServer;
using testing::TempDir;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server.server;
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The status comes from the digits in the path and is repeated in the body, so one route
      // serves every code and the two can be compared.
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"code": )" + std::string(req.matches[1]) + "}", "application/json");
    });
    // Returns the request as JSON. Headers go into an object by name, so a header sent twice would
    // show one value.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      json headers = json::object();
      for (const auto& [k, v] : req.headers) headers[k] = v;
      json answer = {{"method", req.method}, {"target", req.target}, {"body", req.body}, {"headers", headers}};
      res.set_content(answer.dump(), "application/json");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Longer than the 0.3 second read limit and shorter than the 5 second limit of the test that
      // uses this route, so the same route shows both outcomes.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'z'), "application/octet-stream");
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain text", "text/plain"); });
    server.start();
  }

  LocalServer server;
};

TEST_F(HttpClientTest, StatusesRaiseTypedErrors) {
  HttpClient http;
  // Pairs a status with a check on the exception's type, as the expected type differs from row to
  // row.
  struct Case {
    int status;
    std::function<bool(const HttpError&)> is_kind;
  };
  // The first four statuses have a class of their own. For the rest typeid demands exactly
  // HttpError; a dynamic_cast would also accept a subclass and miss a wrong mapping.
  std::vector<Case> cases = {
      {400, [](const HttpError& e) { return dynamic_cast<const BadRequest*>(&e) != nullptr; }},
      {401, [](const HttpError& e) { return dynamic_cast<const Unauthorized*>(&e) != nullptr; }},
      {404, [](const HttpError& e) { return dynamic_cast<const NotFound*>(&e) != nullptr; }},
      {409, [](const HttpError& e) { return dynamic_cast<const Conflict*>(&e) != nullptr; }},
      {403, [](const HttpError& e) { return typeid(e) == typeid(HttpError); }},
      {500, [](const HttpError& e) { return typeid(e) == typeid(HttpError); }},
      {418, [](const HttpError& e) { return typeid(e) == typeid(HttpError); }},
  };
  for (const auto& c : cases) {
    try {
      http.get(server.url() + "/status/" + std::to_string(c.status));
      // ADD_FAILURE records the problem and lets the loop go on with the next status, where FAIL
      // would leave the test.
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const HttpError& e) {
      EXPECT_TRUE(c.is_kind(e)) << c.status;
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.json()["code"], c.status);
      // Doubled braces stand for single ones in a format string. For 404 the message is [404]
      // {"code": 404}: the status, then the body as received.
      EXPECT_EQ(std::string(e.what()), fmt::format("[{}] {{\"code\": {}}}", c.status, c.status));
    }
  }
  for (int ok : {200, 201, 202}) EXPECT_EQ(http.get(server.url() + "/status/" + std::to_string(ok)).status, ok);
  // With raise_for_status off, a 404 comes back as an ordinary response for the caller to judge.
  auto quiet = http.request({.method = "GET", .url = server.url() + "/status/404", .raise_for_status = false});
  EXPECT_EQ(quiet.status, 404);
}

TEST_F(HttpClientTest, SendsQueryFormJsonAndHeaders) {
  HttpClient http;
  auto answer = http.request({.method = "GET",
                              .url = server.url() + "/echo?fixed=1",
                              .params = {{"name", "a b"}, {"tag", "x&y"}},
                              .headers = {{"X-Test", "yes"}}})
                    .json_body();
  EXPECT_EQ(answer["method"], "GET");
  // The parameters continue the existing query with "&". A space becomes "+", and the "&" inside
  // the value becomes %26, so it cannot begin a new parameter.
  EXPECT_EQ(answer["target"], "/echo?fixed=1&name=a+b&tag=x%26y");
  EXPECT_EQ(answer["headers"]["X-Test"], "yes");

  answer = http.request({.method = "POST", .url = server.url() + "/echo", .data = QueryParams{{"password", "p w"}, {"scope", ""}}})
               .json_body();
  // An empty value is still sent as "scope="; it is not dropped from the form.
  EXPECT_EQ(answer["body"], "password=p+w&scope=");
  EXPECT_EQ(answer["headers"]["Content-Type"], "application/x-www-form-urlencoded");

  answer = http.put(server.url() + "/echo", json{{"name", "é"}}).json_body();
  EXPECT_EQ(answer["method"], "PUT");
  EXPECT_EQ(json::parse(answer["body"].get<std::string>())["name"], "é");
  EXPECT_EQ(answer["headers"]["Content-Type"], "application/json");

  answer = http.del(server.url() + "/echo").json_body();
  EXPECT_EQ(answer["method"], "DELETE");
  EXPECT_EQ(answer["body"], "");

  answer = http.request({.method = "POST", .url = server.url() + "/echo"}).json_body();
  // A POST without a body still states a length of zero, so the server knows not to wait for one,
  // and it names no content type.
  EXPECT_EQ(answer["headers"]["Content-Length"], "0");
  EXPECT_FALSE(answer["headers"].contains("Content-Type"));
}

TEST(HttpConnections, OneConnectionServesTheRun) {
  LocalServer server;
  // The client's own port number as seen by the server. It stays the same for the life of a TCP
  // connection, so equal numbers mean a reused connection.
  std::vector<int> ports;
  server.server.Get("/port", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  });
  server.start(true);
  HttpClient http;
  for (int i = 0; i < 5; ++i) http.get(server.url() + "/port");
  HttpClient other;  // another client of the same run shares the pool
  other.get(server.url() + "/port");
  ASSERT_EQ(ports.size(), 6u);
  // The set removes duplicates: six requests from two clients must leave a single port.
  EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 1u) << ::testing::PrintToString(ports);
}

TEST_F(HttpClientTest, JsonBodyThatIsNotJsonIsAnInvalidValue) {
  HttpClient http;
  // The request itself succeeds; the body is parsed only when json_body() is called, and the error
  // arises there.
  auto response = http.get(server.url() + "/text");
  EXPECT_EQ(response.media_type(), "text/plain");
  EXPECT_THROW(response.json_body(), InvalidValue);
}

TEST_F(HttpClientTest, ReadTimeout) {
  HttpClient http(Timeouts{.connect = 1, .read = 0.3});
  auto started = std::chrono::steady_clock::now();
  try {
    http.get(server.url() + "/slow");
    FAIL() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("Read timed out"), std::string::npos) << e.what();
    // No answer arrived, so there is no status to report.
    EXPECT_FALSE(e.status());
  }
  // The server sleeps for 1500 ms, so returning within 1450 ms shows that the client gave up by
  // itself and did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1450));
  // a per-call limit overrides the client's
  EXPECT_EQ(http.request({.url = server.url() + "/slow", .timeouts = Timeouts{1, 5}}).body, "late");
}

TEST_F(HttpClientTest, DeadEndpointIsATransportError) {
  // The port is read while the server still runs; after stop() nothing should be listening there
  // and the connection is refused.
  int port = server.port();
  server.stop();
  HttpClient http;
  try {
    http.get("http://127.0.0.1:" + std::to_string(port) + "/echo");
    FAIL() << "no error";
  } catch (const TransportError& e) {
    EXPECT_FALSE(e.status());
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // A file address must not be read from disk, so it fails like an unreachable server.
  EXPECT_THROW(http.get("file:///etc/passwd"), TransportError);
}

TEST_F(HttpClientTest, DownloadStreamsToAFile) {
  TempDir dir;
  HttpClient http;
  // "sub" does not exist yet, so the download has to create the directory.
  auto target = dir.path() / "sub" / "file.bin";
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  int calls = 0;
  // The callback receives the bytes so far and, if known, the full size. The count must not go
  // backwards and has to end at 300000, the length of the body.
  http.download(server.url() + "/file", target.string(), [&](std::uint64_t done, std::optional<std::uint64_t> size) {
    EXPECT_GE(done, last);
    last = done;
    total = size;
    ++calls;
  });
  EXPECT_EQ(fs::file_size(target), 300000u);
  EXPECT_EQ(testing::read_file(target), std::string(300000, 'z'));
  EXPECT_GT(calls, 0);
  EXPECT_EQ(last, 300000u);
  EXPECT_EQ(total, 300000u);

  auto missing = dir.path() / "missing.bin";
  try {
    http.download(server.url() + "/status/404", missing.string());
    FAIL() << "no error";
  } catch (const NotFound& e) {
    // The body of a failed answer ends up in the exception, so no file may be left under the
    // target name.
    EXPECT_EQ(e.body(), R"({"code": 404})");
  }
  EXPECT_FALSE(fs::exists(missing));
  // a failing progress callback stops the download and leaves no file
  EXPECT_THROW(http.download(server.url() + "/file", missing.string(),
                             [](std::uint64_t, std::optional<std::uint64_t>) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_FALSE(fs::exists(missing));
  std::vector<std::string> left;
  // Lists the whole directory, because a partial download could also be left behind under a
  // temporary name. Only "sub" from the first download may remain.
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"sub"});
}

TEST(HttpSetup, SslCertFileIsSetOnlyWhenUnset) {
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied into a string at once: the pointer from getenv may become invalid when setenv changes
  // the variable below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", "/custom/bundle.pem", 1);
  init_ssl_cert_file();
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/custom/bundle.pem");
  ::unsetenv("SSL_CERT_FILE");
  init_ssl_cert_file();
  // The system bundle is not present on every machine. Where it is missing, this part of the test
  // checks nothing.
  if (fs::exists(SYSTEM_CA_BUNDLE)) {
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), SYSTEM_CA_BUNDLE);
  }
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

// Redirects within the origin are followed with everything; to another
// origin (here another loopback port) without credentials and never with a
// body, and not at all when the client keeps to its origin.
TEST_F(HttpClientTest, RedirectsKeepCredentialsWithinTheOrigin) {
  LocalServer other;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    json headers = json::object();
    for (const auto& [k, v] : req.headers) headers[k] = v;
    res.set_content(json{{"method", req.method}, {"headers", headers}, {"body", req.body}}.dump(), "application/json");
  };
  other.server.Get("/echo", echo);
  other.server.Post("/echo", echo);
  other.start();
  // Makes a handler that redirects to `to`. The text is captured by value, since the handler runs
  // long after this call has returned.
  auto redirect = [](int status, std::string to) {
    return [status, to](const httplib::Request&, httplib::Response& res) { res.set_redirect(to, status); };
  };
  LocalServer first;
  first.server.Get("/echo", echo);
  first.server.Get("/here", redirect(302, "/echo"));
  first.server.Get("/away", redirect(302, other.url() + "/echo"));
  first.server.Post("/away-keep", redirect(307, other.url() + "/echo"));
  first.server.Post("/away-see-other", redirect(303, other.url() + "/echo"));
  first.start();
  // Two headers that carry credentials and one that does not. X-Trace shows that a change of
  // origin removes only the first two, not every custom header.
  const Headers credentials{{"Authorization", "Bearer secret"}, {"X-OTP", "123456"}, {"X-Trace", "t"}};

  HttpClient http;
  // The target "/echo" is relative and so stays on the same origin, where the credentials may go
  // along.
  auto answer = http.get(first.url() + "/here", {}, credentials).json_body();
  EXPECT_EQ(answer["headers"]["Authorization"], "Bearer secret");

  answer = http.get(first.url() + "/away", {}, credentials).json_body();
  EXPECT_FALSE(answer["headers"].contains("Authorization"));
  EXPECT_FALSE(answer["headers"].contains("X-OTP"));
  EXPECT_EQ(answer["headers"]["X-Trace"], "t");

  // Status 307 asks for the same method and body again, which would hand the form to the other
  // origin. The client must stop with an error instead.
  EXPECT_THROW(http.request({.method = "POST", .url = first.url() + "/away-keep", .data = QueryParams{{"password", "p"}}}),
               TransportError);
  // Status 303 turns the POST into a GET without a body, so nothing from the form is passed on and
  // the redirect can be followed.
  answer = http.request({.method = "POST", .url = first.url() + "/away-see-other", .data = QueryParams{{"password", "p"}}})
               .json_body();
  EXPECT_EQ(answer["method"], "GET");
  EXPECT_EQ(answer["body"], "");

  HttpClient strict;
  // In this mode a redirect within the origin still works, but one to another origin is an error
  // even for a plain GET without credentials.
  strict.set_same_origin_redirects(true);
  EXPECT_EQ(strict.get(first.url() + "/here").json_body()["method"], "GET");
  try {
    strict.get(first.url() + "/away");
    ADD_FAILURE() << "a redirect to another origin was followed";
  } catch (const TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("Refused a redirect to another origin"), std::string::npos) << e.what();
  }
}

TEST_F(HttpClientTest, AFileBodyIsSentWholeAgainAfterARedirect) {
  TempDir dir;
  const std::string path = (dir.path() / "upload.bin").string();
  // With the ending the file has 200003 bytes; the different last three make a lost or shifted
  // tail visible.
  std::string content(200000, 'u');
  content += "end";
  {
    // The inner block closes the stream, which flushes the content to disk before the client opens
    // the file.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  LocalServer other;
  // The other server would accept the upload, so if the client did follow the redirect the request
  // would succeed and the expected exception would be missing.
  other.server.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json{{"method", req.method}, {"size", req.body.size()}}.dump(), "application/json");
  });
  other.start();
  LocalServer first;
  std::string received;
  // The file has to be sent to /moved and again to /stored after the 307. The second sending must
  // start from the beginning of the file, not from where the first stopped.
  first.server.Put("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/stored", 307); });
  first.server.Put("/stored", [&received](const httplib::Request& req, httplib::Response& res) {
    received = req.body;
    res.set_content("{}", "application/json");
  });
  first.server.Put("/away", [&other](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other.url() + "/echo", 307);
  });
  // Reports the method and the number of body bytes, which shows whether the file was sent along
  // after the 303.
  first.server.Get("/see-other-target", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(json{{"method", req.method}, {"size", req.body.size()}}.dump(), "application/json");
  });
  first.server.Put("/see-other-here", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/see-other-target", 303);
  });
  first.start();

  HttpClient http;
  auto response = http.request({.method = "PUT", .url = first.url() + "/moved", .body_file = path});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(received.size(), content.size());
  // Compared after the sizes, so a mere difference in length is reported first as two short
  // numbers.
  EXPECT_EQ(received, content);
  // Never to another origin; a 303 makes it a GET without the file.
  EXPECT_THROW(http.request({.method = "PUT", .url = first.url() + "/away", .body_file = path}), TransportError);
  auto see_other = http.request({.method = "PUT", .url = first.url() + "/see-other-here", .body_file = path}).json_body();
  EXPECT_EQ(see_other["method"], "GET");
  EXPECT_EQ(see_other["size"], 0);
}

}  // namespace
}  // namespace zelvorn::api
