/* Every reply decoder of the engine over one arbitrary message, as the
 * exchange would hand it over but without one: the view from
 * vhb_reply_view, then NEGOTIATE, SESSION_SETUP (extended and not),
 * TREE_CONNECT, TREE_DISCONNECT, LOGOFF, NT_CREATE, READ_ANDX (a few asked
 * sizes, the sink placement and a read whose data went to the sink),
 * TRANSACTION, both search pages with their entries and both levels of a
 * path query. What a decoder hands out lies inside the message (or the
 * sink), and a refusal always comes with a text. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

namespace {

const uint8_t *g_lo;
const uint8_t *g_hi;

/* [p, p+n) inside the message (an empty block may point anywhere). */
void fz_inside(const uint8_t *p, size_t n, const char *what) {
  if (n == 0) return;
  FZ_CHECK(p && p >= g_lo && p <= g_hi && n <= (size_t)(g_hi - p), what);
}

void fz_rd_inside(const vhb_rd &rd, const char *what) {
  if (rd.bad) return;
  fz_inside(rd.p, rd.n, what);
  FZ_CHECK(rd.off <= rd.n, what);
}

/* A decoder's result code: 0, or negative with a text. */
void fz_refusal(int rc, const char *what) {
  FZ_CHECK(rc <= 0, what);
  if (rc < 0) FZ_CHECK(vhb_error()[0] != '\0', what);
  vhb_set_error("%s", "");
}

struct fz_count {
  int fed;
};

int fz_feed(const char *name, long long size, long long mtime_ms, int is_dir, uint32_t attrs,
            void *ud) {
  (void)size;
  (void)mtime_ms;
  FZ_CHECK(is_dir == ((attrs & 0x10u) != 0), "a folder flag that disagrees with the attributes");
  const size_t n = strnlen(name, 1024);
  FZ_CHECK(n < 1024, "an entry name without a terminator within 1024 bytes");
  uint8_t u16[2048];
  size_t un = 0;
  FZ_CHECK(vhb_utf8_to_utf16le(name, u16, sizeof u16, &un) == 0, "an entry name is not UTF-8");
  static_cast<fz_count *>(ud)->fed++;
  return 0;
}

void fz_negotiate(const vhb_reply *r) {
  vhb_negotiate_res ng;
  const int rc = vhb_negotiate_reply(r, &ng);
  fz_refusal(rc, "NEGOTIATE refused without a text");
  if (rc != 0) return;
  FZ_CHECK(ng.limits_read, "an accepted NEGOTIATE without its limits");
  FZ_CHECK(ng.token_n <= VHB_NEG_TOKEN_MAX, "a NEGOTIATE blob over its limit");
  fz_inside(ng.token, ng.token_n, "the NEGOTIATE blob lies outside the message");
  FZ_CHECK(!ng.extsec || !ng.have_challenge, "an extended NEGOTIATE with a challenge");
}

void fz_session_setup(const vhb_reply *r, size_t size) {
  for (int extsec = 0; extsec < 2; extsec++) {
    vhb_session_setup_res ss;
    vhb_session_setup_reply(r, extsec, &ss);
    FZ_CHECK(ss.reply_n == size, "SESSION_SETUP reply size");
    FZ_CHECK(ss.status == r->status, "SESSION_SETUP status");
    if (!extsec) FZ_CHECK(ss.tok == nullptr && ss.tokn == 0, "a non-extended logon token");
    fz_inside(ss.tok, ss.tokn, "the logon token lies outside the message");
  }
}

void fz_tree_create(const vhb_reply *r) {
  unsigned tid = 0;
  int rc = vhb_tree_connect_reply(r, &tid);
  fz_refusal(rc, "TREE_CONNECT refused without a text");
  if (rc == 0) FZ_CHECK(tid != 0 && tid == r->tid, "TREE_CONNECT TID is not the header's");
  vhb_create_res cr;
  rc = vhb_create_reply(r, &cr);
  fz_refusal(rc, "NT_CREATE refused without a text");
  if (rc == 0) FZ_CHECK(cr.fid <= 0xFFFF && r->wc >= 34, "NT_CREATE accepted short");
}

void fz_teardown(const vhb_reply *r) {
  fz_refusal(vhb_tree_disconnect_reply(r), "TREE_DISCONNECT refused without a text");
  const int rc = vhb_logoff_reply(r);
  fz_refusal(rc, "LOGOFF refused without a text");
  if (rc == 0) FZ_CHECK(r->wc == 0 || (r->wc >= 2 && !r->words.bad), "LOGOFF accepted half words");
}

void fz_read_one(const vhb_reply *r, size_t asked) {
  vhb_read_res rd;
  const int rc = vhb_read_reply(r, asked, "READ", "READ reply data", &rd);
  fz_refusal(rc, "READ refused without a text");
  if (rc != 0) return;
  FZ_CHECK(rd.n <= asked, "READ gave more than was asked");
  if (rd.in_place) {
    FZ_CHECK(rd.data == r->direct && rd.n == r->direct_n, "READ data in place is not the sink's");
  } else {
    fz_inside(rd.data, rd.n, "READ data lies outside the message");
  }
}

