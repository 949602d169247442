// Built-in addresses of outside services. Each is a build setting (a CMake
// cache variable of the same name) that the environment variable of the same
// name overrides at run time, so tests point every one of them at loopback.
#pragma once

#include <string>

namespace zelvorn::cli {

// ZELVORN_ELEMENT_REPO_URL: the public element repository, the elements
// directory itself (its path ends in "/zelvorn-elements", no trailing "/").
std::string default_element_repository_url();
// ZELVORN_ECOSYSTEM_ENDPOINT: the ecosystem service's endpoint.
std::string default_ecosystem_endpoint();
// ZELVORN_ROM_DOWNLOAD_URL: the host that serves network-card ROM files.
std::string rom_download_url();
// ZELVORN_PACKER_MIRROR_URL: the Packer release mirror.
std::string packer_mirror_url();

}  // namespace zelvorn::cli
