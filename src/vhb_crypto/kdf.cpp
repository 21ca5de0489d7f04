/* NIST SP 800-108 counter-mode key derivation on HMAC-SHA256, in the layout
 * SMB 3.x uses: counter, label with its NUL, context, and L fixed at 128 bits
 * whatever the output length (so longer outputs extend shorter ones). */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

void vhb_kdf_ctr_hmacsha256(const void *key, size_t klen, const char *label, const void *context,
                            size_t clen, uint8_t *out, size_t outlen) {
#ifndef VHB_TEST_BREAK_KDF
  static const uint8_t L128[4] = {0, 0, 0, 0x80};
#else
  static const uint8_t L128[4] = {0, 0, 1, 0x00};
#endif
  const size_t llen = label ? strlen(label) + 1 : 0;
  uint8_t blk[32];
  uint32_t i = 1;
  for (size_t done = 0; done < outlen; done += sizeof blk, i++) {
    const uint8_t ctr[4] = {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i};
    vhb_hmac256_ctx h;
    vhb_hmac256_init(&h, key, klen);
    vhb_hmac256_update(&h, ctr, sizeof ctr);
    vhb_hmac256_update(&h, label, llen);
    vhb_hmac256_update(&h, context, clen);
    vhb_hmac256_update(&h, L128, sizeof L128);
    vhb_hmac256_final(&h, blk);
    const size_t k = outlen - done < sizeof blk ? outlen - done : sizeof blk;
    memcpy(out + done, blk, k);
  }
  vhb_wipe(blk, sizeof blk);
}
