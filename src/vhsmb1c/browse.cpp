/* The browsing calls: the server's share list, folder listings (the engine
 * keeps the records; these calls write the listing text, whole or item by
 * item), the hidden-name rule and the split of a path into share and folder. */
#include <stdio.h>
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

/* Room for a folder joined with the caller's path: "%s/%s". */
constexpr size_t BR_JOIN_CAP = 2052;

int br_sep(char c) {
  return c == '/' || c == '\\';
}

/* Splits path into its first component (the share) and the rest, which is
 * normalised into sub unless sub is null. */
int br_split(const char *path, char *share, size_t share_cap, char *sub, size_t sub_cap) {
  const char *s = path;
  while (*s && br_sep(*s)) s++;
  size_t n = 0;
  while (s[n] && !br_sep(s[n])) n++;
  if (n == 0) return vhb_fail(VHSMB1C_E_ARG, "the path does not name a share");
  if (n >= share_cap || n > VHB_SHARE_NAME_MAX)
    return vhb_fail(VHSMB1C_E_ARG, "share name longer than %d bytes", VHB_SHARE_NAME_MAX);
  memcpy(share, s, n);
  share[n] = '\0';
  if (!vhb_utf8_valid(share)) return vhb_fail(VHSMB1C_E_ARG, "name is not valid UTF-8");
  if (!sub) return 0;
  return vhb_vpath(s + n, sub, sub_cap);
}

/* ---- the listing texts ------------------------------------------------------
 * Written from the engine's records: the listing as {"items":[...]} and each
 * item as the same compact text, strings under the exact escaping. */

/* Appends "key":"value" with the value escaped. */
void br_put_str(vhb_buf *b, const char *key, const char *v, size_t n) {
  vhb_buf_byte(b, '"');
  vhb_buf_str(b, key);
  vhb_buf_str(b, "\":\"");
  vhb_json_escape(b, v, n);
  vhb_buf_byte(b, '"');
}

void br_put_item(vhb_buf *b, const vhb_listing *l, const vhb_item *it) {
  char path[VHB_ITEM_PATH_CAP];
  const int path_n = vhb_item_path(l, it, path, sizeof path);
  vhb_buf_byte(b, '{');
  br_put_str(b, "name", vhb_item_name(l, it), it->name_len);
  vhb_buf_byte(b, ',');
  br_put_str(b, "path", path, path_n < 0 ? 0 : (size_t)path_n);
  vhb_buf_printf(b, ",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld,\"hidden\":%s}",
                 it->folder ? "true" : "false", it->size, it->mtime_ms,
                 it->hidden ? "true" : "false");
}

/* The session's listing text, written on the first call for its records;
 * null without memory for it. */
const char *br_listing_text(vhb_sess *g) {
  vhb_listing *l = &g->list;
  if (l->json) return l->json;
  vhb_buf b{};
  vhb_buf_str(&b, "{\"items\":[");
  for (size_t i = 0; i < l->visible.n; i++) {
    if (i) vhb_buf_byte(&b, ',');
    br_put_item(&b, l, vhb_listing_item(l, i));
  }
  vhb_buf_str(&b, "]}");
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return nullptr;
  }
  l->json = b.p;
  return l->json;
}

/* A session's share at index i, or null. */
const vhb_sess *br_share(vhsmb1c_sess *S, int i) {
  const vhb_sess *g = S->s;
  return i < 0 || i >= g->n_shares || i >= VHB_MAX_SHARES ? nullptr : g;
}

