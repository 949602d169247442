// Project versions derived from the git history, and the tests and choices
// made on version texts.
#pragma once

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::build {

// Branches whose commits build release candidates ("rc"); others build "dev".
extern const std::vector<std::string> RC_BRANCHES;
// Three dot-separated numbers, optionally "-rc+" or "-dev+", 14 digits, "."
// and 8 lower-case hexadecimal digits; or "latest".
extern const char* const VERSION_REGEXP;

// The version of the project whose git working tree (or repository
// directory) is `path`:
//   - the greatest tag on HEAD, unchanged ("v1.2.0" stays);
//   - otherwise "<major>.<minor>.<patch+1>-<rc|dev>+<UTC committer time>.<hash8>"
//     from the nearest tag within 100 commits (or `start_version`).
// Throws FileNotFound "File <path> not found", InvalidValue "Path <path> is
// not a directory", InvalidValue "Invalid format for tag <name>, expected
// major.minor.patch version format", and GitError for what git cannot read.
std::string get_project_version(const std::string& path,
                                const std::vector<std::string>& rc_branches = RC_BRANCHES,
                                std::array<long long, 3> start_version = {0, 0, 0});

// Whether the text (white space stripped) begins with a match of VERSION_REGEXP.
bool is_version(const std::string& text);
// A version under the ordering rules without pre-release or development part.
bool is_stable_version(const std::string& text);

// The highest of `versions` within the requirement's `from_version` and
// `to_version` (both inclusive, either optional, unparsable ones ignored);
// the last listed entry when there is no bound or nothing fits; "" for an
// empty list.
std::string get_target_version(const std::vector<std::string>& versions,
                               const nlohmann::ordered_json& requirement);

}  // namespace zelvorn::build
