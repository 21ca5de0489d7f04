/* The JSON helper: strict, iterative parsing and type-checked reads over
 * RapidJSON. Every member or value access checks the type first, so hostile
 * documents never reach RapidJSON's assertions. */
#include <string.h>

#include "vhb_util/vhb_json.h"

int vhb_json_parse(vhb_jdoc *doc, const char *text, size_t n) {
  if (!doc || !text) return -1;
  /* A raw NUL is never valid JSON, and the parser would take it for the end
   * of the text, accepting whatever follows the root. */
  if (memchr(text, '\0', n)) return -1;
  constexpr unsigned flags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;
  doc->Parse<flags>(text, n);
  return doc->HasParseError() ? -1 : 0;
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
