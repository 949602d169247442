// File-level formats of backups: run directory names, the compressed archive
// of a run and single-file encryption.
//
// An encrypted file is the plain content enciphered with AES-128-CFB128
// (16-byte key and IV, no header, no stored IV, no padding, no tag): it has
// exactly the plain file's length. Files written by earlier backups must keep
// decrypting, so this format does not change.
#pragma once

#include <string>
#include <string_view>

namespace zelvorn::backup {

inline constexpr const char* ENCRYPTED_EXTENSION = ".encrypted";
inline constexpr const char* ARCHIVE_SUFFIX = ".tar.gz";
inline constexpr const char* RUN_NAME_FORMAT = "%Y-%m-%d-%H-%M-%S";

// "<backup_dir>/<local time as YYYY-mm-dd-HH-MM-SS>" (not created).
std::string backup_path(const std::string& backup_dir);
// Whether a name begins like a run: four digits, then five groups of two
// digits, all separated by '-' (run directories and archives alike).
bool is_run_name(std::string_view name);

// Writes "<path><extension>" (replacing a file of that name); the plain file
// stays. Throws std::invalid_argument "Key and IV must be 16 bytes long"
// before touching any file, std::runtime_error on read or write failures;
// no partial output is left behind.
void encrypt_file(const std::string& path, const std::string& key, const std::string& iv,
                  int chunk_size_kb = 128, const std::string& extension = ENCRYPTED_EXTENSION);
// Same as encrypt_file, but writes the enciphered content of `source` to
// `target` (the target is replaced only once complete).
void encrypt_file_to(const std::string& source, const std::string& target, const std::string& key,
                     const std::string& iv, int chunk_size_kb = 128);
// The plain path is `path` without `extension` when it ends with it, else
// `path` itself (decryption in place). Written through "<plain>.tmp" and a
// rename; the encrypted file stays. Returns the plain path.
std::string decrypt_file(const std::string& path, const std::string& key, const std::string& iv,
                         int chunk_size_kb = 128, const std::string& extension = ENCRYPTED_EXTENSION);

}  // namespace zelvorn::backup
