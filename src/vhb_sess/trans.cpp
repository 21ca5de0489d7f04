/* TRANSACTION and TRANSACTION2, the one transaction code of the searches,
 * the path queries and the srvsvc pipe: the request (14 fixed words, the
 * setup words, an optional name, then the parameter and data blocks with
 * their offsets from the header), one TRANSACTION2 exchange of any
 * subcommand, and the decoder of a one-frame reply's two blocks. */
#include <stdio.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* Fixed request words before the setup words. */
enum { TR_FIXED_WORDS = 14, TR_MAX_SETUP = 8 };
/* Reply words: TotalParameterCount, TotalDataCount, Reserved,
 * ParameterCount, ParameterOffset, ParameterDisplacement, DataCount,
 * DataOffset, DataDisplacement, SetupCount/Reserved: 10 words at least. */
enum { TR_R_MIN_WORDS = 10 };
/* A path of VHB_PATH_MAX bytes with a tail of up to two bytes (a
 * backslash and a star) and its terminator, in UTF-16. */
enum { TR_TAIL_MAX = 2, TR_PATH_CAP = VHB_PATH_MAX + TR_TAIL_MAX + 1 };

int vhb_trans2_path(vhb_buf *params, const char *path, const char *tail, int unicode) {
  char full[TR_PATH_CAP];
  if (strlen(tail) > TR_TAIL_MAX ||
      snprintf(full, sizeof full, "%s%s", path, tail) >= (int)sizeof full)
    return -1;
  /* Backslash is the protocol's separator, as in the name of an open. */
  for (char *c = full; *c; c++)
    if (*c == '/') *c = '\\';
  if (!unicode) {
    vhb_buf_str(params, full);
    vhb_buf_byte(params, 0);
    return 0;
  }
  uint8_t u16[2 * TR_PATH_CAP];
  size_t un = 0;
  if (vhb_utf8_to_utf16le(full, u16, sizeof u16, &un) != 0) return -1;
  vhb_buf_put(params, u16, un);
  vhb_w16(params, 0);
  return 0;
}

int vhb_trans_request(vhb_msg *m, const vhb_trans_req *t) {
  if (t->n_setup > TR_MAX_SETUP || (t->pn && !t->params) || (t->dn && !t->data) ||
      t->pn > VHB_MAX_BYTES_LEN || t->dn > VHB_MAX_BYTES_LEN)
    return -1;
  m->cmd = t->cmd;
  vhb_buf *w = &m->words;
  vhb_w16(w, (unsigned)t->pn); /* TotalParameterCount */
  vhb_w16(w, (unsigned)t->dn); /* TotalDataCount */
  vhb_w16(w, t->max_params);   /* MaxParameterCount */
  vhb_w16(w, t->max_data);     /* MaxDataCount */
  vhb_buf_byte(w, 0);          /* MaxSetupCount */
  vhb_buf_byte(w, 0);          /* Reserved1 */
  vhb_w16(w, 0);               /* Flags */
  vhb_w32(w, t->timeout_ms);   /* Timeout */
  vhb_w16(w, 0);               /* Reserved2 */
  vhb_w16(w, (unsigned)t->pn); /* ParameterCount */
  const size_t param_off_at = vhb_buf_hole(w, 2);
  vhb_w16(w, (unsigned)t->dn); /* DataCount */
  const size_t data_off_at = vhb_buf_hole(w, 2);
  vhb_buf_byte(w, (int)t->n_setup);
  vhb_buf_byte(w, 0); /* Reserved3 */
  for (unsigned i = 0; i < t->n_setup; i++) vhb_w16(w, t->setup[i]);

  /* TRANSACTION names its target first, then the blocks start at an even
   * count of bytes; TRANSACTION2 has no name. */
  if (t->name) {
    if (vhb_msg_str(m, t->name, t->unicode) != 0) return -1;
    if (m->bytes.n & 1) vhb_buf_byte(&m->bytes, 0);
  }
  const size_t param_off = vhb_msg_bytes_at(m);
  if (t->pn) vhb_buf_put(&m->bytes, t->params, t->pn);
  const size_t data_off = t->dn ? vhb_msg_bytes_at(m) : 0;
  if (t->dn) vhb_buf_put(&m->bytes, t->data, t->dn);
  vhb_buf_set16(w, param_off_at, (unsigned)param_off);
  vhb_buf_set16(w, data_off_at, (unsigned)data_off);
  return 0;
}

