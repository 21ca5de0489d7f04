/* The 32-byte SMB1 header, written and viewed, and message signing: MD5 over
 * the MAC key and the whole message with the sequence number standing in
 * the signature field. The fake server builds and signs its replies with
 * the same helpers. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

const unsigned char VHB_SMB_MAGIC[4] = {0xFF, 'S', 'M', 'B'};

void vhb_hdr_put(vhb_buf *b, const vhb_hdr *h) {
  static const unsigned char zero_sig[VHB_SIG_LEN] = {};
  vhb_buf_put(b, VHB_SMB_MAGIC, sizeof VHB_SMB_MAGIC);
  vhb_buf_byte(b, (int)(h->cmd & 0xFFu));
  vhb_w32(b, h->status);
  vhb_buf_byte(b, (int)(h->flags & 0xFFu));
  vhb_w16(b, h->flags2 & 0xFFFFu);
  vhb_w16(b, h->pid_high & 0xFFFFu);
  vhb_buf_put(b, zero_sig, sizeof zero_sig);
  vhb_w16(b, 0); /* Reserved */
  vhb_w16(b, h->tid & 0xFFFFu);
  vhb_w16(b, h->pid & 0xFFFFu);
  vhb_w16(b, h->uid & 0xFFFFu);
  vhb_w16(b, h->mid & 0xFFFFu);
}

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

/* The digest of a message whose signature field reads seq: MD5 over the MAC
 * key, the bytes before the signature field, the sequence number (4 bytes
 * little-endian, 4 zero bytes) in place of the field, the rest, and the
 * tail that continues the message elsewhere. */
static void sg_digest(const uint8_t *key, size_t key_len, unsigned seq, const unsigned char *frame,
                      size_t n, const unsigned char *tail, size_t tail_n, uint8_t out[16]) {
  const uint8_t field[VHB_SIG_LEN] = {
      (uint8_t)seq, (uint8_t)(seq >> 8), (uint8_t)(seq >> 16), (uint8_t)(seq >> 24), 0, 0, 0, 0};
  vhb_md5_ctx c;
  vhb_md5_init(&c);
  if (key_len) vhb_md5_update(&c, key, key_len);
  vhb_md5_update(&c, frame, VHB_HDR_SIG);
  vhb_md5_update(&c, field, sizeof field);
  vhb_md5_update(&c, frame + VHB_HDR_SIG + VHB_SIG_LEN, n - VHB_HDR_SIG - VHB_SIG_LEN);
  if (tail_n) vhb_md5_update(&c, tail, tail_n);
  vhb_md5_final(&c, out);
}

int vhb_sign_frame(const uint8_t *key, size_t key_len, unsigned seq, unsigned char *frame,
                   size_t n) {
  if (!frame || n < VHB_HDR_LEN || (key_len && !key)) return -1;
  /* The flag is part of what the peer digests, so it goes in first. */
  frame[VHB_HDR_FLAGS2] |= VHB_FLAGS2_SIGNATURE;
  uint8_t d[16];
  sg_digest(key, key_len, seq, frame, n, nullptr, 0, d);
  memcpy(frame + VHB_HDR_SIG, d, VHB_SIG_LEN);
  vhb_wipe(d, sizeof d);
  return 0;
}

int vhb_sign_check(const uint8_t *key, size_t key_len, unsigned seq, const unsigned char *frame,
                   size_t n, const unsigned char *tail, size_t tail_n) {
  if (!frame || n < VHB_HDR_LEN || (key_len && !key) || (tail_n && !tail)) return -1;
  uint8_t d[16];
  sg_digest(key, key_len, seq, frame, n, tail, tail_n, d);
  const int ok = vhb_ct_equal(d, frame + VHB_HDR_SIG, VHB_SIG_LEN);
  vhb_wipe(d, sizeof d);
  return ok ? 1 : 0;
}
