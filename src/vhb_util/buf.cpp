/* vhb_buf: the growable, always NUL-terminated byte buffer used to build
 * frames and texts. Growth doubles from 256 bytes; a failed growth sets the
 * sticky `oom` flag and freezes the content until vhb_buf_free. Buffers may
 * carry logon secrets, so a growth leaves no copy behind in freed memory. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_util.h"

constexpr size_t BUF_FIRST_CAP = 256;
constexpr size_t BUF_FMT_STACK = 512;

static int g_fail_next_alloc;

void vhb_buf_test_fail_next_alloc(void) {
  g_fail_next_alloc = 1;
}

/* Room for `extra` more bytes plus the trailing NUL; 0 or -1 (oom set). */
static int buf_reserve(vhb_buf *b, size_t extra) {
  if (extra > SIZE_MAX - 1 - b->n) {
    b->oom = 1;
    return -1;
  }
  size_t need = b->n + extra + 1;
  if (need <= b->cap) return 0;
  size_t size = b->cap ? b->cap : BUF_FIRST_CAP;
  while (size < need) {
    /* The second test only matters where size_t is 32 bits wide. */
    if (size > VHB_BUF_MAX_DOUBLING || size > SIZE_MAX / 2) {
      b->oom = 1;
      return -1;
    }
    size *= 2;
  }
  if (g_fail_next_alloc) {
    g_fail_next_alloc = 0;
    b->oom = 1;
    return -1;
  }
  /* Not realloc: a block it moves away from is freed as it stands. */
  char *p = static_cast<char *>(malloc(size));
  if (!p) {
    b->oom = 1;
    return -1;
  }
  if (b->p) {
    memcpy(p, b->p, b->n + 1);
    vhb_util_wipe(b->p, b->cap);
    free(b->p);
  }
  b->p = p;
  b->cap = size;
  return 0;
}

void vhb_buf_put(vhb_buf *b, const void *s, size_t n) {
  if (b->oom) return;
  /* Appending bytes of the buffer itself: realloc may move them. */
  uintptr_t from = (uintptr_t)s, base = (uintptr_t)b->p;
  int inside = b->p && n && from >= base && from - base < b->n;
  size_t at = inside ? (size_t)(from - base) : 0;
  if (buf_reserve(b, n) != 0) return;
  if (inside) s = b->p + at;
  if (n) memmove(b->p + b->n, s, n);
  b->n += n;
  b->p[b->n] = '\0';
}

void vhb_buf_str(vhb_buf *b, const char *s) {
  vhb_buf_put(b, s, strlen(s));
}

void vhb_buf_byte(vhb_buf *b, int c) {
  if (b->oom) return;
  if (buf_reserve(b, 1) != 0) return;
  b->p[b->n++] = (char)(unsigned char)c;
  b->p[b->n] = '\0';
}

void vhb_buf_printf(vhb_buf *b, const char *fmt, ...) {
  char tmp[BUF_FMT_STACK];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int r = vsnprintf(tmp, sizeof tmp, fmt, ap);
  va_end(ap);
  if (r < 0 || b->oom) {
    va_end(again);
    return;
  }
  size_t len = (size_t)r;
  if (len < sizeof tmp) {
    va_end(again);
    vhb_buf_put(b, tmp, len);
    return;
  }
  if (buf_reserve(b, len) != 0) {
    va_end(again);
    return;
  }
  int r2 = vsnprintf(b->p + b->n, len + 1, fmt, again);
  va_end(again);
  if (r2 != r) {
    b->p[b->n] = '\0';
    return;
  }
  b->n += len;
}

void vhb_util_wipe(void *p, size_t n) {
  if (!p || !n) return;
  memset(p, 0, n);
  /* The compiler must assume the asm reads the zeroed bytes, so it cannot
   * drop the memset as a dead store before free. */
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void vhb_buf_wipe_free(vhb_buf *b) {
  vhb_util_wipe(b->p, b->cap);
  vhb_buf_free(b);
}

void vhb_buf_free(vhb_buf *b) {
  free(b->p);
  b->p = nullptr;
  b->n = 0;
  b->cap = 0;
  b->oom = 0;
}

size_t vhb_buf_hole(vhb_buf *b, size_t width) {
  static const unsigned char zeros[8] = {};
  const size_t at = b->n;
  vhb_buf_put(b, zeros, width < sizeof zeros ? width : sizeof zeros);
  return at;
}

/* Writes the n bytes of v (little- or big-endian) at `at` when they lie in b. */
static void buf_set(vhb_buf *b, size_t at, uint32_t v, size_t n, int big_endian) {
  if (b->oom || !b->p || !vhb_range_ok(at, n, b->n)) return;
  for (size_t i = 0; i < n; i++) {
    const size_t shift = 8 * (big_endian ? n - 1 - i : i);
    b->p[at + i] = (char)(unsigned char)(v >> shift);
  }
}

void vhb_buf_set16(vhb_buf *b, size_t at, unsigned v) {
  buf_set(b, at, v, 2, 0);
}

void vhb_buf_set32(vhb_buf *b, size_t at, uint32_t v) {
  buf_set(b, at, v, 4, 0);
}

void vhb_buf_set24be(vhb_buf *b, size_t at, uint32_t v) {
  buf_set(b, at, v, 3, 1);
}
