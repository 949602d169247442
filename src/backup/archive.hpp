// The compressed archive of a backup run.
#pragma once

#include <optional>
#include <string>

#include "backup/creds.hpp"
#include "backup/format.hpp"

namespace zelvorn::backup {

// Writes "<output_dir>/<base name of dir>.tar.gz": a gzip-compressed tar of
// the directory's contents, member names relative to it. Creates output_dir
// when missing. Returns the archive's path; on failure the partial archive is
// removed and the failure passed on.
std::string compress_dir(const std::string& dir, const std::string& output_dir);
// The same archive of `dir` written to `target` through "<target>.part",
// renamed into place once complete. `hook` sees every chunk of file data
// and may throw to stop.
void compress_dir_to(const std::string& dir, const std::string& target, const ChunkHook& hook = {});

}  // namespace zelvorn::backup
