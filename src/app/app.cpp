// The root command: global options, settings, realm and context selection,
// the final-value resolution and the release update check.
#include "app/app.hpp"

#include <curl/curl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "cli/signals.hpp"
#include "cli/command.hpp"
#include "cli/console.hpp"
#include "cli/context.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"
#include "cli/progress.hpp"
#include "cli/prompt.hpp"
#include "cli/version.hpp"
#include "settings/settings.hpp"

#ifndef ZELVORN_RELEASE_FEED_URL
#define ZELVORN_RELEASE_FEED_URL ""
#endif
#ifndef ZELVORN_DOWNLOAD_URL
#define ZELVORN_DOWNLOAD_URL ""
#endif
#ifndef ZELVORN_VERSION
#define ZELVORN_VERSION "3.1.24"
#endif

namespace fs = std::filesystem;

namespace zelvorn::app {

using namespace zelvorn::cli;
using json = nlohmann::ordered_json;

// The header's extern declarations give these two constants external linkage; without that
// include, a const at namespace scope would be private to this file.
const char* const version_info = ZELVORN_VERSION;
const char* const PKG_NAME = "zelvorn";

// In seconds, compared with "greater than": 3600 seconds after the saved check is still too early,
// 3601 is due.
static constexpr double UPDATE_CHECK_INTERVAL = 3600;

// Top-level commands for which a missing settings file is not reported.
static const char* const COMMANDS_WITHOUT_CONFIG[] = {
    "build",  "init",           "version",    "latest",           "get-version", "bootstrap", "backup",
    "backup-decrypt", "autocomplete", "autocomplete_help", "hello", "introduction", "settings", "push",
    // Internal: completion answers and manual pages need no settings.
    "__complete", "__manpages"};

// The environment variable is read at each call and wins over the value built in. Set but empty
// counts as not set.
std::string release_feed_url() {
  const char* env = std::getenv("ZELVORN_RELEASE_FEED_URL");
  return env && *env ? env : ZELVORN_RELEASE_FEED_URL;
}

std::string download_url() {
  const char* env = std::getenv("ZELVORN_DOWNLOAD_URL");
  return env && *env ? env : ZELVORN_DOWNLOAD_URL;
}

// Holds one decimal number, the seconds since the epoch at the last check. save_last_check_time
// writes it and should_check_version reads it.
std::string last_check_file() { return config_dir() + "/zelvornctl.last_version_check"; }

// Wall-clock time, because the value is saved and compared in a later run; a steady clock has no
// meaning across restarts. The fetch below measures its short limits with the steady clock
// instead.
static double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- release update check ----------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReleaseCheckLimit = std::chrono::seconds(1);  // to connect, then for the answer

// Shared by the libcurl write callback, which fills it, and the loop in fetch_latest_tag, which
// reads `last_data` to measure silence.
struct Fetch {
  std::string body;
  Clock::time_point last_data;
};

size_t collect_body(char* data, size_t size, size_t n, void* out) {
  auto* fetch = static_cast<Fetch*>(out);
  // Returning fewer bytes than were offered makes libcurl end the transfer with a write error. The
  // size is tested before appending, so the body can pass 1 MiB (1,048,576 bytes) by one chunk,
  // and the next chunk is refused.
  if (fetch->body.size() > (1u << 20)) return 0;  // a release record is small
  fetch->body.append(data, size * n);
  fetch->last_data = Clock::now();
  return size * n;
}

}  // namespace

