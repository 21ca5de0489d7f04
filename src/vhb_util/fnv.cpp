/* 64-bit FNV-1a. The caller supplies the start value, so a hash can be
 * continued over several pieces; no offset basis is applied here. */
#include "vhb_util/vhb_util.h"

uint64_t vhb_fnv1a64(const void *p, size_t n, uint64_t h) {
  const unsigned char *s = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    h ^= s[i];
    h *= 0x100000001b3ull;
  }
  return h;
}
