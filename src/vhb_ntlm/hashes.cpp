/* The NT and NTLMv2 password hashes, the NTLMv2 proof and session base key,
 * and the FILETIME time stamp. The client builders and the server-side
 * AUTHENTICATE check both derive their keys here, so the two always agree. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_ntlm/vhb_ntlm.h"

/* 100 ns intervals from 1601-01-01 to 1970-01-01. */
constexpr uint64_t HASH_EPOCH_1601 = 116444736000000000ull;
constexpr uint64_t HASH_TICKS_PER_SEC = 10000000ull;

/* UTF-16LE of a name of at most VHB_NTLM_NAME_MAX bytes, ASCII letters
 * upper-cased when asked (the NTLMv2 hash upper-cases the user only). */
static int hash_name_u16(const char *s, int upper, uint8_t *out, size_t cap, size_t *len) {
  char tmp[VHB_NTLM_NAME_MAX + 1];
  const size_t n = strnlen(s, sizeof tmp);
  if (n > VHB_NTLM_NAME_MAX) return -1;
  for (size_t i = 0; i < n; i++) {
    const char c = s[i];
    tmp[i] = upper && c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
  }
  tmp[n] = '\0';
  return vhb_utf8_to_utf16le(tmp, out, cap, len);
}

int vhb_ntlm_hashes_dom(const char *user, const char *dom, const char *pass, uint8_t ntlmhash[16],
                        uint8_t ntv2hash[16]) {
  memset(ntlmhash, 0, 16);
  memset(ntv2hash, 0, 16);
  if (!user || !pass) return -1;
  uint8_t u16[2 * VHB_NTLM_NAME_MAX], d16[2 * VHB_NTLM_NAME_MAX];
  size_t un = 0, dn = 0;
  if (hash_name_u16(user, 1, u16, sizeof u16, &un) != 0) return -1;
  if (dom && hash_name_u16(dom, 0, d16, sizeof d16, &dn) != 0) return -1;
  if (strnlen(pass, VHB_NTLM_PASS_MAX + 1) > VHB_NTLM_PASS_MAX) return -1;

  uint8_t pw16[2 * VHB_NTLM_PASS_MAX];
  size_t pn = 0;
  if (vhb_utf8_to_utf16le(pass, pw16, sizeof pw16, &pn) != 0) {
    vhb_wipe(pw16, sizeof pw16);
    return -1;
  }
  vhb_md4(pw16, pn, ntlmhash);
  vhb_wipe(pw16, sizeof pw16);

  vhb_hmacmd5_ctx c;
  vhb_hmacmd5_init(&c, ntlmhash, 16);
  vhb_hmacmd5_update(&c, u16, un);
  vhb_hmacmd5_update(&c, d16, dn);
  vhb_hmacmd5_final(&c, ntv2hash);
  return 0;
}

void vhb_ntlm_v2_proof(const uint8_t ntv2hash[16], const uint8_t server_chal[8],
                       const uint8_t *blob, size_t blob_len, uint8_t proof[16]) {
  vhb_hmacmd5_ctx c;
  vhb_hmacmd5_init(&c, ntv2hash, 16);
  vhb_hmacmd5_update(&c, server_chal, 8);
  vhb_hmacmd5_update(&c, blob, blob_len);
  vhb_hmacmd5_final(&c, proof);
}

void vhb_ntlm_v2_base_key(const uint8_t ntv2hash[16], const uint8_t proof[16],
                          uint8_t session_key[16]) {
  vhb_hmacmd5(ntv2hash, 16, proof, 16, session_key);
}

uint64_t vhb_ntlm_time(long long unix_sec) {
  /* Unsigned arithmetic: times before 1970 (down to 1601) come out right and
   * nothing overflows into undefined behaviour. */
  return (uint64_t)unix_sec * HASH_TICKS_PER_SEC + HASH_EPOCH_1601;
}
