#include "collections.hpp"

#include <array>
#include <string_view>

namespace zelvorn::sandbox {

// Collections whose records may share a name: values, element versions, the
// per-node configuration files (every node has its "envs") and SSH access
// keys (one record per target under the same name).
bool names_unique_in(const std::string& collection) {
  static constexpr std::array<std::string_view, 4> shared_names{
      "/v1/vs/values/", "/v1/repo/elements/", "/v1/config/configs/", "/v1/secret/ssh_keys/"};
  for (auto path : shared_names) {
    if (collection == path) return false;
  }
  return true;
}

}  // namespace zelvorn::sandbox
