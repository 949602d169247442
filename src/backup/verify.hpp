// Checking backup runs (directories and archives) against their manifests
// without restoring anything: `backup-verify`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/creds.hpp"

namespace zelvorn::backup {

// Verifies each path (a run directory or a run archive) and prints one line
// per file ("<path>/<file>: OK" or what is wrong) and a summary. With
// `decryption`, encrypted files are deciphered in memory and their plain
// digests checked too. Returns whether everything matched; a run without a
// manifest, or an archive that cannot be read to its end, does not.
bool verify_paths(const std::vector<std::string>& paths, const std::optional<EncryptionCreds>& decryption);

}  // namespace zelvorn::backup
