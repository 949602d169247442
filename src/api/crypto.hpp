// ChaCha20-Poly1305 for the encrypted agent exchange, with its key and nonce
// helpers and standard base64.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/errors.hpp"

namespace zelvorn::api {

inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t NONCE_SIZE = 12;
inline constexpr std::size_t TAG_SIZE = 16;

// The authentication tag did not match: the message was altered or the key
// or nonce is wrong.
class InvalidTag : public InvalidValue {
 public:
  InvalidTag() : InvalidValue("Decryption failed: authentication tag mismatch") {}
};

// `size` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t size);

std::string generate_key();    // KEY_SIZE random bytes
std::string generate_nonce();  // NONCE_SIZE random bytes
// The bytes together with their standard base64 text.
std::pair<std::string, std::string> generate_key_base64();
std::pair<std::string, std::string> generate_nonce_base64();

// RFC 8439 AEAD; the result is the ciphertext followed by the 16-byte tag.
std::string encrypt_chacha20_poly1305(std::string_view key, std::string_view plaintext,
                                      std::string_view nonce,
                                      const std::optional<std::string>& associated_data = {});
// Inverse of the above; InvalidTag when the message does not authenticate.
std::string decrypt_chacha20_poly1305(std::string_view key, std::string_view nonce,
                                      std::string_view ciphertext,
                                      const std::optional<std::string>& associated_data = {});

// SHA-256 of data given in pieces. ZelvornException when the library fails.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest in lower-case hex; the object is spent afterwards.
  std::string hex();
  static std::string of(const void* data, std::size_t size);
  static std::string of(std::string_view bytes) { return of(bytes.data(), bytes.size()); }
  // `size` bytes as lower-case hex.
  static std::string to_hex(const unsigned char* bytes, std::size_t size);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The SHA-256 digest of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);
// The SHA-256 digest of a file's content, read in pieces; FileNotFound when
// it cannot be opened.
std::string sha256_file_hex(const std::string& path);

std::string base64_encode(std::string_view bytes);
// Strict standard base64 (padding required); InvalidValue on bad input.
std::string base64_decode(std::string_view text);

}  // namespace zelvorn::api
