/* UTF-16LE <-> UTF-8 for names on the wire. Both directions write straight
 * into the caller's fixed buffer and return -1 on malformed input or lack of
 * room; the wording is left to the caller. */
#include <limits.h>

#include "vhb_util/vhb_util.h"

/* Appends v in its shortest UTF-8 form at out[*o]; -1 when it does not fit. */
static int utf_put8(uint32_t v, char *out, size_t cap, size_t *o) {
  unsigned char t[4];
  size_t k;
  if (v < 0x80) {
    t[0] = (unsigned char)v;
    k = 1;
  } else if (v < 0x800) {
    t[0] = (unsigned char)(0xC0 | (v >> 6));
    t[1] = (unsigned char)(0x80 | (v & 0x3F));
    k = 2;
  } else if (v <= 0xFFFF) {
    t[0] = (unsigned char)(0xE0 | (v >> 12));
    t[1] = (unsigned char)(0x80 | ((v >> 6) & 0x3F));
    t[2] = (unsigned char)(0x80 | (v & 0x3F));
    k = 3;
  } else {
    t[0] = (unsigned char)(0xF0 | (v >> 18));
    t[1] = (unsigned char)(0x80 | ((v >> 12) & 0x3F));
    t[2] = (unsigned char)(0x80 | ((v >> 6) & 0x3F));
    t[3] = (unsigned char)(0x80 | (v & 0x3F));
    k = 4;
  }
  if (k > cap - *o) return -1;
  for (size_t j = 0; j < k; j++) out[*o + j] = (char)t[j];
  *o += k;
  return 0;
}

int vhb_utf16_to_utf8(const uint8_t *u16, size_t u16len, char *out, size_t cap) {
  if (!out || cap == 0 || (u16len && !u16) || (u16len & 1)) return -1;
  size_t o = 0;
  for (size_t i = 0; i < u16len; i += 2) {
    uint32_t u = (uint32_t)u16[i] | ((uint32_t)u16[i + 1] << 8);
    uint32_t v = u;
    /* Wire names are counted, not terminated: a zero unit is malformed. */
    if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return -1;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (u16len - i < 4) return -1;
      uint32_t lo = (uint32_t)u16[i + 2] | ((uint32_t)u16[i + 3] << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return -1;
      v = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    }
    if (utf_put8(v, out, cap, &o) != 0) return -1;
  }
  if (o >= cap || o > (size_t)INT_MAX) return -1;
  out[o] = '\0';
  return (int)o;
}

/* Decodes the code point at *pp (a non-zero first byte) and steps past it:
 * 0, or -1 for a malformed or overlong sequence, a surrogate value or one
 * past U+10FFFF, none of which has a UTF-16 form. */
static int utf_next8(const unsigned char **pp, uint32_t *out) {
  const unsigned char *p = *pp;
  const unsigned c = *p;
  uint32_t v;
  int more;
  if (c < 0x80) {
    v = c;
    more = 0;
  } else if (c >= 0xC0 && c <= 0xDF) {
    v = c & 0x1F;
    more = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    v = c & 0x0F;
    more = 2;
  } else if (c >= 0xF0 && c <= 0xF7) {
    v = c & 0x07;
    more = 3;
  } else {
    return -1;
  }
  for (int k = 1; k <= more; k++)
    if (p[k] == 0) return -1;
  for (int k = 1; k <= more; k++) {
    if (p[k] < 0x80 || p[k] > 0xBF) return -1;
    v = (v << 6) | (p[k] & 0x3F);
  }
  /* Overlong forms are refused: "\xC0\xAF" would otherwise become a '/'
   * (and "\xC0\x80" a NUL) after the path checks, which see no such byte. */
  static const uint32_t k_min[4] = {0, 0x80, 0x800, 0x10000};
  if (v < k_min[more]) return -1;
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return -1;
  *pp = p + 1 + more;
  *out = v;
  return 0;
}

int vhb_utf8_valid(const char *s) {
  if (!s) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  uint32_t v = 0;
  while (*p)
    if (utf_next8(&p, &v) != 0) return 0;
  return 1;
}

int vhb_utf8_to_utf16le(const char *s, uint8_t *out, size_t cap, size_t *u16len) {
  if (!s || (!out && cap)) return -1;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t o = 0;
  while (*p) {
    uint32_t v = 0;
    if (utf_next8(&p, &v) != 0) return -1;
    if (v < 0x10000) {
      if (cap - o < 2) return -1;
      out[o++] = (uint8_t)v;
      out[o++] = (uint8_t)(v >> 8);
    } else {
      if (cap - o < 4) return -1;
      uint32_t w = v - 0x10000;
      uint32_t hi = 0xD800 + (w >> 10), lo = 0xDC00 + (w & 0x3FF);
      out[o++] = (uint8_t)hi;
      out[o++] = (uint8_t)(hi >> 8);
      out[o++] = (uint8_t)lo;
      out[o++] = (uint8_t)(lo >> 8);
    }
  }
  if (u16len) *u16len = o;
  return 0;
}
