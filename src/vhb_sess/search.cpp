/* Folder listing over TRANSACTION2: the folder is opened to prove it exists,
 * then FIND_FIRST2 and FIND_NEXT2 pages of FILE_BOTH_DIRECTORY_INFO entries
 * are read until the server ends the search, and every visible entry is
 * written once into the listing JSON that the session keeps. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"

/* TRANSACTION2 request: 15 words, the parameters straight after ByteCount
 * (32 header + 1 WordCount + 30 words + 2 ByteCount), no name field. */
enum {
  T2_WORDS_LEN = 30,
  T2_PARAM_OFFSET = 65,
  T2_MAX_PARAMS = 10,
  T2_FIND_FIRST2 = 1,
  T2_FIND_NEXT2 = 2,
  T2_FIND_CLOSE2 = 6,
};
/* TRANSACTION2 reply (whole message). */
enum {
  T2R_WORD_COUNT = 32,
  T2R_TOTAL_PARAMS = 33,
  T2R_TOTAL_DATA = 35,
  T2R_PARAM_COUNT = 39,
  T2R_PARAM_OFFSET = 41,
  T2R_DATA_COUNT = 45,
  T2R_DATA_OFFSET = 47,
  T2R_MIN_WORDS = 10,
  T2R_WORDS_END = VHB_HDR_WORDS + 2 * T2R_MIN_WORDS,
};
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
enum : unsigned { ST_NO_SUCH_FILE = 0xC000000Fu, DOS_ERRDOS = 0x01, DOS_ERRBADFILE = 2 };
/* Room for an item's path: folder, slash, name. */
enum { QD_ITEM_PATH_CAP = 2052 };

static int s_unicode(void) {
  const unsigned f2 = g_s.flags2 ? g_s.flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  return (f2 & VHB_FLAGS2_UNICODE) != 0;
}

/* Largest data block a page may carry so that the whole reply fits one
 * frame of the smaller of the two announced buffer sizes: servers split a
 * larger transaction reply into secondary frames, which one exchange would
 * leave behind on the connection. */
static unsigned s_max_data(void) {
  unsigned lim = VHB_CLIENT_MAX_BUFFER;
  if (g_s.max_buffer >= 1024 && g_s.max_buffer < lim) lim = g_s.max_buffer;
  lim -= FF_REPLY_OVERHEAD;
  return lim > 0xFFFFu ? 0xFFFFu : lim;
}

/* One TRANSACTION2 with subcommand sub; the reply stays in g_rep and its
 * status is the caller's to judge. */
