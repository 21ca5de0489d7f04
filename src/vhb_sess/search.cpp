/* Folder listing: the folder is opened to prove it exists, then its search
 * pages are read until the server ends the search, and every entry is kept
 * once as a record of the listing that the session holds; the exported
 * interface writes the texts from those records. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

int vhb_name_hidden(const char *name) {
  return name && (name[0] == '.' || name[0] == '$' || name[0] == '@');
}

const vhb_item *vhb_listing_item(const vhb_listing *l, size_t i) {
  if (!l || i >= l->visible.n) return nullptr;
  return &l->items.p[l->visible.p[i]];
}

const vhb_item *vhb_listing_entry(const vhb_listing *l, size_t i) {
  if (!l || i >= l->items.n) return nullptr;
  return &l->items.p[i];
}

const char *vhb_item_name(const vhb_listing *l, const vhb_item *it) {
  return l->names.p + it->name_off;
}

/* A kept name below a folder path always fits. */
static_assert((int)VHB_PATH_CAP + (int)VHB_ITEM_NAME_MAX + 1 <= (int)VHB_ITEM_PATH_CAP,
              "item path room");

int vhb_item_path(const vhb_listing *l, const vhb_item *it, char *out, size_t cap) {
  const int n = l->path[0] ? snprintf(out, cap, "%s/%s", l->path, vhb_item_name(l, it))
                           : snprintf(out, cap, "%s", vhb_item_name(l, it));
  if (n < 0 || (size_t)n >= cap) {
    if (cap) out[0] = '\0';
    return -1;
  }
  return n;
}

void vhb_listing_free(vhb_listing *l) {
  vhb_vec_free(&l->items);
  vhb_vec_free(&l->visible);
  vhb_buf_free(&l->names);
  free(l->json);
  *l = vhb_listing{};
}

void vhb_listing_set(vhb_sess *s, vhb_listing *l) {
  vhb_listing_free(&s->list);
  s->list = *l;
  *l = vhb_listing{};
}

int vhb_listing_feed(const char *name, long long size, long long mtime_ms, int is_dir,
                     uint32_t attrs, void *ud) {
  vhb_listing_draft *q = static_cast<vhb_listing_draft *>(ud);
  if (!q || !name) return 0;
  vhb_listing *l = &q->list;
  /* The folder itself and its parent are not entries. */
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  /* A name that is empty, did not convert or is too long to keep, and a
   * file whose size an open would refuse, are counted so that a caller
   * copying the folder knows the listing is not the whole folder. So is a
   * name of separators alone, which no server's file has: its path is the
   * folder itself, which a walker would list again without end. */
  const size_t name_len = strnlen(name, VHB_ITEM_NAME_MAX + 1);
  if (!name[strspn(name, "/\\")] || name_len > VHB_ITEM_NAME_MAX || (!is_dir && size < 0)) {
    l->skipped++;
    return 0;
  }
  const int hidden = vhb_name_hidden(name);
  if (hidden) {
    l->n_hidden++;
    if (l->items.n - l->visible.n >= VHB_MAX_LIST_ITEMS) {
      l->cut = 1;
      return 0;
    }
  } else if (l->visible.n >= VHB_MAX_LIST_ITEMS) {
    l->cut = 1;
    return 0;
  }
  vhb_item it{};
  it.name_off = l->names.n;
  it.name_len = name_len;
  it.size = is_dir ? -1 : size;
  it.mtime_ms = mtime_ms;
  /* The directory bit is what the folder flag says, whatever the word held. */
  it.attrs = is_dir ? attrs | VHB_FILE_ATTR_DIRECTORY : attrs & ~(uint32_t)VHB_FILE_ATTR_DIRECTORY;
  it.folder = is_dir ? 1 : 0;
  it.hidden = hidden ? 1 : 0;
  /* Every name ends with its terminator, which the next append keeps. */
  vhb_buf_put(&l->names, name, it.name_len + 1);
  if (l->names.oom || (!hidden && vhb_vec_reserve(&l->visible, l->visible.n + 1) != 0) ||
      vhb_vec_push(&l->items, it) != 0) {
    l->oom = 1;
    return 0;
  }
  if (!hidden) l->visible.p[l->visible.n++] = (uint32_t)(l->items.n - 1);
  l->n_items = (int)l->visible.n;
  return 0;
}

