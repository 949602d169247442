#include <mutex>

#include "cli/drivers.hpp"
#include "cli/errors.hpp"
#include "repo/fs_driver.hpp"

namespace zelvorn::repo {

namespace {

std::string text_param(const json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return "";
  if (!it->is_string()) throw InvalidValue(std::string("fs_repo: '") + key + "' must be text");
  return it->get<std::string>();
}

std::shared_ptr<void> make_fs_repo(const json& params) {
  if (!params.is_null() && !params.is_object())
    throw InvalidValue("fs_repo: the driver settings must be a mapping");
  const json settings = params.is_null() ? json::object() : params;
  std::string root = text_param(settings, "path");
  if (root.empty()) root = text_param(settings, "root");
  if (root.empty()) throw InvalidValue("fs_repo: the repository 'path' is required");
  std::string name = text_param(settings, "name");
  std::shared_ptr<AbstractRepoDriver> driver =
      std::make_shared<FSRepoDriver>(root, name.empty() ? "fs_repo" : name);
  return driver;
}

}  // namespace

void register_repo_drivers() {
  static std::once_flag once;
  std::call_once(once, [] { cli::register_driver(cli::EP_REPO_DRIVERS, "fs_repo", make_fs_repo); });
}

}  // namespace zelvorn::repo
