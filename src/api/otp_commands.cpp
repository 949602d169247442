/*
 * Turns two-factor authentication on or off for the caller's own account. Both commands begin in
 * current_user(), which gathers the API client, the account's UUID and the password, and then go
 * through user_action() for each server call. Enabling takes two calls: the first yields a URI
 * that is drawn as a QR code, the second sends back the code the user reads from the app. API
 * failures surface as CommandError, so a success message is printed only when each call before it
 * has returned.
 */
#include "api/otp_commands.hpp"

#include <qrencode.h>

#include <iostream>
#include <memory>

#include "api/entities.hpp"
#include "api/entity_group.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/prompt.hpp"

namespace zelvorn::api {

namespace {

constexpr const char* USERS = "/v1/iam/users/";
constexpr const char* LIGHT = "\033[0;37;47m";
constexpr const char* DARK = "\033[0;37;40m";
constexpr const char* RESET = "\033[0m";

// Runs `body`; any failure but an interrupt becomes a command failure with
// the failure's own text.
template <typename F>
auto as_command_failure(F&& body) {
  // Handlers are tried in order, so the two specific ones must stay ahead of std::exception;
  // behind it, a type derived from it would be wrapped again and an interrupt would look like an
  // ordinary failure.
  try {
    return body();
  } catch (const Abort&) {
    throw;
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

struct CurrentUser {
  CollectionBaseClient client;
  std::string uuid;
  std::string password;
};

// The common start of both commands: the client, the caller's UUID from
// `me`, and the current password (asked for when not given).
CurrentUser current_user(cli::Params& p) {
  auto client = get_user_api_client(p.ctx().auth_data);
  json me = as_command_failure([&] { return client.me(); });
  // The pointer refers into `me`, which must outlive it unchanged. Checking each level first turns
  // an answer of another shape into the message below instead of a JSON exception.
  const json* user = me.is_object() && me.contains("user") ? &me["user"] : nullptr;
  if (!user || !user->is_object() || !user->contains("uuid") || !(*user)["uuid"].is_string())
    throw CommandError("Unable to get current user UUID from token");
  std::string uuid = (*user)["uuid"].get<std::string>();
  // Asked for only after the UUID is known, so a failed login check ends the command before the
  // user types anything.
  std::string password = p.has("password") ? p.str("password") : cli::prompt("Enter your current password", {}, true, "the current password is required: pass -p/--password");
  return {std::move(client), std::move(uuid), std::move(password)};
}

std::optional<json> user_action(CurrentUser& u, const std::string& action, const json& arguments) {
  return as_command_failure([&] { return action_entity(u.client, USERS, action, u.uuid, true, arguments); });
}

void enable_otp_cmd(cli::Params& p) {
  auto u = current_user(p);
  auto answer = user_action(u, "enable_otp", json{{"password", u.password}});
  // Without a URI there is nothing to scan, so the command stops here, before asking for a code
  // and before activate_otp is sent.
  if (!answer || !answer->is_object() || !answer->contains("otp_uri") || (*answer)["otp_uri"].is_null())
    throw CommandError("No OTP URI returned from server");
  std::string uri = cli::value_text((*answer)["otp_uri"]);
  cli::echo("Scan this QR code with your authenticator app:");
  print_qr(uri);
  // The URI is also printed as text, for a terminal or app that cannot use the drawing.
  cli::echo(uri);
  std::string code = cli::prompt("Enter the 6-digit code from your authenticator app", {}, false,
                                 "the 6-digit code of the authenticator app is required, and standard input is not a terminal");
  user_action(u, "activate_otp", json{{"code", code}});
  cli::echo("Two-factor authentication enabled for user " + u.uuid, cli::Color::Green);
}

void disable_otp_cmd(cli::Params& p) {
  auto u = current_user(p);
  user_action(u, "disable_otp", json{{"password", u.password}});
  cli::echo("Two-factor authentication disabled for user " + u.uuid, cli::Color::Green);
}

cli::Option password_option() {
  return option("--password", "-p", "Current password (optional, will be prompted if not provided)");
}

}  // namespace

std::string qr_drawing(const std::string& text, bool color) {
  // Version 0 lets the library pick the smallest symbol that fits, and the final 1 keeps letter
  // case, which matters in a URI. The unique_ptr frees the code on each way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1), &QRcode_free);
  if (!code) throw ZelvornException("Cannot encode the text as a QR code");
  const int size = code->width;
  const std::string light = color ? std::string(LIGHT) + "  " : "  ";
  const std::string dark = color ? std::string(DARK) + "  " : "  ";
  const std::string end = color ? std::string(RESET) + "\n" : "\n";
  std::string blank_line;
  // Two extra modules make the left and right margins. A 21-module code gives 23 light modules, 46
  // columns wide.
  for (int x = 0; x < size + 2; ++x) blank_line += light;
  blank_line += end;

  std::string out = blank_line;
  for (int y = 0; y < size; ++y) {
    out += light;
    // Modules are stored row by row, one byte each, and only the lowest bit tells dark from light;
    // the other bits carry layout details and have to be masked off.
    for (int x = 0; x < size; ++x) out += (code->data[y * size + x] & 1) ? dark : light;
    out += light + end;
  }
  out += blank_line;
  return out;
}

void print_qr(const std::string& text) {
  std::cout << qr_drawing(text, cli::color_enabled(stdout)) << std::flush;
}

cli::CommandPtr make_auth_group() {
  auto group = cli::make_group("auth", "Authentication and current user management commands");
  group->aliased = false;
  auto disable = cli::make_command("disable-otp", "Disable two-factor authentication", disable_otp_cmd);
  disable->opt(password_option());
  auto enable = cli::make_command("enable-otp", "Enable two-factor authentication", enable_otp_cmd);
  enable->opt(password_option());
  group->add(disable).add(enable);
  return group;
}

}  // namespace zelvorn::api
