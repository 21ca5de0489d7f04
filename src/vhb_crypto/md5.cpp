/* MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). MD5 signs SMB1 messages; HMAC-MD5
 * carries NTLMv2. The HMAC pad blocks are compressed straight into the state
 * and kept out of `len`, so finishing adds their 512 bits to the length. */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

static const uint32_t MD5_T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
#ifndef VHB_TEST_BREAK_MD5
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
#else
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d392,
#endif
};

static const int MD5_S[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

static inline uint32_t rotl32(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

static void md5_block(vhb_md5_ctx *c, const uint8_t *p) {
  uint32_t m[16];
  for (int i = 0; i < 16; i++)
    m[i] = (uint32_t)p[4 * i] | (uint32_t)p[4 * i + 1] << 8 | (uint32_t)p[4 * i + 2] << 16 |
           (uint32_t)p[4 * i + 3] << 24;
  uint32_t a = c->a, b = c->b, cc = c->c, d = c->d;
  for (int i = 0; i < 64; i++) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & cc) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & cc);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ cc ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = cc ^ (b | ~d);
      g = (7 * i) & 15;
    }
    const uint32_t t = d;
    d = cc;
    cc = b;
    b = b + rotl32(a + f + MD5_T[i] + m[g], MD5_S[(i >> 4) * 4 + (i & 3)]);
    a = t;
  }
  c->a += a, c->b += b, c->c += cc, c->d += d;
}

static void md5_init(vhb_md5_ctx *c) {
  c->a = 0x67452301, c->b = 0xefcdab89, c->c = 0x98badcfe, c->d = 0x10325476;
  c->len = 0;
  c->n = 0;
}

static void md5_update(vhb_md5_ctx *c, const void *d, size_t n) {
  const uint8_t *p = (const uint8_t *)d;
  if (!n) return;
  c->len += n;
  if (c->n) {
    size_t k = 64 - c->n < n ? 64 - c->n : n;
    memcpy(c->buf + c->n, p, k);
    c->n += k, p += k, n -= k;
    if (c->n < 64) return;
    md5_block(c, c->buf);
    c->n = 0;
  }
  for (; n >= 64; n -= 64, p += 64) md5_block(c, p);
  if (n) memcpy(c->buf, p, n);
  c->n = n;
}

/* Writes the 64-bit little-endian bit count that ends the padding. */
static void md5_len(uint8_t *dst, uint64_t bits) {
  for (int i = 0; i < 8; i++) dst[i] = (uint8_t)(bits >> (8 * i));
}

/* `pre_bits` counts data compressed outside `len` (an HMAC pad block). */
static void md5_finish(vhb_md5_ctx *c, uint64_t pre_bits, uint8_t out[16]) {
  const uint64_t bits = c->len * 8 + pre_bits;
  c->buf[c->n++] = 0x80;
  if (c->n > 56) {
    memset(c->buf + c->n, 0, 64 - c->n);
    md5_block(c, c->buf);
    c->n = 0;
  }
  memset(c->buf + c->n, 0, 56 - c->n);
  md5_len(c->buf + 56, bits);
  md5_block(c, c->buf);
  const uint32_t w[4] = {c->a, c->b, c->c, c->d};
  for (int i = 0; i < 16; i++) out[i] = (uint8_t)(w[i / 4] >> (8 * (i % 4)));
}

void vhb_md5_init(vhb_md5_ctx *c) { md5_init(c); }

void vhb_md5_update(vhb_md5_ctx *c, const void *d, size_t n) { md5_update(c, d, n); }

void vhb_md5_final(vhb_md5_ctx *c, uint8_t out[16]) {
  md5_finish(c, 0, out);
  vhb_wipe(c, sizeof *c);
}

void vhb_md5(const void *d, size_t n, uint8_t out[16]) {
  vhb_md5_ctx c;
  md5_init(&c);
  md5_update(&c, d, n);
  md5_finish(&c, 0, out);
}

void vhb_hmacmd5_init(vhb_hmacmd5_ctx *c, const void *key, size_t klen) {
  uint8_t k[64] = {}, ipad[64];
  if (klen > 64)
    vhb_md5(key, klen, k);
  else if (klen)
    memcpy(k, key, klen);
  for (int i = 0; i < 64; i++) {
    ipad[i] = k[i] ^ 0x36;
    c->opad[i] = k[i] ^ 0x5c;
  }
  md5_init(&c->in);
  md5_block(&c->in, ipad);
  md5_init(&c->out);
  vhb_wipe(k, sizeof k);
  vhb_wipe(ipad, sizeof ipad);
}

void vhb_hmacmd5_update(vhb_hmacmd5_ctx *c, const void *d, size_t n) {
  md5_update(&c->in, d, n);
}

void vhb_hmacmd5_final(vhb_hmacmd5_ctx *c, uint8_t out[16]) {
  uint8_t ih[16];
#ifndef VHB_TEST_BREAK_HMACMD5
  md5_finish(&c->in, 512, ih);
#else
  md5_finish(&c->in, 0, ih);
#endif
  md5_init(&c->out);
  md5_block(&c->out, c->opad);
  md5_update(&c->out, ih, sizeof ih);
  md5_finish(&c->out, 512, out);
  vhb_wipe(ih, sizeof ih);
  vhb_wipe(c, sizeof *c);
}

void vhb_hmacmd5(const void *key, size_t klen, const void *d, size_t n, uint8_t out[16]) {
  vhb_hmacmd5_ctx c;
  vhb_hmacmd5_init(&c, key, klen);
  vhb_hmacmd5_update(&c, d, n);
  vhb_hmacmd5_final(&c, out);
}
