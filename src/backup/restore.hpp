// Restoring the domains of a backup run: their disk copies written back and
// the domains defined again from the run's XML.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backup/creds.hpp"
#include "backup/driver.hpp"

namespace zelvorn::backup {

struct RestoreOptions {
  std::string path;                       // a run directory or its .tar.gz archive
  std::vector<std::string> names;         // domains to restore; all of the run's when empty
  std::optional<std::string> target_dir;  // disks go here (the XML's paths rewritten)
  bool force = false;                     // replace an existing domain and existing files
  // The key pair for encrypted runs; nullopt when the environment holds
  // none (an encrypted run is then refused with `missing_keys`).
  std::optional<EncryptionCreds> decryption;
  std::string missing_keys;
};

// Restores the selected domains of the run. Everything is checked before
// anything is written: a path that is no run, an unknown name (UsageError
// listing the run's domains), missing keys, an existing domain or file
// without `force`, a target that cannot be written. Disks are written
// through temporary names and renamed into place only when all of a
// domain's are complete; a failure undoes what that domain's restore did.
// Prints "Domain {name} restored from {run}" per domain and a summary table.
void restore_run(const RestoreOptions& options, const VirtOps& ops);

}  // namespace zelvorn::backup
