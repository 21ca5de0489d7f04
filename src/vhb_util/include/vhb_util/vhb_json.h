/* The JSON helper: the few RapidJSON calls the library uses, in one place so
 * that every reader parses strictly and every writer emits compact text into a
 * vhb_buf. Kept apart from vhb_util.h so only JSON users pull in RapidJSON. */
#ifndef VHB_JSON_H
#define VHB_JSON_H

#include <stddef.h>
#include <stdint.h>

/* RapidJSON 1.1.0's internal stack computes null + size before its first
 * allocation; harmless, but clang's -fsanitize=pointer-overflow stops on it,
 * so the clang sanitizer presets leave that one check out. */
#include <rapidjson/document.h>
#include <rapidjson/writer.h>

#include "vhb_util/vhb_util.h"

/* Depth limit for the library's own walks over a parsed document. */
enum { VHB_JSON_MAX_DEPTH = 256 };

/* The base allocator of every parsed document and of its parse stacks. JSON
 * texts carry passwords (the settings), and the parser copies their strings
 * into its stacks and pool, so each block is zeroed before it is freed. A
 * size header in front of the block tells Free how much: RapidJSON does not
 * pass the size there. Malloc and Realloc give null when memory runs out. */
class vhb_json_alloc {
 public:
  static const bool kNeedFree = true;
  void *Malloc(size_t size);
  void *Realloc(void *orig, size_t orig_size, size_t new_size);
  static void Free(void *p);
};

using vhb_jdoc =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<vhb_json_alloc>,
                               vhb_json_alloc>;
using vhb_jval = vhb_jdoc::ValueType;

/* Strict RFC 8259 parse of n bytes (UTF-8 validated, iterative, nothing after
 * the root). 0 on success, -1 on any syntax or encoding error. */
int vhb_json_parse(vhb_jdoc *doc, const char *text, size_t n);
/* The same, and on failure says where in `why` (cap bytes): "line L,
 * column C (byte O): REASON", the line and column counted in bytes from 1,
 * the offset from 0. */
int vhb_json_parse_why(vhb_jdoc *doc, const char *text, size_t n, char *why, size_t cap);

/* Member `key` of an object (first occurrence wins), or null when v is not an
 * object or has no such member. */
const vhb_jval *vhb_json_get(const vhb_jval *v, const char *key);

/* 1 when v is a number held as Int64 or Uint64 (an "integer"), else 0. */
int vhb_json_is_integer(const vhb_jval *v);
/* v as int64 when it is an integer in int64 range: 0 and *out, else -1. */
int vhb_json_int64(const vhb_jval *v, int64_t *out);
/* v's string and length when it is a string, else null. */
const char *vhb_json_str(const vhb_jval *v, size_t *len);

/* RapidJSON output stream appending to a vhb_buf (failures land in its oom). */
struct vhb_json_out {
  typedef char Ch;
  vhb_buf *b;
  void Put(char c) { vhb_buf_byte(b, c); }
  void Flush() {}
};
using vhb_json_writer = rapidjson::Writer<vhb_json_out>;

/* ---- exact text for listings ---------------------------------------------
 * RapidJSON's Writer escapes backspace and form feed as \b and \f and
 * writes \u00XX with capital digits. The listing texts are defined byte for
 * byte instead: tab, newline and carriage return as \t \n \r, the quotation
 * mark and the backslash after a backslash, every other byte below 0x20 as
 * \u00xx in lower case, and every other byte (0x7F, '/', UTF-8) as it is. */
/* The content handler's texts keep RapidJSON's escaping instead, which hosts
 * of its table read: VHB_JSON_RAPID writes backspace and form feed as \b and
 * \f and the \u00XX escapes with capital digits, everything else as above. */
enum vhb_json_style : int { VHB_JSON_EXACT = 0, VHB_JSON_RAPID = 1 };
/* Appends the n bytes of s escaped in that style (no quotation marks). */
void vhb_json_escape(vhb_buf *b, const char *s, size_t n, vhb_json_style style = VHB_JSON_EXACT);
/* Appends s (n bytes) as a JSON string, quotation marks included. */
void vhb_json_string(vhb_buf *b, const char *s, size_t n, vhb_json_style style = VHB_JSON_EXACT);
/* Appends v as compact text with those escapes for keys and strings; 0, or
 * -1 when v nests deeper than VHB_JSON_MAX_DEPTH or b ran out of memory. */
int vhb_json_write(vhb_buf *b, const vhb_jval *v);

#endif
