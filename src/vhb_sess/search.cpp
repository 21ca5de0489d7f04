/* Folder listing over TRANSACTION2: the folder is opened to prove it exists,
 * then FIND_FIRST2 and FIND_NEXT2 pages of FILE_BOTH_DIRECTORY_INFO entries
 * are read until the server ends the search, and every visible entry is
 * written once into the listing JSON that the session keeps. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"

/* TRANSACTION2 subcommands and the parameter bytes a search reply may carry. */
enum {
  T2_MAX_PARAMS = 10,
  T2_FIND_FIRST2 = 1,
  T2_FIND_NEXT2 = 2,
  T2_FIND_CLOSE2 = 6,
};
/* A TRANSACTION2 reply that is only an error has fewer words than this. */
enum { T2R_MIN_WORDS = 10 };
/* Search parameters. */
enum {
  FF_ATTRS = 0x0037, /* READONLY | HIDDEN | SYSTEM | DIRECTORY | ARCHIVE */
  FF_LEVEL_BOTH_DIR = 0x0104,
  FF_CLOSE_AT_END = 0x0002,
  FN_CONTINUE = 0x0008,
  FF_MIN_REPLY_PARAMS = 9, /* SID, count, EndOfSearch, EaErrorOffset, LastNameOffset */
  FF_R_EOS = 4,
  FN_MIN_REPLY_PARAMS = 5,
  FN_R_EOS = 2,
  /* A path of 1024 bytes, a backslash, a star and a terminator, in UTF-16. */
  FF_PATTERN_CAP = 2 * (VHB_PATH_MAX + 3),
  FF_NORM_CAP = 2054,
  /* Reply bytes around a page's data: header, 10 words, ByteCount, the
   * parameters and the alignment pads servers put before both blocks. */
  FF_REPLY_OVERHEAD = 128,
};
/* FILE_BOTH_DIRECTORY_INFO entry. */
enum {
  DE_NEXT = 0,
  DE_LAST_WRITE = 24,
  DE_END_OF_FILE = 40,
  DE_ATTRS = 56,
  DE_NAME_LEN = 60,
  DE_NAME = 94,
  DE_ATTR_DIRECTORY = 0x10,
  DE_NAME_CAP = 1024,
};
/* A missing file: the NT status, and the DOS error class and code. */
enum : unsigned { DOS_ERRDOS = 0x01, DOS_ERRBADFILE = 2 };
/* Room for an item's path: folder, slash, name. */
enum { QD_ITEM_PATH_CAP = 2052 };

/* Largest data block a page may carry so that the whole reply fits one
 * frame of the smaller of the two announced buffer sizes: servers split a
 * larger transaction reply into secondary frames, which one exchange would
 * leave behind on the connection. */
static unsigned s_max_data(const vhb_sess *s) {
  unsigned lim = VHB_CLIENT_MAX_BUFFER;
  if (s->max_buffer >= 1024 && s->max_buffer < lim) lim = s->max_buffer;
  lim -= FF_REPLY_OVERHEAD;
  return lim > 0xFFFFu ? 0xFFFFu : lim;
}

/* One TRANSACTION2 with subcommand sub; the reply's status is the caller's
 * to judge. */