// GET <feed>/latest: one second to connect, then one second of silence at
// most while the answer comes; returns the tag name.
static std::string fetch_latest_tag() {
  // The multi interface is used for a single transfer so that the loop below gets control between
  // reads and can apply its own limit on silence.
  CURL* curl = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (!curl || !multi) {
    // Neither handle has an owner that frees it, so whichever one was created is released before
    // throwing.
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    throw std::runtime_error("cannot start the HTTP client");
  }
  Fetch fetch;
  std::string url = release_feed_url() + "/latest";
  // libcurl writes here during the transfer, so the buffer must live as long as the easy handle.
  // If it stays empty, the generic text for the result code is used below.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Covers the connect phase only; the wait for the answer is timed by the loop.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kReleaseCheckLimit).count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "zelvorn");
  // Keeps libcurl from using signals for its timeouts, which could disturb the handlers this
  // process installs in main.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_multi_add_handle(multi, curl);
  const auto started = Clock::now();
  bool connected = false;
  bool timed_out = false;
  CURLcode rc = CURLE_OK;
  // Each turn lets libcurl do what it can without blocking, then tests the silence limit, then
  // sleeps until there is socket activity.
  for (int running = 1; running;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) break;
    // The pretransfer time stays 0 until the connection is ready to carry the request. From then
    // on silence counts from that moment: with 300,000 microseconds, the first data has until
    // about 1.3 s after the start. Before that `last_data` holds no usable time, so the limit test
    // below needs `connected`.
    if (!connected) {
      curl_off_t pretransfer = 0;
      curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      if (pretransfer > 0) {
        connected = true;
        fetch.last_data = started + std::chrono::microseconds(pretransfer);
      }
    }
    if (connected && Clock::now() - fetch.last_data > kReleaseCheckLimit) {
      timed_out = true;
      break;
    }
    // Waits at most 20 ms, so the silence limit is tested again soon even when nothing arrives,
    // without spinning.
    curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  int left = 0;
  // The outcome of the transfer comes only as a DONE message; the return value of
  // curl_multi_perform speaks for the multi handle alone.
  while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  long status = 0;
  // Has to be read before the easy handle is cleaned up. It stays 0 when no response came.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl wants the easy handle detached before either one is freed. The checks that throw come
  // after the cleanup, so they leak nothing.
  curl_multi_remove_handle(multi, curl);
  curl_easy_cleanup(curl);
  curl_multi_cleanup(multi);
  // Tested first, because leaving the loop on a timeout leaves `rc` at CURLE_OK.
  if (timed_out) throw std::runtime_error("Read timed out. (read timeout=1)");
  if (rc != CURLE_OK) throw std::runtime_error(*errbuf ? errbuf : curl_easy_strerror(rc));
  // Redirects are not followed, since libcurl does that only when asked, so a 3xx answer is an
  // error here as well.
  if (status < 200 || status >= 300) {
    throw std::runtime_error(std::to_string(status) + " Error for url: " + url);
  }
  // Malformed JSON throws from here; check_latest_version catches it like the other failures.
  json record = json::parse(fetch.body);
  if (!record.is_object() || !record.contains("tag_name") || !record["tag_name"].is_string()) {
    throw std::runtime_error("the release record has no tag_name");
  }
  return record["tag_name"].get<std::string>();
}

// False comes back only when both versions parse and the tag is greater; an equal tag counts as
// the latest. A failed fetch or an unreadable tag is printed in red and returns true, so a check
// that could not be made does not stop the command or ask for an update.
bool check_latest_version(bool echo_on_latest) {
  try {
    std::string tag = fetch_latest_tag();
    auto latest = Version::parse(tag);
    if (!latest) throw std::runtime_error("Invalid version: '" + tag + "'");
    auto current = Version::parse(version_info);
    if (current && *latest > *current) {
      echo(std::string("New version available: ") + tag + " (current: " + version_info + ") Update by:\n" +
               "curl -fsSL " + download_url() + "/install.sh | sh",
           Color::Yellow);
      return false;
    }
    if (echo_on_latest) echo(std::string("You are using the latest version: ") + version_info, Color::Green);
  } catch (const std::exception& e) {
    echo(std::string("Failed to check for the latest version on GitHub: ") + e.what(), Color::Red);
  }
  return true;
}

// A missing or blank file means a check is due. A file that cannot be opened, or whose text is not
// one plain number, gives false, as does anything thrown, such as std::stod on a number out of
// range.
bool should_check_version() {
  try {
    // With the error code, a path that cannot be examined counts as missing instead of throwing.
    std::error_code ec;
    if (!fs::exists(last_check_file(), ec)) return true;
    std::ifstream in(last_check_file());
    if (!in) return false;
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return true;
    // Trims both ends: for " 12\n" the first kept index is 1 and the last is 2, so the length is 2
    // - 1 + 1 = 2.
    text = text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
    // Decimal only: strtod would also take "0x10" (16), "inf" or "nan".
    if (text.find_first_not_of("0123456789.+-eE") != std::string::npos) return false;
    // The character test lets "12-3" through, but std::stod stops after "12" with `pos` at 2 of 4,
    // so the whole text must have been consumed.
    size_t pos = 0;
    double last = std::stod(text, &pos);
    if (pos != text.size() || std::isnan(last)) return false;
    // A saved time in the future, for example after the clock was set back, gives a negative
    // difference, and no check is made until the clock has passed it by the interval.
    return now_seconds() - last > UPDATE_CHECK_INTERVAL;
  } catch (...) {
    return false;
  }
}

