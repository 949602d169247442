/*
 * Turns two environment variables into a key and an IV of fixed character length. validate_env
 * enforces the limits by throwing, while from_env only reads and pads, so a caller who wants bad
 * values rejected calls validate_env first.
 */
#include "backup/creds.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "cli/errors.hpp"

namespace zelvorn::backup {

std::size_t utf8_length(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char ch : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so only each character's first byte counts:
    // the bytes C3 A9 add 1.
    if ((ch & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string pad(std::string value) {
  std::size_t length = utf8_length(value);
  // Six ASCII characters get ten '0' appended. The test also keeps the unsigned subtraction from
  // wrapping.
  if (length < EncryptionCreds::LEN) value.append(EncryptionCreds::LEN - length, '0');
  return value;
}

}  // namespace

void EncryptionCreds::validate_env() {
  const std::string key = env_value(ENV_BACKUP_KEY), iv = env_value(ENV_BACKUP_IV);
  if (key.empty() || iv.empty()) {
    throw InvalidValue(fmt::format("Define environment variables {} and {}.", ENV_BACKUP_KEY, ENV_BACKUP_IV));
  }
  for (const auto* value : {&key, &iv}) {
    std::size_t length = utf8_length(*value);
    if (length < MIN_LEN || length > LEN) {
      throw InvalidValue(fmt::format(
          "Key and IV must be greater or equal than {} bytes and less or equal to {} bytes.", MIN_LEN, LEN));
    }
  }
}

EncryptionCreds EncryptionCreds::from_values(const std::string& key, const std::string& iv) {
  return EncryptionCreds{pad(key), pad(iv)};
}

EncryptionCreds EncryptionCreds::from_env() { return from_values(env_value(ENV_BACKUP_KEY), env_value(ENV_BACKUP_IV)); }

}  // namespace zelvorn::backup