int br_list(vhb_sess *g, const char *share, const char *path) {
  if (!g->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  if (!share || !share[0]) return vhb_fail(VHSMB1C_E_ARG, "empty share name");
  char name[VHB_SHARE_CAP];
  char folder[VHB_PATH_CAP];
  int rc = br_split(share, name, sizeof name, folder, sizeof folder);
  if (rc != 0) return rc;

  char dir[VHB_PATH_CAP];
  if (path && path[0]) {
    char joined[BR_JOIN_CAP];
    /* A cut join would name another folder: refuse it with the words the
     * normalisation uses for an over-long input. */
    if ((size_t)snprintf(joined, sizeof joined, "%s/%s", folder, path) >= sizeof joined)
      return vhb_fail(VHSMB1C_E_ARG, "name longer than %d bytes", (int)VHB_NAME_MAX_IN);
    rc = vhb_vpath(joined, dir, sizeof dir);
  } else {
    rc = vhb_vpath(folder, dir, sizeof dir);
  }
  if (rc != 0) return rc;

  unsigned tid = 0;
  rc = vhb_tree_find_or_connect(g, name, &tid);
  if (rc != 0) return rc;
  rc = vhb_query_directory_all(g, name, dir, tid);
  if (rc != 0) return rc;
  return g->list.n_items;
}

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_sess_shares(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (!s->s->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  const int rc = vhb_srvsvc_share_enum(s->s);
  if (rc != 0) return rc;
  return s->s->n_shares;
}

VHSMB1C_API const char *vhsmb1c_sess_share_name(vhsmb1c_sess *s, int i) {
  vhb_hold h(s);
  const vhb_sess *g = h.get() ? br_share(s, i) : nullptr;
  return g ? g->share_names[i] : "";
}

VHSMB1C_API const char *vhsmb1c_sess_share_comment(vhsmb1c_sess *s, int i) {
  vhb_hold h(s);
  const vhb_sess *g = h.get() ? br_share(s, i) : nullptr;
  return g ? g->share_remarks[i] : "";
}

VHSMB1C_API long long vhsmb1c_sess_share_type(vhsmb1c_sess *s, int i) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  const vhb_sess *g = br_share(s, i);
  return g ? (long long)g->share_types[i] : -1;
}

VHSMB1C_API int vhsmb1c_sess_shares_truncated(vhsmb1c_sess *s) {
  vhb_hold h(s);
  return h.get() ? s->s->shares_cut : VHSMB1C_E_ARG;
}

VHSMB1C_API int vhsmb1c_split_path(const char *path, char *share, int share_cap, char *sub,
                                   int sub_cap) {
  if (!path || !share || share_cap <= 0 || sub_cap < 0 || (!sub && sub_cap != 0) ||
      (sub && sub_cap == 0))
    return vhb_fail(VHSMB1C_E_ARG, "bad argument");
  return br_split(path, share, (size_t)share_cap, sub, (size_t)sub_cap);
}

VHSMB1C_API int vhsmb1c_sess_list(vhsmb1c_sess *s, const char *share, const char *path) {
  vhb_hold h(s);
  return h.get() ? br_list(s->s, share, path) : VHSMB1C_E_ARG;
}

VHSMB1C_API const char *vhsmb1c_sess_list_json(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return "";
  if (!s->s->list.made) return "[]";
  const char *text = br_listing_text(s->s);
  if (!text) {
    vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return "";
  }
  return text;
}

VHSMB1C_API const char *vhsmb1c_sess_item_json(vhsmb1c_sess *s, int i) {
  vhb_hold h(s);
  if (!h.get() || i < 0) return "";
  const vhb_item *it = vhb_listing_item(&s->s->list, (size_t)i);
  if (!it) return "";
  vhb_buf b{};
  br_put_item(&b, &s->s->list, it);
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return "";
  }
  return vhb_sess_keep(s, b.p);
}

VHSMB1C_API int vhsmb1c_sess_list_hidden_count(vhsmb1c_sess *s) {
  vhb_hold h(s);
  return h.get() ? s->s->list.n_hidden : VHSMB1C_E_ARG;
}

VHSMB1C_API int vhsmb1c_sess_list_skipped(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  return s->s->list.made ? s->s->list.skipped : 0;
}

VHSMB1C_API int vhsmb1c_sess_list_truncated(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  return s->s->list.made && s->s->list.cut ? 1 : 0;
}

VHSMB1C_API int vhsmb1c_sess_entry_count(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  return s->s->list.made ? (int)s->s->list.items.n : 0;
}

VHSMB1C_API int vhsmb1c_sess_entry_get(vhsmb1c_sess *s, int i, vhsmb1c_entry *out) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  const vhb_listing *l = &s->s->list;
  const vhb_item *it = i < 0 || !l->made ? nullptr : vhb_listing_entry(l, (size_t)i);
  if (!out || !it) return vhb_fail(VHSMB1C_E_ARG, "no listing entry %d", i);
  out->name = vhb_item_name(l, it);
  out->size = it->size;
  out->mtime_ms = it->mtime_ms;
  out->folder = it->folder;
  out->hidden = it->hidden;
  return 0;
}

VHSMB1C_API int vhsmb1c_is_hidden_name(const char *name) {
  return vhb_name_hidden(name);
}

/* ---- the default session's forms ---- */

VHSMB1C_API int vhsmb1c_shares(void) {
  return vhsmb1c_sess_shares(vhb_default_sess());
}

VHSMB1C_API const char *vhsmb1c_share_name(int i) {
  return vhsmb1c_sess_share_name(vhb_default_sess(), i);
}

VHSMB1C_API const char *vhsmb1c_share_comment(int i) {
  return vhsmb1c_sess_share_comment(vhb_default_sess(), i);
}

VHSMB1C_API long long vhsmb1c_share_type(int i) {
  return vhsmb1c_sess_share_type(vhb_default_sess(), i);
}

VHSMB1C_API int vhsmb1c_shares_truncated(void) {
  return vhsmb1c_sess_shares_truncated(vhb_default_sess());
}

VHSMB1C_API int vhsmb1c_list(const char *share, const char *path) {
  return vhsmb1c_sess_list(vhb_default_sess(), share, path);
}

VHSMB1C_API const char *vhsmb1c_list_json(void) {
  return vhsmb1c_sess_list_json(vhb_default_sess());
}

VHSMB1C_API const char *vhsmb1c_item_json(int i) {
  return vhsmb1c_sess_item_json(vhb_default_sess(), i);
}

VHSMB1C_API int vhsmb1c_list_hidden_count(void) {
  return vhsmb1c_sess_list_hidden_count(vhb_default_sess());
}

VHSMB1C_API int vhsmb1c_list_skipped(void) {
  return vhsmb1c_sess_list_skipped(vhb_default_sess());
}

VHSMB1C_API int vhsmb1c_list_truncated(void) {
  return vhsmb1c_sess_list_truncated(vhb_default_sess());
}

VHSMB1C_API int vhsmb1c_entry_count(void) {
  return vhsmb1c_sess_entry_count(vhb_default_sess());
}

VHSMB1C_API int vhsmb1c_entry_get(int i, vhsmb1c_entry *out) {
  return vhsmb1c_sess_entry_get(vhb_default_sess(), i, out);
}

}  // extern "C"
