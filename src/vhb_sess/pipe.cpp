/* Named pipes over SMB1: one TransactNmPipe carries a request PDU and the
 * first part of its answer; an answer longer than one reply is read on with
 * READ_ANDX (BUFFER_OVERFLOW, or DCE/RPC fragments short of the last). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* TransactNmPipe: the TRANSACTION limits and setup word. */
enum {
  TP_MAX_PARAMS = 1024,
  TP_MAX_DATA = 0xFFE0,
};
/* Bytes one READ_ANDX on the pipe asks for at most. */
enum { PR_WANT = 0xFFE0 };

/* One READ_ANDX on the pipe; its data is appended to rep and its header
 * left in *r. The byte count (0 when the pipe is empty) or a negative code. */
static int pipe_read(vhb_sess *s, unsigned tid, unsigned fid, vhb_buf *rep, vhb_reply *r) {
  static const char what[] = "READ \\PIPE\\";
  const unsigned chunk = vhb_read_chunk(s, PR_WANT);
  vhb_msg m{};
  vhb_read_request(&m, fid, 0, chunk); /* a pipe has no offset */
  int rc = vhb_exchange(s, &m, tid, 1, r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;
  if (r->status == VHB_ST_END_OF_FILE) return 0;
  /* BUFFER_OVERFLOW: this part of the message, and more to read. */
  if (r->status != 0 && r->status != VHB_ST_BUFFER_OVERFLOW) return vhb_status_fail(s, r, what);
  vhb_read_res rd{};
  rc = vhb_read_reply(r, chunk, what, "the pipe data", &rd);
  if (rc != 0) return rc;
  if (rd.n) vhb_buf_put(rep, rd.data, rd.n);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return (int)rd.n;
}

/* Reads on after the first part of a pipe answer (rep from `start`) until
 * its DCE/RPC response is whole. A server holds more either as the rest of
 * one message (BUFFER_OVERFLOW, *over holds that reply) or as further
 * fragments, each a message of its own: both are read with READ_ANDX. */
static int pipe_rest(vhb_sess *s, unsigned tid, unsigned fid, vhb_buf *rep, size_t start,
                     const vhb_reply *over, vhb_pipe_enough enough, void *ud) {
  vhb_reply r{};
  int more = over != nullptr;
  const char *said = "TRANS \\PIPE\\";
  size_t offered = 0;
  for (int reads = 0;; reads++) {
    const size_t have = rep->n - start;
    /* A caller that needs only the start of a long answer says when it has
     * it; the rest is never read, and memory stays bounded. */
    if (enough && (have - offered >= VHB_PIPE_CHECK_STEP || have > VHB_PIPE_MAX_ANSWER)) {
      offered = have;
      if (enough(reinterpret_cast<const unsigned char *>(rep->p) + start, have, ud)) return 1;
    }
    if (have > VHB_PIPE_MAX_ANSWER)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the pipe answer exceeds %u bytes",
                      (unsigned)VHB_PIPE_MAX_ANSWER);
    const int st =
        vhb_rpc_walk(reinterpret_cast<const unsigned char *>(rep->p) + start, rep->n - start);
    /* A whole response with more in the pipe: what follows would answer
     * the next request. */
    if (st == VHB_RPC_WALK_WHOLE && more) return vhb_status_fail(s, over ? over : &r, said);
    /* Without a fragment stream to follow, only the status tells the end;
     * the join names what is wrong with the bytes. */
    if (!more && st != VHB_RPC_WALK_SHORT) return 0;
    if (reads >= VHB_PIPE_MAX_READS)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the pipe answer takes more than %d reads",
                      (int)VHB_PIPE_MAX_READS);
    const int got = pipe_read(s, tid, fid, rep, &r);
    if (got < 0) return got;
    if (got == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "the pipe ended inside the RPC response");
    more = r.status == VHB_ST_BUFFER_OVERFLOW;
    over = nullptr;
    said = "READ \\PIPE\\";
  }
}

int vhb_trans_ipc_pipe(vhb_sess *s, unsigned tid, unsigned fid, const unsigned char *data,
                       size_t dlen, vhb_buf *rep, vhb_pipe_enough enough, void *ud) {
  if (!rep || (dlen && !data) || dlen > VHB_MAX_BYTES_LEN)
    return vhb_fail(VHSMB1C_E_ARG, "bad pipe message");
  const uint16_t setup[2] = {VHB_TRANS_TRANSACT_NM_PIPE, (uint16_t)fid};
  vhb_trans_req t{};
  t.cmd = VHB_CMD_TRANSACTION;
  t.setup = setup;
  t.n_setup = 2;
  t.name = "\\PIPE\\";
  t.unicode = vhb_sess_unicode(s);
  t.data = data;
  t.dn = dlen;
  t.max_params = TP_MAX_PARAMS;
  t.max_data = TP_MAX_DATA;
  t.timeout_ms = (uint32_t)s->timeout_ms;
  vhb_msg m{};
  vhb_reply r{};
  int rc = vhb_trans_request(&m, &t) != 0 ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
                                          : vhb_exchange(s, &m, tid, 1, &r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;

  /* BUFFER_OVERFLOW: the data is the first part of the pipe's answer. */
  const int more = r.status == VHB_ST_BUFFER_OVERFLOW;
  if (r.status != 0 && !more) return vhb_status_fail(s, &r, "TRANS \\PIPE\\");
  vhb_trans_res tr{};
  static const vhb_trans_need need = {"TRANS", "the pipe data", 0, "the pipe answered no data"};
  vhb_trans_parts keep{};
  rc = vhb_trans_whole(s, &r, &need, &tr, &keep);
  if (rc != 0) {
    vhb_trans_parts_free(&keep);
    return rc;
  }
  const size_t start = rep->n;
  vhb_buf_put(rep, tr.data.p, tr.dcount);
  vhb_trans_parts_free(&keep);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return pipe_rest(s, tid, fid, rep, start, more ? &r : nullptr, enough, ud);
}
