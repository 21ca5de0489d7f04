/* Little-endian (and one big-endian) byte helpers used to build SMB1, NTLM and
 * DCE/RPC messages into a vhb_buf and to read fixed fields back. */
#include "vhb_util/vhb_util.h"

// Shifts pick the bytes, so host byte order plays no part; bits above 16 are dropped, and 0x12345
// is stored as 45 23.
void vhb_w16(vhb_buf *b, unsigned v) {
  const unsigned char t[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
  vhb_buf_put(b, t, 2);
}

void vhb_w32(vhb_buf *b, uint32_t v) {
  const unsigned char t[4] = {(unsigned char)v, (unsigned char)(v >> 8), (unsigned char)(v >> 16),
                              (unsigned char)(v >> 24)};
  vhb_buf_put(b, t, 4);
}

// Two appends: if the second runs out of memory, the low four bytes stay in b with oom set.
void vhb_w64(vhb_buf *b, uint64_t v) {
  vhb_w32(b, (uint32_t)v);
  vhb_w32(b, (uint32_t)(v >> 32));
}

void vhb_w16be(vhb_buf *b, unsigned v) {
  const unsigned char t[2] = {(unsigned char)(v >> 8), (unsigned char)v};
  vhb_buf_put(b, t, 2);
}

// Null reads as 0; otherwise the caller guarantees two readable bytes, at any alignment.
unsigned vhb_r16(const void *p) {
  if (!p) return 0;
  const unsigned char *q = static_cast<const unsigned char *>(p);
  return (unsigned)q[0] | ((unsigned)q[1] << 8);
}

uint32_t vhb_r32(const void *p) {
  if (!p) return 0;
  const unsigned char *q = static_cast<const unsigned char *>(p);
  return (uint32_t)q[0] | ((uint32_t)q[1] << 8) | ((uint32_t)q[2] << 16) | ((uint32_t)q[3] << 24);
}

uint64_t vhb_r64(const void *p) {
  // Needed here because q + 4 would get past the null test in vhb_r32.
  if (!p) return 0;
  const unsigned char *q = static_cast<const unsigned char *>(p);
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (uint64_t)vhb_r32(q) | ((uint64_t)vhb_r32(q + 4) << 32);
}