/* Whether a search that failed on a page the client could not parse is
 * still open on the server. */
static int qd_left_open(const vhb_find_state *fs) {
  return fs->damaged && !fs->eos && fs->sid != 0;
}

/* Whether the search should stop: either kind at its bound (the listing is
 * cut, and reading on through a huge folder for the other kind would cost a
 * request per page for entries nobody asked for), or an entry could not be
 * kept. */
static int qd_full(const vhb_listing *l) {
  return l->oom || l->visible.n >= VHB_MAX_LIST_ITEMS ||
         l->items.n - l->visible.n >= VHB_MAX_LIST_ITEMS;
}

/* FIND_FIRST2, then FIND_NEXT2 until the end of the search, a kind of
 * entry at its bound, or the request limit; a search still going at the
 * limit fails unless the listing is already cut (a folder larger than the
 * listing keeps, not one that never ends). *stopped tells whether the
 * search is still open on the server (not ended by EndOfSearch) and no
 * failure got in the way, or only a page that did not parse, which the
 * server knows nothing of. */
static int qd_search(vhb_sess *s, unsigned tid, vhb_listing_draft *q, int *stopped) {
  vhb_find_state *fs = &q->find;
  *stopped = 0;
  int rc = vhb_find_first(s, tid, q->list.path, vhb_listing_feed, q, fs);
  if (rc != 0) {
    *stopped = qd_left_open(fs);
    return rc;
  }
  vhb_trace("[ff] parsed=%d dcnt=%u q->n=%d\n", fs->fed, fs->dcount, q->list.n_items);
  int requests = 1;
  while (!fs->eos && !fs->done && !qd_full(&q->list)) {
    if (requests >= VHB_MAX_SEARCH_REQUESTS) {
      *stopped = fs->sid != 0;
      if (q->list.cut) return 0;
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the search does not end after %d requests",
                      VHB_MAX_SEARCH_REQUESTS);
    }
    rc = vhb_find_next(s, tid, vhb_listing_feed, q, fs);
    requests++;
    if (rc != 0) {
      *stopped = qd_left_open(fs);
      return rc;
    }
  }
  *stopped = !fs->eos && fs->sid != 0;
  /* Stopped at the bound with the search still open: more may follow. */
  if (!fs->eos && !fs->done) q->list.cut = 1;
  return 0;
}

int vhb_query_directory_all(vhb_sess *s, const char *share, const char *path, unsigned tid) {
  vhb_listing_draft q{};
  snprintf(q.list.share, sizeof q.list.share, "%.80s", share ? share : "");
  snprintf(q.list.path, sizeof q.list.path, "%.1024s", path ? path : "");

  unsigned fid = 0;
  int rc = vhb_create_file(s, tid, q.list.path, VHB_OPEN_DIR, &fid, nullptr, nullptr, "OPEN DIR");
  if (rc != 0) return rc;
  int stopped = 0;
  {
    /* The FID only proved that the folder opens. Closing it (and the
     * search) must not replace the text of a failure, nor its status. */
    vhb_fail_keep failure(s);
    rc = failure.keep(qd_search(s, tid, &q, &stopped));
    vhb_do_close(s, tid, fid);
    if (stopped) vhb_find_close(s, tid, q.find.sid);
  }
  if (rc == 0 && q.list.oom) rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  if (rc != 0) {
    vhb_listing_free(&q.list);
    return rc;
  }
  q.list.made = 1;
  vhb_listing_set(s, &q.list);
  return 0;
}
