/* RC4: the standard key schedule and generator. The server-side NTLM check
 * uses it to recover the session key a client sends encrypted. */
#include "vhb_crypto/vhb_crypto.h"

void vhb_rc4_init(vhb_rc4_ctx *c, const void *key, size_t klen) {
  const uint8_t *k = (const uint8_t *)key;
  for (int i = 0; i < 256; i++) c->s[i] = (uint8_t)i;
  uint8_t j = 0;
  for (size_t i = 0; i < 256; i++) {
    /* A zero-length key is a caller error; it mixes in nothing rather than dividing by zero. */
#ifndef VHB_TEST_BREAK_RC4
    j = (uint8_t)(j + c->s[i] + (klen ? k[i % klen] : 0));
#else
    j = (uint8_t)(j + c->s[i] + (klen ? k[i % klen] : 0) + 1);
#endif
    const uint8_t t = c->s[i];
    c->s[i] = c->s[j];
    c->s[j] = t;
  }
  c->i = 0;
  c->j = 0;
}

void vhb_rc4(vhb_rc4_ctx *c, void *d, size_t n) {
  uint8_t *p = (uint8_t *)d;
  uint8_t i = c->i, j = c->j;
  for (size_t x = 0; x < n; x++) {
    i = (uint8_t)(i + 1);
    j = (uint8_t)(j + c->s[i]);
    const uint8_t t = c->s[i];
    c->s[i] = c->s[j];
    c->s[j] = t;
    p[x] ^= c->s[(uint8_t)(c->s[i] + c->s[j])];
  }
  c->i = i;
  c->j = j;
}
