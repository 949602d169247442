/*
 * Creates RSA key pairs as files for SSH use and waits for keys registered with the platform to
 * become active. generate_keys() picks the directory, reuses a complete pair found there, or else
 * generates a key with OpenSSL and writes a PEM private half and an OpenSSH public half. The
 * returned KeyPair owns the directory of a temporary pair and deletes it on destruction, so the
 * object must live as long as its files are needed. wait_for_ssh_keys() is independent of this and
 * polls the API.
 */
#include "api/ssh_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/signals.hpp"
#include "api/crypto.hpp"
#include "api/entities.hpp"
#include "cli/errors.hpp"
#include "cli/files.hpp"
#include "cli/paths.hpp"

namespace zelvorn::api {

namespace fs = std::filesystem;

std::string generate_random_ssh_key_name(const std::string& prefix) {
  // Four random bytes become eight hex digits, so prefix "key" gives a name like "key_0a1b2c3d".
  const std::string bytes = api::random_bytes(4);
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return prefix + "_" + hex;
}

namespace {

// Takes the free function as a template argument, so the smart pointers below need no stored
// function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
// BIO_free returns an int and so does not fit Deleter's void signature; this wrapper drops the
// result.
void bio_free(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, bio_free>>;

[[noreturn]] void crypto_failure(const char* what) {
  throw ZelvornException(fmt::format("RSA key generation failed: {}", what));
}

PkeyPtr generate_rsa_2048() {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) crypto_failure("context");
  // The public exponent defaults to 65537.
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) crypto_failure("key size");
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0 || !key) crypto_failure("generate");
  return PkeyPtr(key);
}

std::string private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) crypto_failure("buffer");
  // Unencrypted PKCS #8 ("BEGIN PRIVATE KEY").
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    crypto_failure("PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into a string before `bio` is
  // freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// SSH wire format: a 4-byte big-endian length, then the bytes.
void put_string(std::string& out, const std::string& bytes) {
  // "ssh-rsa" has 7 bytes and is preceded by 00 00 00 07.
  const auto n = static_cast<std::uint32_t>(bytes.size());
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += bytes;
}

std::string mpint(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  // With `raw` null on entry, OpenSSL allocates the number and the caller owns it, hence the
  // BnPtr.
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1 || !raw) crypto_failure(name);
  BnPtr bn(raw);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
  // A positive number whose top bit is set gets a leading zero byte.
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  return bytes;
}

std::string openssh_public_key(EVP_PKEY* key) {
  std::string blob;
  // The order is fixed by the ssh-rsa format: type name, exponent, modulus. Swapping the last two
  // would give a key that SSH cannot use.
  put_string(blob, "ssh-rsa");
  put_string(blob, mpint(key, "e"));
  put_string(blob, mpint(key, "n"));
  return "ssh-rsa " + api::base64_encode(blob);
}

// Replaces `path` by a new file created with `mode` (never wider at any
// moment) holding `content`.
void write_new_file(const fs::path& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  fs::remove(path, ec);
  // O_EXCL makes the open fail if something reappeared at the path after the removal, so the
  // content always goes into a file created here with `mode`. The umask can only narrow that mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) throw ZelvornException(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw ZelvornException(fmt::format("Cannot write {}: {}", path.string(), std::strerror(err)));
    }
    // write() may accept only part of the data, so the next round continues from the new offset.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw ZelvornException(fmt::format("Cannot write {}: {}", path.string(), std::strerror(errno)));
}


}  // namespace

KeyPair::KeyPair(KeyPair&& other) noexcept
    : private_key(std::move(other.private_key)),
      public_key(std::move(other.public_key)),
      temporary_dir_(std::exchange(other.temporary_dir_, {})) {}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
  if (this != &other) {
    // `old` takes over this object's current directory and deletes it at the end of the block,
    // after the new values are in place.
    KeyPair old(std::move(*this));
    private_key = std::move(other.private_key);
    public_key = std::move(other.public_key);
    temporary_dir_ = std::exchange(other.temporary_dir_, {});
  }
  return *this;
}

KeyPair::~KeyPair() {
  if (!temporary_dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(temporary_dir_, ec);
  }
}

KeyPair generate_keys(const std::string& key_pair_name, bool permanent, const std::optional<fs::path>& key_dir) {
  // The name becomes a file name inside `dir`; a slash, as in "../id", would lead outside it.
  if (key_pair_name.empty() || key_pair_name == "." || key_pair_name == ".." ||
      key_pair_name.find('/') != std::string::npos)
    throw InvalidValue(fmt::format("Invalid key pair name: '{}'", key_pair_name));
  KeyPair pair;
  fs::path dir;
  if (permanent) {
    dir = key_dir ? *key_dir : fs::path(cli::home_dir()) / ".ssh";
    if (!fs::exists(dir)) {
      fs::create_directories(dir);
      // Only a newly created default directory is restricted to its owner; a directory the caller
      // chose keeps its permissions.
      if (!key_dir) fs::permissions(dir, fs::perms::owner_all);
    }
  } else {
    dir = cli::make_private_temp_dir("zelvorn-ssh-");
    // Recorded before any key is made, so that an exception further down still removes the
    // directory through the destructor.
    pair.temporary_dir_ = dir;
  }
  pair.private_key = dir / key_pair_name;
  pair.public_key = dir / (key_pair_name + ".pub");
  // Only a complete pair is reused. If one half is missing, both are written anew, since halves
  // from different keys would not match.
  if (fs::exists(pair.private_key) && fs::exists(pair.public_key)) return pair;

  const PkeyPtr key = generate_rsa_2048();
  write_new_file(pair.private_key, private_key_pem(key.get()), 0600);
  write_new_file(pair.public_key, openssh_public_key(key.get()), 0644);
  return pair;
}

void wait_for_ssh_keys(api::CollectionBaseClient& client, std::vector<nlohmann::ordered_json> ssh_keys,
                       double check_interval, int attempts) {
  int count = 0;
  for (;;) {
    bool all_active = true;
    // A key without a status counts as not active, and an empty list returns at once without
    // sleeping or calling the API.
    for (const auto& key : ssh_keys) {
      if (!key.contains("status") || key["status"] != "ACTIVE") {
        all_active = false;
        break;
      }
    }
    if (all_active) return;
    cli::StopSignals stop;
    stop.sleep(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(check_interval)));
    stop.check();
    // `ssh_keys` is the function's own copy, so entries are refreshed in place without touching
    // the caller's. Each needs a "uuid" string, or at() or get() throws.
    for (auto& key : ssh_keys) key = api::get_entity(client, SSH_KEYS_COLLECTION, key.at("uuid").get<std::string>());
    // With `attempts` 2, the third round of refreshes ends in this exception.
    if (++count > attempts) throw ZelvornException("Timeout waiting for waiting ACTIVE status for ssh keys");
  }
}

}  // namespace zelvorn::api
