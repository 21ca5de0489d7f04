/* What the fuzz targets share: the input split into length-prefixed chunks,
 * a NUL-terminated copy of an input, the property check that stops the run,
 * and the fixed tree, identity and server challenge the fake-server targets,
 * the client target and the seed generator agree on. */
#ifndef VHB_FUZZ_UTIL_H
#define VHB_FUZZ_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

/* A property the code under test must keep; a broken one is a finding. */
#define FZ_CHECK(cond, what)                                                           \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      fprintf(stderr, "fuzz property broken: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      abort();                                                                         \
    }                                                                                  \
  } while (0)

/* A stream of chunks, each a 2-byte little-endian length and that many bytes;
 * a length running past the end takes what is left. */
struct fz_chunks {
  const uint8_t *p;
  size_t n;
  size_t off;
};

static inline bool fz_next(fz_chunks *c, const uint8_t **out, size_t *len) {
  if (c->n - c->off < 2) return false;
  size_t want = (size_t)c->p[c->off] | ((size_t)c->p[c->off + 1] << 8);
  c->off += 2;
  const size_t left = c->n - c->off;
  if (want > left) want = left;
  *out = c->p + c->off;
  *len = want;
  c->off += want;
  return true;
}

/* Appends one chunk in the same format (the seed generator writes these). */
static inline void fz_put_chunk(std::string *s, const void *p, size_t n) {
  if (n > 0xFFFF) n = 0xFFFF;
  s->push_back((char)(n & 0xFF));
  s->push_back((char)(n >> 8));
  s->append(static_cast<const char *>(p), n);
}

static inline std::string fz_text(const uint8_t *data, size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

/* The identity the fake tree knows, and the challenge the NTLM verifier
 * targets check against (their seeds were built for it). */
#define FZ_USER "fuzz"
#define FZ_PASS "secret"
#define FZ_DOMAIN "FUZZDOM"
static const uint8_t FZ_CHALLENGE[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

/* Small, but with every node kind: literal text, synthetic content, nested
 * and generated folders, a hidden and a non-ASCII name, an empty share.
 * Guests may read it all. */
static const char FZ_TREE[] = R"({
  "users": [{"name": "fuzz", "pass": "secret"}],
  "guest": true,
  "shares": [
    {"name": "Public", "root": [
      {"name": "notes.txt", "text": "Shared notes.\n"},
      {"name": "big.bin", "size": 200000, "mtime": 1600000000},
      {"name": "Docs", "children": [
        {"name": "a.txt", "size": 10},
        {"name": "b.txt", "size": 20},
        {"name": ".hidden", "size": 1},
        {"name": "caf\u00e9.txt", "size": 3},
        {"name": "Sub", "children": [{"name": "deep.txt", "text": "deep"}]}
      ]},
      {"name": "Many", "generate": 12, "prefix": "f_"}
    ]},
    {"name": "Empty", "root": []}
  ]
})";

#endif
