// `zelvorn auth enable-otp` / `disable-otp` against the sandbox realm, and
// the one-time code that the token grant demands afterwards.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "sandbox_cli.hpp"

using zelvorn::e2e::contains;
using zelvorn::e2e::json;
using zelvorn::e2e::SandboxCli;

namespace {

// The raw key of a base32 text.
std::string base32_decode(const std::string& text) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  // Holds the bits read so far, five per character; `bits` counts those not yet written. Older
  // bits may shift out at the top, since only the lowest `bits` still matter. For "MY", 12 and 24
  // give 408 in ten bits; 408 >> 2 is 102, the byte 'f', and the two bits left over are dropped.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char* at = std::strchr(alphabet, c);
    // Characters outside the alphabet, such as '=' padding or lower case, are skipped. strchr also
    // finds the terminating zero, so '\0' has to be ruled out separately or it would count as
    // value 32.
    if (!at || c == '\0') continue;
    buffer = (buffer << 5) | static_cast<unsigned>(at - alphabet);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// RFC 6238: HMAC-SHA1 over the 30-second step counter, six digits.
std::string totp(const std::string& key, long long unix_time) {
  unsigned char counter[8];
  auto step = static_cast<unsigned long long>(unix_time / 30);
  // Filled from the last byte backwards, because the counter is hashed in big-endian order
  // whatever the host uses.
  for (int i = 7; i >= 0; --i, step >>= 8) counter[i] = static_cast<unsigned char>(step);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter, 8, mac, &size);
  // The low four bits of the last byte choose where to read, 0 to 15. The four bytes taken from
  // there end at index 18 at most, inside the 20 bytes of a SHA-1 MAC.
  int offset = mac[size - 1] & 15;
  unsigned long code = ((mac[offset] & 0x7fUL) << 24) | (static_cast<unsigned long>(mac[offset + 1]) << 16) |
                       (static_cast<unsigned long>(mac[offset + 2]) << 8) | mac[offset + 3];
  char text[8];
  // Leading zeros are part of the code: 42 becomes "000042".
  std::snprintf(text, sizeof text, "%06lu", code % 1000000);
  return text;
}

std::string current_code(const std::string& key) { return totp(key, std::time(nullptr)); }

class Otp : public SandboxCli {
 protected:
  // Tokens are cached per realm; these runs name none, but a cache would hide the grants.
  void forget_tokens() const { std::filesystem::remove(cli.home() + "/.zelvorn/zelvorn_tokens.json"); }
  // Returns all token requests recorded since the last clear_requests(), so a test clears first
  // when it wants those of one command only.
  std::vector<zelvorn::sandbox::RecordedRequest> grants() const {
    std::vector<zelvorn::sandbox::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == zelvorn::e2e::TOKEN_PATH) out.push_back(r);
    return out;
  }
};

