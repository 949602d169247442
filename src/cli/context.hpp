// The per-run record the root command hands to every subcommand.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvorn::cli {

// Asks for a password with hidden input the first time it is called and
// returns the remembered answer on every later call.
class PasswordPrompt {
 public:
  explicit PasswordPrompt(std::string text = "Password",
                          std::string missing = "a password is required: pass -p/--password or set it in the context")
      : text_(std::move(text)), missing_(std::move(missing)) {}
  std::string operator()();
  const std::string& text() const { return text_; }
  bool asked() const { return answer_.has_value(); }

 private:
  std::string text_;
  std::string missing_;  // said instead when there is no terminal to ask on
  std::optional<std::string> answer_;
};

// Resolved connection and credential values. Every key is always present;
// an absent value is nullopt (or null for the lifetimes, which keep the type
// they were given in: a real number from the command line, anything the
// settings file holds otherwise).
struct AuthData {
  std::optional<std::string> endpoint;
  std::optional<std::string> ecosystem_endpoint;
  std::optional<std::string> username;
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;
  nlohmann::ordered_json ttl;
  nlohmann::ordered_json refresh_ttl;
  std::shared_ptr<PasswordPrompt> password_prompt;
  std::function<std::string()> otp_prompt;
  std::optional<std::string> realm;
};

struct ContextObject {
  AuthData auth_data;
  std::string cfg_path;
  std::optional<std::string> developer_key_path;
  nlohmann::ordered_json cfg = nlohmann::ordered_json::object();
  std::optional<bool> need_update;
  // Why the settings file could not be read, for the `settings` commands,
  // which run without it so that `settings init` can replace it; the others
  // fail with this message.
  std::optional<std::string> cfg_error;
};

}  // namespace zelvorn::cli
