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

int br_connected(void) {
  return g_s.authenticated != 0;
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
const char *br_listing_text(void) {
  vhb_listing *l = &g_s.list;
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

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_shares(void) {
  vhb_ensure();
  if (!br_connected()) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  const int rc = vhb_srvsvc_share_enum(&g_s);
  if (rc != 0) return rc;
  return g_s.n_shares;
}

VHSMB1C_API const char *vhsmb1c_share_name(int i) {
  vhb_ensure();
  if (i < 0 || i >= g_s.n_shares || i >= VHB_MAX_SHARES) return "";
  return g_s.share_names[i];
}

VHSMB1C_API const char *vhsmb1c_share_comment(int i) {
  vhb_ensure();
  if (i < 0 || i >= g_s.n_shares || i >= VHB_MAX_SHARES) return "";
  return g_s.share_remarks[i];
}

VHSMB1C_API long long vhsmb1c_share_type(int i) {
  vhb_ensure();
  if (i < 0 || i >= g_s.n_shares || i >= VHB_MAX_SHARES) return -1;
  return g_s.share_types[i];
}

VHSMB1C_API int vhsmb1c_shares_truncated(void) {
  vhb_ensure();
  return g_s.shares_cut;
}

VHSMB1C_API int vhsmb1c_split_path(const char *path, char *share, int share_cap, char *sub,
                                   int sub_cap) {
  if (!path || !share || share_cap <= 0 || sub_cap < 0 || (!sub && sub_cap != 0) ||
      (sub && sub_cap == 0))
    return vhb_fail(VHSMB1C_E_ARG, "bad argument");
  return br_split(path, share, (size_t)share_cap, sub, (size_t)sub_cap);
}

VHSMB1C_API int vhsmb1c_list(const char *share, const char *path) {
  vhb_ensure();
  if (!br_connected()) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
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
  rc = vhb_tree_find_or_connect(&g_s, name, &tid);
  if (rc != 0) return rc;
  rc = vhb_query_directory_all(&g_s, name, dir, tid);
  if (rc != 0) return rc;
  return g_s.list.n_items;
}

VHSMB1C_API const char *vhsmb1c_list_json(void) {
  vhb_ensure();
  if (!g_s.list.made) return "[]";
  const char *text = br_listing_text();
  if (!text) {
    vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return "";
  }
  return text;
}

VHSMB1C_API const char *vhsmb1c_item_json(int i) {
  vhb_ensure();
  if (i < 0) return "";
  const vhb_item *it = vhb_listing_item(&g_s.list, (size_t)i);
  if (!it) return "";
  vhb_buf b{};
  br_put_item(&b, &g_s.list, it);
  if (b.oom || !b.p) {
    vhb_buf_free(&b);
    return "";
  }
  return vhb_keep(b.p);
}

VHSMB1C_API int vhsmb1c_list_hidden_count(void) {
  vhb_ensure();
  return g_s.list.n_hidden;
}

VHSMB1C_API int vhsmb1c_list_skipped(void) {
  vhb_ensure();
  return g_s.list.made ? g_s.list.skipped : 0;
}

VHSMB1C_API int vhsmb1c_list_truncated(void) {
  vhb_ensure();
  return g_s.list.made && g_s.list.cut ? 1 : 0;
}

VHSMB1C_API int vhsmb1c_entry_count(void) {
  vhb_ensure();
  return g_s.list.made ? (int)g_s.list.items.n : 0;
}

VHSMB1C_API int vhsmb1c_entry_get(int i, vhsmb1c_entry *out) {
  vhb_ensure();
  const vhb_item *it = i < 0 || !g_s.list.made ? nullptr : vhb_listing_entry(&g_s.list, (size_t)i);
  if (!out || !it) return vhb_fail(VHSMB1C_E_ARG, "no listing entry %d", i);
  out->name = vhb_item_name(&g_s.list, it);
  out->size = it->size;
  out->mtime_ms = it->mtime_ms;
  out->folder = it->folder;
  out->hidden = it->hidden;
  return 0;
}

VHSMB1C_API int vhsmb1c_is_hidden_name(const char *name) {
  return vhb_name_hidden(name);
}

}  // extern "C"
