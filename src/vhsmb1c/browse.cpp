/* The browsing calls: the server's share list, folder listings (the engine
 * keeps the records; these calls write the listing text, whole or item by
 * item), the hidden-name rule and the split of a path into share and folder. */
#include <stdio.h>
#include <string.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

/* Room for a folder joined with the caller's path: "%s/%s". */
constexpr size_t BR_JOIN_CAP = 2052;

int br_sep(char c) {
  return c == '/' || c == '\\';
}

/* Takes path's first component (the share) into share, and where the rest
 * begins into *rest. */
int br_share_name(const char *path, char *share, size_t share_cap, const char **rest) {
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
  *rest = s + n;
  return 0;
}

/* Splits path into its first component (the share) and the rest, which is
 * normalised into sub unless sub is null. */
int br_split(const char *path, char *share, size_t share_cap, char *sub, size_t sub_cap) {
  const char *rest = nullptr;
  const int rc = br_share_name(path, share, share_cap, &rest);
  if (rc != 0 || !sub) return rc;
  return vhb_vpath(rest, sub, sub_cap);
}

/* ---- the listing texts ------------------------------------------------------
 * Written from the engine's records by the one item writer: the listing as
 * {"items":[...]} under the exact escaping, each item's place kept beside
 * it so that an item's own text is a copy of its part of the listing. */

constexpr vhb_item_form BR_FORM = {VHB_JSON_EXACT, 1, nullptr, 0};

/* The session's listing text, written on the first call for its records,
 * with the places of its items in S->item_at; null without memory. */
const char *br_listing_text(vhsmb1c_sess *S) {
  vhb_listing *l = &S->s->list;
  if (l->json) return l->json;
  vhb_list_view v{};
  vhb_list_view_get(S, &v);
  S->item_at.n = 0;
  bool room = vhb_vec_reserve(&S->item_at, v.count) == 0;
  vhb_buf b{};
  vhb_buf_str(&b, "{\"items\":[");
  for (size_t i = 0; room && i < v.count; i++) {
    if (i) vhb_buf_byte(&b, ',');
    vhb_list_item it{};
    vhb_list_item_get(S, i, &it);
    room = vhb_vec_push(&S->item_at, b.n) == 0;
    vhb_list_item_write(&b, &v, &it, &BR_FORM);
  }
  vhb_buf_str(&b, "]}");
  if (!room || b.oom || !b.p) {
    vhb_buf_free(&b);
    S->item_at.n = 0;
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
  char name[VHB_SHARE_CAP];
  char dir[VHB_PATH_CAP];
  unsigned tid = 0;
  int rc = vhb_share_tree(g, share, path, name, sizeof name, dir, sizeof dir, &tid);
  if (rc != 0) return rc;
  rc = vhb_query_directory_all(g, name, dir, tid);
  if (rc != 0) return rc;
  return g->list.n_items;
}

}  // namespace

int vhb_share_path(const char *share, const char *path, char *name, size_t name_cap, char *rel,
                   size_t rel_cap) {
  if (!share || !share[0]) return vhb_fail(VHSMB1C_E_ARG, "empty share name");
  const char *rest = nullptr;
  const int rc = br_share_name(share, name, name_cap, &rest);
  if (rc != 0) return rc;
  /* What follows the share's name, its separators included, then the path:
   * one text, normalised once. A cut join would name another folder: it is
   * refused with the words the normalisation uses for an over-long input. */
  char joined[BR_JOIN_CAP];
  const int n = path && path[0] ? snprintf(joined, sizeof joined, "%s/%s", rest, path)
                                : snprintf(joined, sizeof joined, "%s", rest);
  if (n < 0 || (size_t)n >= sizeof joined)
    return vhb_fail(VHSMB1C_E_ARG, "name longer than %d bytes", (int)VHB_NAME_MAX_IN);
  return vhb_vpath(joined, rel, rel_cap);
}

int vhb_share_tree(vhb_sess *g, const char *share, const char *path, char *name, size_t name_cap,
                   char *rel, size_t rel_cap, unsigned *tid) {
  if (!g->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  const int rc = vhb_share_path(share, path, name, name_cap, rel, rel_cap);
  return rc != 0 ? rc : vhb_tree_find_or_connect(g, name, tid);
}

int vhb_tree_ahead(vhsmb1c_sess *S, const char *share) {
  vhb_sess *g = S->s;
  if (!g->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  unsigned tid = 0;
  return vhb_tree_find_or_connect(g, share, &tid);
}

extern "C" {

VHSMB1C_API int vhsmb1c_sess_shares(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  /* A share list cut by a lost connection is asked again whole. */
  return vhb_with_reconnect(s, [s]() -> int {
    if (!s->s->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
    const int rc = vhb_srvsvc_share_enum(s->s);
    if (rc != 0) return rc;
    return s->s->n_shares;
  });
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
  if (!h.get()) return VHSMB1C_E_ARG;
  /* A listing cut by a lost connection starts again from its first page. */
  return vhb_with_reconnect(s, [&]() { return br_list(s->s, share, path); });
}

VHSMB1C_API const char *vhsmb1c_sess_list_json(vhsmb1c_sess *s) {
  vhb_hold h(s);
  if (!h.get()) return "";
  if (!s->s->list.made) return "[]";
  const char *text = br_listing_text(s);
  if (!text) {
    vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return "";
  }
  return text;
}

VHSMB1C_API const char *vhsmb1c_sess_item_json(vhsmb1c_sess *s, int i) {
  vhb_hold h(s);
  if (!h.get() || i < 0 || !s->s->list.made || (size_t)i >= s->s->list.visible.n) return "";
  const char *text = br_listing_text(s);
  if (!text) return "";
  /* Item i stands from its place to the comma before the next item, or to
   * the "]}" that ends the listing. */
  const size_t from = s->item_at.p[i];
  const size_t to = (size_t)i + 1 < s->item_at.n ? s->item_at.p[i + 1] - 1 : strlen(text) - 2;
  vhb_buf b{};
  vhb_buf_put(&b, text + from, to - from);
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
