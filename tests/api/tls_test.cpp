#include <gtest/gtest.h>

#include <cstdlib>

#include "api/http.hpp"
#include "helpers.hpp"

#include <httplib.h>

namespace zelvorn::api {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets SSL_CERT_FILE for the lifetime of the object.
class CertFile {
 public:
  explicit CertFile(const std::string& path) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~CertFile() {
    if (old_) ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }

 private:
  std::optional<std::string> old_;
};

// A TLS server on loopback with a self-signed certificate for 127.0.0.1.
TEST(Tls, ServerCertificateIsVerifiedAgainstSslCertFile) {
  TempDir dir;
  auto cert = (dir.path() / "cert.pem").string();
  auto key = (dir.path() / "key.pem").string();
  auto other = (dir.path() / "other.pem").string();
  auto make = [&](const std::string& c, const std::string& k) {
    std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" + k + "' -out '" + c + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  if (!make(cert, key) || !make(other, (dir.path() / "other-key.pem").string()))
    GTEST_SKIP() << "openssl cannot make a test certificate";

  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.set_keep_alive_timeout(0);
  server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ok";

  {
    CertFile trust(cert);
    HttpClient http;
    EXPECT_EQ(http.get(url).status, 200);
  }
  {
    CertFile trust(other);  // a bundle that does not hold the server's issuer
    HttpClient http;
    EXPECT_THROW(http.get(url), TransportError);
  }
  server.stop();
  thread.join();
}

}  // namespace
}  // namespace zelvorn::api