// Best effort: a failure to write is ignored, since losing the time only affects when the next
// check is made.
void save_last_check_time() {
  try {
    create_private_dir(config_dir());
    std::ofstream out(last_check_file(), std::ios::trunc);
    char buf[64];
    // Fixed notation with six decimals, which the character filter in should_check_version
    // accepts.
    std::snprintf(buf, sizeof buf, "%.6f", now_seconds());
    out << buf;
  } catch (...) {
  }
}

// ---- the root command ------------------------------------------------------------------

namespace {

std::string default_config_file() { return settings::config_file(); }

std::vector<Option> global_options() {
  std::vector<Option> o;
  // The returned reference points into the vector, and the next add may reallocate it. The fields
  // of an option must therefore be set before another one is added.
  auto add = [&](std::string long_name, std::string short_name, std::string help, Kind kind = Kind::Text) -> Option& {
    Option opt;
    opt.long_name = std::move(long_name);
    opt.short_name = std::move(short_name);
    opt.help = std::move(help);
    opt.kind = kind;
    o.push_back(std::move(opt));
    return o.back();
  };
  auto& config = add("--config", "", "Path to YAML config file", Kind::Path);
  config.default_value = default_config_file();
  config.show_default = true;
  config.no_directory = true;
  config.metavar = "FILE";
  auto& endpoint = add("--endpoint", "-e", "Zelvorn API endpoint");
  // This default is for the option itself. root_callback passes the same address again as the
  // fallback, because the resolver takes an option's value only when it was typed on the command
  // line; the two must stay equal.
  endpoint.default_value = "http://localhost:11010";
  endpoint.show_default = true;
  add("--ecosystem-endpoint", "", "Zelvorn ecosystem API endpoint");
  add("--user", "-u", "Client user name");
  add("--login", "-l", "Client login");
  add("--password", "-p", "Password for the client user");
  add("--access-token", "-a", "access token for the client user");
  add("--refresh-token", "", "refresh token for the client user");
  add("--realm", "-r", "Name of the realm");
  add("--context", "-c", "Name of the context");
  add("--project-id", "-P", "Project ID for the client user", Kind::Uuid);
  add("--verbose", "-vvv", "Verbose logs", Kind::Flag);
  add("--developer-key-path", "-i", "Path to developer public key").path_value = true;
  add("--silent", "-s", "Do not print messages, warnings or errors", Kind::Flag);
  add("--otp-code", "", "OTP code for two-factor authentication");
  add("--ttl", "", "Time to live for the access token", Kind::Real);
  add("--refresh-ttl", "", "Time to live for the refresh token", Kind::Real);
  auto& check = add("--check-updates", "", "Check for updates", Kind::Switch);
  check.default_value = "false";
  return o;
}

// A value's settings-file form as text (numbers and booleans as the file
// would write them back).
std::optional<std::string> as_text(const json& v) {
  // A null in the settings thus reads as "not given" to the code that uses the value.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return value_text(v);
}

// Holds references only, so the objects it is built from must outlive it; in root_callback they
// live to the end of the function. The caller picks the section: the realm's for endpoints and the
// update check, the context's for credentials, none for the developer key.
struct Resolver {
  const Params& p;
  const json& cfg;
  const json& realm_section;
  const json& context_section;

