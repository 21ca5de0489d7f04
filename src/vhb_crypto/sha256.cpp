/* SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), streaming and one-shot.
 * Here they back the counter-mode key derivation and the self-test. */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

// Computes SHA-256 digests and, on top of them, HMAC-SHA256 tags. Input of any length is cut into
// 64-byte blocks, with a partial block waiting in the context between calls, and each full block
// is folded into eight 32-bit state words. A context must be initialised, updated zero or more
// times and then finalised once. The HMAC context runs an inner hash over the message and keeps
// the outer pad until the end.
static const uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
#ifndef VHB_TEST_BREAK_SHA256
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
#else
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f3,
#endif
};

// The shift s must lie between 1 and 31, since 0 would shift a 32-bit value left by 32, which is
// undefined.
static inline uint32_t rotr32(uint32_t x, int s) {
  return (x >> s) | (x << (32 - s));
}

static void sha256_block(vhb_sha256_ctx *c, const uint8_t *p) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++)
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           (uint32_t)p[4 * i + 3];
  for (int i = 16; i < 64; i++) {
    const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3];
  uint32_t e = c->h[4], f = c->h[5], g = c->h[6], h = c->h[7];
  for (int i = 0; i < 64; i++) {
    const uint32_t t1 =
        h + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
    const uint32_t t2 =
        (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
    // Runs from h down so that each variable takes its neighbour's old value; e must use d before
    // the next line overwrites it.
    h = g, g = f, f = e, e = d + t1;
    d = cc, cc = b, b = a, a = t1 + t2;
  }
  c->h[0] += a, c->h[1] += b, c->h[2] += cc, c->h[3] += d;
  c->h[4] += e, c->h[5] += f, c->h[6] += g, c->h[7] += h;
}

void vhb_sha256_init(vhb_sha256_ctx *c) {
  static const uint32_t IV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(c->h, IV, sizeof IV);
  c->len = 0;
  c->n = 0;
}

// Between calls c->n stays below 64. With 60 bytes waiting and 10 arriving, 4 complete the block,
// it is hashed, and 6 are kept.
void vhb_sha256_update(vhb_sha256_ctx *c, const void *d, size_t n) {
  const uint8_t *p = (const uint8_t *)d;
  if (!n) return;
  c->len += n;
  if (c->n) {
    size_t k = 64 - c->n < n ? 64 - c->n : n;
    memcpy(c->buf + c->n, p, k);
    c->n += k, p += k, n -= k;
    // Falling through here would set c->n to the leftover 0 and lose the buffered bytes.
    if (c->n < 64) return;
    sha256_block(c, c->buf);
    c->n = 0;
  }
  for (; n >= 64; n -= 64, p += 64) sha256_block(c, p);
  if (n) memcpy(c->buf, p, n);
  c->n = n;
}

void vhb_sha256_final(vhb_sha256_ctx *c, uint8_t out[32]) {
  const uint64_t bits = c->len * 8;
  c->buf[c->n++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte tail plus 0x80 just fits at 56; a 56-byte tail
  // gives 57 and spills into an extra block.
  if (c->n > 56) {
    memset(c->buf + c->n, 0, 64 - c->n);
    sha256_block(c, c->buf);
    c->n = 0;
  }
  memset(c->buf + c->n, 0, 56 - c->n);
  for (int i = 0; i < 8; i++) c->buf[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
  sha256_block(c, c->buf);
  c->n = 0;
  // Big-endian output: byte 5 is h[1] >> 16.
  for (int i = 0; i < 32; i++) out[i] = (uint8_t)(c->h[i / 4] >> (24 - 8 * (i % 4)));
}

void vhb_sha256(const void *d, size_t n, uint8_t out[32]) {
  vhb_sha256_ctx c;
  vhb_sha256_init(&c);
  vhb_sha256_update(&c, d, n);
  vhb_sha256_final(&c, out);
}

void vhb_hmac256_init(vhb_hmac256_ctx *c, const void *key, size_t klen) {
  // Zero filling pads short keys, and the 32-byte digest of a long one, to the block size.
  uint8_t k[64] = {}, ipad[64];
  if (klen > 64)
    vhb_sha256(key, klen, k);
  else if (klen)
    memcpy(k, key, klen);
  for (int i = 0; i < 64; i++) {
    ipad[i] = k[i] ^ 0x36;
#ifndef VHB_TEST_BREAK_HMAC256
    c->opad[i] = k[i] ^ 0x5c;
#else
    c->opad[i] = k[i] ^ 0x5d;
#endif
  }
  vhb_sha256_init(&c->in);
  // The pad fills exactly one block, so message data starts on a block boundary.
  vhb_sha256_update(&c->in, ipad, sizeof ipad);
  vhb_sha256_init(&c->out);
  vhb_wipe(k, sizeof k);
  vhb_wipe(ipad, sizeof ipad);
}

void vhb_hmac256_update(vhb_hmac256_ctx *c, const void *d, size_t n) {
  vhb_sha256_update(&c->in, d, n);
}

void vhb_hmac256_final(vhb_hmac256_ctx *c, uint8_t out[32]) {
  uint8_t ih[32];
  vhb_sha256_final(&c->in, ih);
  vhb_sha256_init(&c->out);
  vhb_sha256_update(&c->out, c->opad, sizeof c->opad);
  vhb_sha256_update(&c->out, ih, sizeof ih);
  vhb_sha256_final(&c->out, out);
  vhb_wipe(ih, sizeof ih);
  // Erases the pad and both hash states, so the context needs a new init before reuse.
  vhb_wipe(c, sizeof *c);
}

void vhb_hmac256(const void *key, size_t klen, const void *d, size_t n, uint8_t out[32]) {
  vhb_hmac256_ctx c;
  vhb_hmac256_init(&c, key, klen);
  vhb_hmac256_update(&c, d, n);
  vhb_hmac256_final(&c, out);
}
