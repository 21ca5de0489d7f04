/* Constant-time comparison of secrets and the memory wipe. The wipe reads a
 * volatile hook on every call, so the compiler cannot prove the zero stores
 * dead and drop them; nothing in the library ever sets the hook. */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

static void (*volatile wipe_hook)(void *, size_t) = nullptr;

int vhb_ct_equal(const void *a, const void *b, size_t n) {
  const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
  unsigned acc = 0;
  for (size_t i = 0; i < n; i++) acc |= (unsigned)(x[i] ^ y[i]);
  /* acc is at most 0xff: acc - 1 borrows into bit 8 only when acc is zero. */
  return (int)(((acc - 1) >> 8) & 1);
}

void vhb_wipe(void *p, size_t n) {
  void (*hook)(void *, size_t) = wipe_hook;
  if (hook) {
    hook(p, n);
    return;
  }
  if (n) memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
