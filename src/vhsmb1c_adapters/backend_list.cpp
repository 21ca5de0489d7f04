/* Backend listings: a folder (or the share list at the root) is fetched once
 * and served page by page straight from the session's records, which the
 * backend's session keeps until its next listing; a cursor is the decimal
 * index of the next entry, so paging needs no further traffic. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

bool f_cached(const vhb_ffa_context *c, const char *path) {
  return c->listed && strcmp(c->list_path, path) == 0;
}

/* A fresh listing of path: the share list, or the folder listing on the
 * backend's session. whole is true when path names the share in front
 * (the share was just taken from it); *code is then the library's code of
 * a failed listing. */
int f_list_fresh(vhb_ffa_context *c, const char *path, bool whole, int *code) {
  vhb_ffa_drop_list(c);
  if (c->share[0]) {
    /* Listed items carry share-relative paths ("Movies/Sub"), and the host
     * passes them back: read a path like stat does, dropping a leading
     * "share/" and otherwise taking it as a folder inside the share. The
     * listing call joins and normalises it. */
    char sub[F_PATH_CAP];
    bool prefixed = false;
    const char *folder = path;
    if (!whole) {
      const int r = vhb_ffa_remainder_of(c, path, sub, sizeof sub, &prefixed);
      if (r != 0) return vhb_ffa_name_to_vhffa(r);
      folder = sub;
    }
    const int n = whole ? vhsmb1c_sess_list(c->sess, path, nullptr)
                        : vhsmb1c_sess_list(c->sess, c->share, folder);
    if (n < 0) {
      *code = n;
      return vhb_ffa_name_to_vhffa(n);
    }
    c->list_n = static_cast<size_t>(n);
    if (vhb_vec_reserve(&c->paths, c->list_n) != 0) return VHFFA_E_NOMEM;
    for (size_t i = 0; i < c->list_n; i++) c->paths.p[i] = nullptr;
    c->paths.n = c->list_n;
  } else {
    const int n = vhsmb1c_sess_shares(c->sess);
    if (n < 0) return vhb_ffa_to_vhffa(n);
    c->list_shares = 1;
    c->list_n = static_cast<size_t>(n);
  }
  snprintf(c->list_path, sizeof c->list_path, "%s", path);
  c->listed = 1;
  return VHFFA_OK;
}

/* Room for n bytes in the path blocks, or null. */
char *f_path_room(vhb_ffa_context *c, size_t n) {
  if (!c->blocks.n || F_PATH_BLOCK - c->block_used < n) {
    char *blk = static_cast<char *>(malloc(F_PATH_BLOCK));
    if (!blk || vhb_vec_push(&c->blocks, blk) != 0) {
      free(blk);
      return nullptr;
    }
    c->block_used = 0;
  }
  char *p = c->blocks.p[c->blocks.n - 1] + c->block_used;
  c->block_used += n;
  return p;
}

/* Entry i's path: the name itself at the share's root, else written once
 * into the blocks. Null without memory. */
const char *f_path_of(vhb_ffa_context *c, const vhb_list_view *v, size_t i,
                      const vhb_list_item *it) {
  if (!v->folder_len) return it->name;
  if (c->paths.p[i]) return c->paths.p[i];
  char *p = f_path_room(c, v->folder_len + 1 + it->name_len + 1);
  if (!p) return nullptr;
  vhb_list_item_path(v, it, p, v->folder_len + 1 + it->name_len + 1);
  c->paths.p[i] = p;
  return p;
}

void f_fill_item(vhffa_item *out, const char *name, const char *path, int folder, long long size,
                 long long mtime_ms) {
  out->fields = 0;
  out->name = name;
  out->path = path;
  out->is_folder = folder ? 1 : 0;
  out->size = -1;
  out->mtime_ms = -1;
  if (size >= 0) {
    out->size = size;
    out->fields |= VHFFA_FIELD_SIZE;
  }
  if (mtime_ms >= 0) {
    out->mtime_ms = mtime_ms;
    out->fields |= VHFFA_FIELD_MTIME;
  }
}

/* The page from entry start of the cached share list: every share a folder
 * of its own name, without size or time. */
int f_page_shares(vhb_ffa_context *c, size_t start, vhffa_page *pg, size_t *next) {
  size_t i = start;
  for (; i < c->list_n && pg->count < pg->cap; i++) {
    if (pg->cancel && *pg->cancel) return VHFFA_E_CANCELLED;
    const char *s = vhsmb1c_sess_share_name(c->sess, static_cast<int>(i));
    f_fill_item(&pg->items[pg->count++], s, s, 1, -1, -1);
  }
  *next = i;
  return VHFFA_OK;
}

/* The page from entry start of the cached folder listing, read under the
 * session's hold. */
int f_page_folder(vhb_ffa_context *c, size_t start, vhffa_page *pg, size_t *next) {
  vhb_hold h(c->sess);
  if (!h.get()) return VHFFA_E_NOSESSION;
  vhb_list_view v{};
  if (vhb_list_view_get(h.get(), &v) != 0 || v.count != c->list_n) return VHFFA_E_IO;
  size_t i = start;
  for (; i < c->list_n && pg->count < pg->cap; i++) {
    if (pg->cancel && *pg->cancel) return VHFFA_E_CANCELLED;
    vhb_list_item it{};
    if (vhb_list_item_get(h.get(), i, &it) != 0) return VHFFA_E_IO;
    const char *path = f_path_of(c, &v, i, &it);
    if (!path) return VHFFA_E_NOMEM;
    f_fill_item(&pg->items[pg->count++], it.name, path, it.folder, it.size, it.mtime_ms);
  }
  *next = i;
  return VHFFA_OK;
}

}  // namespace

int vhb_ffa_list(void *ctx, const char *path, vhffa_page *pg) {
  vhb_ffa_context *c = static_cast<vhb_ffa_context *>(ctx);
  if (vhb_ffa_is_root(path)) path = "";
  if (!c) return VHFFA_E_ARG;
  if (!c->sess) return VHFFA_E_NOSESSION;
  if (!pg || (!pg->items && pg->cap)) return VHFFA_E_ARG;

  bool whole = false;
  if (!c->share[0] && path[0]) {
    char sh[F_SHARE_CAP];
    const int r = vhsmb1c_split_path(path, sh, sizeof sh, nullptr, 0);
    if (r != 0) return vhb_ffa_name_to_vhffa(r);
    memcpy(c->share, sh, sizeof sh);
    vhb_ffa_drop_list(c);
    whole = true;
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
    int code = 0;
    const int rc = f_list_fresh(c, path, whole, &code);
    if (rc != VHFFA_OK) {
      /* A folder named with the share that names nothing leaves the backend
       * without a share, as a share name that names nothing does. */
      if (whole && code == VHSMB1C_E_ARG) c->share[0] = '\0';
      return rc;
    }
  }

  pg->count = 0;
  size_t next = start;
  const int rc =
      c->list_shares ? f_page_shares(c, start, pg, &next) : f_page_folder(c, start, pg, &next);
  if (rc != VHFFA_OK) return rc;
  if (next < c->list_n) {
    pg->more = 1;
    snprintf(c->cursor, sizeof c->cursor, "%lu", static_cast<unsigned long>(next));
    pg->next_cursor = c->cursor;
  } else {
    pg->more = 0;
    pg->next_cursor = nullptr;
  }
  return VHFFA_OK;
}
