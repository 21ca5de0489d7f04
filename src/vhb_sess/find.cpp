/* The search commands: FIND_FIRST2 and FIND_NEXT2 of TRANSACTION2 with
 * their parameter blocks, the reading of a search page and the
 * FILE_BOTH_DIRECTORY_INFO entries it carries, each fed to the caller, and
 * FIND_CLOSE2. */
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* The parameter bytes a search reply may carry. */
enum { T2_MAX_PARAMS = 10 };
/* A TRANSACTION2 reply that is only an error has fewer words than this. */
enum { T2R_MIN_WORDS = 10 };
/* Search parameters. */
enum {
  FF_ATTRS = 0x0037, /* READONLY | HIDDEN | SYSTEM | DIRECTORY | ARCHIVE */
  /* SID, SearchCount, EndOfSearch, EaErrorOffset, LastNameOffset;
   * FIND_NEXT2 has no SID. */
  FF_MIN_REPLY_PARAMS = 10,
  FN_MIN_REPLY_PARAMS = 8,
  FF_NORM_CAP = 2054,
  /* Reply bytes around a page's data: header, 10 words, ByteCount, the
   * parameters and the alignment pads servers put before both blocks. */
  FF_REPLY_OVERHEAD = 128,
  FF_MAX_PAGE = 0xFFFF,
  /* The smallest server MaxBufferSize a page is fitted to (a smaller one
   * is ignored), and an entry with a short name (up to 17 UTF-16 units)
   * padded to 8 bytes. */
  FF_MIN_SERVER_BUFFER = 1024,
  FF_SHORT_ENTRY = 128,
};
/* Pages of the smallest size bring both kinds of entries up to their bound
 * before the request limit. */
static_assert((long long)(FF_MIN_SERVER_BUFFER - FF_REPLY_OVERHEAD) / FF_SHORT_ENTRY *
                      VHB_MAX_SEARCH_REQUESTS >
                  2LL * VHB_MAX_LIST_ITEMS,
              "search request limit");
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
/* Largest data block a page may carry so that the whole reply fits one
 * frame of the smaller of the two announced buffer sizes: servers split a
 * larger transaction reply into secondary frames, which one exchange would
 * leave behind on the connection. */
static unsigned s_max_data(const vhb_sess *s) {
  /* Over a stream the further frames of a larger page are collected: ask
   * for the largest page the field can say. */
  if (s->io.send) return FF_MAX_PAGE;
  unsigned lim = VHB_CLIENT_MAX_BUFFER;
  if (s->max_buffer >= FF_MIN_SERVER_BUFFER && s->max_buffer < lim) lim = s->max_buffer;
  lim -= FF_REPLY_OVERHEAD;
  return lim > 0xFFFFu ? 0xFFFFu : lim;
}

/* NO_SUCH_FILE, or its DOS form ERRDOS/ERRbadfile: class 1 in the low byte,
 * code 2 in the upper half, the reserved byte between them ignored. */
static int s_no_such_file(const vhb_reply *r) {
  if (r->status_is_nt) return r->status == VHB_ST_NO_SUCH_FILE;
  return (r->status & 0xFFu) == VHB_DOS_ERRDOS && (r->status >> 16) == VHB_DOS_ERRBADFILE;
}

/* A status that maps to an error refuses the search; statuses counted as
 * success leave the reply to be judged by its words. */
static int s_refused(const vhb_reply *r) {
  return r->status != 0 && vhb_status_code(r->status, r->status_is_nt) < 0;
}

/* END_OF_FILE counts as success for a read; on a search it brings no page,
 * and taking it for the end would cut the listing short without a word. */