TEST_F(Otp, EnableThenLoginWithACodeThenDisable) {
  const std::string admin = user_uuid("admin");
  // An interactive session is needed here: the code can only be computed from the secret the
  // command prints before it asks, while zelvorn() takes its whole input up front.
  auto s = session({"auth", "enable-otp", "-p", zelvorn::e2e::ADMIN_PASSWORD});
  ASSERT_TRUE(s->expect("Enter the 6-digit code from your authenticator app: ")) << s->output();
  const std::string out = s->output();
  EXPECT_TRUE(contains(out, "Scan this QR code with your authenticator app:"));
  EXPECT_TRUE(contains(out, "\033[0;37;40m  ") && contains(out, "\033[0;37;47m  ") && contains(out, "\033[0m"));
  auto uri_at = out.find("otpauth://totp/");
  ASSERT_NE(uri_at, std::string::npos);
  std::string uri = out.substr(uri_at, out.find('\n', uri_at) - uri_at);
  while (!uri.empty() && (uri.back() == '\r' || uri.back() == ' ')) uri.pop_back();
  // The 7 is the length of "secret=". The value ends at the next '&', or at the end of the URI
  // when the secret is the last parameter.
  auto secret_at = uri.find("secret=") + 7;
  const std::string key = base32_decode(uri.substr(secret_at, uri.find('&', secret_at) - secret_at));
  ASSERT_EQ(key.size(), 20u);
  // The URI's line comes right after the drawing.
  EXPECT_NE(out.rfind("\033[0m", uri_at), std::string::npos);

  s->send(current_code(key) + "\n");
  ASSERT_EQ(s->wait(), 0) << s->output();
  EXPECT_TRUE(contains(s->output(), "Two-factor authentication enabled for user " + admin));
  // Asks the server for its own state, so a success message alone is not enough.
  EXPECT_EQ(server.get("/v1/iam/users/", admin)->at("otp_enabled"), true);

  // A new login needs the code: without one (and nobody to ask) it fails.
  forget_tokens();
  server.clear_requests();
  auto r = zelvorn({"iam", "u", "l"}, {.input = ""});
  EXPECT_EQ(r.status, 1);
  // Shows that a login was really tried, and guards the front() below against an empty list.
  ASSERT_FALSE(grants().empty());
  EXPECT_EQ(grants().front().headers.count("X-OTP"), 0u);

  server.clear_requests();
  // Kept in a variable because the header is compared with it later; a second call to current_code
  // could fall into the next 30-second step and differ.
  const std::string code = current_code(key);
  r = zelvorn({"--otp-code", code, "iam", "u", "l", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(json::parse(r.out).empty());
  bool sent_code = false;
  // One matching grant is enough. The count comes before at(), which would throw for a request
  // without the header.
  for (auto& grant : grants()) sent_code = sent_code || (grant.headers.count("X-OTP") && grant.headers.at("X-OTP") == code);
  EXPECT_TRUE(sent_code);

  // Disabling asks for the password when it is not given.
  r = zelvorn({"--otp-code", current_code(key), "auth", "disable-otp"},
              {.input = std::string(zelvorn::e2e::ADMIN_PASSWORD) + "\n"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The prompt belongs on the error stream, so that redirected output holds only the result.
  EXPECT_TRUE(contains(r.err, "Enter your current password: "));
  EXPECT_FALSE(contains(r.out, "Enter your current password"));
  EXPECT_TRUE(contains(r.out, "Two-factor authentication disabled for user " + admin));
  // With the cached token gone the next command must log in again, and its success without a code
  // shows that the server no longer asks for one.
  forget_tokens();
  r = zelvorn({"iam", "u", "l"}, {.input = ""});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(Otp, FailuresAreCommandFailures) {
  // A wrong password: the platform's error text.
  auto r = zelvorn({"auth", "enable-otp", "-p", "wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Invalid password")) << r.err;
  EXPECT_FALSE(contains(r.out, "Scan this QR code"));

  // A wrong code at activation.
  r = zelvorn({"auth", "enable-otp", "-p", zelvorn::e2e::ADMIN_PASSWORD}, {.input = "000000\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Invalid OTP code")) << r.err;
  EXPECT_FALSE(contains(r.out, "enabled for user"));

  // An enrolment answer without a URI: nothing is drawn.
  server.set_action_handler("/v1/iam/users/", "enable_otp",
                            [](zelvorn::sandbox::Server&, zelvorn::sandbox::ActionCall&) {
                              // The status says success, so the command has to notice the missing
                              // URI itself.
                              return zelvorn::sandbox::Reply{200, json{{"status", "ok"}}};
                            });
  r = zelvorn({"auth", "enable-otp", "-p", zelvorn::e2e::ADMIN_PASSWORD});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Error: No OTP URI returned from server")) << r.err;
  EXPECT_FALSE(contains(r.out, "Scan this QR code"));
  // A drawing into a pipe would be rows of plain spaces without escapes; this catches even such a
  // blank one.
  EXPECT_FALSE(contains(r.out, "  \n"));
}

TEST_F(Otp, RedirectedDrawingIsBlank) {
  auto r = zelvorn({"auth", "enable-otp", "-p", zelvorn::e2e::ADMIN_PASSWORD}, {.input = "000000\n"});
  EXPECT_FALSE(contains(r.out, "\033["));
  // Skips the heading and takes the line after it, the first row of the drawing.
  auto first = r.out.find('\n') + 1;
  std::string line = r.out.substr(first, r.out.find('\n', first) - first);
  // A minimum of 46 columns, two for each module. Without it an empty line would pass the
  // blanks-only check below.
  EXPECT_GE(line.size(), 2u * 23);
  EXPECT_EQ(line.find_first_not_of(' '), std::string::npos);
}

// A platform whose `me` answer names no user.
TEST(OtpWithoutUser, FailsBeforeAskingForThePassword) {
  // The login succeeds and the user's answer has a name but no id, so the failure can only come
  // from looking up the user.
  httplib::Server fake;
  fake.Post(zelvorn::e2e::TOKEN_PATH, [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"access_token": "at", "refresh_token": "rt", "token_type": "Bearer"})", "application/json");
  });
  fake.Get("/v1/iam/clients/default/actions/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"user": {"username": "ghost"}})", "application/json");
  });
  // The system picks a free port, so parallel runs do not collide.
  int port = fake.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop(), hence the thread; the loop below holds the commands
  // back until the server is running.
  std::thread serving([&] { fake.listen_after_bind(); });
  while (!fake.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  zelvorn::testing::Cli cli;
  for (const char* command : {"enable-otp", "disable-otp"}) {
    auto r = cli.run({"-e", "http://127.0.0.1:" + std::to_string(port), "-u", "u", "-p", "p", "auth", command},
                     {.input = ""});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Unable to get current user UUID from token")) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "Enter your current password"));
  }
  // stop() must come first, or join() would wait forever. The loop above uses only EXPECT, so a
  // failed check still gets here; leaving with the thread unjoined would end the whole test
  // program.
  fake.stop();
  serving.join();
}

}  // namespace