int vhb_trans2(vhb_sess *s, unsigned tid, unsigned sub, const vhb_buf *params, unsigned max_params,
               unsigned max_data, vhb_reply *r) {
  if (params->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  const uint16_t setup[1] = {(uint16_t)sub};
  vhb_trans_req t{};
  t.cmd = VHB_CMD_TRANSACTION2;
  t.setup = setup;
  t.n_setup = 1;
  t.params = reinterpret_cast<const uint8_t *>(params->p);
  t.pn = params->n;
  t.max_params = max_params;
  t.max_data = max_data;
  t.timeout_ms = (uint32_t)s->timeout_ms;
  vhb_msg m{};
  const int rc = vhb_trans_request(&m, &t) != 0 ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
                                                : vhb_exchange(s, &m, tid, 1, r);
  vhb_msg_free(&m);
  return rc;
}

/* The words of a transaction reply into *out (counts, totals and
 * displacements), and the offsets of its two blocks. */
static int tr_words(const vhb_reply *r, const char *what, vhb_trans_res *out, unsigned *poff,
                    unsigned *doff) {
  memset(out, 0, sizeof *out);
  const int rc = vhb_reply_words(r, TR_R_MIN_WORDS, what);
  if (rc != 0) return rc;
  vhb_rd w = r->words;
  out->total_params = vhb_rd_u16(&w);
  out->total_data = vhb_rd_u16(&w);
  vhb_rd_skip(&w, 2); /* Reserved */
  out->pcount = vhb_rd_u16(&w);
  *poff = vhb_rd_u16(&w);
  out->pdisp = vhb_rd_u16(&w);
  out->dcount = vhb_rd_u16(&w);
  *doff = vhb_rd_u16(&w);
  out->ddisp = vhb_rd_u16(&w);
  return 0;
}

/* The readers over the two blocks, each checked to lie inside the message;
 * the parameters also when empty but required. */
static int tr_blocks(const vhb_reply *r, const vhb_trans_need *need, unsigned poff, unsigned doff,
                     vhb_trans_res *out) {
  /* The blocks lie in the data bytes, never over the header, the words or
   * ByteCount before them. */
  if (out->pcount || need->min_params) {
    out->params = vhb_rd_sub(&r->msg, poff, out->pcount);
    if (poff < r->bytes_at || out->params.bad)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "%s parameters lie outside the frame", need->what);
  }
  if (out->dcount) {
    out->data = vhb_rd_sub(&r->msg, doff, out->dcount);
    if (doff < r->bytes_at || out->data.bad)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "%s lies outside the frame", need->data_what);
  }
  return 0;
}

int vhb_trans_part(const vhb_reply *r, const vhb_trans_need *need, vhb_trans_res *out) {
  unsigned poff = 0, doff = 0;
  int rc = tr_words(r, need->what, out, &poff, &doff);
  if (rc != 0) return rc;
  vhb_trans_need part = *need;
  part.min_params = 0; /* a later part may carry no parameters */
  rc = tr_blocks(r, &part, poff, doff, out);
  if (rc != 0) return rc;
  /* Each part's blocks stand inside the totals it announces. */
  if ((out->pcount && !vhb_range_ok(out->pdisp, out->pcount, out->total_params)) ||
      (out->dcount && !vhb_range_ok(out->ddisp, out->dcount, out->total_data)))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply part lies outside its totals", need->what);
  return 0;
}

int vhb_trans_reply(const vhb_reply *r, const vhb_trans_need *need, vhb_trans_res *out) {
  unsigned poff = 0, doff = 0;
  int rc = tr_words(r, need->what, out, &poff, &doff);
  if (rc != 0) return rc;
  out->pdisp = out->ddisp = 0;
  if (need->no_data && out->dcount == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "%s", need->no_data);
  rc = tr_blocks(r, need, poff, doff, out);
  if (rc != 0) return rc;
  /* A reply announcing more than it carries was split, and its remaining
   * frames would be taken for the answers of later requests. The size of
   * the parameters is judged once they are whole: the first frame may carry
   * only part of them. */
  if (out->total_params > out->pcount || out->total_data > out->dcount) {
    out->split = 1;
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply comes in several parts", need->what);
  }
  if (out->pcount < need->min_params)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply carries %u parameter bytes", need->what,
                    out->pcount);
  return 0;
}

