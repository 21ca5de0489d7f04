/* The one call into the platform's random generator. arc4random_buf (bionic,
 * glibc 2.36 and the BSDs) seeds itself from the kernel and cannot fail, so
 * callers need no error path; it is safe from several threads at once (the
 * library keeps no state of its own here). Porting the library means
 * changing only this. */
#include <stdlib.h>

#include "vhb_ntlm/vhb_ntlm.h"

void vhb_random_bytes(void *p, size_t n) {
  if (p && n) arc4random_buf(p, n);
}