static int trans2(vhb_sess *s, unsigned tid, unsigned sub, const vhb_buf *params, unsigned max_data,
                  vhb_reply *r) {
  if (params->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  const uint16_t setup[1] = {(uint16_t)sub};
  vhb_trans_req t{};
  t.cmd = VHB_CMD_TRANSACTION2;
  t.setup = setup;
  t.n_setup = 1;
  t.params = reinterpret_cast<const uint8_t *>(params->p);
  t.pn = params->n;
  t.max_params = T2_MAX_PARAMS;
  t.max_data = max_data;
  t.timeout_ms = (uint32_t)s->timeout_ms;
  vhb_msg m{};
  const int rc = trans_request(&m, &t) != 0 ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
                                            : vhb_exchange(s, &m, tid, 1, r);
  vhb_msg_free(&m);
  return rc;
}

/* NO_SUCH_FILE, or its DOS form ERRDOS/ERRbadfile: class 1 in the low byte,
 * code 2 in the upper half, the reserved byte between them ignored. */
static int s_no_such_file(const vhb_reply *r) {
  if (r->status_is_nt) return r->status == VHB_ST_NO_SUCH_FILE;
  return (r->status & 0xFFu) == DOS_ERRDOS && (r->status >> 16) == DOS_ERRBADFILE;
}

/* A status that maps to an error refuses the search; statuses counted as
 * success leave the reply to be judged by its words. */
static int s_refused(const vhb_reply *r) {
  return r->status != 0 && vhb_status_code(r->status, r->status_is_nt) < 0;
}

/* ---- entries -------------------------------------------------------------- */

/* The entry's name as UTF-8 into out (DE_NAME_CAP bytes); "" when it does
 * not convert. A terminator some servers count in the length is dropped. */
static void de_name(const unsigned char *p, size_t len, int unicode, char *out) {
  out[0] = '\0';
  if (unicode) {
    if (len >= 2 && (len & 1) == 0 && p[len - 2] == 0 && p[len - 1] == 0) len -= 2;
    if (len && vhb_utf16_to_utf8(p, len, out, DE_NAME_CAP) < 0) out[0] = '\0';
    return;
  }
  while (len && p[len - 1] == 0) len--;
  if (len >= DE_NAME_CAP || memchr(p, 0, len)) return;
  memcpy(out, p, len);
  out[len] = '\0';
  /* 8-bit names pass only as valid UTF-8, so the listing stays valid text. */
  uint8_t u16[2 * DE_NAME_CAP];
  size_t un = 0;
  if (vhb_utf8_to_utf16le(out, u16, sizeof u16, &un) != 0) out[0] = '\0';
}

int find_parse(const unsigned char *p, size_t n, int unicode, vhb_find_feed feed, void *ud) {
  if (!p || !feed) return 0;
  int fed = 0;
  size_t off = 0;
  char name[DE_NAME_CAP];
  while (vhb_range_ok(off, DE_NAME, n)) {
    const unsigned char *e = p + off;
    const uint32_t nlen = vhb_r32(e + DE_NAME_LEN);
    if (nlen == 0 || !vhb_range_ok(off + DE_NAME, nlen, n)) break;
    de_name(e + DE_NAME, nlen, unicode, name);
    const int is_dir = (vhb_r32(e + DE_ATTRS) & DE_ATTR_DIRECTORY) != 0;
    const long long mtime = vhb_filetime_to_ms(vhb_r64(e + DE_LAST_WRITE));
    feed(name, (long long)vhb_r64(e + DE_END_OF_FILE), mtime, is_dir, ud);
    fed++;
    /* Entries never overlap: a next offset inside this one ends the page,
     * which also ends any loop of offsets. */
    const uint32_t next = vhb_r32(e + DE_NEXT);
    if (next == 0 || next < DE_NAME + (uint64_t)nlen) break;
    if (next > n - off) break;
    off += next;
  }
  return fed;
}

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

/* ---- the search ----------------------------------------------------------- */

/* Appends the zero-terminated pattern: the folder, a backslash unless it is
 * empty or ends in a separator, and "*". Slashes become backslashes, the
 * protocol's separator, as in the name of the folder's open. */
static int find_name(const char *path, int unicode, vhb_buf *params) {
  char pat[VHB_PATH_MAX + 3];
  const size_t n = strlen(path);
  const int sep = n == 0 || path[n - 1] == '/' || path[n - 1] == '\\';
  if (snprintf(pat, sizeof pat, "%s%s*", path, sep ? "" : "\\") >= (int)sizeof pat) return -1;
  for (char *c = pat; *c; c++)
    if (*c == '/') *c = '\\';
  if (!unicode) {
    vhb_buf_str(params, pat);
    vhb_buf_byte(params, 0);
    return 0;
  }
  uint8_t u16[FF_PATTERN_CAP];
  size_t un = 0;
  if (vhb_utf8_to_utf16le(pat, u16, sizeof u16, &un) != 0) return -1;
  vhb_buf_put(params, u16, un);
  vhb_w16(params, 0);
  return 0;
}

static int find_first(vhb_sess *s, unsigned tid, const char *path, qd_state *q, int *eos) {
  char norm[FF_NORM_CAP];
  int rc = vhb_vpath(path, norm, sizeof norm);
  if (rc != 0) return rc;
  const int unicode = vhb_sess_unicode(s);
  vhb_buf pb{};
  vhb_w16(&pb, FF_ATTRS);
  vhb_w16(&pb, VHB_SEARCH_COUNT);
  vhb_w16(&pb, FF_CLOSE_AT_END);
  vhb_w16(&pb, FF_LEVEL_BOTH_DIR);
  vhb_w32(&pb, 0); /* SearchStorageType */
  if (find_name(norm, unicode, &pb) != 0) {
    vhb_buf_free(&pb);
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  vhb_reply r{};
  rc = trans2(s, tid, T2_FIND_FIRST2, &pb, s_max_data(s), &r);
  vhb_buf_free(&pb);
  if (rc != 0) return rc;

  static const char what[] = "FIND_FIRST2";
  /* A folder with nothing to match (Windows answers this for an empty
   * volume root, with no words) opens no search: the listing is empty. */
  if (s_no_such_file(&r)) {
    q->done = 1;
    *eos = 1;
    return 0;
  }
  if (s_refused(&r)) return vhb_status_fail(s, &r, what);
  vhb_trans_res pg{};
  static const vhb_trans_need need = {what, "FIND_FIRST2 data", FF_MIN_REPLY_PARAMS, nullptr};
  rc = trans_reply(&r, &need, &pg);
  if (rc != 0) return rc;
  q->sid = vhb_rd_u16(&pg.params);
  vhb_rd_skip(&pg.params, FF_R_EOS - 2);
  *eos = vhb_rd_u8(&pg.params) & 1;
  if (pg.dcount == 0) {
    q->done = 1;
    return 0;
  }
  const int unicode_reply = (r.flags2 & VHB_FLAGS2_UNICODE) != 0;
  const int fed = find_parse(pg.data.p, pg.dcount, unicode_reply, qd_feed, q);
  vhb_trace("[ff] parsed=%d dcnt=%u q->n=%d\n", fed, pg.dcount, q->n);
  if (fed == 0) q->done = 1;
  return 0;
}

static int find_next(vhb_sess *s, unsigned tid, qd_state *q, int *eos) {
  const int unicode = vhb_sess_unicode(s);
  vhb_buf pb{};
  vhb_w16(&pb, q->sid);
  vhb_w16(&pb, VHB_SEARCH_COUNT);
  vhb_w16(&pb, FF_LEVEL_BOTH_DIR);
  vhb_w32(&pb, 0); /* ResumeKey: the server continues where it stopped */
  vhb_w16(&pb, FF_CLOSE_AT_END | FN_CONTINUE);
  if (unicode)
    vhb_w16(&pb, 0); /* empty FileName */
  else
    vhb_buf_byte(&pb, 0);
  vhb_reply r{};
  int rc = trans2(s, tid, T2_FIND_NEXT2, &pb, s_max_data(s), &r);
  vhb_buf_free(&pb);
  if (rc != 0) return rc;

  static const char what[] = "FIND_NEXT2";
  /* Windows ends a search that ran out exactly at a page boundary with an
   * error reply of status NO_MORE_FILES instead of EndOfSearch. */
  if (r.status_is_nt && r.status == VHB_ST_NO_MORE_FILES && r.msg.n > VHB_HDR_LEN &&
      r.wc < T2R_MIN_WORDS) {
    *eos = 1;
    return 0;
  }
  if (s_refused(&r)) return vhb_status_fail(s, &r, what);
  vhb_trans_res pg{};
  static const vhb_trans_need need = {what, "FIND_NEXT2 data", FN_MIN_REPLY_PARAMS, nullptr};
  rc = trans_reply(&r, &need, &pg);
  if (rc != 0) return rc;
  vhb_rd_skip(&pg.params, FN_R_EOS);
  *eos = vhb_rd_u8(&pg.params) & 1;
  if (pg.dcount == 0) {
    q->done = 1;
    return 0;
  }
  if (pg.dcount < DE_NAME) {
    q->done = 1;
    return 0;
  }
  const int unicode_reply = (r.flags2 & VHB_FLAGS2_UNICODE) != 0;
  /* A page that adds no entry at all ends the search. */
  if (find_parse(pg.data.p, pg.dcount, unicode_reply, qd_feed, q) == 0) q->done = 1;
  return 0;
}

/* FIND_CLOSE2 of a search the library stops itself; the listing does not
 * depend on it, so a refusal is only remembered. */
static void find_close(vhb_sess *s, unsigned tid, unsigned sid) {
  vhb_buf pb{};
  vhb_w16(&pb, sid);
  vhb_reply r{};
  if (trans2(s, tid, T2_FIND_CLOSE2, &pb, 0, &r) == 0 && r.status != 0) vhb_remember_status(s, &r);
  vhb_buf_free(&pb);
}

/* FIND_FIRST2, then FIND_NEXT2 until the end of the search, the item limit
 * or the request limit. *stopped tells whether the search is still open on
 * the server (not ended by EndOfSearch) and no failure got in the way. */
static int qd_search(vhb_sess *s, unsigned tid, qd_state *q, int *stopped) {
  int eos = 0;
  *stopped = 0;
  int rc = find_first(s, tid, q->path, q, &eos);
  if (rc != 0) return rc;
  int requests = 1;
  while (!eos && !q->done && q->n < VHB_MAX_LIST_ITEMS) {
    if (requests >= VHB_MAX_SEARCH_REQUESTS) {
      *stopped = q->sid != 0;
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the search does not end after %d requests",
                      VHB_MAX_SEARCH_REQUESTS);
    }
    rc = find_next(s, tid, q, &eos);
    requests++;
    if (rc != 0) return rc;
  }
  *stopped = !eos && q->sid != 0;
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
    if (stopped) find_close(s, tid, q.sid);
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
