/* Base64 for the HTTP tunnel's bodies. The encoder writes standard padded
 * RFC 4648 text; the decoder is lenient about line breaks, spaces, padding
 * and the URL-safe alphabet, so rewrapped or URL-safe text still decodes. */
#include <stdlib.h>

#include "vhb_util/vhb_util.h"

static const char b64tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *vhb_b64enc(const void *d, size_t n) {
  if (n && !d) return nullptr;
  size_t groups = n / 3 + (n % 3 != 0);
  if (groups > (SIZE_MAX - 1) / 4) return nullptr;
  size_t len = groups * 4;
  char *t = static_cast<char *>(malloc(len + 1));
  if (!t) return nullptr;
  const unsigned char *s = static_cast<const unsigned char *>(d);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    size_t k = n - i < 3 ? n - i : 3;
    uint32_t v = (uint32_t)s[i] << 16;
    if (k > 1) v |= (uint32_t)s[i + 1] << 8;
    if (k > 2) v |= s[i + 2];
    t[o++] = b64tab[(v >> 18) & 63];
    t[o++] = b64tab[(v >> 12) & 63];
    t[o++] = k > 1 ? b64tab[(v >> 6) & 63] : '=';
    t[o++] = k > 2 ? b64tab[v & 63] : '=';
  }
  t[o] = '\0';
  return t;
}

/* 6-bit value of c, -2 for a character that is skipped, -1 for one refused. */
static int b64v(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  if (c == '\n' || c == '\r' || c == ' ' || c == '=') return -2;
  return -1;
}

int vhb_b64dec(const char *s, vhb_buf *out) {
  if (!s || out->oom) return -1;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  /* Check the whole text first so a refused text appends nothing. */
  for (const unsigned char *q = p; *q; q++)
    if (b64v(*q) == -1) return -1;
  unsigned char chunk[256];
  size_t k = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (; *p; p++) {
    int v = b64v(*p);
    if (v < 0) continue;
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      chunk[k++] = (unsigned char)(acc >> bits);
      acc &= (1u << bits) - 1;
      if (k == sizeof chunk) {
        vhb_buf_put(out, chunk, k);
        k = 0;
      }
    }
  }
  /* Fewer than 8 pending bits are what padding would have covered: dropped. */
  vhb_buf_put(out, chunk, k);
  return out->oom ? -1 : 0;
}
