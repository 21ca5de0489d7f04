/* MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). MD5 signs SMB1 messages; HMAC-MD5
 * carries NTLMv2. The HMAC pad blocks are compressed straight into the state
 * and kept out of `len`, so finishing adds their 512 bits to the length. */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

/* Signing digests every byte of every message, so the compression function is
 * written out step by step: round constants and shifts as immediates, message
 * words loaded straight from the input (at any alignment), and each round
 * function arranged so that as little of it as possible waits for b, the
 * word the previous step has just produced. */

#ifndef VHB_TEST_BREAK_MD5
#define MD5_T63 0xeb86d391u
#else
#define MD5_T63 0xeb86d392u
#endif

static inline uint32_t rotl32(uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

/* Little-endian word at p: one load where the target reads little-endian. */
static inline uint32_t ld32(const uint8_t *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
#else
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
#endif
}

/* Hides x's value from the optimiser. Without it clang reassociates each
 * step's sum to add the round constant last, after the round function,
 * which puts one more addition on the chain from step to step. */
static inline uint32_t md5_early(uint32_t x) {
#if defined(__GNUC__)
  __asm__("" : "+r"(x));
#endif
  return x;
}

/* a = b + ((a + fn(b, c, d) + m[k] + t) <<< s). Everything that does not
 * depend on b, the previous step's result, is summed first. */
#define MD5_STEP(early, late, a, b, c, d, k, t, s)                           \
  do {                                                                       \
    a = md5_early(a + ld32(p + 4 * (k)) + (uint32_t)(t) + (early)) + (late); \
    a = rotl32(a, s) + b;                                                    \
  } while (0)

/* F = (b & c) | (~b & d), as d ^ (b & (c ^ d)): c ^ d is ready early. */
#define MD5_F(a, b, c, d, k, t, s) MD5_STEP(0, d ^ (b & (c ^ d)), a, b, c, d, k, t, s)
/* G = (b & d) | (c & ~d): the two halves share no bits, so they are added
 * separately and c & ~d goes in before b is known. */
#define MD5_G(a, b, c, d, k, t, s) MD5_STEP(c & ~d, b & d, a, b, c, d, k, t, s)
/* H = b ^ c ^ d, with c ^ d ready early. */
#define MD5_H(a, b, c, d, k, t, s) MD5_STEP(0, b ^ (c ^ d), a, b, c, d, k, t, s)
/* I = c ^ (b | ~d), with ~d ready early. */
#define MD5_I(a, b, c, d, k, t, s) MD5_STEP(0, c ^ (b | ~d), a, b, c, d, k, t, s)

/* Compresses `blocks` consecutive 64-byte blocks at p, keeping the state in
 * locals across them. */
static void md5_blocks(vhb_md5_ctx *ctx, const uint8_t *p, size_t blocks) {
  uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  for (; blocks; blocks--, p += 64) {
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    MD5_F(a, b, c, d, 0, 0xd76aa478, 7);
    MD5_F(d, a, b, c, 1, 0xe8c7b756, 12);
    MD5_F(c, d, a, b, 2, 0x242070db, 17);
    MD5_F(b, c, d, a, 3, 0xc1bdceee, 22);
    MD5_F(a, b, c, d, 4, 0xf57c0faf, 7);
    MD5_F(d, a, b, c, 5, 0x4787c62a, 12);
    MD5_F(c, d, a, b, 6, 0xa8304613, 17);
    MD5_F(b, c, d, a, 7, 0xfd469501, 22);
    MD5_F(a, b, c, d, 8, 0x698098d8, 7);
    MD5_F(d, a, b, c, 9, 0x8b44f7af, 12);
    MD5_F(c, d, a, b, 10, 0xffff5bb1, 17);
    MD5_F(b, c, d, a, 11, 0x895cd7be, 22);
    MD5_F(a, b, c, d, 12, 0x6b901122, 7);
    MD5_F(d, a, b, c, 13, 0xfd987193, 12);
    MD5_F(c, d, a, b, 14, 0xa679438e, 17);
    MD5_F(b, c, d, a, 15, 0x49b40821, 22);

    MD5_G(a, b, c, d, 1, 0xf61e2562, 5);
    MD5_G(d, a, b, c, 6, 0xc040b340, 9);
    MD5_G(c, d, a, b, 11, 0x265e5a51, 14);
    MD5_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
    MD5_G(a, b, c, d, 5, 0xd62f105d, 5);
    MD5_G(d, a, b, c, 10, 0x02441453, 9);
    MD5_G(c, d, a, b, 15, 0xd8a1e681, 14);
    MD5_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
    MD5_G(a, b, c, d, 9, 0x21e1cde6, 5);
    MD5_G(d, a, b, c, 14, 0xc33707d6, 9);
    MD5_G(c, d, a, b, 3, 0xf4d50d87, 14);
    MD5_G(b, c, d, a, 8, 0x455a14ed, 20);
    MD5_G(a, b, c, d, 13, 0xa9e3e905, 5);
    MD5_G(d, a, b, c, 2, 0xfcefa3f8, 9);
    MD5_G(c, d, a, b, 7, 0x676f02d9, 14);
    MD5_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

    MD5_H(a, b, c, d, 5, 0xfffa3942, 4);
    MD5_H(d, a, b, c, 8, 0x8771f681, 11);
    MD5_H(c, d, a, b, 11, 0x6d9d6122, 16);
    MD5_H(b, c, d, a, 14, 0xfde5380c, 23);
    MD5_H(a, b, c, d, 1, 0xa4beea44, 4);
    MD5_H(d, a, b, c, 4, 0x4bdecfa9, 11);
    MD5_H(c, d, a, b, 7, 0xf6bb4b60, 16);
    MD5_H(b, c, d, a, 10, 0xbebfbc70, 23);
    MD5_H(a, b, c, d, 13, 0x289b7ec6, 4);
    MD5_H(d, a, b, c, 0, 0xeaa127fa, 11);
    MD5_H(c, d, a, b, 3, 0xd4ef3085, 16);
    MD5_H(b, c, d, a, 6, 0x04881d05, 23);
    MD5_H(a, b, c, d, 9, 0xd9d4d039, 4);
    MD5_H(d, a, b, c, 12, 0xe6db99e5, 11);
    MD5_H(c, d, a, b, 15, 0x1fa27cf8, 16);
    MD5_H(b, c, d, a, 2, 0xc4ac5665, 23);

    MD5_I(a, b, c, d, 0, 0xf4292244, 6);
    MD5_I(d, a, b, c, 7, 0x432aff97, 10);
    MD5_I(c, d, a, b, 14, 0xab9423a7, 15);
    MD5_I(b, c, d, a, 5, 0xfc93a039, 21);
    MD5_I(a, b, c, d, 12, 0x655b59c3, 6);
    MD5_I(d, a, b, c, 3, 0x8f0ccc92, 10);
    MD5_I(c, d, a, b, 10, 0xffeff47d, 15);
    MD5_I(b, c, d, a, 1, 0x85845dd1, 21);
    MD5_I(a, b, c, d, 8, 0x6fa87e4f, 6);
    MD5_I(d, a, b, c, 15, 0xfe2ce6e0, 10);
    MD5_I(c, d, a, b, 6, 0xa3014314, 15);
    MD5_I(b, c, d, a, 13, 0x4e0811a1, 21);
    MD5_I(a, b, c, d, 4, 0xf7537e82, 6);
    MD5_I(d, a, b, c, 11, 0xbd3af235, 10);
    MD5_I(c, d, a, b, 2, 0x2ad7d2bb, 15);
    MD5_I(b, c, d, a, 9, MD5_T63, 21);

    a += a0, b += b0, c += c0, d += d0;
  }
  ctx->a = a, ctx->b = b, ctx->c = c, ctx->d = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP
#undef MD5_T63

static void md5_block(vhb_md5_ctx *c, const uint8_t *p) {
  md5_blocks(c, p, 1);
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
  if (n >= 64) {
    md5_blocks(c, p, n / 64);
    p += n & ~(size_t)63;
    n &= 63;
  }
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

void vhb_md5_init(vhb_md5_ctx *c) {
  md5_init(c);
}

void vhb_md5_update(vhb_md5_ctx *c, const void *d, size_t n) {
  md5_update(c, d, n);
}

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
