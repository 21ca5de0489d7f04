/* The browsing calls: the server's share list, folder listings (the engine
 * writes the listing text; these calls hand it out whole or item by item),
 * the hidden-name rule and the split of a path into share and folder. */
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
  if (!sub) return 0;
  return vhb_vpath(s + n, sub, sub_cap);
}

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_shares(void) {
  vhb_ensure();
  if (!br_connected()) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  const int rc = vhb_srvsvc_share_enum();
  if (rc != 0) return rc;
  return g_s.n_shares;
}

VHSMB1C_API const char *vhsmb1c_share_name(int i) {
  vhb_ensure();
  if (i < 0 || i >= g_s.n_shares || i >= VHB_MAX_SHARES) return "";
  return g_s.share_names[i];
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

  snprintf(g_s.list.share, sizeof g_s.list.share, "%.80s", name);
  unsigned tid = 0;
  rc = vhb_tree_find_or_connect(name, &tid);
  if (rc != 0) return rc;
  rc = vhb_query_directory_all(name, dir, tid);
  if (rc != 0) return rc;
  return g_s.list.n_items;
}

VHSMB1C_API const char *vhsmb1c_list_json(void) {
  vhb_ensure();
  return g_s.list.json ? g_s.list.json : "[]";
}

VHSMB1C_API const char *vhsmb1c_item_json(int i) {
  vhb_ensure();
  if (!g_s.list.json) return "";
  vhb_jdoc doc;
  if (vhb_json_parse(&doc, g_s.list.json, strlen(g_s.list.json)) != 0) return "";
  const vhb_jval *items = vhb_json_get(&doc, "items");
  if (!items || !items->IsArray() || (unsigned)i >= items->Size()) return "";
  vhb_buf b{};
  if (vhb_json_write(&b, &(*items)[(rapidjson::SizeType)i]) != 0 || !b.p) {
    vhb_buf_free(&b);
    return "";
  }
  return vhb_keep(b.p);
}

VHSMB1C_API int vhsmb1c_list_hidden_count(void) {
  vhb_ensure();
  return g_s.list.n_hidden;
}

VHSMB1C_API int vhsmb1c_is_hidden_name(const char *name) {
  if (!name || !name[0]) return 0;
  return name[0] == '$' || name[0] == '.' || name[0] == '@';
}

}  // extern "C"
