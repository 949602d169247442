// libcrypto, opened on first use (see lazy.hpp). Its loading alone costs more
// than a hundred page faults, and most runs never encrypt or hash anything.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>

#include "cli/lazylib/lazy.hpp"

// The RAND_bytes row, for example, becomes an extern "C" RAND_bytes(buf, num) whose static pointer
// is filled by symbol(ZELVORN_CRYPTO_SONAME, "RAND_bytes") on the first call and used directly on
// later ones. When symbol() throws, the static stays uninitialised, so the next call looks again.
// The exception leaves through the forwarder: a library that cannot be opened reaches the caller
// as a C++ exception and not as an OpenSSL error code.
#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_CRYPTO_SONAME, ret, name, params, args)

// Results come back unchanged, so callers check them by OpenSSL's own rules. A macro of the
// OpenSSL headers cannot be forwarded, but the function it calls can: BIO_ctrl has a row because
// BIO_get_mem_data() and its kin expand to it. Pointers from getters such as EVP_sha256() or
// EVP_chacha20_poly1305() belong to the library and are not freed. They can be handed to the Init
// rows because both rows resolve in the same opened library.
F(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))
F(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
F(int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))

F(EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), ())
F(void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX * c), (c))
F(int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * c, int type, int arg, void* ptr), (c, type, arg, ptr))
F(const EVP_CIPHER*, EVP_chacha20_poly1305, (void), ())
F(const EVP_CIPHER*, EVP_aes_128_cfb128, (void), ())
F(int, EVP_EncryptInit_ex,
  (EVP_CIPHER_CTX * c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv),
  (c, cipher, impl, key, iv))
F(int, EVP_EncryptUpdate, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl),
  (c, out, outl, in, inl))
F(int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl), (c, out, outl))
F(int, EVP_DecryptInit_ex,
  (EVP_CIPHER_CTX * c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv),
  (c, cipher, impl, key, iv))
F(int, EVP_DecryptUpdate, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl),
  (c, out, outl, in, inl))
F(int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl), (c, out, outl))
F(int, EVP_CipherInit_ex,
  (EVP_CIPHER_CTX * c, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key, const unsigned char* iv,
   int enc),
  (c, cipher, impl, key, iv, enc))
F(int, EVP_CipherUpdate, (EVP_CIPHER_CTX * c, unsigned char* out, int* outl, const unsigned char* in, int inl),
  (c, out, outl, in, inl))

F(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
F(void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))
F(const EVP_MD*, EVP_sha1, (void), ())
F(const EVP_MD*, EVP_sha256, (void), ())
F(int, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* type, ENGINE* impl), (c, type, impl))
F(int, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t n), (c, d, n))
F(int, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* s), (c, md, s))

// RSA key pairs for SSH.
F(EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name, (OSSL_LIB_CTX * l, const char* name, const char* q), (l, name, q))
F(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * c), (c))
F(int, EVP_PKEY_keygen_init, (EVP_PKEY_CTX * c), (c))
F(int, EVP_PKEY_CTX_set_rsa_keygen_bits, (EVP_PKEY_CTX * c, int bits), (c, bits))
F(int, EVP_PKEY_generate, (EVP_PKEY_CTX * c, EVP_PKEY** k), (c, k))
F(void, EVP_PKEY_free, (EVP_PKEY * k), (k))
F(int, EVP_PKEY_get_bn_param, (const EVP_PKEY* k, const char* name, BIGNUM** bn), (k, name, bn))
F(int, BN_num_bits, (const BIGNUM* a), (a))
F(int, BN_bn2bin, (const BIGNUM* a, unsigned char* to), (a, to))
F(void, BN_free, (BIGNUM * a), (a))
F(BIO*, BIO_new, (const BIO_METHOD* m), (m))
F(const BIO_METHOD*, BIO_s_mem, (void), ())
F(int, BIO_free, (BIO * b), (b))
F(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
F(int, PEM_write_bio_PrivateKey,
  (BIO * b, const EVP_PKEY* k, const EVP_CIPHER* enc, const unsigned char* kstr, int klen, pem_password_cb* cb, void* u),
  (b, k, enc, kstr, klen, cb, u))
