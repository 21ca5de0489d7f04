/* The JSON helper: strict, iterative parsing and type-checked reads over
 * RapidJSON, whose memory is zeroed before it is freed. Every member or value
 * access checks the type first, so hostile documents never reach RapidJSON's
 * assertions. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <rapidjson/error/en.h>

#include "vhb_util/vhb_json.h"

/* Header in front of every block: its size, padded so the block keeps the
 * alignment malloc gives. */
constexpr size_t JA_HDR = alignof(max_align_t) > sizeof(size_t) ? alignof(max_align_t)
                                                                : sizeof(size_t);

void *vhb_json_alloc::Malloc(size_t size) {
  if (!size || size > SIZE_MAX - JA_HDR) return nullptr;
  char *base = static_cast<char *>(malloc(JA_HDR + size));
  if (!base) return nullptr;
  memcpy(base, &size, sizeof size);
  return base + JA_HDR;
}

/* Always a new block: the old one is wiped, never left to realloc. */
void *vhb_json_alloc::Realloc(void *orig, size_t orig_size, size_t new_size) {
  (void)orig_size;
  if (new_size == 0) {
    Free(orig);
    return nullptr;
  }
  void *p = Malloc(new_size);
  if (!p || !orig) return p;
  size_t had = 0;
  memcpy(&had, static_cast<char *>(orig) - JA_HDR, sizeof had);
  memcpy(p, orig, had < new_size ? had : new_size);
  Free(orig);
  return p;
}

void vhb_json_alloc::Free(void *p) {
  if (!p) return;
  char *base = static_cast<char *>(p) - JA_HDR;
  size_t size = 0;
  memcpy(&size, base, sizeof size);
  vhb_util_wipe(base, JA_HDR + size);
  free(base);
}

int vhb_json_parse(vhb_jdoc *doc, const char *text, size_t n) {
  if (!doc || !text) return -1;
  /* A raw NUL is never valid JSON, and the parser would take it for the end
   * of the text, accepting whatever follows the root. */
  if (memchr(text, '\0', n)) return -1;
  constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  doc->Parse<flags>(text, n);
  return doc->HasParseError() ? -1 : 0;
}

int vhb_json_parse_why(vhb_jdoc *doc, const char *text, size_t n, char *why, size_t cap) {
  if (vhb_json_parse(doc, text, n) == 0) return 0;
  if (!why || cap == 0) return -1;
  why[0] = '\0';
  if (!doc || !text) return -1;
  const void *nul = memchr(text, '\0', n);
  const size_t off = nul ? (size_t)(static_cast<const char *>(nul) - text) : doc->GetErrorOffset();
  const char *reason = nul ? "a NUL byte" : rapidjson::GetParseError_En(doc->GetParseError());
  size_t line = 1, col = 1;
  for (size_t i = 0; i < off && i < n; i++) {
    col++;
    if (text[i] == '\n') {
      line++;
      col = 1;
    }
  }
  snprintf(why, cap, "line %zu, column %zu (byte %zu): %s", line, col, off, reason);
  return -1;
}

const vhb_jval *vhb_json_get(const vhb_jval *v, const char *key) {
  if (!v || !key || !v->IsObject()) return nullptr;
  /* FindMember walks members in order, so a repeated key yields its first. */
  auto it = v->FindMember(key);
  if (it == v->MemberEnd()) return nullptr;
  return &it->value;
}

int vhb_json_is_integer(const vhb_jval *v) {
  return v && (v->IsInt64() || v->IsUint64());
}

int vhb_json_int64(const vhb_jval *v, int64_t *out) {
  if (!v || !v->IsInt64()) return -1;
  if (out) *out = v->GetInt64();
  return 0;
}

const char *vhb_json_str(const vhb_jval *v, size_t *len) {
  if (!v || !v->IsString()) return nullptr;
  if (len) *len = v->GetStringLength();
  return v->GetString();
}

/* ---- exact text for listings ------------------------------------------- */

void vhb_json_escape(vhb_buf *b, const char *s, size_t n, vhb_json_style style) {
  static const char lower[] = "0123456789abcdef";
  static const char upper[] = "0123456789ABCDEF";
  const bool rapid = style == VHB_JSON_RAPID;
  const char *hex = rapid ? upper : lower;
  size_t run = 0; /* bytes taken as they are, appended in one piece */
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = (unsigned char)s[i];
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    if (i > run) vhb_buf_put(b, s + run, i - run);
    run = i + 1;
    char e[6] = {'\\', 0, 0, 0, 0, 0};
    size_t k = 2;
    switch (c) {
      case '\t':
        e[1] = 't';
        break;
      case '\n':
        e[1] = 'n';
        break;
      case '\r':
        e[1] = 'r';
        break;
      case '"':
        e[1] = '"';
        break;
      case '\\':
        e[1] = '\\';
        break;
      case '\b':
      case '\f':
        if (rapid) {
          e[1] = c == '\b' ? 'b' : 'f';
          break;
        }
        [[fallthrough]];
      default:
        e[1] = 'u';
        e[2] = '0';
        e[3] = '0';
        e[4] = hex[c >> 4];
        e[5] = hex[c & 0xF];
        k = 6;
    }
    vhb_buf_put(b, e, k);
  }
  if (n > run) vhb_buf_put(b, s + run, n - run);
}

void vhb_json_string(vhb_buf *b, const char *s, size_t n, vhb_json_style style) {
  vhb_buf_byte(b, '"');
  vhb_json_escape(b, s, n, style);
  vhb_buf_byte(b, '"');
}

static int js_write(vhb_buf *b, const vhb_jval *v, int depth) {
  if (depth > VHB_JSON_MAX_DEPTH) return -1;
  if (v->IsObject()) {
    vhb_buf_byte(b, '{');
    bool first = true;
    for (auto m = v->MemberBegin(); m != v->MemberEnd(); ++m) {
      if (!first) vhb_buf_byte(b, ',');
      first = false;
      vhb_json_string(b, m->name.GetString(), m->name.GetStringLength());
      vhb_buf_byte(b, ':');
      if (js_write(b, &m->value, depth + 1) != 0) return -1;
    }
    vhb_buf_byte(b, '}');
  } else if (v->IsArray()) {
    vhb_buf_byte(b, '[');
    for (rapidjson::SizeType i = 0; i < v->Size(); i++) {
      if (i) vhb_buf_byte(b, ',');
      if (js_write(b, &(*v)[i], depth + 1) != 0) return -1;
    }
    vhb_buf_byte(b, ']');
  } else if (v->IsString()) {
    vhb_json_string(b, v->GetString(), v->GetStringLength());
  } else if (v->IsBool()) {
    vhb_buf_str(b, v->GetBool() ? "true" : "false");
  } else if (v->IsNull()) {
    vhb_buf_str(b, "null");
  } else if (v->IsInt64()) {
    vhb_buf_printf(b, "%lld", (long long)v->GetInt64());
  } else if (v->IsUint64()) {
    vhb_buf_printf(b, "%llu", (unsigned long long)v->GetUint64());
  } else {
    /* Other numbers keep RapidJSON's shortest round-trip form. */
    vhb_json_out os{b};
    vhb_json_writer w(os);
    if (!w.Double(v->GetDouble())) return -1;
  }
  return b->oom ? -1 : 0;
}

int vhb_json_write(vhb_buf *b, const vhb_jval *v) {
  if (!b || !v) return -1;
  return js_write(b, v, 1);
}
