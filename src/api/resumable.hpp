// Downloads that continue where an earlier attempt stopped (cut, reset or
// killed). The bytes received so far sit in "<parts dir>/<key>.part" and the
// validator of the answer they came from (ETag, else Last-Modified) in
// "<key>.part.json"; a live download holds a lock on its part, so that a
// sweep by another run leaves it alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "api/http.hpp"

namespace zelvorn::api {

struct ResumableResult {
  std::uint64_t resumed_from = 0;  // bytes that were not fetched again
  std::uint64_t size = 0;          // the file's size
};

// Fetches `url` into `target`. The file takes its final name only when it
// is complete (the size the server announced); until then it is a part that
// the next call for the same URL continues with a Range request guarded by
// If-Range, and starts afresh when the server cannot resume or the file
// changed. A transfer cut short is a TransportError naming the bytes
// received and expected ("Download of <url> ended after <n> of <m> bytes
// (<cause>)"); its part is kept.
ResumableResult download_resumable(HttpClient& http, const std::string& url, const std::string& target,
                                   const std::string& parts_dir, const ProgressCallback& progress = {});

// The file name of the part of `url` in a parts directory.
std::string part_name(const std::string& url);

// Removes from `parts_dir` every part (and any other leftover) that no live
// download holds, except the parts of `keep` (names from part_name()) and,
// with `older_than`, the parts written more recently than that (a later run
// may still continue them). Returns how many parts were removed.
int sweep_parts(const std::string& parts_dir, const std::set<std::string>& keep,
                std::optional<std::chrono::hours> older_than = std::nullopt);

}  // namespace zelvorn::api
