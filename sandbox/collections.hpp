// Collections whose records may share a name on the platform (value records
// of the value store are all named "<variable>_value", every version of a
// repository element carries the element's name, every node has its "envs"
// configuration file, and an SSH key goes to each target under one name).
#pragma once

#include <string>

namespace zelvorn::sandbox {

bool names_unique_in(const std::string& collection);

}  // namespace zelvorn::sandbox
