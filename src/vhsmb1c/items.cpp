/* The view of a session's listing the host adapters read, and the one writer
 * of a listed item's JSON, which the listing text, the item texts and the
 * content handler's listings share: each item is written once, straight
 * from the engine's records, in the escaping its reader expects. */
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "exported_internal.h"

namespace {

constexpr char IW_HIDDEN_TRUE[] = ",\"hidden\":true}";
constexpr char IW_HIDDEN_FALSE[] = ",\"hidden\":false}";

void iw_key(vhb_buf *b, const char *key) {
  vhb_buf_byte(b, '"');
  vhb_buf_str(b, key);
  vhb_buf_str(b, "\":");
}

}  // namespace

void vhb_list_keep_on_stat(vhsmb1c_sess *S) {
  S->stat_keeps_list = 1;
}

int vhb_list_view_get(vhsmb1c_sess *S, vhb_list_view *v) {
  const vhb_listing *l = &S->s->list;
  if (!l->made) return -1;
  v->share = l->share;
  v->folder = l->path;
  v->folder_len = strlen(l->path);
  v->count = l->visible.n;
  return 0;
}

int vhb_list_item_get(vhsmb1c_sess *S, size_t i, vhb_list_item *out) {
  const vhb_listing *l = &S->s->list;
  const vhb_item *it = l->made ? vhb_listing_item(l, i) : nullptr;
  if (!it) return -1;
  out->name = vhb_item_name(l, it);
  out->name_len = it->name_len;
  out->size = it->size;
  out->mtime_ms = it->mtime_ms;
  out->folder = it->folder;
  out->hidden = it->hidden;
  return 0;
}

int vhb_list_item_path(const vhb_list_view *v, const vhb_list_item *it, char *out, size_t cap) {
  const size_t sep = v->folder_len ? 1 : 0;
  const size_t n = v->folder_len + sep + it->name_len;
  if (n >= cap) {
    if (cap) out[0] = '\0';
    return -1;
  }
  memcpy(out, v->folder, v->folder_len);
  if (sep) out[v->folder_len] = '/';
  memcpy(out + v->folder_len + sep, it->name, it->name_len);
  out[n] = '\0';
  return (int)n;
}

int vhb_list_item_write(vhb_buf *b, const vhb_list_view *v, const vhb_list_item *it,
                        const vhb_item_form *f) {
  const size_t start = b->n;
  vhb_buf_str(b, "{");
  iw_key(b, "name");
  vhb_json_string(b, it->name, it->name_len, f->style);
  vhb_buf_byte(b, ',');
  iw_key(b, "path");
  /* The path is the folder, a slash and the name, escaped piece by piece
   * (the escaping goes byte by byte), so it is never put together first. */
  vhb_buf_byte(b, '"');
  if (v->folder_len) {
    vhb_json_escape(b, v->folder, v->folder_len, f->style);
    vhb_buf_byte(b, '/');
  }
  vhb_json_escape(b, it->name, it->name_len, f->style);
  vhb_buf_printf(b, "\",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld",
                 it->folder ? "true" : "false", it->size, it->mtime_ms);
  const char *hidden = it->hidden ? IW_HIDDEN_TRUE : IW_HIDDEN_FALSE;
  if (f->cap && !b->oom && b->n - start + strlen(hidden) >= f->cap) {
    /* Past the cap: the item goes again, the text ends where it began. */
    b->n = start;
    if (b->p) b->p[start] = '\0';
    return -1;
  }
  if (f->locator) {
    vhb_buf_str(b, ",");
    iw_key(b, "locator");
    vhb_json_string(b, f->locator, strlen(f->locator), f->style);
  }
  if (f->hidden)
    vhb_buf_str(b, hidden);
  else
    vhb_buf_byte(b, '}');
  return 0;
}
