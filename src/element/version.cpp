/*
 * Derives a project's version from its git tags and commits, and classifies or selects version
 * texts. get_project_version first looks for a tag on HEAD; failing that, it takes the nearest
 * tagged commit or the start version, raises the patch number and appends branch kind, commit time
 * and hash. That generated text has the shape VERSION_REGEXP describes, so is_version accepts it.
 * get_target_version works separately, on a list given by the caller.
 */
#include "element/version.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>

#include "element/git.hpp"
#include "cli/errors.hpp"
#include "cli/version.hpp"
#include "cli/utils.hpp"

namespace fs = std::filesystem;

namespace zelvorn::build {

const std::vector<std::string> RC_BRANCHES{"master", "main"};
const char* const VERSION_REGEXP = R"(^(\d+\.\d+\.\d+(-(rc|dev)\+\d{14}\.[0-9a-f]{8})?|latest))";

namespace {

constexpr size_t kNearestTagDepth = 100;

// Decimal digits without leading zeros, plus one.
std::string increment(std::string digits) {
  // Works on text, so a number of any length cannot overflow. Trailing nines turn to zero until
  // another digit can be raised: "199" becomes "200", while "99" runs out of digits and becomes
  // "100".
  size_t i = digits.size();
  while (i > 0) {
    --i;
    if (digits[i] == '9') {
      digits[i] = '0';
    } else {
      ++digits[i];
      return digits;
    }
  }
  return "1" + digits;
}

std::string canonical_digits(const std::string& digits) {
  size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// Whether tag `a` ranks below tag `b`: versions above other names, versions
// by the ordering rules, other names by their text.
bool tag_less(const std::string& a, const std::string& b) {
  auto va = cli::Version::parse(a), vb = cli::Version::parse(b);
  if (va && vb) return *va < *vb;
  // Just one of the two parses here, and `a` ranks lower exactly when `b` is the one that does.
  if (va || vb) return vb.has_value();
  return a < b;
}

std::string utc_stamp(long long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
  return buffer;
}

std::optional<cli::Version> parse_bound(const nlohmann::ordered_json& requirement, const char* key) {
  if (!requirement.is_object()) return std::nullopt;
  auto it = requirement.find(key);
  if (it == requirement.end()) return std::nullopt;
  if (it->is_string()) return cli::Version::parse(it->get<std::string>());
  // A bound written without quotes, such as 1.5, arrives as a number and is parsed from its text
  // form "1.5".
  if (it->is_number()) return cli::Version::parse(it->dump());
  return std::nullopt;
}

}  // namespace

std::string get_project_version(const std::string& path, const std::vector<std::string>& rc_branches,
                                std::array<long long, 3> start_version) {
  // With an error code these checks do not throw; a path that cannot be examined is reported as
  // not found.
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFound("File " + path + " not found");
  if (!fs::is_directory(path, ec)) throw InvalidValue("Path " + path + " is not a directory");

  GitRepo repo(path);
  const git_oid head = repo.head_commit();
  const std::vector<GitTag> tags = repo.tags();

  std::optional<std::string> best;
  for (const auto& tag : tags) {
    // Replaced only by a strictly greater tag, so among equally ranked tags the first listed
    // stays.
    if (git_oid_equal(&tag.commit, &head) && (!best || tag_less(*best, tag.name))) best = tag.name;
  }
  if (best) return *best;

  std::optional<std::string> nearest;
  for (const auto& commit : repo.recent_commits(kNearestTagDepth)) {
    // When several tags share a commit, the first listed wins here, not the greatest as on HEAD.
    for (const auto& tag : tags) {
      if (git_oid_equal(&tag.commit, &commit)) {
        nearest = tag.name;
        break;
      }
    }
    if (nearest) break;
  }

  std::string major = std::to_string(start_version[0]);
  std::string minor = std::to_string(start_version[1]);
  std::string patch = std::to_string(start_version[2]);
  if (nearest) {
    static const std::regex three_numbers(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)$)");
    std::smatch m;
    // A tag like "v1.2.0" is returned as it is when on HEAD, but as the nearest tag it ends in
    // this error; the search does not go on to an older tag.
    if (!std::regex_match(*nearest, m, three_numbers))
      throw InvalidValue("Invalid format for tag " + *nearest +
                         ", expected major.minor.patch version format");
    major = canonical_digits(m[1]);
    minor = canonical_digits(m[2]);
    patch = canonical_digits(m[3]);
  }
  // The start version is raised too: without a tag in reach, {0, 0, 0} yields 0.0.1.
  patch = increment(patch);

  char hash[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hash, sizeof hash, &head);
  const std::optional<std::string> branch = repo.head_branch();
  // Without a branch name the build counts as "dev".
  const bool rc = branch && std::find(rc_branches.begin(), rc_branches.end(), *branch) != rc_branches.end();

  return major + "." + minor + "." + patch + "-" + (rc ? "rc" : "dev") + "+" +
         utc_stamp(repo.commit_time(head)) + "." + std::string(hash).substr(0, 8);
}

bool is_version(const std::string& text) {
  static const std::regex pattern(VERSION_REGEXP);
  // The match must start at the first character but may stop early, so "1.2.3-other" is accepted
  // through its "1.2.3".
  return std::regex_search(cli::trim(text), pattern, std::regex_constants::match_continuous);
}

bool is_stable_version(const std::string& text) {
  auto version = cli::Version::parse(text);
  return version && !version->is_prerelease();
}

std::string get_target_version(const std::vector<std::string>& versions,
                               const nlohmann::ordered_json& requirement) {
  if (versions.empty()) return "";
  const auto from = parse_bound(requirement, "from_version");
  const auto to = parse_bound(requirement, "to_version");
  if (!from && !to) return versions.back();

  // Each parsed version keeps a pointer to its text in `versions`, so the result is spelled as the
  // caller listed it.
  std::vector<std::pair<cli::Version, const std::string*>> parsed;
  for (const auto& text : versions) {
    if (auto v = cli::Version::parse(text)) parsed.emplace_back(std::move(*v), &text);
  }
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Walks from the highest down, so the first fit is the answer: for 1.0, 2.1 and 1.5 with bounds
  // 1.1 to 2.0, 2.1 is skipped and 1.5 returned. Of equal versions the last listed wins, as the
  // sort is stable.
  for (auto it = parsed.rbegin(); it != parsed.rend(); ++it) {
    if (from && it->first < *from) continue;
    if (to && *to < it->first) continue;
    return *it->second;
  }
  // This fallback can lie outside the bounds: 1.0 and 2.0 with a lower bound of 3.0 give 2.0.
  return versions.back();
}

}  // namespace zelvorn::build