static int s_end_of_file(const vhb_reply *r) {
  return r->status_is_nt && r->status == VHB_ST_END_OF_FILE;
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

int vhb_find_parse(const unsigned char *p, size_t n, int unicode, vhb_find_feed feed, void *ud) {
  if (!p || !feed || n == 0) return 0;
  const vhb_rd page = vhb_rd_make(p, n);
  int fed = 0;
  size_t off = 0;
  char name[DE_NAME_CAP];
  for (;;) {
    vhb_rd e = vhb_rd_sub(&page, off, n - off);
    const uint32_t next = vhb_rd_u32(&e);
    vhb_rd_seek(&e, DE_LAST_WRITE);
    const uint64_t last_write = vhb_rd_u64(&e);
    vhb_rd_seek(&e, DE_END_OF_FILE);
    const uint64_t eof = vhb_rd_u64(&e);
    vhb_rd_seek(&e, DE_ATTRS);
    const uint32_t attrs = vhb_rd_u32(&e);
    const uint32_t nlen = vhb_rd_u32(&e);
    vhb_rd_seek(&e, DE_NAME);
    const uint8_t *wire_name = vhb_rd_bytes(&e, nlen);
    /* An entry cut short is a damaged page: the entries after it would be
     * lost without a word. One without a name is fed as "" (the listing
     * counts it as left out) when its next offset is sound. */
    if (e.bad) return -1;
    if (nlen)
      de_name(wire_name, nlen, unicode, name);
    else
      name[0] = '\0';
    feed(name, vhb_eof_size(eof), vhb_filetime_to_ms(last_write), (attrs & DE_ATTR_DIRECTORY) != 0,
         attrs, ud);
    fed++;
    if (next == 0) return fed;
    /* Entries never overlap and stay inside the page: a next offset inside
     * this one (which would also loop) or past the page damages it. Samba's
     * last entry points exactly at the page's end. */
    if (next < DE_NAME + (uint64_t)nlen || next > n - off) return -1;
    off += next;
    if (off == n) return fed;
  }
}

/* Appends the zero-terminated pattern: the folder, a backslash unless it is
 * empty or ends in a separator, and "*". */
static int find_name(const char *path, int unicode, vhb_buf *params) {
  const size_t n = strlen(path);
  const int sep = n == 0 || path[n - 1] == '/' || path[n - 1] == '\\';
  return vhb_trans2_path(params, path, sep ? "*" : "\\*", unicode);
}

int vhb_find_first_params(vhb_buf *pb, const char *path, int unicode, unsigned count) {
  vhb_w16(pb, FF_ATTRS);
  vhb_w16(pb, count);
  vhb_w16(pb, VHB_FIND_CLOSE_AT_EOS);
  vhb_w16(pb, VHB_LEVEL_FIND_BOTH_DIRECTORY);
  vhb_w32(pb, 0); /* SearchStorageType */
  return find_name(path, unicode, pb);
}

void vhb_find_next_params(vhb_buf *pb, unsigned sid, int unicode) {
  vhb_w16(pb, sid);
  vhb_w16(pb, VHB_SEARCH_COUNT);
  vhb_w16(pb, VHB_LEVEL_FIND_BOTH_DIRECTORY);
  vhb_w32(pb, 0); /* ResumeKey: the server continues where it stopped */
  vhb_w16(pb, VHB_FIND_CLOSE_AT_EOS | VHB_FIND_CONTINUE);
  if (unicode)
    vhb_w16(pb, 0); /* empty FileName */
  else
    vhb_buf_byte(pb, 0);
}

int vhb_find_page_from(const vhb_trans_res *pg, int first, int unicode, vhb_find_page *out) {
  memset(out, 0, sizeof *out);
  /* FIND_FIRST2 parameters: SID, SearchCount, EndOfSearch, ...; FIND_NEXT2
   * ones start at SearchCount. */
  vhb_rd p = pg->params;
  if (first) out->sid = vhb_rd_u16(&p);
  vhb_rd_skip(&p, 2); /* SearchCount */
  out->eos = vhb_rd_u16(&p) & 1;
  out->entries = pg->data;
  out->unicode = unicode;
  return 0;
}

static const vhb_trans_need FF_NEED_FIRST = {"FIND_FIRST2", "FIND_FIRST2 data", FF_MIN_REPLY_PARAMS,
                                             nullptr};
static const vhb_trans_need FF_NEED_NEXT = {"FIND_NEXT2", "FIND_NEXT2 data", FN_MIN_REPLY_PARAMS,
                                            nullptr};

int vhb_find_page_reply(const vhb_reply *r, int first, vhb_find_page *out) {
  memset(out, 0, sizeof *out);
  vhb_trans_res pg{};
  const int rc = vhb_trans_reply(r, first ? &FF_NEED_FIRST : &FF_NEED_NEXT, &pg);
  if (rc != 0) return rc;
  return vhb_find_page_from(&pg, first, (r->flags2 & VHB_FLAGS2_UNICODE) != 0, out);
}

/* The page of an accepted search reply, in one frame or several (*keep
 * holds the blocks of the latter; the caller frees it). */
static int find_page_whole(vhb_sess *s, const vhb_reply *r, int first, vhb_find_page *out,
                           vhb_trans_parts *keep) {
  vhb_trans_res pg{};
  const int rc = vhb_trans_whole(s, r, first ? &FF_NEED_FIRST : &FF_NEED_NEXT, &pg, keep);
  if (rc != 0) return rc;
  return vhb_find_page_from(&pg, first, (r->flags2 & VHB_FLAGS2_UNICODE) != 0, out);
}

int vhb_find_first(vhb_sess *s, unsigned tid, const char *path, vhb_find_feed feed, void *ud,
                   vhb_find_state *st, unsigned count) {
  *st = vhb_find_state{};
  char norm[FF_NORM_CAP];
  int rc = vhb_vpath(path, norm, sizeof norm);
  if (rc != 0) return rc;
  vhb_buf pb{};
  if (vhb_find_first_params(&pb, norm, vhb_sess_unicode(s), count) != 0) {
    vhb_buf_free(&pb);
    return vhb_fail(VHSMB1C_E_ARG, "the search pattern is too long");
  }
  vhb_reply r{};
  rc = vhb_trans2(s, tid, VHB_T2_FIND_FIRST2, &pb, T2_MAX_PARAMS, s_max_data(s), &r);
  vhb_buf_free(&pb);
  if (rc != 0) return rc;

  /* A folder with nothing to match (Windows answers this for an empty
   * volume root, with no words) opens no search: the listing is empty. */
  if (s_no_such_file(&r)) {
    st->done = 1;
    st->eos = 1;
    return 0;
  }
  if (s_refused(&r) || s_end_of_file(&r)) return vhb_status_fail(s, &r, "FIND_FIRST2");
  vhb_find_page pg{};
  vhb_trans_parts keep{};
  rc = find_page_whole(s, &r, 1, &pg, &keep);
  if (rc == 0) {
    st->sid = pg.sid;
    st->eos = pg.eos;
    st->fed = pg.entries.n ? vhb_find_parse(pg.entries.p, pg.entries.n, pg.unicode, feed, ud) : 0;
    st->dcount = (unsigned)pg.entries.n;
    if (st->fed < 0) {
      st->damaged = 1;
      rc = vhb_fail(VHSMB1C_E_PROTOCOL, "FIND_FIRST2 data holds a damaged entry");
    }
    if (st->fed == 0) st->done = 1;
  }
  vhb_trans_parts_free(&keep);
  return rc;
}

int vhb_find_next(vhb_sess *s, unsigned tid, vhb_find_feed feed, void *ud, vhb_find_state *st) {
  vhb_buf pb{};
  vhb_find_next_params(&pb, st->sid, vhb_sess_unicode(s));
  vhb_reply r{};
  int rc = vhb_trans2(s, tid, VHB_T2_FIND_NEXT2, &pb, T2_MAX_PARAMS, s_max_data(s), &r);
  vhb_buf_free(&pb);
  if (rc != 0) return rc;

  /* Windows ends a search that ran out exactly at a page boundary with an
   * error reply of status NO_MORE_FILES instead of EndOfSearch. */
  if (r.status_is_nt && r.status == VHB_ST_NO_MORE_FILES && r.msg.n > VHB_HDR_LEN &&
      r.wc < T2R_MIN_WORDS) {
    st->eos = 1;
    return 0;
  }
  if (s_refused(&r) || s_end_of_file(&r)) return vhb_status_fail(s, &r, "FIND_NEXT2");
  vhb_find_page pg{};
  vhb_trans_parts keep{};
  rc = find_page_whole(s, &r, 0, &pg, &keep);
  if (rc == 0) {
    st->eos = pg.eos;
    /* An empty page ends the search. */
    const int fed =
        pg.entries.n ? vhb_find_parse(pg.entries.p, pg.entries.n, pg.unicode, feed, ud) : 0;
    if (fed < 0) {
      st->damaged = 1;
      rc = vhb_fail(VHSMB1C_E_PROTOCOL, "FIND_NEXT2 data holds a damaged entry");
    }
    if (fed == 0) st->done = 1;
  }
  vhb_trans_parts_free(&keep);
  return rc;
}

void vhb_find_close_request(vhb_msg *m, unsigned sid) {
  m->cmd = VHB_CMD_FIND_CLOSE2;
  vhb_w16(&m->words, sid);
}

/* FIND_CLOSE2 of a search the library stops itself; the listing does not
 * depend on it, so a refusal is only remembered. */
void vhb_find_close(vhb_sess *s, unsigned tid, unsigned sid) {
  vhb_msg m{};
  vhb_find_close_request(&m, sid);
  vhb_reply r{};
  if (vhb_exchange(s, &m, tid, 1, &r) == 0 && r.status != 0) vhb_remember_status(s, &r);
  vhb_msg_free(&m);
}
