/* TRANSACTION and TRANSACTION2, the one transaction code of the searches and
 * the srvsvc pipe: the request (14 fixed words, the setup words, an optional
 * name, then the parameter and data blocks with their offsets from the
 * header) and the decoder of a one-frame reply's two blocks. */
#include <string.h>

#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

/* Fixed request words before the setup words. */
enum { TR_FIXED_WORDS = 14, TR_MAX_SETUP = 8 };
/* Reply words: TotalParameterCount, TotalDataCount, Reserved,
 * ParameterCount, ParameterOffset, ParameterDisplacement, DataCount,
 * DataOffset, DataDisplacement, SetupCount/Reserved: 10 words at least. */
enum { TR_R_MIN_WORDS = 10 };

int trans_request(vhb_msg *m, const vhb_trans_req *t) {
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

int trans_reply(const vhb_reply *r, const vhb_trans_need *need, vhb_trans_res *out) {
  memset(out, 0, sizeof *out);
  const char *what = need->what;
  const int rc = vhb_reply_words(r, TR_R_MIN_WORDS, what);
  if (rc != 0) return rc;
  vhb_rd w = r->words;
  const unsigned total_params = vhb_rd_u16(&w);
  const unsigned total_data = vhb_rd_u16(&w);
  vhb_rd_skip(&w, 2); /* Reserved */
  const unsigned pcount = vhb_rd_u16(&w);
  const unsigned poff = vhb_rd_u16(&w);
  vhb_rd_skip(&w, 2); /* ParameterDisplacement */
  const unsigned dcount = vhb_rd_u16(&w);
  const unsigned doff = vhb_rd_u16(&w);
  out->pcount = pcount;
  out->dcount = dcount;
  if (need->no_data && dcount == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "%s", need->no_data);
  if (pcount < need->min_params)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply carries %u parameter bytes", what, pcount);
  if (pcount || need->min_params) {
    out->params = vhb_rd_sub(&r->msg, poff, pcount);
    if (poff == 0 || out->params.bad)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "%s parameters lie outside the frame", what);
  }
  if (dcount) {
    out->data = vhb_rd_sub(&r->msg, doff, dcount);
    if (doff == 0 || out->data.bad)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "%s lies outside the frame", need->data_what);
  }
  /* A reply announcing more than it carries was split, and its remaining
   * frames would be taken for the answers of later requests. */
  if (total_params > pcount || total_data > dcount)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s reply comes in several parts", what);
  return 0;
}
