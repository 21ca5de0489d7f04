/* The stat calls: one path's entry from QUERY_PATH_INFORMATION, or from its
 * parent folder's listing on a server that does not serve the query. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

/* The kept entry of the session's listing named name (exactly, else
 * ignoring ASCII case as the server does), or null. */
const vhb_item *st_find(const vhb_listing *l, const char *name) {
  const vhb_item *loose = nullptr;
  for (size_t i = 0;; i++) {
    const vhb_item *it = vhb_listing_entry(l, i);
    if (!it) return loose;
    const char *n = vhb_item_name(l, it);
    if (strcmp(n, name) == 0) return it;
    if (!loose && strcasecmp(n, name) == 0) loose = it;
  }
}

/* rel's entry from its parent folder's listing (rel not the root). */
int st_from_listing(vhb_sess *g, const char *share, unsigned tid, const char *rel,
                    vhsmb1c_entry *out, char *name, size_t cap) {
  char parent[VHB_PATH_CAP];
  memcpy(parent, rel, strlen(rel) + 1);
  char *slash = strrchr(parent, '/');
  const char *last = slash ? rel + (slash - parent) + 1 : rel;
  if (slash)
    *slash = '\0';
  else
    parent[0] = '\0';
  int rc = vhb_query_directory_all(g, share, parent, tid);
  if (rc != 0) return rc;
  const vhb_item *it = st_find(&g->list, last);
  if (!it) return vhb_fail(VHSMB1C_E_NOTFOUND, "'%s' is not in its folder", rel);
  const char *n = vhb_item_name(&g->list, it);
  if (it->name_len >= cap) return vhb_fail(VHSMB1C_E_LIMIT, "name too long");
  memcpy(name, n, it->name_len + 1);
  out->size = it->size;
  out->mtime_ms = it->mtime_ms;
  out->folder = it->folder;
  return 0;
}

int st_stat(vhsmb1c_sess *S, const char *share, const char *path, vhsmb1c_entry *out) {
  vhb_sess *g = S->s;
  if (!out) return vhb_fail(VHSMB1C_E_ARG, "bad argument");
  memset(out, 0, sizeof *out);
  out->name = "";
  char tree[VHB_SHARE_CAP], rel[VHB_PATH_CAP];
  unsigned tid = 0;
  int rc = vhb_share_tree(g, share, path, tree, sizeof tree, rel, sizeof rel, &tid);
  if (rc != 0) return rc;
  /* The name is the path's last component ("" for the share's root). */
  const char *slash = strrchr(rel, '/');
  const char *last = slash ? slash + 1 : rel;
  char name[sizeof S->stat_name];
  if (strlen(last) >= sizeof name) return vhb_fail(VHSMB1C_E_ARG, "name too long");
  memcpy(name, last, strlen(last) + 1);

  vhb_path_info pi{};
  rc = vhb_query_path_info(g, tid, rel, &pi);
  if (rc == 0) {
    out->size = pi.size;
    out->mtime_ms = pi.mtime_ms;
    out->folder = pi.folder;
  } else if (rc == VHSMB1C_E_UNSUPPORTED && rel[0] && S->stat_keeps_list) {
    /* The parent's listing is made beside the session's, which stays. */
    vhb_listing kept = g->list;
    g->list = vhb_listing{};
    rc = st_from_listing(g, tree, tid, rel, out, name, sizeof name);
    vhb_listing_free(&g->list);
    g->list = kept;
  } else if (rc == VHSMB1C_E_UNSUPPORTED && rel[0]) {
    rc = st_from_listing(g, tree, tid, rel, out, name, sizeof name);
  } else if (rc == VHSMB1C_E_UNSUPPORTED) {
    /* A share's root is a folder, known without asking. */
    out->size = -1;
    out->mtime_ms = -1;
    out->folder = 1;
    rc = 0;
  }
  if (rc != 0) return rc;
  memcpy(S->stat_name, name, strlen(name) + 1);
  out->name = S->stat_name;
  out->hidden = vhb_name_hidden(S->stat_name);
  return 0;
}

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_sess_stat(vhsmb1c_sess *s, const char *share, const char *path,
                                  vhsmb1c_entry *out) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  return vhb_with_reconnect(s, [&]() { return st_stat(s, share, path, out); });
}

VHSMB1C_API int vhsmb1c_stat(const char *share, const char *path, vhsmb1c_entry *out) {
  return vhsmb1c_sess_stat(vhb_default_sess(), share, path, out);
}

}  // extern "C"
