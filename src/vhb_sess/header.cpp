/* The engine's side of the SMB1 header: a request's header written from the
 * session, and the view of a reply's header fields and blocks. */
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

void vhb_hdr_build(vhb_buf *b, const vhb_sess *s, unsigned cmd, unsigned tid, unsigned mid,
                   unsigned word_count) {
  vhb_hdr h{};
  h.cmd = cmd;
  h.flags = VHB_FLAGS_REQUEST;
  h.flags2 = s->flags2 ? s->flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  h.pid_high = s->pid_high;
  h.tid = tid;
  h.pid = s->pid;
  h.uid = s->uid;
  h.mid = mid;
  vhb_hdr_put(b, &h);
  vhb_buf_byte(b, (int)(word_count & 0xFFu));
}

int vhb_reply_view(const uint8_t *p, size_t n, vhb_reply *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!p || n < VHB_HDR_LEN || memcmp(p, VHB_SMB_MAGIC, sizeof VHB_SMB_MAGIC) != 0) return -1;
  vhb_rd rd = vhb_rd_make(p, n);
  vhb_rd_seek(&rd, VHB_HDR_CMD);
  out->cmd = vhb_rd_u8(&rd);
  out->status = vhb_rd_u32(&rd);
  out->flags = vhb_rd_u8(&rd);
  out->flags2 = vhb_rd_u16(&rd);
  out->status_is_nt = (out->flags2 & VHB_FLAGS2_NT_STATUS) != 0;
  vhb_rd_seek(&rd, VHB_HDR_TID);
  out->tid = vhb_rd_u16(&rd);
  out->pid = vhb_rd_u16(&rd);
  out->uid = vhb_rd_u16(&rd);
  out->mid = vhb_rd_u16(&rd);
  out->msg = vhb_rd_make(p, n);
  /* A message may end with its header (servers answer some errors so). */
  if (vhb_rd_left(&rd) == 0) {
    out->words = vhb_rd_sub(&out->msg, VHB_HDR_WORDS, 0);
    out->bytes = out->words;
    return 0;
  }
  out->wc = vhb_rd_u8(&rd);
  const size_t words_len = 2u * out->wc;
  out->words = vhb_rd_sub(&out->msg, VHB_HDR_WORDS, words_len);
  const size_t bc_at = VHB_HDR_WORDS + words_len;
  out->bytes_at = bc_at + 2;
  if (!out->words.bad && vhb_range_ok(bc_at, 2, n)) {
    out->has_bc = 1;
    vhb_rd_seek(&rd, bc_at);
    out->bc = vhb_rd_u16(&rd);
  }
  out->bytes =
      out->has_bc ? vhb_rd_sub(&out->msg, out->bytes_at, out->bc) : vhb_rd_sub(&out->msg, n + 1, 0);
  return 0;
}