static int trans2(unsigned tid, unsigned sub, const vhb_buf *params, unsigned max_data,
                  vhb_reply *r) {
  if (params->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  const unsigned plen = (unsigned)params->n;
  vhb_buf w{};
  vhb_w16(&w, plen);                     /* TotalParameterCount */
  vhb_w16(&w, 0);                        /* TotalDataCount */
  vhb_w16(&w, T2_MAX_PARAMS);            /* MaxParameterCount */
  vhb_w16(&w, max_data);                 /* MaxDataCount */
  vhb_buf_byte(&w, 0);                   /* MaxSetupCount */
  vhb_buf_byte(&w, 0);                   /* Reserved1 */
  vhb_w16(&w, 0);                        /* Flags */
  vhb_w32(&w, (uint32_t)g_s.timeout_ms); /* Timeout */
  vhb_w16(&w, 0);                        /* Reserved2 */
  vhb_w16(&w, plen);                     /* ParameterCount */
  vhb_w16(&w, T2_PARAM_OFFSET);          /* ParameterOffset */
  vhb_w16(&w, 0);                        /* DataCount */
  vhb_w16(&w, 0);                        /* DataOffset */
  vhb_buf_byte(&w, 1);                   /* SetupCount */
  vhb_buf_byte(&w, 0);                   /* Reserved3 */
  vhb_w16(&w, sub);
  int rc;
  if (w.oom || w.n != T2_WORDS_LEN)
    rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  else
    rc = vhb_frame_keep(VHB_CMD_TRANSACTION2, reinterpret_cast<const unsigned char *>(w.p), w.n,
                        reinterpret_cast<const unsigned char *>(params->p), params->n, tid, 1, r);
  vhb_buf_free(&w);
  return rc;
}

/* NO_SUCH_FILE, or its DOS form ERRDOS/ERRbadfile: class 1 in the low byte,
 * code 2 in the upper half, the reserved byte between them ignored. */
static int s_no_such_file(const vhb_reply *r) {
  if (r->status_is_nt) return r->status == ST_NO_SUCH_FILE;
  return (r->status & 0xFFu) == DOS_ERRDOS && (r->status >> 16) == DOS_ERRBADFILE;
}

/* A status that maps to an error refuses the search; statuses counted as
 * success leave the reply to be judged by its words. */
static int s_refused(const vhb_reply *r) {
  return r->status != 0 && vhb_status_code(r->status, r->status_is_nt) < 0;
}

/* The blocks of one search reply, checked to lie inside it. */
struct t2_page {
  const unsigned char *params;
  unsigned pcount;
  const unsigned char *data;
  unsigned dcount;
};

/* Reads the words of a search reply; an error reply (WordCount 0) fails on
 * its WordCount. The data block is checked by the caller, who decides what
 * an empty one means. */
static int t2_words(const char *what, unsigned min_params, t2_page *pg, unsigned *doff) {
  int rc = vhb_rep_need(VHB_HDR_WORDS, what);
  if (rc != 0) return rc;
  const unsigned wc = g_rep[T2R_WORD_COUNT];
  if (wc < T2R_MIN_WORDS) return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply WordCount %u", what, wc);
  rc = vhb_rep_need(T2R_WORDS_END, what);
  if (rc != 0) return rc;
  const unsigned pcount = vhb_r16(g_rep + T2R_PARAM_COUNT);
  const unsigned poff = vhb_r16(g_rep + T2R_PARAM_OFFSET);
  const unsigned dcount = vhb_r16(g_rep + T2R_DATA_COUNT);
  if (pcount < min_params)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply carries %u parameter bytes", what, pcount);
  if (poff == 0 || !vhb_range_ok(poff, pcount, g_rep_n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s parameters lie outside the frame", what);
  /* A page is one reply: a reply announcing more than it carries was split
   * and its remaining frames would answer the next request. */
  if (vhb_r16(g_rep + T2R_TOTAL_PARAMS) > pcount || vhb_r16(g_rep + T2R_TOTAL_DATA) > dcount)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply comes in several parts", what);
  pg->params = g_rep + poff;
  pg->pcount = pcount;
  pg->dcount = dcount;
  pg->data = nullptr;
  *doff = vhb_r16(g_rep + T2R_DATA_OFFSET);
  return 0;
}

static int t2_data(const char *what, t2_page *pg, unsigned doff) {
  if (doff == 0 || !vhb_range_ok(doff, pg->dcount, g_rep_n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s data lies outside the frame", what);
  pg->data = g_rep + doff;
  return 0;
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

static int find_first(unsigned tid, const char *path, qd_state *q, int *eos) {
  char norm[FF_NORM_CAP];
  int rc = vhb_vpath(path, norm, sizeof norm);
  if (rc != 0) return rc;
  const int unicode = s_unicode();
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
  rc = trans2(tid, T2_FIND_FIRST2, &pb, s_max_data(), &r);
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
  if (s_refused(&r)) return vhb_status_fail(&r, what);
  t2_page pg{};
  unsigned doff = 0;
  rc = t2_words(what, FF_MIN_REPLY_PARAMS, &pg, &doff);
  if (rc != 0) return rc;
  q->sid = vhb_r16(pg.params);
  *eos = pg.params[FF_R_EOS] & 1;
  if (pg.dcount == 0) {
    q->done = 1;
    return 0;
  }
  rc = t2_data(what, &pg, doff);
  if (rc != 0) return rc;
  const int unicode_reply = (r.flags2 & VHB_FLAGS2_UNICODE) != 0;
  const int fed = find_parse(pg.data, pg.dcount, unicode_reply, qd_feed, q);
  vhb_trace("[ff] parsed=%d dcnt=%u q->n=%d\n", fed, pg.dcount, q->n);
  if (fed == 0) q->done = 1;
  return 0;
}

static int find_next(unsigned tid, qd_state *q, int *eos) {
  const int unicode = s_unicode();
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
  int rc = trans2(tid, T2_FIND_NEXT2, &pb, s_max_data(), &r);
  vhb_buf_free(&pb);
  if (rc != 0) return rc;

  static const char what[] = "FIND_NEXT2";
  /* Windows ends a search that ran out exactly at a page boundary with an
   * error reply of status NO_MORE_FILES instead of EndOfSearch. */
  if (r.status_is_nt && r.status == VHB_ST_NO_MORE_FILES && g_rep_n > VHB_HDR_LEN &&
      g_rep[T2R_WORD_COUNT] < T2R_MIN_WORDS) {
    *eos = 1;
    return 0;
  }
  if (s_refused(&r)) return vhb_status_fail(&r, what);
  t2_page pg{};
  unsigned doff = 0;
  rc = t2_words(what, FN_MIN_REPLY_PARAMS, &pg, &doff);
  if (rc != 0) return rc;
  *eos = pg.params[FN_R_EOS] & 1;
  if (pg.dcount == 0) {
    q->done = 1;
    return 0;
  }
  rc = t2_data(what, &pg, doff);
  if (rc != 0) return rc;
  if (pg.dcount < DE_NAME) {
    q->done = 1;
    return 0;
  }
  const int unicode_reply = (r.flags2 & VHB_FLAGS2_UNICODE) != 0;
  /* A page that adds no entry at all ends the search. */
  if (find_parse(pg.data, pg.dcount, unicode_reply, qd_feed, q) == 0) q->done = 1;
  return 0;
}

/* FIND_CLOSE2 of a search the library stops itself; the listing does not
 * depend on it, so a refusal is only remembered. */
static void find_close(unsigned tid, unsigned sid) {
  vhb_buf pb{};
  vhb_w16(&pb, sid);
  vhb_reply r{};
  if (trans2(tid, T2_FIND_CLOSE2, &pb, 0, &r) == 0 && r.status != 0) remember_status(&r);
  vhb_buf_free(&pb);
}

/* FIND_FIRST2, then FIND_NEXT2 until the end of the search, the item limit
 * or the request limit. *stopped tells whether the search is still open on
 * the server (not ended by EndOfSearch) and no failure got in the way. */
static int qd_search(unsigned tid, qd_state *q, int *stopped) {
  int eos = 0;
  *stopped = 0;
  int rc = find_first(tid, q->path, q, &eos);
  if (rc != 0) return rc;
  int requests = 1;
  while (!eos && !q->done && q->n < VHB_MAX_LIST_ITEMS) {
    if (requests >= VHB_MAX_SEARCH_REQUESTS) {
      *stopped = q->sid != 0;
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the search does not end after %d requests",
                      VHB_MAX_SEARCH_REQUESTS);
    }
    rc = find_next(tid, q, &eos);
    requests++;
    if (rc != 0) return rc;
  }
  *stopped = !eos && q->sid != 0;
  return 0;
}

int vhb_query_directory_all(const char *share, const char *path, unsigned tid) {
  qd_state q{};
  snprintf(q.share, sizeof q.share, "%.80s", share ? share : "");
  snprintf(q.path, sizeof q.path, "%.1024s", path ? path : "");
  vhb_buf_str(&q.names, "{\"items\":[");

  unsigned fid = 0;
  int rc = vhb_create_file(tid, q.path, VHB_OPEN_DIR, &fid, nullptr, nullptr, "OPEN DIR");
  if (rc != 0) {
    vhb_buf_free(&q.names);
    return rc;
  }
  int stopped = 0;
  rc = qd_search(tid, &q, &stopped);

  /* The FID only proved that the folder opens. Closing it (and the search)
   * must not replace the text of a failure, nor the status it remembered. */
  char err[VHB_ERR_CAP];
  snprintf(err, sizeof err, "%s", vhb_error());
  const unsigned st = g_s.last_status;
  const int st_nt = g_s.last_status_is_nt, st_code = g_s.last_code;
  vhb_do_close(tid, fid);
  if (rc != 0) {
    g_s.last_status = st;
    g_s.last_status_is_nt = st_nt;
    g_s.last_code = st_code;
  }
  if (stopped) find_close(tid, q.sid);
  if (rc != 0) {
    vhb_set_error("%s", err);
    vhb_buf_free(&q.names);
    return rc;
  }

  vhb_buf_str(&q.names, "]}");
  if (q.names.oom || !q.names.p) {
    vhb_buf_free(&q.names);
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  free(g_s.list.json);
  g_s.list.json = q.names.p;
  g_s.list.n_items = q.n;
  g_s.list.n_hidden = q.n_hidden;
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
