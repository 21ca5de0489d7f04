/* Backend listings: a folder (or the share list at the root) is fetched once,
 * its entries copied into the backend's cache, and served page by page; a
 * cursor is the decimal index of the next entry, so paging needs no further
 * traffic. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

bool f_cached(const f_context *c, const char *path) {
  return c->listed && strcmp(c->list_path, path) == 0;
}

/* Appends one entry to the cache; its texts are copied. 0 or -1. */
int f_keep(f_context *c, const char *name, const char *path, int folder, long long size,
           long long mtime_ms) {
  f_entry e{};
  e.name_off = c->list_text.n;
  vhb_buf_put(&c->list_text, name, strlen(name) + 1);
  e.path_off = c->list_text.n;
  vhb_buf_put(&c->list_text, path, strlen(path) + 1);
  e.folder = folder;
  e.size = size;
  e.mtime_ms = mtime_ms;
  if (c->list_text.oom) return -1;
  return vhb_vec_push(&c->list, e);
}

/* The share list: every share a folder of its own name, without size or time. */
int f_keep_shares(f_context *c) {
  const int n = vhsmb1c_sess_shares(c->sess);
  if (n < 0) return f_to_vhffa(n);
  for (int i = 0; i < n; i++) {
    const char *s = vhsmb1c_sess_share_name(c->sess, i);
    if (f_keep(c, s, s, 1, -1, -1) != 0) return VHFFA_E_NOMEM;
  }
  return VHFFA_OK;
}

/* The visible entries of the listing just made on the backend's session,
 * read under its lock. */
int f_keep_listing(f_context *c) {
  vhb_hold h(c->sess);
  if (!h.get()) return VHFFA_E_NOSESSION;
  const vhb_listing *l = &c->sess->s->list;
  if (vhb_vec_reserve(&c->list, l->visible.n) != 0) return VHFFA_E_NOMEM;
  char path[VHB_ITEM_PATH_CAP];
  for (size_t i = 0; i < l->visible.n; i++) {
    const vhb_item *it = vhb_listing_item(l, i);
    vhb_item_path(l, it, path, sizeof path);
    if (f_keep(c, vhb_item_name(l, it), path, it->folder, it->size, it->mtime_ms) != 0)
      return VHFFA_E_NOMEM;
  }
  return VHFFA_OK;
}

/* A fresh listing of path into the cache. folder is the folder part when the
 * share was just taken from the path, else null. */
int f_list_fresh(f_context *c, const char *path, const char *folder) {
  f_drop_list(c);
  int rc = VHFFA_OK;
  if (c->share[0]) {
    /* Listed items carry share-relative paths ("Movies/Sub"), and the host
     * passes them back: read a path like stat does, dropping a leading
     * "share/" and otherwise taking it as a folder inside the share. */
    char sub[F_PATH_CAP];
    bool prefixed = false;
    if (!folder) {
      const int r = f_remainder_of(c, path, sub, sizeof sub, &prefixed);
      if (r != 0) return f_name_to_vhffa(r);
      folder = sub;
    }
    const int n = vhsmb1c_sess_list(c->sess, c->share, folder);
    if (n < 0) return f_name_to_vhffa(n);
    rc = f_keep_listing(c);
  } else {
    rc = f_keep_shares(c);
  }
  if (rc != VHFFA_OK) {
    f_drop_list(c);
    return rc;
  }
  snprintf(c->list_path, sizeof c->list_path, "%s", path);
  c->listed = 1;
  return VHFFA_OK;
}

void f_fill_item(const f_context *c, vhffa_item *it, const f_entry *e) {
  it->fields = 0;
  it->name = c->list_text.p + e->name_off;
  it->path = c->list_text.p + e->path_off;
  it->is_folder = e->folder ? 1 : 0;
  it->size = -1;
  it->mtime_ms = -1;
  if (e->size >= 0) {
    it->size = e->size;
    it->fields |= VHFFA_FIELD_SIZE;
  }
  if (e->mtime_ms >= 0) {
    it->mtime_ms = e->mtime_ms;
    it->fields |= VHFFA_FIELD_MTIME;
  }
}

}  // namespace

int f_list(void *ctx, const char *path, vhffa_page *pg) {
  f_context *c = static_cast<f_context *>(ctx);
  if (f_is_root(path)) path = "";
  if (!c) return VHFFA_E_ARG;
  if (!c->sess) return VHFFA_E_NOSESSION;
  if (!pg || (!pg->items && pg->cap)) return VHFFA_E_ARG;

  char folder[F_PATH_CAP];
  const char *taken = nullptr;
  if (!c->share[0] && path[0]) {
    char sh[F_SHARE_CAP];
    const int r = vhsmb1c_split_path(path, sh, sizeof sh, folder, sizeof folder);
    if (r != 0) return f_name_to_vhffa(r);
    memcpy(c->share, sh, sizeof sh);
    f_drop_list(c);
    taken = folder;
  }

  size_t start = 0;
  bool fresh = !f_cached(c, path);
  if (pg->cursor && pg->cursor[0]) {
    char *end = nullptr;
    start = strtoul(pg->cursor, &end, 10);
    /* A cursor that is not wholly a number cannot come from this cache. */
    if (*end) fresh = true;
  }
  if (fresh) {
    const int rc = f_list_fresh(c, path, taken);
    if (rc != VHFFA_OK) return rc;
  }

  pg->count = 0;
  for (size_t i = start; i < c->list.n; i++) {
    if (pg->count >= pg->cap) {
      pg->more = 1;
      snprintf(c->cursor, sizeof c->cursor, "%lu", static_cast<unsigned long>(i));
      pg->next_cursor = c->cursor;
      return VHFFA_OK;
    }
    if (pg->cancel && *pg->cancel) return VHFFA_E_CANCELLED;
    f_fill_item(c, &pg->items[pg->count], &c->list.p[i]);
    pg->count++;
  }
  pg->more = 0;
  pg->next_cursor = nullptr;
  return VHFFA_OK;
}
