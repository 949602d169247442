// libcrypto, opened on first use (see lazy.hpp). Its loading alone costs more
// than a hundred page faults, and most runs never encrypt or hash anything.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "cli/lazylib/lazy.hpp"

#ifndef ZELVORN_CRYPTO_SONAME
#define ZELVORN_CRYPTO_SONAME "libcrypto.so.3"
#endif
#define F(ret, name, params, args) ZELVORN_FORWARD(ZELVORN_CRYPTO_SONAME, ret, name, params, args)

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

F(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
F(void, EVP_MD_CTX_free, (EVP_MD_CTX * c), (c))
F(const EVP_MD*, EVP_sha1, (void), ())
F(int, EVP_DigestInit_ex, (EVP_MD_CTX * c, const EVP_MD* type, ENGINE* impl), (c, type, impl))
F(int, EVP_DigestUpdate, (EVP_MD_CTX * c, const void* d, size_t n), (c, d, n))
F(int, EVP_DigestFinal_ex, (EVP_MD_CTX * c, unsigned char* md, unsigned int* s), (c, md, s))
