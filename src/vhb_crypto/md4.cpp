/* MD4 (RFC 1320), one-shot only: NTLM takes the NT password hash from it.
 * The input is usually a password, so the padded tail block and the message
 * words are wiped once used. */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

static inline uint32_t rotl32(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}
static inline uint32_t md4_f(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (~x & z);
}
static inline uint32_t md4_g(uint32_t x, uint32_t y, uint32_t z) {
  return (x & y) | (x & z) | (y & z);
}
static inline uint32_t md4_h(uint32_t x, uint32_t y, uint32_t z) {
  return x ^ y ^ z;
}

static const uint32_t MD4_K2 = 0x5a827999;
#ifndef VHB_TEST_BREAK_MD4
static const uint32_t MD4_K3 = 0x6ed9eba1;
#else
static const uint32_t MD4_K3 = 0x6ed9eba2;
#endif

static void md4_block(uint32_t st[4], const uint8_t *p) {
  static const int S1[4] = {3, 7, 11, 19}, S2[4] = {3, 5, 9, 13}, S3[4] = {3, 9, 11, 15};
  static const int X3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  uint32_t x[16];
  for (int i = 0; i < 16; i++)
    x[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
           (uint32_t)p[4 * i + 3] << 24;
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], t;
  /* Each step updates one word and the roles rotate (a,b,c,d) -> (d,new,b,c),
   * which after four steps brings every word back to its own name. */
  for (int i = 0; i < 16; i++) {
    t = rotl32(a + md4_f(b, c, d) + x[i], S1[i & 3]);
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; i++) {
    t = rotl32(a + md4_g(b, c, d) + x[(i & 3) * 4 + (i >> 2)] + MD4_K2, S2[i & 3]);
    a = d, d = c, c = b, b = t;
  }
  for (int i = 0; i < 16; i++) {
    t = rotl32(a + md4_h(b, c, d) + x[X3[i]] + MD4_K3, S3[i & 3]);
    a = d, d = c, c = b, b = t;
  }
  st[0] += a, st[1] += b, st[2] += c, st[3] += d;
  vhb_wipe(x, sizeof x);
}

void vhb_md4(const void *d, size_t n, uint8_t out[16]) {
  const uint8_t *p = (const uint8_t *)d;
  uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  size_t left = n;
  for (; left >= 64; left -= 64, p += 64) md4_block(st, p);
  uint8_t tail[128] = {};
  if (left) memcpy(tail, p, left);
  tail[left] = 0x80;
  const size_t tl = left < 56 ? 64 : 128;
  const uint64_t bits = (uint64_t)n * 8;
  for (int i = 0; i < 8; i++) tail[tl - 8 + i] = (uint8_t)(bits >> (8 * i));
  md4_block(st, tail);
  if (tl == 128) md4_block(st, tail + 64);
  for (int i = 0; i < 16; i++) out[i] = (uint8_t)(st[i / 4] >> (8 * (i % 4)));
  vhb_wipe(tail, sizeof tail);
  vhb_wipe(st, sizeof st);
}
