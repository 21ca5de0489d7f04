/* Storage growth behind the vhb_vec template: capacity doubles from 16
 * elements over realloc, every size computation checked for overflow, and a
 * failure leaves the old block and capacity as they were. */
#include <stdlib.h>

#include "vhb_util/vhb_util.h"

constexpr size_t VEC_FIRST_CAP = 16;

int vhb_vec_grow_raw(void **p, size_t *cap, size_t need, size_t elem) {
  if (need <= *cap) return 0;
  if (elem == 0) return -1;
  size_t c = *cap ? *cap : VEC_FIRST_CAP;
  while (c < need) {
    if (c > SIZE_MAX / 2) return -1;
    c *= 2;
  }
  if (c > SIZE_MAX / elem) return -1;
  void *q = realloc(*p, c * elem);
  if (!q) return -1;
  *p = q;
  *cap = c;
  return 0;
}

void vhb_vec_free_raw(void *p) {
  free(p);
}
