// RSA key pairs for logging in to virtual machines, and the wait until access
// keys registered with the platform have become active.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvorn::api {

class CollectionBaseClient;

inline constexpr const char* SSH_KEYS_COLLECTION = "/v1/secret/ssh_keys/";

// "<prefix>_" followed by eight lower-case hex digits of 4 random bytes.
std::string generate_random_ssh_key_name(const std::string& prefix = "id_ssh");

// A key pair held for the lifetime of the object: `private_key` is
// "<directory>/<name>" (PKCS #8 PEM, unencrypted, mode 0600 from creation)
// and `public_key` the same with ".pub" (one "ssh-rsa <base64>" line, no
// newline). A temporary pair's directory is removed with its contents when
// the object goes away, on every way out of the scope; a permanent pair stays.
class KeyPair {
 public:
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  KeyPair(KeyPair&& other) noexcept;
  KeyPair& operator=(KeyPair&& other) noexcept;
  ~KeyPair();

  std::filesystem::path private_key;
  std::filesystem::path public_key;

 private:
  friend KeyPair generate_keys(const std::string&, bool, const std::optional<std::filesystem::path>&);
  KeyPair() = default;
  std::filesystem::path temporary_dir_;  // empty for a permanent pair
};

// Permanent: in `key_dir` (default ~/.ssh, created when missing); both files
// existing are reused as they are, otherwise a new RSA 2048 (e = 65537) pair
// replaces them. Not permanent: a new pair in a new private temporary
// directory. InvalidValue for an empty or path-like name.
KeyPair generate_keys(const std::string& key_pair_name, bool permanent = false,
                      const std::optional<std::filesystem::path>& key_dir = std::nullopt);

// Returns once every access key record's "status" is "ACTIVE"; otherwise
// waits `check_interval` seconds and reads every record again by its "uuid".
// After more than `attempts` reads: ZelvornException "Timeout waiting for
// waiting ACTIVE status for ssh keys".
void wait_for_ssh_keys(api::CollectionBaseClient& client, std::vector<nlohmann::ordered_json> ssh_keys,
                       double check_interval = 1.0, int attempts = 20);

}  // namespace zelvorn::api
