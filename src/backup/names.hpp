// Names read from a run, an archive or a domain's XML are data: before one
// becomes part of a path or a command line it must be a single plain path
// component.
#pragma once

#include <string>
#include <string_view>

namespace zelvorn::backup {

// Non-empty, not "." or "..", no '/', no NUL, no control character, no
// leading '-' (it would read as an option where it reaches a command line).
bool is_safe_name(std::string_view name);
// The name as it may be shown: control characters and NUL escaped, quoted.
std::string shown_name(std::string_view name);
// Throws ZelvornException "<what> <shown name> is not a plain name (…)"
// unless is_safe_name().
void check_name(std::string_view what, std::string_view name);
// Every '/'-separated component of a relative path checked with check_name.
void check_relative_path(std::string_view what, std::string_view path);

}  // namespace zelvorn::backup
