/* Listing cursors: a folder's search read one page at a time as its caller
 * asks for entries, the page kept with the listing's own feed (so the
 * hidden-name rule, the left-out names and "." and ".." are those of a whole
 * listing), and the search closed when the caller ends it early. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

namespace {

vhb_cursor *cur_get(const vhb_sess *s, int slot) {
  return slot >= 0 && slot < VHB_MAX_CURSORS ? s->cursors[slot] : nullptr;
}

/* Empties the page, keeping its room for the next one. */
void cur_page_clear(vhb_cursor *c) {
  vhb_listing *l = &c->q.list;
  l->items.n = 0;
  l->visible.n = 0;
  l->names.n = 0;
  l->n_items = 0;
  c->at = 0;
}

void cur_free(vhb_sess *s, int slot) {
  vhb_cursor *c = s->cursors[slot];
  if (!c) return;
  vhb_listing_free(&c->q.list);
  free(c);
  s->cursors[slot] = nullptr;
}

/* FIND_CLOSE2 of the cursor's search when it is still open on this
 * connection; whatever happens keeps the caller's failure text. */
void cur_close_search(vhb_sess *s, vhb_cursor *c) {
  if (c->open && !c->lost && !s->broken && s->authenticated) {
    vhb_fail_keep keep(s);
    vhb_find_close(s, c->tid, c->q.find.sid);
  }
  c->open = 0;
}

/* Whether the search is open on the server after its last page. */
int cur_open_after(const vhb_find_state *fs, int rc) {
  if (rc != 0) return fs->damaged && !fs->eos && fs->sid != 0;
  return !fs->eos && fs->sid != 0;
}

/* The cursor's failure rc: the page goes, the search is closed if it is
 * left open, and every later take repeats the code. */
int cur_fail(vhb_sess *s, vhb_cursor *c, int rc) {
  {
    vhb_fail_keep keep(s);
    keep.keep(rc);
    cur_page_clear(c);
    cur_close_search(s, c);
  }
  if (s->lost) c->lost = 1;
  c->failed = rc;
  return rc;
}

/* Opens and closes folder path, proving that it is a folder: 0 or the
 * open's failure. */
int cur_folder_check(vhb_sess *s, unsigned tid, const char *path) {
  unsigned fid = 0;
  const int rc = vhb_create_file(s, tid, path, VHB_OPEN_DIR, &fid, nullptr, nullptr, "OPEN DIR");
  if (rc != 0) return rc;
  vhb_fail_keep keep(s);
  vhb_do_close(s, tid, fid);
  return 0;
}

}  // namespace

int vhb_cursor_begin(vhb_sess *s, unsigned tid, const char *path, int *slot) {
  int at = -1;
  for (int i = 0; i < VHB_MAX_CURSORS && at < 0; i++)
    if (!s->cursors[i]) at = i;
  if (at < 0) return vhb_fail(VHSMB1C_E_LIMIT, "too many listings open (%d)", VHB_MAX_CURSORS);
  vhb_cursor *c = static_cast<vhb_cursor *>(calloc(1, sizeof *c));
  if (!c) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  c->tid = tid;
  c->requests = 1;
  snprintf(c->q.list.path, sizeof c->q.list.path, "%s", path ? path : "");
  s->cursors[at] = c;

  int rc = vhb_find_first(s, tid, c->q.list.path, vhb_listing_feed, &c->q, &c->q.find,
                          VHB_CURSOR_FIRST_COUNT);
  c->open = cur_open_after(&c->q.find, rc);
  if (rc == 0 && c->q.list.oom) rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  /* The search's answer alone does not tell a missing folder or a file from
   * an empty folder on every server (NO_SUCH_FILE may mean either): the
   * folder's open decides, its refusal naming the path as a listing's
   * does. A folder that opens keeps the search's own failure. */
  if ((rc != 0 || c->q.find.fed == 0) && !s->broken) {
    vhb_fail_keep keep(s);
    keep.keep(rc);
    const int open_rc = cur_folder_check(s, tid, c->q.list.path);
    if (open_rc != 0) {
      keep.forget();
      rc = open_rc;
    }
  }
  if (rc != 0) {
    {
      vhb_fail_keep keep(s);
      keep.keep(rc);
      cur_close_search(s, c);
    }
    cur_free(s, at);
    return rc;
  }
  *slot = at;
  return 0;
}