void fz_read(const vhb_reply *r, const uint8_t *data, size_t size) {
  static const size_t asked[] = {0, 1, 100, 4096, 65280};
  for (size_t a : asked) fz_read_one(r, a);
  /* What a transport does with a sink: place the data, keep the head. */
  for (size_t cap : {(size_t)100, (size_t)65280}) {
    const size_t head_n = size < VHB_SINK_HEAD ? size : (size_t)VHB_SINK_HEAD;
    size_t at = 0;
    if (vhb_read_sink_place(data, head_n, size, cap, &at) != 0) continue;
    FZ_CHECK(at >= VHB_HDR_WORDS && at < size && size - at <= cap, "a sink placement outside");
    vhb_reply h;
    FZ_CHECK(vhb_reply_view(data, at, &h) == 0, "the head of a placed reply has no view");
    h.direct = data + at;
    h.direct_n = size - at;
    h.direct_at = at;
    vhb_read_res rd;
    /* A placement is a data block the decoder accepts as it stands. */
    FZ_CHECK(vhb_read_reply(&h, cap, "READ", "READ reply data", &rd) == 0, "a placed read refused");
    FZ_CHECK(rd.in_place && rd.data == data + at && rd.n == size - at, "placed data not used");
  }
}

void fz_trans(const vhb_reply *r) {
  static const vhb_trans_need needs[] = {
      {"TRANS", "the pipe data", 0, "the pipe answered no data"},
      {"TRANS2", "TRANS2 data", 0, nullptr},
  };
  for (const vhb_trans_need &need : needs) {
    vhb_trans_res tr;
    const int rc = vhb_trans_reply(r, &need, &tr);
    fz_refusal(rc, "TRANS refused without a text");
    if (rc != 0) continue;
    fz_rd_inside(tr.params, "the transaction parameters lie outside the message");
    fz_rd_inside(tr.data, "the transaction data lies outside the message");
    FZ_CHECK(tr.dcount == 0 || tr.data.n == tr.dcount, "transaction data count");
    FZ_CHECK(tr.pcount == 0 || tr.params.n == tr.pcount, "transaction parameter count");
  }
  /* One part of a reply in several frames: its blocks inside the frame and
   * inside the totals it announces. */
  {
    vhb_trans_res pt;
    const int rc = vhb_trans_part(r, &needs[1], &pt);
    fz_refusal(rc, "a transaction part refused without a text");
    if (rc == 0) {
      fz_rd_inside(pt.params, "a part's parameters lie outside the message");
      fz_rd_inside(pt.data, "a part's data lies outside the message");
      FZ_CHECK(pt.pcount == 0 || pt.pdisp + pt.pcount <= pt.total_params,
               "a part's parameters run past the totals");
      FZ_CHECK(pt.dcount == 0 || pt.ddisp + pt.dcount <= pt.total_data,
               "a part's data runs past the totals");
    }
  }
  for (int first = 0; first < 2; first++) {
    vhb_find_page pg;
    const int rc = vhb_find_page_reply(r, first, &pg);
    fz_refusal(rc, "a search page refused without a text");
    if (rc != 0) continue;
    fz_rd_inside(pg.entries, "the search entries lie outside the message");
    FZ_CHECK(pg.eos == 0 || pg.eos == 1, "EndOfSearch is not a flag");
    fz_count c{};
    const int fed = vhb_find_parse(pg.entries.p, pg.entries.n, pg.unicode, fz_feed, &c);
    /* A damaged page (-1) may have fed some entries before the damage. */
    FZ_CHECK(fed == c.fed || (fed == -1 && c.fed >= 0),
             "vhb_find_parse counts other entries than it fed");
    /* Entries never overlap and each holds at least its fixed part. */
    FZ_CHECK(fed >= -1 && (size_t)c.fed <= pg.entries.n / 94, "more entries than the page holds");
  }
}

/* QUERY_PATH_INFORMATION at the basic and the standard level. */
void fz_pathinfo(const vhb_reply *r) {
  vhb_path_info pi{};
  fz_refusal(vhb_pathinfo_basic_reply(r, &pi), "a basic path reply refused without a text");
  fz_refusal(vhb_pathinfo_standard_reply(r, &pi), "a standard path reply refused without a text");
  if (vhb_pathinfo_finish(&pi) == 0)
    FZ_CHECK(pi.folder ? pi.size == -1 : pi.size >= 0, "a path's size is not its kind's");
  FZ_CHECK(pi.delete_pending == 0 || pi.delete_pending == 1, "DeletePending is not a flag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vhb_reply r;
  if (vhb_reply_view(data, size, &r) != 0) return 0;
  g_lo = data;
  g_hi = data + size;
  fz_negotiate(&r);
  fz_session_setup(&r, size);
  fz_tree_create(&r);
  fz_teardown(&r);
  fz_read(&r, data, size);
  fz_trans(&r);
  fz_pathinfo(&r);
  return 0;
}
