// Where the program finds the user's files and its own installed data.
#pragma once

#include <string>

namespace zelvorn::cli {

// The user's home directory ($HOME, else the password database).
std::string home_dir();
// "~/.zelvorn": settings, token cache, last update check.
std::string config_dir();
// Expands a leading "~" to the home directory.
std::string expand_user(const std::string& path);
// The installed data directory (data/ of the source tree in a build tree,
// <prefix>/share/zelvorn after installation); ZELVORN_DATA_DIR overrides it.
std::string data_dir();
// Path of the running executable's directory.
std::string executable_dir();

}  // namespace zelvorn::cli
