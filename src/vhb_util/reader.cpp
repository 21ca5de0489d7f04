/* The bounded reader over untrusted bytes. Each read checks what is left
 * first; a short read yields zeros or null and sets the sticky `bad` flag, so a
 * parser can run a series of reads and test `bad` once at the end. */
#include <string.h>

#include "vhb_util/vhb_util.h"

vhb_rd vhb_rd_make(const void *p, size_t n) {
  vhb_rd r{};
  if (!p) {
    r.bad = n != 0;
    return r;
  }
  r.p = static_cast<const uint8_t *>(p);
  r.n = n;
  return r;
}

size_t vhb_rd_left(const vhb_rd *r) {
  return r->bad ? 0 : r->n - r->off;
}

/* Claims the next len bytes: 0 with *q at them, or -1 with bad set. A bad
 * reader yields nothing more, so loops over vhb_rd_left() always end. */
static int rd_take(vhb_rd *r, size_t len, const uint8_t **q) {
  if (r->bad || !vhb_range_ok(r->off, len, r->n)) {
    r->bad = 1;
    *q = nullptr;
    return -1;
  }
  *q = r->p ? r->p + r->off : nullptr;
  r->off += len;
  return 0;
}

uint8_t vhb_rd_u8(vhb_rd *r) {
  const uint8_t *q;
  return rd_take(r, 1, &q) == 0 ? q[0] : 0;
}

uint16_t vhb_rd_u16(vhb_rd *r) {
  const uint8_t *q;
  return rd_take(r, 2, &q) == 0 ? (uint16_t)(q[0] | (q[1] << 8)) : 0;
}

uint32_t vhb_rd_u32(vhb_rd *r) {
  const uint8_t *q;
  if (rd_take(r, 4, &q) != 0) return 0;
  return (uint32_t)q[0] | ((uint32_t)q[1] << 8) | ((uint32_t)q[2] << 16) | ((uint32_t)q[3] << 24);
}

uint64_t vhb_rd_u64(vhb_rd *r) {
  const uint8_t *q;
  if (rd_take(r, 8, &q) != 0) return 0;
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | q[i];
  return v;
}

uint16_t vhb_rd_u16be(vhb_rd *r) {
  const uint8_t *q;
  return rd_take(r, 2, &q) == 0 ? (uint16_t)((q[0] << 8) | q[1]) : 0;
}

uint32_t vhb_rd_u32be(vhb_rd *r) {
  const uint8_t *q;
  if (rd_take(r, 4, &q) != 0) return 0;
  return ((uint32_t)q[0] << 24) | ((uint32_t)q[1] << 16) | ((uint32_t)q[2] << 8) | (uint32_t)q[3];
}

const uint8_t *vhb_rd_bytes(vhb_rd *r, size_t len) {
  const uint8_t *q;
  rd_take(r, len, &q);
  return q;
}

int vhb_rd_copy(vhb_rd *r, void *out, size_t len) {
  const uint8_t *q;
  if (rd_take(r, len, &q) != 0) return -1;
  if (len) memcpy(out, q, len);
  return 0;
}

int vhb_rd_skip(vhb_rd *r, size_t len) {
  const uint8_t *q;
  return rd_take(r, len, &q);
}

int vhb_rd_seek(vhb_rd *r, size_t off) {
  if (r->bad || off > r->n) {
    r->bad = 1;
    return -1;
  }
  r->off = off;
  return 0;
}

vhb_rd vhb_rd_sub(const vhb_rd *r, size_t off, size_t len) {
  vhb_rd s{};
  if (r->bad || !vhb_range_ok(off, len, r->n)) {
    s.bad = 1;
    return s;
  }
  s.p = r->p + off;
  s.n = len;
  return s;
}
