/* Helpers for the NTLM and SPNEGO tests: hex, independent reference hashes
 * from OpenSSL (MD4 through its legacy provider), a UTF-16 encoder of the
 * test's own, and a guard that pins the client challenge for one test. */
#ifndef VHB_NTLM_TEST_UTIL_H
#define VHB_NTLM_TEST_UTIL_H

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/hex.h"

#include "vhb_ntlm/vhb_ntlm.h"

namespace ntlm_test {

using vhbtest::Bytes;
using vhbtest::hex;
using vhbtest::unhex;


inline Bytes cat(const Bytes &a, const Bytes &b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

inline Bytes buf_bytes(const vhb_buf &b) {
  return b.n ? Bytes(reinterpret_cast<const uint8_t *>(b.p),
                     reinterpret_cast<const uint8_t *>(b.p) + b.n)
             : Bytes();
}

/* UTF-16LE of a u"" literal: the compiler's encoding, not the library's. */
inline Bytes u16le(const std::u16string &s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back((uint8_t)(c & 0xFF));
    b.push_back((uint8_t)(c >> 8));
  }
  return b;
}

inline bool load_legacy() {
  static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  return legacy != nullptr && deflt != nullptr;
}

inline Bytes ossl_md4(const Bytes &d) {
  load_legacy();
  Bytes out;
  EVP_MD *md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (!md) return out;
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(d.data(), d.size(), buf, &len, md, nullptr) == 1) out.assign(buf, buf + len);
  EVP_MD_free(md);
  return out;
}

inline Bytes ossl_hmac_md5(const Bytes &key, const Bytes &d) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_md5(), key.data(), (int)key.size(), d.data(), d.size(), buf, &len)) return {};
  return Bytes(buf, buf + len);
}

/* NTOWFv2 from first principles: HMAC-MD5(MD4(pass), upper(user) || domain),
 * the user upper-cased by the caller. */
inline Bytes ref_ntowfv2(const std::u16string &upper_user, const std::u16string &dom,
                         const std::u16string &pass) {
  return ossl_hmac_md5(ossl_md4(u16le(pass)), cat(u16le(upper_user), u16le(dom)));
}

/* Pins the client challenge for the lifetime of the guard. */
struct FixedClientChallenge {
  explicit FixedClientChallenge(const Bytes &cc) { vhb_ntlm_test_fix_client_challenge(cc.data()); }
  ~FixedClientChallenge() { vhb_ntlm_test_fix_client_challenge(nullptr); }
  FixedClientChallenge(const FixedClientChallenge &) = delete;
  FixedClientChallenge &operator=(const FixedClientChallenge &) = delete;
};

/* Owns a vhb_buf for one test. */
struct Buf {
  vhb_buf b{};
  ~Buf() { vhb_buf_free(&b); }
  Bytes bytes() const { return buf_bytes(b); }
};

inline uint16_t le16(const uint8_t *p) {
  return (uint16_t)(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t le64(const uint8_t *p) {
  return (uint64_t)le32(p) | ((uint64_t)le32(p + 4) << 32);
}

/* MS-NLMP 4.2.4 NTLMv2 example. */
inline const Bytes &nlmp_server_challenge() {
  static const Bytes v = unhex("0123456789abcdef");
  return v;
}
inline const Bytes &nlmp_client_challenge() {
  static const Bytes v = unhex("aaaaaaaaaaaaaaaa");
  return v;
}
inline const Bytes &nlmp_target_info() {
  static const Bytes v =
      unhex("02000c00 44006f006d00610069006e00 01000c00 530065007200760065007200 00000000");
  return v;
}
/* Its CHALLENGE message (target name "Server"; AV pairs NbDomainName
 * "Domain", NbComputerName "Server", EOL). */
inline const Bytes &nlmp_challenge_msg() {
  static const Bytes v = cat(unhex("4e544c4d53535000 02000000 0c000c00 38000000 33828ae2"
                                   "0123456789abcdef 0000000000000000 24002400 44000000"
                                   "060070170000000f 530065007200760065007200"),
                             nlmp_target_info());
  return v;
}
/* The example's time stamp is FILETIME 0, i.e. 1601-01-01. */
constexpr long long NLMP_UNIX_TIME = -11644473600LL;

}  // namespace ntlm_test

#endif
