/* Helpers shared by the crypto tests: hex conversion and OpenSSL reference
 * computations (MD4 and RC4 come from OpenSSL's legacy provider). */
#ifndef VHB_CRYPTO_TEST_UTIL_H
#define VHB_CRYPTO_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/hex.h"

namespace crypto_test {

using vhbtest::Bytes;
using vhbtest::hex;
using vhbtest::unhex;


inline Bytes str(const std::string &s) {
  return Bytes(s.begin(), s.end());
}
inline Bytes rep(uint8_t v, size_t n) {
  return Bytes(n, v);
}

/* Loads the legacy provider (MD4, RC4) next to the default one; false when absent. */
inline bool load_legacy() {
  static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  return legacy != nullptr && deflt != nullptr;
}

/* OpenSSL digest by name; empty on failure so a comparison fails loudly. */
inline Bytes ossl_digest(const char *name, const Bytes &d) {
  load_legacy();
  Bytes out;
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) return out;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(d.data(), d.size(), buf, &len, md, nullptr) == 1) out.assign(buf, buf + len);
  EVP_MD_free(md);
  return out;
}

inline Bytes ossl_hmac(const EVP_MD *md, const Bytes &key, const Bytes &d) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char empty = 0;
  if (!HMAC(md, key.empty() ? &empty : key.data(), (int)key.size(), d.data(), d.size(), buf, &len))
    return {};
  return Bytes(buf, buf + len);
}

/* RC4 keystream applied to `d` under `key`; empty on failure. */
inline Bytes ossl_rc4(const Bytes &key, const Bytes &d) {
  load_legacy();
  Bytes out;
  EVP_CIPHER *ci = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  EVP_CIPHER_CTX *cx = EVP_CIPHER_CTX_new();
  int n = 0;
  Bytes buf(d.size() + 16);
  if (ci && cx && EVP_EncryptInit_ex2(cx, ci, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_key_length(cx, (int)key.size()) == 1 &&
      EVP_EncryptInit_ex2(cx, nullptr, key.data(), nullptr, nullptr) == 1 &&
      EVP_EncryptUpdate(cx, buf.data(), &n, d.data(), (int)d.size()) == 1 && (size_t)n == d.size())
    out.assign(buf.begin(), buf.begin() + n);
  EVP_CIPHER_CTX_free(cx);
  EVP_CIPHER_free(ci);
  return out;
}

}  // namespace crypto_test

#endif
