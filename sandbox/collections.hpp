// Collections whose records may share a name on the platform (value records
// of the value store are all named "<variable>_value", and every version of
// a repository element carries the element's name).
#pragma once

#include <string>

namespace zelvorn::sandbox {

bool names_unique_in(const std::string& collection);

}  // namespace zelvorn::sandbox
