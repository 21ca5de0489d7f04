/* Foundation helpers every module uses: the per-thread error text, the byte
 * buffer, the bounded reader for untrusted bytes, path normalisation, UTF-8 /
 * UTF-16LE conversion, ASCII case folding, wildcards, base64, FNV-1a and the
 * trace switch. The JSON helper has its own header, vhb_json.h. */
#ifndef VHB_UTIL_H
#define VHB_UTIL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "vhsmb1c-codes.h"

#if defined(__GNUC__)
#define VHB_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define VHB_PRINTF(f, a)
#endif

/* ---- error state ---------------------------------------------------------- */
enum { VHB_ERR_CAP = 512 };
void vhb_set_error(const char *fmt, ...) VHB_PRINTF(1, 2);
int vhb_fail(int code, const char *fmt, ...) VHB_PRINTF(2, 3);
const char *vhb_error(void);
/* A number that changes each time this thread's error text is set. */
unsigned vhb_error_serial(void);

/* ---- byte buffer ---------------------------------------------------------- */
/* Growable byte buffer; all zeros is a valid empty buffer. After the first
 * append `p` is always NUL-terminated. `oom` is sticky until vhb_buf_free. */
struct vhb_buf {
  char *p;
  size_t n;
  size_t cap;
  int oom;
};
/* Growth doubles from 256 bytes; a size above this ends growth with `oom`. */
#define VHB_BUF_MAX_DOUBLING ((size_t)2147483648u)
void vhb_buf_put(vhb_buf *b, const void *s, size_t n);
void vhb_buf_str(vhb_buf *b, const char *s);
void vhb_buf_byte(vhb_buf *b, int c);
void vhb_buf_printf(vhb_buf *b, const char *fmt, ...) VHB_PRINTF(2, 3);
void vhb_buf_free(vhb_buf *b);
/* A length field written before what it counts: vhb_buf_hole appends width
 * zero bytes and returns where they stand; the setters fill such a field once
 * the content is complete (nothing happens after oom or outside the buffer). */
size_t vhb_buf_hole(vhb_buf *b, size_t width);
void vhb_buf_set16(vhb_buf *b, size_t at, unsigned v);
void vhb_buf_set32(vhb_buf *b, size_t at, uint32_t v);
/* The 3-byte big-endian length of an NBSS header. */
void vhb_buf_set24be(vhb_buf *b, size_t at, uint32_t v);
/* vhb_buf_free for a buffer that held a secret: all cap bytes are zeroed first. */
void vhb_buf_wipe_free(vhb_buf *b);
/* Zeroes n bytes in a way the compiler keeps; the wipe of util's own blocks
 * (buffers, JSON memory), which sits below vhb_crypto and its vhb_wipe. */
void vhb_util_wipe(void *p, size_t n);
/* Test hook: the next growth of any buffer fails as if realloc had failed. */
void vhb_buf_test_fail_next_alloc(void);

/* ---- bounded reader ------------------------------------------------------- */
/* Every parser of untrusted bytes reads through this. A read past the end
 * returns zeros / null and sets the sticky `bad` flag, so a parser may do a
 * run of reads and check `bad` once. */
struct vhb_rd {
  const uint8_t *p;
  size_t n;
  size_t off;
  int bad;
};
/* True when [off, off+len) lies inside n bytes, written so it cannot overflow. */
static inline int vhb_range_ok(size_t off, size_t len, size_t n) {
  return off <= n && len <= n - off;
}
/* True when count records of size bytes fit in left bytes. It divides: the
 * product of a wire count and a size wraps where size_t is 32 bits. Size is
 * a parameter so that the arithmetic can be checked at 32 bits anywhere. */
template <typename Size>
constexpr int vhb_count_fits(uint64_t count, Size size, Size left) {
  return size != 0 && count <= left / size;
}
vhb_rd vhb_rd_make(const void *p, size_t n);
size_t vhb_rd_left(const vhb_rd *r);
uint8_t vhb_rd_u8(vhb_rd *r);
uint16_t vhb_rd_u16(vhb_rd *r);
uint32_t vhb_rd_u32(vhb_rd *r);
uint64_t vhb_rd_u64(vhb_rd *r);
uint16_t vhb_rd_u16be(vhb_rd *r);
uint32_t vhb_rd_u32be(vhb_rd *r);
/* Pointer to the next len bytes (advancing past them), or null and `bad`. */
const uint8_t *vhb_rd_bytes(vhb_rd *r, size_t len);
/* Copy the next len bytes into out; -1 and `bad` when they are not there. */
int vhb_rd_copy(vhb_rd *r, void *out, size_t len);
int vhb_rd_skip(vhb_rd *r, size_t len);
/* Move to an absolute offset (off <= n); -1 and `bad` otherwise. */
int vhb_rd_seek(vhb_rd *r, size_t off);
/* A reader over [off, off+len) of r's bytes (absolute offsets); when the range
 * does not fit, the result is empty with `bad` set. */
