// An in-process sandbox of the platform API with a private HOME, and helpers
// to read what the client sent to it.
#pragma once

#include <gtest/gtest.h>

#include "api/entities.hpp"
#include "helpers.hpp"
#include "sandbox/sandbox.hpp"

namespace zelvorn::api::testing {

inline constexpr const char* ADMIN_PASSWORD = "Adm1n-pa55word";
inline constexpr const char* TOKEN_PATH = "/v1/iam/clients/default/actions/get_token/invoke";

inline std::string url_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') out += ' ';
    else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += text[i];
  }
  return out;
}

// "a=1&b=2" as ordered pairs.
inline QueryParams parse_form(const std::string& body) {
  QueryParams out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto amp = body.find('&', pos);
    auto part = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = part.find('=');
    out.emplace_back(url_decode(part.substr(0, eq)), eq == std::string::npos ? "" : url_decode(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

inline std::optional<std::string> form_value(const QueryParams& form, const std::string& name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return std::nullopt;
}

class SandboxTest : public ::testing::Test {
 protected:
  SandboxTest() : server(sandbox::Options{.admin_password = ADMIN_PASSWORD}) {}
  void SetUp() override { server.start(); }
  void TearDown() override { server.stop(); }

  // Credentials of the admin user in realm "dev", as the root command resolves them.
  cli::AuthData admin_auth(bool with_password = true) const {
    cli::AuthData auth;
    auth.endpoint = server.url();
    auth.username = "admin";
    if (with_password) auth.password = ADMIN_PASSWORD;
    auth.realm = "dev";
    return auth;
  }

  std::vector<sandbox::RecordedRequest> token_requests() const {
    std::vector<sandbox::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.path == TOKEN_PATH) out.push_back(r);
    return out;
  }

  // "GET /v1/...", one line per recorded call; token calls show their grant.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (auto& r : server.requests()) {
      if (r.path == TOKEN_PATH) out.push_back("grant " + form_value(parse_form(r.body), "grant_type").value_or("?"));
      else out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  json cache_content() const {
    auto text = read_file(home.cache_file());
    return text.empty() ? json() : json::parse(text);
  }

  TempHome home;
  sandbox::Server server;
};

}  // namespace zelvorn::api::testing
