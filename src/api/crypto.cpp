#include "api/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <memory>
#include <vector>

#include "cli/errors.hpp"

namespace zelvorn::api {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter travels with the pointer, so the context is freed on every exit, including the
// throws in the functions that use it.
CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("Cannot allocate a cipher context");
  return ctx;
}

// OpenSSL receives bare pointers without lengths for these two, so a short key or nonce would be
// read past its end. Both callers run this before `start`.
void check_lengths(std::string_view key, std::string_view nonce) {
  if (key.size() != KEY_SIZE)
    throw InvalidValue(fmt::format("Invalid key length {}. Expected {}.", key.size(), KEY_SIZE));
  if (nonce.size() != NONCE_SIZE)
    throw InvalidValue(
        fmt::format("Invalid nonce length {}. Expected {}.", nonce.size(), NONCE_SIZE));
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Starts an AEAD operation and feeds the associated data.
CipherCtx start(bool encrypt, std::string_view key, std::string_view nonce,
                const std::optional<std::string>& aad) {
  auto ctx = new_ctx();
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: the cipher is chosen first, then the nonce length is set on it, and only
  // then are key and nonce loaded.
  if (init(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, NONCE_SIZE, nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
    throw std::runtime_error("Cannot initialise ChaCha20-Poly1305");
  // A null output pointer marks the input as associated data: it is authenticated but produces no
  // output. It has to go in before any message bytes. Empty associated data is treated the same as
  // none.
  if (aad && !aad->empty()) {
    int len = 0;
    auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
    if (update(ctx.get(), nullptr, &len, bytes(*aad), static_cast<int>(aad->size())) != 1)
      throw std::runtime_error("Cannot process associated data");
  }
  return ctx;
}

}  // namespace

std::string random_bytes(std::size_t size) {
  std::string out(size, '\0');
  // Size 0 gives an empty string without asking the random source.
  if (size && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1)
    throw std::runtime_error("The secure random source failed");
  return out;
}

std::string generate_key() { return random_bytes(KEY_SIZE); }
std::string generate_nonce() { return random_bytes(NONCE_SIZE); }

std::pair<std::string, std::string> generate_key_base64() {
  auto key = generate_key();
  return {key, base64_encode(key)};
}

std::pair<std::string, std::string> generate_nonce_base64() {
  auto nonce = generate_nonce();
  return {nonce, base64_encode(nonce)};
}

std::string encrypt_chacha20_poly1305(std::string_view key, std::string_view plaintext,
                                      std::string_view nonce,
                                      const std::optional<std::string>& associated_data) {
  check_lengths(key, nonce);
  auto ctx = start(true, key, nonce, associated_data);
  // The ciphertext is as long as the plaintext, so 5 bytes of plaintext give 5 + 16 = 21 bytes of
  // output. The tag can be fetched only after the final step, and it is written straight behind
  // the ciphertext.
  std::string out(plaintext.size() + TAG_SIZE, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, dst + len + tail) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 encryption failed");
  out.resize(static_cast<std::size_t>(len + tail) + TAG_SIZE);
  return out;
}

std::string decrypt_chacha20_poly1305(std::string_view key, std::string_view nonce,
                                      std::string_view ciphertext,
                                      const std::optional<std::string>& associated_data) {
  check_lengths(key, nonce);
  // Anything shorter than a tag cannot be a message, and the subtraction below would wrap around.
  // Exactly 16 bytes is valid and means an empty plaintext.
  if (ciphertext.size() < TAG_SIZE) throw InvalidTag();
  auto body = ciphertext.substr(0, ciphertext.size() - TAG_SIZE);
  std::string tag(ciphertext.substr(body.size()));
  auto ctx = start(false, key, nonce, associated_data);
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  if (EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag.data()) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 decryption failed");
  // The tag comparison happens here, so until this succeeds the bytes in `out` are unauthenticated
  // and must not leave the function.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) throw InvalidTag();
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::string base64_encode(std::string_view data) {
  // Each started group of 3 bytes becomes 4 characters: 32 bytes give 4 * (34 / 3) = 44. The zero
  // byte that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data),
                          static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw InvalidValue("Invalid base64 text");
  // EVP_DecodeBlock tolerates surrounding whitespace, so the alphabet is checked here first. "="
  // is accepted only as the last character, or as the second last when the last is "=" too.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '='));
    if (!ok) throw InvalidValue("Invalid base64 text");
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                          static_cast<int>(text.size()));
  if (n < 0) throw InvalidValue("Invalid base64 text");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t pad = 0;
  // "QQ==" decodes to 3 bytes, of which 2 are padding, leaving 1. "QUI=" leaves 2.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) {
    if (ctx_->md) EVP_MD_CTX_free(ctx_->md);
    throw ZelvornException("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_->md); }

void Sha256::update(const void* data, std::size_t size) {
  if (size && EVP_DigestUpdate(ctx_->md, data, size) != 1) throw ZelvornException("SHA-256 failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_->md, digest, &length) != 1) throw ZelvornException("SHA-256 failed");
  return to_hex(digest, length);
}

std::string Sha256::of(const void* data, std::size_t size) {
  Sha256 sha;
  sha.update(data, size);
  return sha.hex();
}

std::string Sha256::to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return Sha256::of(bytes); }

std::string sha256_file_hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFound("File not found: " + path);
  Sha256 sha;
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.hex();
}

}  // namespace zelvorn::api
