#include "sandbox/collections.hpp"

namespace zelvorn::sandbox {

bool names_unique_in(const std::string& collection) { return collection != "/v1/vs/values/" && collection != "/v1/repo/elements/"; }

}  // namespace zelvorn::sandbox