vhb_rd vhb_rd_sub(const vhb_rd *r, size_t off, size_t len);

/* ---- names, paths, encodings ---------------------------------------------- */
enum {
  VHB_NAME_MAX_IN = 2048,
  VHB_COMPONENT_MAX = 255,
  VHB_PATH_MAX_DEPTH = 64,
  VHB_PATH_MAX = 1024,
};
/* Room for the texts of a connection (bytes, NUL included): a host name,
 * a logon's domain, user and password, and a share-relative folder path. */
enum {
  VHB_HOST_CAP = 256,
  VHB_DOMAIN_CAP = 129,
  VHB_USER_CAP = 129,
  VHB_PASS_CAP = 257,
  VHB_PATH_CAP = 1026,
};
/* Longest name a folder listing keeps (bytes; longer ones do not come off
 * the wire), and room for an entry's path: folder, slash, name, NUL. */
enum { VHB_ITEM_NAME_MAX = 1023, VHB_ITEM_PATH_CAP = 2052 };
int vhb_vpath(const char *name_utf8, char *out, size_t cap);
int vhb_utf16_to_utf8(const uint8_t *u16, size_t u16len, char *out, size_t cap);
int vhb_utf8_to_utf16le(const char *s, uint8_t *out, size_t cap, size_t *u16len);
/* 1 when s is valid UTF-8 by the rules of the conversion above (no overlong
 * form, no surrogate, nothing past U+10FFFF), else 0 (also for null). */
int vhb_utf8_valid(const char *s);
int vhb_casecmp(const char *a, const char *b);
int vhb_glob_match(const char *pat, const char *name);
char *vhb_b64enc(const void *d, size_t n);
int vhb_b64dec(const char *s, vhb_buf *out);
uint64_t vhb_fnv1a64(const void *p, size_t n, uint64_t h);

/* ---- little-endian byte helpers ------------------------------------------ */
/* Frames are built by appending to a vhb_buf; the readers take a raw pointer
 * the caller has already bounds-checked and give 0 for a null pointer. */
void vhb_w16(vhb_buf *b, unsigned v);
void vhb_w32(vhb_buf *b, uint32_t v);
void vhb_w64(vhb_buf *b, uint64_t v);
void vhb_w16be(vhb_buf *b, unsigned v);
unsigned vhb_r16(const void *p);
uint32_t vhb_r32(const void *p);
uint64_t vhb_r64(const void *p);

/* ---- traces --------------------------------------------------------------- */
/* One line to standard error when VHSMB1C_TRACE is set (looked up each call). */
void vhb_trace(const char *fmt, ...) VHB_PRINTF(1, 2);
/* The fake server's search traces, when VHSMB1C_DBG is set. */
void vhb_dbg(const char *fmt, ...) VHB_PRINTF(1, 2);
int vhb_trace_on(void);

/* ---- growable array of plain records over realloc ------------------------- */
/* Plain records only (no constructors run). push/reserve return 0 or -1;
 * on failure the array keeps its old contents. */
template <typename T>
struct vhb_vec {
  T *p = nullptr;
  size_t n = 0;
  size_t cap = 0;
};
int vhb_vec_grow_raw(void **p, size_t *cap, size_t need, size_t elem);
template <typename T>
int vhb_vec_reserve(vhb_vec<T> *v, size_t need) {
  void *p = v->p;
  if (vhb_vec_grow_raw(&p, &v->cap, need, sizeof(T)) != 0) return -1;
  v->p = static_cast<T *>(p);
  return 0;
}
template <typename T>
int vhb_vec_push(vhb_vec<T> *v, const T &x) {
  if (v->n == v->cap && vhb_vec_reserve(v, v->n + 1) != 0) return -1;
  v->p[v->n++] = x;
  return 0;
}
void vhb_vec_free_raw(void *p);
template <typename T>
void vhb_vec_free(vhb_vec<T> *v) {
  vhb_vec_free_raw(v->p);
  v->p = nullptr;
  v->n = v->cap = 0;
}

#endif
