// The compressed archive of a backup run.
#pragma once

#include <string>

namespace zelvorn::backup {

// Writes "<output_dir>/<base name of dir>.tar.gz": a gzip-compressed tar of
// the directory's contents, member names relative to it. Creates output_dir
// when missing. Returns the archive's path; on failure the partial archive is
// removed and the failure passed on.
std::string compress_dir(const std::string& dir, const std::string& output_dir);

}  // namespace zelvorn::backup