  // Command line, then the section, then the top level, then the default.
  // A key present in a section wins even when its value is null.
  json value(const std::string& option_key, const std::string& cfg_key, const json* section,
             const json& cli_value, const json& fallback) const {
    // Asks whether the option was typed, not whether it has a value. Otherwise the default of
    // --endpoint would hide the endpoint written in the realm's section.
    if (p.from_command_line(option_key)) return cli_value;
    if (section && section->is_object() && section->contains(cfg_key)) return (*section)[cfg_key];
    if (cfg.is_object() && cfg.contains(cfg_key)) return cfg[cfg_key];
    return fallback;
  }
  json text(const std::string& option_key, const std::string& cfg_key, const json* section,
            const json& fallback = nullptr) const {
    // An option's own default may come back here too, but value() drops it unless the option was
    // typed.
    auto v = p.get(option_key);
    return value(option_key, cfg_key, section, v ? json(*v) : json(nullptr), fallback);
  }
};

// Follows the usual rule of empty or zero being false. Text counts by its length alone, so any
// non-empty string is true whatever it says; null is false.
bool counts_as_true(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Works in a fixed order: output options, settings file, realm, context within that realm, final
// values, update check, prompts. Each stage reads what the one before produced, and the finished
// context is handed to the commands only at the end.
void root_callback(Params& p) {
  if (p.flag("verbose")) {
    spdlog::set_level(spdlog::level::debug);
  }
  auto context = std::make_shared<ContextObject>();
  context->cfg_path = p.str("config");

  // Settings: quiet for the commands that work without them. --silent also
  // keeps progress to one finished line per item, as on a pipe.
  cli::set_silent(p.flag("silent"));
  bool quiet = p.flag("silent");
  const std::string& top = p.invoked_top_level();
  for (const char* name : COMMANDS_WITHOUT_CONFIG) {
    // A prefix match, so an entry covers each command whose name begins with it: "backup" also
    // matches "backup-decrypt".
    if (!top.empty() && top.rfind(name, 0) == 0) quiet = true;
  }
  // An endpoint with a user, or with both tokens, is enough to work without settings. An access
  // token alone is not, and a missing file is then still reported.
  if (!quiet && p.from_command_line("endpoint") &&
      (p.from_command_line("user") || (p.from_command_line("access_token") && p.from_command_line("refresh_token")))) {
    quiet = true;
  }
  if (top == "settings") {
    // A file that does not read must not keep `settings init` from
    // replacing it: the settings commands get the failure to report.
    try {
      context->cfg = context->cfg_path.empty() ? json::object() : settings::load_config(context->cfg_path, quiet);
    } catch (const CommandError& e) {
      // With empty settings the rest of this function still runs, on command-line values and
      // defaults.
      context->cfg = json::object();
      context->cfg_error = e.what();
    }
  } else {
    context->cfg = context->cfg_path.empty() ? json::object() : settings::load_config(context->cfg_path, quiet);
  }
  const json& cfg = context->cfg;

  // A realm given as an option wins over the current one named in the settings. The context is
  // then looked up inside that realm's section, so the realm must be settled first.
  std::optional<std::string> realm_name = p.get("realm");
  if (!realm_name) realm_name = settings::get_current_realm(cfg);
  json realm_section = settings::get_realm(cfg, realm_name);
  json context_section = settings::get_context(realm_section, p.get("context"), realm_name.value_or(""));

  Resolver r{p, cfg, realm_section, context_section};
  AuthData& auth = context->auth_data;
  auth.endpoint = as_text(r.text("endpoint", "endpoint", &realm_section, "http://localhost:11010"));
  auth.ecosystem_endpoint = as_text(r.text("ecosystem_endpoint", "ecosystem_endpoint", &realm_section));
  // Kept as JSON and not turned to text: as text a false would become "False", which
  // counts_as_true takes for true.
  json check_updates = r.value("check_updates", "check_updates", &realm_section, p.flag("check_updates"), false);
  auth.username = as_text(r.text("user", "user", &context_section));
  auth.login = as_text(r.text("login", "login", &context_section));
  auth.password = as_text(r.text("password", "password", &context_section));
  auth.access_token = as_text(r.text("access_token", "access_token", &context_section));
  auth.refresh_token = as_text(r.text("refresh_token", "refresh_token", &context_section));
  // No section is passed, so only the command line and the top level of the settings are
  // consulted.
  context->developer_key_path = as_text(r.text("developer_key_path", "developer_key_path", nullptr));
  // A number that was not given becomes a JSON null, the form in which value() expects the
  // command-line argument.
  auto real_or_null = [&](const std::string& key) {
    auto v = p.real(key);
    return v ? json(*v) : json(nullptr);
  };
  auth.ttl = r.value("ttl", "ttl", &context_section, real_or_null("ttl"), nullptr);
  auth.refresh_ttl = r.value("refresh_ttl", "refresh_ttl", &context_section, real_or_null("refresh_ttl"), nullptr);

  // The time is saved whatever the outcome, so a feed that cannot be reached is not tried again on
  // each command within the hour.
  if (counts_as_true(check_updates) && should_check_version()) {
    context->need_update = !check_latest_version();
    save_last_check_time();
  }

  auto project_id = as_text(r.text("project_id", "project_id", &context_section));
  // A missing or empty project leaves the scope as AuthData set it.
  if (project_id && !project_id->empty()) auth.scope = "project:" + *project_id;

  auto empty = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  // Only for a user name without any credential: a password or either token makes the prompt
  // unnecessary.
  if (!empty(auth.username) && empty(auth.password) && empty(auth.access_token) && empty(auth.refresh_token)) {
    auth.password_prompt = std::make_shared<PasswordPrompt>("Password");
  }
  auto otp = p.get("otp_code");
  // Captures the code by value, because the function is called after this one has returned. A code
  // given on the command line is returned without asking.
  auth.otp_prompt = [otp]() -> std::string {
    if (otp && !otp->empty()) return *otp;
    return prompt("OTP code", std::nullopt, false, "a one-time code is required: pass --otp-code");
  };
  auth.realm = realm_name;
  // Moves the shared pointer, so `context` is empty afterwards; this has to remain the last use of
  // it.
  p.set_ctx(std::move(context));
}

}  // namespace

// Registers a light stub for each row, holding just what a listing needs. The real command is
// built by `populate`, so a run does not pay for commands it does not use.
std::shared_ptr<Command> make_root(const std::vector<TopLevel>& table) {
  auto root = make_group("zelvorn", "Provides all the necessary tools for work with Zelvorn Platform");
  root->options = global_options();
  root->handler = root_callback;
  root->version = version_info;
  for (const auto& row : table) {
    auto stub = std::make_shared<Command>();
    stub->name = row.name;
    stub->help = row.help;
    stub->hidden = row.hidden;
    stub->group = row.group;
    // Copied so that the lambda owns its factory and does not depend on the table still existing
    // when it runs.
    auto make = row.make;
    stub->populate = [make](Command& self) {
      auto built = make();
      // Saved first, because the assignment replaces the stub's fields with those of the built
      // command. The name from the table is put back, so it holds even if the factory chose
      // another.
      std::string name = self.name;
      self = *built;
      self.name = name;
    };
    root->add(stub, row.aliases);
  }
  return root;
}

// The process holds passwords and tokens: no core file of it, and no other
// process of the user may read its memory. The dumpable flag is set again
// for every program it runs (execve resets it), so sudo and the programs
// run through it behave as usual; the core-size limit they inherit is only
// the soft one.
void no_core_dumps() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_CORE, &limit) == 0) {
    // The hard limit is written back as it was read, so a child process may raise its soft limit
    // again.
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
  }
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Core dumps are turned off before the arguments are copied or any secret is read. The logger and
// the stop handlers are in place before the command tree is built and run.
int main(const std::vector<TopLevel>& table, int argc, char** argv) {
  no_core_dumps();
  // Diagnostics go to standard error, never onto a progress line; --verbose
  // lowers the level to debug.
  auto diag = cli::progress_safe_logger("zelvorn");
  diag->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
  spdlog::set_default_logger(diag);
  // Set before the arguments are parsed; root_callback lowers it once it has seen --verbose.
  spdlog::set_level(spdlog::level::warn);
  // Child processes and TLS connections use the system's CA bundle.
  if (!std::getenv("SSL_CERT_FILE")) {
    // A path that cannot be examined counts as absent, and the variable then stays unset.
    std::error_code ec;
    if (fs::exists("/etc/ssl/certs/ca-certificates.crt", ec)) {
      setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    }
  }
  std::ios::sync_with_stdio(true);
  // SIGINT, SIGTERM and SIGHUP end every command as an abort (cli/signals.hpp).
  cli::install_stop_handlers();
  auto root = make_root(table);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = run(*root, args);
  std::cout.flush();
  return status;
}

}  // namespace zelvorn::app
