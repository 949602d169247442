/*
 * Turns loosely typed JSON settings into repository drivers and registers the factories that do so
 * under the names `fs_repo`, `fs` and `nginx`. Each factory normalises its parameters with
 * settings_of, reads single fields through text_param, and throws InvalidValue when a required one
 * is missing, before a driver is constructed. The names are registered only once
 * register_repo_drivers has run.
 */
#include <mutex>
#include <optional>
#include <utility>

#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "jsonschema/uri.hpp"
#include "element/fs_driver.hpp"
#include "repo/nginx_driver.hpp"

namespace zelvorn::repo {

namespace {

std::string text_param(const json& params, const char* key) {
  auto it = params.find(key);
  // A missing key, a null and an empty text all come back as "", which the factories treat as "not
  // given". Other types throw instead of being converted, so a number is refused.
  if (it == params.end() || it->is_null()) return "";
  if (!it->is_string()) throw InvalidValue(std::string("repository driver: '") + key + "' must be text");
  return it->get<std::string>();
}

json settings_of(const json& params, const char* kind) {
  if (!params.is_null() && !params.is_object())
    throw InvalidValue(std::string(kind) + ": the driver settings must be a mapping");
  return params.is_null() ? json::object() : params;
}

// The local path of a `file://` URL (host empty or "localhost", the path
// percent-decoded); any other text is taken as a path.
std::string file_url_path(const std::string& url) {
  const std::string scheme = "file://";
  if (url.rfind(scheme, 0) != 0) return url;
  std::string rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (slash == std::string::npos || (!host.empty() && host != "localhost"))
    throw InvalidValue("fs_repo: '" + url + "' is not a local file:// URL");
  return jsonschema::percent_decode(rest.substr(slash));
}

std::shared_ptr<void> make_fs_repo(const json& params) {
  const json settings = settings_of(params, "fs_repo");
  std::string root = text_param(settings, "path");
  // The first non-empty of `path`, `root` and `url` wins; later keys are then not even checked for
  // their type.
  if (root.empty()) root = text_param(settings, "root");
  // `settings repo add` writes `url`: a file:// URL or a plain path.
  if (root.empty()) root = file_url_path(text_param(settings, "url"));
  if (root.empty()) throw InvalidValue("fs_repo: the repository 'path' is required");
  std::string name = text_param(settings, "name");
  // Converted to the base pointer before the type is erased, because a void pointer may only be
  // cast back to the exact type it came from.
  std::shared_ptr<AbstractRepoDriver> driver =
      std::make_shared<FSRepoDriver>(root, name.empty() ? "fs_repo" : name);
  return driver;
}

// `auth`: [user, password] (or "user:password").
std::optional<std::pair<std::string, std::string>> auth_param(const json& settings) {
  auto it = settings.find("auth");
  if (it == settings.end() || it->is_null()) return std::nullopt;
  if (it->is_array() && it->size() == 2 && (*it)[0].is_string() && (*it)[1].is_string())
    return std::make_pair((*it)[0].get<std::string>(), (*it)[1].get<std::string>());
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    auto colon = text.find(':');
    // Splits at the first colon, so a password may contain more: "bob:a:b" gives "bob" and "a:b".
    // Text without a colon falls through to the throw.
    if (colon != std::string::npos) return std::make_pair(text.substr(0, colon), text.substr(colon + 1));
  }
  throw InvalidValue("nginx: 'auth' must be a list of user name and password");
}

std::shared_ptr<void> make_nginx_repo(const json& params) {
  const json settings = settings_of(params, "nginx");
  const std::string url = text_param(settings, "url");
  if (url.empty()) throw InvalidValue("nginx: the repository 'url' is required");
  const std::string name = text_param(settings, "name");
  std::shared_ptr<AbstractRepoDriver> driver =
      std::make_shared<NginxRepoDriver>(url, name.empty() ? "nginx" : name, auth_param(settings));
  return driver;
}

}  // namespace

void register_repo_drivers() {
  // Repeated or concurrent calls register once; if a registration throws, the flag stays unset and
  // the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    cli::register_driver(cli::EP_REPO_DRIVERS, "fs_repo", make_fs_repo);
    // A file-system push target: the same driver, made from `path`.
    cli::register_driver(cli::EP_REPO_DRIVERS, "fs", make_fs_repo);
    cli::register_driver(cli::EP_REPO_DRIVERS, "nginx", make_nginx_repo);
  });
}

}  // namespace zelvorn::repo