/* ---- replies in several frames ------------------------------------------ */

/* Frames one transaction reply may take at most (each brings at least one
 * byte, and the totals are 16-bit). */
enum { TR_MAX_PARTS = 1024 };

/* Copies a part's blocks to their displacements, which must follow on from
 * what came before: a part that overlaps, leaves a gap or runs past the
 * totals fails the reply. */
static int tr_take(const vhb_trans_res *pt, const vhb_trans_need *need, vhb_buf *params,
                   vhb_buf *data) {
  /* An empty block's displacement says nothing (Samba sends 0 there). */
  if ((pt->pcount && pt->pdisp != params->n) || (pt->dcount && pt->ddisp != data->n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply part does not follow the one before", need->what);
  if (pt->pcount) vhb_buf_put(params, pt->params.p, pt->pcount);
  if (pt->dcount) vhb_buf_put(data, pt->data.p, pt->dcount);
  if (params->oom || data->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return 0;
}

int vhb_trans_whole(vhb_sess *s, const vhb_reply *first, const vhb_trans_need *need,
                    vhb_trans_res *out, vhb_trans_parts *keep) {
  /* The common case: the whole reply in its first frame. */
  int rc = vhb_trans_reply(first, need, out);
  if (rc == 0 || !out->split) return rc;
  /* Only a stream can bring the further frames; the tunnel and the fake
   * answer one frame per request. */
  if (!s->io.send) return rc;
  memset(out, 0, sizeof *out);
  vhb_trans_res pt{};
  rc = vhb_trans_part(first, need, &pt);
  unsigned total_params = pt.total_params, total_data = pt.total_data;
  const unsigned status = first->status;
  vhb_reply r = *first;
  if (rc == 0) rc = tr_take(&pt, need, &keep->params, &keep->data);
  for (int parts = 1; rc == 0; parts++) {
    if (keep->params.n >= total_params && keep->data.n >= total_data) break;
    if (parts >= TR_MAX_PARTS) {
      rc = vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply takes more than %d frames", need->what,
                    (int)TR_MAX_PARTS);
      break;
    }
    size_t which = 0;
    /* All parts are one reply: its time-out runs from the request's send. */
    rc = vhb_exchange_collect(s, &s->last_sent, 1, &which, &r, nullptr, s->last_sent.sent_ms);
    if (rc != 0) break;
    if (r.status != status) {
      rc = vhb_status_fail(s, &r, need->what);
      break;
    }
    rc = vhb_trans_part(&r, need, &pt);
    if (rc != 0) break;
    /* Totals may shrink from part to part, never grow. */
    if (pt.total_params > total_params || pt.total_data > total_data) {
      rc = vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply part lies outside its totals", need->what);
      break;
    }
    total_params = pt.total_params;
    total_data = pt.total_data;
    rc = tr_take(&pt, need, &keep->params, &keep->data);
  }
  if (rc == 0 && (keep->params.n > total_params || keep->data.n > total_data))
    rc = vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply part lies outside its totals", need->what);
  if (rc != 0) {
    /* Parts left unread would answer later requests. */
    s->broken = 1;
    return rc;
  }
  out->pcount = (unsigned)keep->params.n;
  out->dcount = (unsigned)keep->data.n;
  out->total_params = total_params;
  out->total_data = total_data;
  out->params = vhb_rd_make(keep->params.p, keep->params.n);
  out->data = vhb_rd_make(keep->data.p, keep->data.n);
  if (need->no_data && out->dcount == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "%s", need->no_data);
  if (out->pcount < need->min_params)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply carries %u parameter bytes", need->what,
                    out->pcount);
  return 0;
}

void vhb_trans_parts_free(vhb_trans_parts *p) {
  vhb_buf_free(&p->params);
  vhb_buf_free(&p->data);
}
