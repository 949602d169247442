/*
 * Picks each service address anew on every call, taking the environment variable first and the
 * compiled-in value otherwise.
 */
#include "cli/endpoints.hpp"

#include <cstdlib>

namespace zelvorn::cli {

namespace {

std::string setting(const char* env_name, const char* built_in) {
  const char* env = std::getenv(env_name);
  // A variable set to the empty text counts as unset.
  return env && *env ? std::string(env) : std::string(built_in);
}

}  // namespace

std::string default_element_repository_url() {
  // Trailing slashes are stripped whichever source supplied them: "a/b//" becomes "a/b".
  std::string url = setting("ZELVORN_ELEMENT_REPO_URL", ZELVORN_ELEMENT_REPO_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string default_ecosystem_endpoint() { return setting("ZELVORN_ECOSYSTEM_ENDPOINT", ZELVORN_ECOSYSTEM_ENDPOINT); }

std::string rom_download_url() { return setting("ZELVORN_ROM_DOWNLOAD_URL", ZELVORN_ROM_DOWNLOAD_URL); }

std::string packer_mirror_url() { return setting("ZELVORN_PACKER_MIRROR_URL", ZELVORN_PACKER_MIRROR_URL); }

}  // namespace zelvorn::cli
