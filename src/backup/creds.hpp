// The key pair that encrypts backup files, read from the environment.
#pragma once

#include <cstddef>
#include <string>

namespace zelvorn::backup {

inline constexpr const char* ENV_BACKUP_KEY = "VTR_DEV_BACKUP_KEY";
inline constexpr const char* ENV_BACKUP_IV = "VTR_DEV_BACKUP_IV";

struct EncryptionCreds {
  static constexpr std::size_t MIN_LEN = 6;
  static constexpr std::size_t LEN = 16;

  std::string key;  // 16 bytes when the values were ASCII
  std::string iv;

  // Both variables set and non-empty, else InvalidValue "Define environment
  // variables VTR_DEV_BACKUP_KEY and VTR_DEV_BACKUP_IV."; each from MIN_LEN to
  // LEN characters, else InvalidValue "Key and IV must be greater or equal
  // than 6 bytes and less or equal to 16 bytes."
  static void validate_env();
  // Each value right-padded with '0' to LEN characters, as UTF-8 bytes. A
  // value with characters outside ASCII then has more than 16 bytes, and
  // every encryption with it fails.
  static EncryptionCreds from_env();
  // The same for given texts (no checks).
  static EncryptionCreds from_values(const std::string& key, const std::string& iv);
};

// Number of characters of a UTF-8 text.
std::size_t utf8_length(const std::string& text);

}  // namespace zelvorn::backup
