/* Backend listings: a folder is served from a library cursor over its
 * search, page after page as the host asks, so the first page needs only
 * the first search reply and no folder is too large; a cursor is the
 * decimal index of the next visible entry. Up to F_MAX_SEARCHES searches
 * stay open; a cursor that none of them stands at (a jump back, a search
 * closed past the bound) is served by a fresh search run to that entry.
 * The root's share list is fetched once and paged from the session's
 * table. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

namespace {

/* Entries asked of a cursor at once while a fresh search is run forward to
 * a host's cursor. */
constexpr int F_SKIP_BATCH = 256;

bool f_cached_shares(const vhb_ffa_context *c, const char *path) {
  return c->listed && c->list_shares && strcmp(c->list_path, path) == 0;
}

/* Room for n bytes of this page's texts, or null. */
char *f_text_room(vhb_ffa_context *c, size_t n) {
  while (c->block_at < c->blocks.n && F_PATH_BLOCK - c->block_used < n) {
    c->block_at++;
    c->block_used = 0;
  }
  if (c->block_at == c->blocks.n) {
    char *blk = static_cast<char *>(malloc(F_PATH_BLOCK));
    if (!blk || vhb_vec_push(&c->blocks, blk) != 0) {
      free(blk);
      return nullptr;
    }
    c->block_used = 0;
  }
  char *p = c->blocks.p[c->block_at] + c->block_used;
  c->block_used += n;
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

int f_list_shares(vhb_ffa_context *c, const char *path, size_t start, bool fresh, vhffa_page *pg) {
  if (fresh || !f_cached_shares(c, path)) {
    vhb_ffa_drop_list(c);
    const int n = vhsmb1c_sess_shares(c->sess);
    if (n < 0) return vhb_ffa_to_vhffa(n);
    c->list_shares = 1;
    c->list_n = static_cast<size_t>(n);
    snprintf(c->list_path, sizeof c->list_path, "%s", path);
    c->listed = 1;
  }
  size_t next = start;
  pg->count = 0;
  const int rc = f_page_shares(c, start, pg, &next);
  if (rc != VHFFA_OK) return rc;
  pg->more = next < c->list_n ? 1 : 0;
  pg->next_cursor = nullptr;
  if (pg->more) {
    snprintf(c->cursor, sizeof c->cursor, "%lu", static_cast<unsigned long>(next));
    pg->next_cursor = c->cursor;
  }
  return VHFFA_OK;
}

void f_search_end(vhb_ffa_context *c, vhb_ffa_search *f) {
  if (f->cursor) vhsmb1c_sess_list_end(c->sess, f->cursor);
  *f = vhb_ffa_search{};
}

/* The open search of path standing at entry start, or null. */
vhb_ffa_search *f_search_at(vhb_ffa_context *c, const char *path, size_t start) {
  for (vhb_ffa_search &f : c->searches)
    if (f.cursor && f.at == start && strcmp(f.path, path) == 0) return &f;
  return nullptr;
}

/* A fresh search of path in a free slot, the least recently used one
 * closed when none is free. *code is the library's code of a refusal. */
int f_search_begin(vhb_ffa_context *c, const char *path, bool whole, vhb_ffa_search **out,
                   int *code) {
  vhb_ffa_search *slot = nullptr;
  for (vhb_ffa_search &f : c->searches)
    if (!f.cursor) {
      slot = &f;
      break;
    }
  if (!slot) {
    slot = &c->searches[0];
    for (vhb_ffa_search &f : c->searches)
      if (f.used < slot->used) slot = &f;
    f_search_end(c, slot);
  }
  /* Listed items carry share-relative paths ("Movies/Sub"), and the host
   * passes them back: read a path like stat does, dropping a leading
   * "share/" and otherwise taking it as a folder inside the share. */
  char sub[F_PATH_CAP];
  bool prefixed = false;
  const char *share = whole ? path : c->share;
  const char *folder = nullptr;
  if (!whole) {
    const int r = vhb_ffa_remainder_of(c, path, sub, sizeof sub, &prefixed);
    if (r != 0) return vhb_ffa_name_to_vhffa(r);
    folder = sub;
  }
  char name[F_SHARE_CAP];
  int r = vhb_share_path(share, folder, name, sizeof name, slot->folder, sizeof slot->folder);
  if (r != 0) {
    *code = r;
    return vhb_ffa_name_to_vhffa(r);
  }
  r = vhsmb1c_sess_list_begin(c->sess, share, folder);
  if (r < 0) {
    *code = r;
    return vhb_ffa_name_to_vhffa(r);
  }
  slot->cursor = r;
  slot->ended = 0;
  slot->at = 0;
  snprintf(slot->path, sizeof slot->path, "%s", path);
  *out = slot;
  return VHFFA_OK;
}

/* Up to cap visible entries of search f into e (hidden ones are passed
 * over): their count, 0 at its end, or a backend result below 0. */
int f_take(vhb_ffa_context *c, vhb_ffa_search *f, vhsmb1c_entry *e, int cap, int *n) {
  *n = 0;
  if (f->ended) return VHFFA_OK;
  const int got = vhsmb1c_sess_list_next(c->sess, f->cursor, e, cap);
  if (got < 0) return vhb_ffa_to_vhffa(got);
  if (got == 0) f->ended = 1;
  int kept = 0;
  for (int i = 0; i < got; i++)
    if (!e[i].hidden) e[kept++] = e[i];
  *n = kept;
  return VHFFA_OK;
}

/* Runs a fresh search forward over its first start visible entries. */
int f_skip(vhb_ffa_context *c, vhb_ffa_search *f, size_t start, const vhffa_page *pg) {
  vhsmb1c_entry e[F_SKIP_BATCH];
  while (f->at < start && !f->ended) {
    if (pg->cancel && *pg->cancel) return VHFFA_E_CANCELLED;
    const size_t want = start - f->at < F_SKIP_BATCH ? start - f->at : F_SKIP_BATCH;
    int n = 0;
    const int rc = f_take(c, f, e, (int)want, &n);
    if (rc != VHFFA_OK) return rc;
    f->at += (size_t)n;
  }
  return VHFFA_OK;
}

/* One item from entry e, its name and path copied into this page's texts. */
int f_fill_entry(vhb_ffa_context *c, const vhb_ffa_search *f, const vhsmb1c_entry *e,
                 vhffa_item *out) {
  const size_t nlen = strlen(e->name);
  const size_t flen = strlen(f->folder);
  char *name = f_text_room(c, nlen + 1);
  if (!name) return VHFFA_E_NOMEM;
  memcpy(name, e->name, nlen + 1);
  const char *path = name;
  if (flen) {
    char *p = f_text_room(c, flen + 1 + nlen + 1);
    if (!p) return VHFFA_E_NOMEM;
    memcpy(p, f->folder, flen);
    p[flen] = '/';
    memcpy(p + flen + 1, e->name, nlen + 1);
    path = p;
  }
  f_fill_item(out, name, path, e->folder, e->folder ? -1 : e->size, e->mtime_ms);
  return VHFFA_OK;
}

/* The page from visible entry start of path's folder. A search begun for
 * this page brings the entries of its first reply and no more; one that
 * goes on fills the page. */
int f_list_folder(vhb_ffa_context *c, const char *path, bool whole, size_t start, bool fresh,
                  vhffa_page *pg, int *code) {
  vhb_ffa_search *f = fresh ? nullptr : f_search_at(c, path, start);
  bool begun = false;
  if (!f) {
    /* No search stands there: a fresh one run to that entry. */
    int rc = f_search_begin(c, path, whole, &f, code);
    if (rc != VHFFA_OK) return rc;
    begun = true;
    rc = f_skip(c, f, start, pg);
    if (rc != VHFFA_OK) {
      f_search_end(c, f);
      return rc;
    }
  }
  f->used = ++c->stamp;
  pg->count = 0;
  vhsmb1c_entry e[F_SKIP_BATCH];
  int rc = VHFFA_OK;
  while (pg->count < pg->cap && !f->ended) {
    if (pg->cancel && *pg->cancel) {
      rc = VHFFA_E_CANCELLED;
      break;
    }
    const size_t room = pg->cap - pg->count;
    int n = 0;
    rc = f_take(c, f, e, room < F_SKIP_BATCH ? (int)room : F_SKIP_BATCH, &n);
    for (int i = 0; rc == VHFFA_OK && i < n; i++) {
      if (i && pg->cancel && *pg->cancel) {
        rc = VHFFA_E_CANCELLED;
        break;
      }
      rc = f_fill_entry(c, f, &e[i], &pg->items[pg->count++]);
    }
    if (rc != VHFFA_OK) break;
    f->at += (size_t)n;
    /* The first page of a search waits for nothing past its first reply. */
    if (begun && start == 0 && pg->count > 0 && vhsmb1c_sess_list_more(c->sess, f->cursor) != 2)
      break;
  }
  if (rc != VHFFA_OK) {
    /* A cancelled page keeps what it filled; the search is closed. */
    if (rc != VHFFA_E_CANCELLED) pg->count = 0;
    f_search_end(c, f);
    return rc;
  }
  if (!f->ended && vhsmb1c_sess_list_more(c->sess, f->cursor) <= 0) f->ended = 1;
  pg->more = f->ended ? 0 : 1;
  pg->next_cursor = nullptr;
  if (pg->more) {
    snprintf(c->cursor, sizeof c->cursor, "%lu", static_cast<unsigned long>(f->at));
    pg->next_cursor = c->cursor;
  } else {
    f_search_end(c, f);
  }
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
  bool fresh = false;
  if (pg->cursor && pg->cursor[0]) {
    char *end = nullptr;
    start = strtoul(pg->cursor, &end, 10);
    /* A cursor that is not wholly a number comes from no page: a fresh
     * search serves it from its leading digits. */
    if (*end) fresh = true;
  }
  c->block_at = 0;
  c->block_used = 0;
  if (!c->share[0]) return f_list_shares(c, path, start, fresh, pg);
  int code = 0;
  const int rc = f_list_folder(c, path, whole, start, fresh, pg, &code);
  /* A folder named with the share that names nothing leaves the backend
   * without a share, as a share name that names nothing does. */
  if (rc != VHFFA_OK && whole && code == VHSMB1C_E_ARG) c->share[0] = '\0';
  return rc;
}
