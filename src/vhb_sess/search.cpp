/* Folder listing: the folder is opened to prove it exists, then its search
 * pages are read until the server ends the search, and every visible entry
 * is written once into the listing that the session keeps. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"

/* Room for an item's path: folder, slash, name. */
enum { QD_ITEM_PATH_CAP = 2052 };

/* Appends "key":"value" with the value escaped. */
static void json_put_str(vhb_buf *b, const char *key, const char *value) {
  const char *v = value ? value : "";
  vhb_buf_byte(b, '"');
  vhb_buf_str(b, key);
  vhb_buf_str(b, "\":\"");
  vhb_json_escape(b, v, strlen(v));
  vhb_buf_byte(b, '"');
}

int qd_feed(const char *name, long long size, long long mtime_ms, int is_dir, void *ud) {
  qd_state *q = static_cast<qd_state *>(ud);
  if (!q || !name) return 0;
  /* The folder itself, its parent, and names that did not convert. */
  if (!name[0] || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  if (name[0] == '.' || name[0] == '$' || name[0] == '@') {
    q->n_hidden++;
    return 0;
  }
  if (q->n >= VHB_MAX_LIST_ITEMS) return 0;
  char path[QD_ITEM_PATH_CAP];
  if (q->path[0])
    snprintf(path, sizeof path, "%s/%s", q->path, name);
  else
    snprintf(path, sizeof path, "%s", name);
  vhb_buf *b = &q->names;
  if (q->n) vhb_buf_byte(b, ',');
  vhb_buf_byte(b, '{');
  json_put_str(b, "name", name);
  vhb_buf_byte(b, ',');
  json_put_str(b, "path", path);
  vhb_buf_printf(b, ",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld,\"hidden\":false}",
                 is_dir ? "true" : "false", is_dir ? -1LL : size, mtime_ms);
  q->n++;
  return 0;
}

/* FIND_FIRST2, then FIND_NEXT2 until the end of the search, the item limit
 * or the request limit. *stopped tells whether the search is still open on
 * the server (not ended by EndOfSearch) and no failure got in the way. */
static int qd_search(vhb_sess *s, unsigned tid, qd_state *q, int *stopped) {
  vhb_find_state *fs = &q->find;
  *stopped = 0;
  int rc = vhb_find_first(s, tid, q->path, qd_feed, q, fs);
  if (rc != 0) return rc;
  vhb_trace("[ff] parsed=%d dcnt=%u q->n=%d\n", fs->fed, fs->dcount, q->n);
  int requests = 1;
  while (!fs->eos && !fs->done && q->n < VHB_MAX_LIST_ITEMS) {
    if (requests >= VHB_MAX_SEARCH_REQUESTS) {
      *stopped = fs->sid != 0;
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the search does not end after %d requests",
                      VHB_MAX_SEARCH_REQUESTS);
    }
    rc = vhb_find_next(s, tid, qd_feed, q, fs);
    requests++;
    if (rc != 0) return rc;
  }
  *stopped = !fs->eos && fs->sid != 0;
  return 0;
}

int vhb_query_directory_all(vhb_sess *s, const char *share, const char *path, unsigned tid) {
  qd_state q{};
  snprintf(q.share, sizeof q.share, "%.80s", share ? share : "");
  snprintf(q.path, sizeof q.path, "%.1024s", path ? path : "");
  vhb_buf_str(&q.names, "{\"items\":[");

  unsigned fid = 0;
  int rc = vhb_create_file(s, tid, q.path, VHB_OPEN_DIR, &fid, nullptr, nullptr, "OPEN DIR");
  if (rc != 0) {
    vhb_buf_free(&q.names);
    return rc;
  }
  int stopped = 0;
  {
    /* The FID only proved that the folder opens. Closing it (and the
     * search) must not replace the text of a failure, nor its status. */
    vhb_fail_keep failure(s);
    rc = failure.keep(qd_search(s, tid, &q, &stopped));
    vhb_do_close(s, tid, fid);
    if (stopped) vhb_find_close(s, tid, q.find.sid);
  }
  if (rc != 0) {
    vhb_buf_free(&q.names);
    return rc;
  }

  vhb_buf_str(&q.names, "]}");
  if (q.names.oom || !q.names.p) {
    vhb_buf_free(&q.names);
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  free(s->list.json);
  s->list.json = q.names.p;
  s->list.n_items = q.n;
  s->list.n_hidden = q.n_hidden;
  vhb_list_changed();
  return 0;
}

/* Counts replacements of the listing text. It lives outside the session
 * record so that clearing the record never brings back an old value. */
static unsigned s_list_gen;

unsigned vhb_list_gen(void) {
  return s_list_gen;
}

void vhb_list_changed(void) {
  s_list_gen++;
}