int vhb_cursor_take(vhb_sess *s, int slot, size_t max, size_t *first) {
  vhb_cursor *c = cur_get(s, slot);
  if (!c || max == 0) return vhb_fail(VHSMB1C_E_ARG, "bad listing cursor or count");
  if (c->failed)
    return vhb_fail(c->failed, "the listing failed before; begin it again to list the folder");
  const vhb_listing *l = &c->q.list;
  /* Pages that bring no entry (only "." and "..", or names left out) are
   * read on. A search is bounded as a whole listing is: however its pages
   * look (hidden names a caller passes over, new names without end), one
   * still going at the request bound fails. */
  for (;;) {
    if (c->at < l->items.n) {
      const size_t n = l->items.n - c->at < max ? l->items.n - c->at : max;
      *first = c->at;
      c->at += n;
      return (int)n;
    }
    if (c->q.find.eos || c->q.find.done) return 0;
    if (c->lost)
      return cur_fail(s, c,
                      vhb_fail(VHSMB1C_E_NETWORK,
                               "the connection was lost during the listing; begin it again"));
    if (c->requests >= VHB_MAX_SEARCH_REQUESTS)
      return cur_fail(s, c,
                      vhb_fail(VHSMB1C_E_PROTOCOL, "the search does not end after %d requests",
                               VHB_MAX_SEARCH_REQUESTS));
    cur_page_clear(c);
    c->requests++;
    const int rc = vhb_find_next(s, c->tid, vhb_listing_feed, &c->q, &c->q.find);
    c->open = cur_open_after(&c->q.find, rc);
    if (rc != 0) return cur_fail(s, c, rc);
    if (c->q.list.oom) return cur_fail(s, c, vhb_fail(VHSMB1C_E_NOMEM, "out of memory"));
  }
}

int vhb_cursor_more(const vhb_sess *s, int slot) {
  const vhb_cursor *c = cur_get(s, slot);
  if (!c || c->failed) return 0;
  if (c->at < c->q.list.items.n) return 2;
  return c->q.find.eos || c->q.find.done ? 0 : 1;
}

const vhb_item *vhb_cursor_entry(const vhb_sess *s, int slot, size_t i) {
  const vhb_cursor *c = cur_get(s, slot);
  return c ? vhb_listing_entry(&c->q.list, i) : nullptr;
}

const char *vhb_cursor_name(const vhb_sess *s, int slot, const vhb_item *it) {
  const vhb_cursor *c = cur_get(s, slot);
  return c && it ? vhb_item_name(&c->q.list, it) : "";
}

int vhb_cursor_skipped(const vhb_sess *s, int slot) {
  const vhb_cursor *c = cur_get(s, slot);
  return c ? c->q.list.skipped : -1;
}

void vhb_cursor_end(vhb_sess *s, int slot) {
  vhb_cursor *c = cur_get(s, slot);
  if (!c) return;
  cur_close_search(s, c);
  cur_free(s, slot);
}

void vhb_cursors_end(vhb_sess *s) {
  for (int i = 0; i < VHB_MAX_CURSORS; i++) vhb_cursor_end(s, i);
}

void vhb_cursors_free(vhb_sess *s) {
  for (int i = 0; i < VHB_MAX_CURSORS; i++) cur_free(s, i);
}

void vhb_cursors_lost(vhb_sess *s) {
  for (vhb_cursor *c : s->cursors)
    if (c) {
      c->lost = 1;
      c->open = 0;
    }
}
