/*
 * Checks backup runs file by file against their manifests and follows incremental runs back to the
 * runs they build on. A work queue starts with the given paths; each run's observed files are
 * compared with its manifest, and the parents named there join the queue. One tally is passed
 * through all runs and decides both the summary and the boolean result. A run that cannot be read
 * or has no manifest is counted and reported, and the loop goes on with the rest.
 */
#include "backup/verify.hpp"

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "backup/archive_reader.hpp"
#include "backup/format.hpp"
#include "backup/manifest.hpp"
#include "cli/console.hpp"

namespace zelvorn::backup {

namespace fs = std::filesystem;

namespace {

// Bad files are also counted in files; an unverified run adds nothing to either, since its files
// never reach report().
struct Tally {
  std::size_t files = 0, bad = 0, runs_unverified = 0;
};

void report(const std::string& path, const std::vector<FileCheck>& checks, Tally& tally) {
  for (const auto& check : checks) {
    ++tally.files;
    if (check.ok) {
      cli::echo(fmt::format("{}/{}: OK", path, check.path), cli::Color::Green);
    } else {
      ++tally.bad;
      cli::echo(fmt::format("{}/{}: {}", path, check.path, check.problem), cli::Color::Red);
    }
  }
}

// One run: its files read (and for an archive its gzip stream to the end)
// and compared with its manifest. Returns the runs its incremental files
// build on.
std::vector<std::string> verify_one(const std::string& path, const std::optional<EncryptionCreds>& decryption,
                                    Tally& tally) {
  std::error_code ec;
  // The error_code overload keeps a missing path from throwing here, so it reaches the last branch
  // and gets its own message.
  const auto status = fs::status(path, ec);
  std::optional<Manifest> manifest;
  std::map<std::string, ObservedFile> seen;
  try {
    if (fs::is_directory(status)) {
      manifest = Manifest::load(path);
      if (manifest) {
        for (const auto& file : run_files(path)) seen[file] = observe_file((fs::path(path) / file).string(), decryption);
      }
    } else if (fs::is_regular_file(status)) {
      UnpackedRun run;
      with_progress("Reading " + fs::path(path).filename().string(), path,
                    [&](const ChunkHook& hook) { run = scan_run_archive(path, decryption, hook); });
      manifest = std::move(run.manifest);
      seen = std::move(run.files);
    } else {
      throw std::runtime_error(fs::exists(status) ? "neither a run directory nor a run archive" : "does not exist");
    }
  } catch (const std::exception& e) {
    ++tally.runs_unverified;
    const std::string what = e.what();
    // The path is put in front only when the message does not already begin with it.
    cli::echo(what.starts_with(path) ? what : fmt::format("{}: {}", path, what), cli::Color::Red);
    return {};
  }
  if (!manifest) {
    ++tally.runs_unverified;
    cli::echo(fmt::format("{}: no manifest (made by an older version): its files cannot be verified", path),
              cli::Color::Yellow);
    return {};
  }
  report(path, check_against(*manifest, seen), tally);
  std::vector<std::string> parents;
  for (const auto& entry : manifest->entries()) {
    // Several files may name the same parent; the caller drops the repeats.
    if (entry.kind == "incremental" && !entry.parent.empty()) parents.push_back(entry.parent);
  }
  return parents;
}

}  // namespace

bool verify_paths(const std::vector<std::string>& paths, const std::optional<EncryptionCreds>& decryption) {
  Tally tally;
  // An incremental run is only as good as its chain: the runs it builds on
  // (in the same backup directory) are verified with it, each once.
  std::vector<std::string> queue = paths;
  std::set<std::string> done;
  // Indexed because the body appends to the queue, which would invalidate the iterators of a
  // range-for.
  for (size_t i = 0; i < queue.size(); ++i) {
    const fs::path path = fs::absolute(queue[i]).lexically_normal();
    if (!done.insert(path.string()).second) continue;
    for (const auto& parent : verify_one(queue[i], decryption, tally)) {
      if (!is_complete_run_name(parent) || parent.ends_with(ARCHIVE_SUFFIX)) continue;
      // A trailing slash leaves an empty last component, so one more level is removed: /b/run2/
      // and /b/run2 both give /b.
      const fs::path dir = (path.filename().empty() ? path.parent_path() : path).parent_path() / parent;
      std::error_code ec;
      // If neither form exists, the archive name is still queued and verify_one() counts it as
      // unverified, so a broken chain fails the check.
      const std::string next = fs::is_directory(dir, ec) ? dir.string() : dir.string() + ARCHIVE_SUFFIX;
      if (std::find(queue.begin(), queue.end(), next) == queue.end()) queue.push_back(next);
    }
  }
  // Unverified runs are included in the run count: three files from one run plus a missing parent
  // read "3 files checked in 2 runs".
  std::string summary = fmt::format("{} files checked in {} {}: ", tally.files, done.size(),
                                    done.size() == 1 ? "run" : "runs");
  if (tally.bad == 0 && tally.runs_unverified == 0) {
    cli::echo(summary + "all match their manifests", cli::Color::Green);
    return true;
  }
  std::vector<std::string> parts;
  if (tally.bad) parts.push_back(fmt::format("{} do not match", tally.bad));
  if (tally.runs_unverified) parts.push_back(fmt::format("{} could not be verified", tally.runs_unverified == 1 ? "1 run" : fmt::format("{} runs", tally.runs_unverified)));
  cli::echo(summary + fmt::format("{}", fmt::join(parts, ", ")), cli::Color::Red);
  return false;
}

}  // namespace zelvorn::backup
