/*
 * Converts UUIDs between text and 16 raw bytes and derives name-based ones from a SHA-1 digest.
 * Parsing and printing use the same byte order, so printing a parsed UUID gives its text back in
 * lower case, and uuid5 hashes those same bytes as the namespace.
 */
#include "element/uuid.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace zelvorn::build {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::parse(std::string_view text) {
  Uuid u;
  if (text.size() != 36) throw std::invalid_argument("Invalid UUID: " + std::string(text));
  size_t byte = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') throw std::invalid_argument("Invalid UUID: " + std::string(text));
      ++i;
      continue;
    }
    // Reading i + 1 stays in range: the length is 36 and the groups between hyphens have even
    // lengths, so the last pair is at 34 and 35. The 16 pairs exactly fill `bytes`; "1f" gives 1 *
    // 16 + 15 = 31.
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("Invalid UUID: " + std::string(text));
    u.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return u;
}

std::string Uuid::str() const {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

Uuid uuid5(const Uuid& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::runtime_error("SHA-1 unavailable");
  // The namespace must be hashed before the name; swapping them would change every resulting UUID.
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || length < 16) throw std::runtime_error("SHA-1 digest failed");
  Uuid u;
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = digest[i];
  // The top four bits become 5 and the rest stay: 0xA7 turns into 0x57.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x50);  // version 5
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace zelvorn::build
