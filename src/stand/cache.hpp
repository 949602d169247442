// The per-user cache of downloaded element versions (~/.cache/zelvorn), a
// file-system element repository filled from HTTP element repositories.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "element/inventory.hpp"

namespace zelvorn::stand {

// ~/.cache/zelvorn
std::string inventory_cache_root();

// Element name and version that `base_url` is cached under: the last two
// path segments, else "unknown" and the first 16 hex digits of the URL's
// SHA-256 digest.
std::pair<std::string, std::string> cache_name_and_version(const std::string& base_url);

// The element version at `url` (its directory, with or without a trailing
// "/inventory.json") with absolute local paths, downloaded into the cache
// first when it is not there yet. Only ".qcow2" images are fetched.
build::ElementInventory get_element_inventory_from_url(const std::string& url,
                                                       const std::optional<std::string>& cache_root = std::nullopt);

}  // namespace zelvorn::stand
