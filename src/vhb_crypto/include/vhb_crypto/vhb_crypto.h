/* The library's own cryptographic primitives: MD4, MD5, SHA-256, HMAC-MD5,
 * HMAC-SHA256, RC4, the SP 800-108 counter-mode KDF, constant-time compare,
 * wipe, and the known-answer self-test. Contexts are plain stack records. */
#ifndef VHB_CRYPTO_H
#define VHB_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

struct vhb_sha256_ctx {
  uint32_t h[8];
  uint64_t len;
  uint8_t buf[64];
  size_t n;
};

struct vhb_md5_ctx {
  uint32_t a, b, c, d;
  uint64_t len;
  uint8_t buf[64];
  size_t n;
};

struct vhb_hmac256_ctx {
  vhb_sha256_ctx in;
  vhb_sha256_ctx out;
  uint8_t opad[64];
};

struct vhb_hmacmd5_ctx {
  uint8_t opad[64];
  vhb_md5_ctx in;
  vhb_md5_ctx out;
};

struct vhb_rc4_ctx {
  uint8_t s[256];
  uint8_t i, j;
};

void vhb_sha256_init(vhb_sha256_ctx *c);
void vhb_sha256_update(vhb_sha256_ctx *c, const void *d, size_t n);
void vhb_sha256_final(vhb_sha256_ctx *c, uint8_t out[32]);
void vhb_sha256(const void *d, size_t n, uint8_t out[32]);

void vhb_hmac256_init(vhb_hmac256_ctx *c, const void *key, size_t klen);
void vhb_hmac256_update(vhb_hmac256_ctx *c, const void *d, size_t n);
void vhb_hmac256_final(vhb_hmac256_ctx *c, uint8_t out[32]);
void vhb_hmac256(const void *key, size_t klen, const void *d, size_t n, uint8_t out[32]);

/* Streaming MD5: lets SMB1 signing digest key, header and body in place. */
void vhb_md5_init(vhb_md5_ctx *c);
void vhb_md5_update(vhb_md5_ctx *c, const void *d, size_t n);
void vhb_md5_final(vhb_md5_ctx *c, uint8_t out[16]);
void vhb_md5(const void *d, size_t n, uint8_t out[16]);
void vhb_md4(const void *d, size_t n, uint8_t out[16]);

void vhb_hmacmd5_init(vhb_hmacmd5_ctx *c, const void *key, size_t klen);
void vhb_hmacmd5_update(vhb_hmacmd5_ctx *c, const void *d, size_t n);
void vhb_hmacmd5_final(vhb_hmacmd5_ctx *c, uint8_t out[16]);
void vhb_hmacmd5(const void *key, size_t klen, const void *d, size_t n, uint8_t out[16]);

/* klen must be at least 1; only the first 256 key bytes take part. */
void vhb_rc4_init(vhb_rc4_ctx *c, const void *key, size_t klen);
void vhb_rc4(vhb_rc4_ctx *c, void *d, size_t n);

void vhb_kdf_ctr_hmacsha256(const void *key, size_t klen, const char *label, const void *context,
                            size_t clen, uint8_t *out, size_t outlen);

int vhb_ct_equal(const void *a, const void *b, size_t n);
void vhb_wipe(void *p, size_t n);

/* 0 when every known-answer vector matches, else minus the number of the
 * first vector that failed (all vectors are computed either way). */
int vhb_selftest_run(void);

#endif
