/* The 32-byte SMB1 header, built and decoded, and message signing: MD5 over
 * the MAC key and the whole message with the sequence number standing in
 * the signature field. The fake server builds and signs its replies with
 * the same helpers. */
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

static const unsigned char HDR_MAGIC[4] = {0xFF, 'S', 'M', 'B'};

void vhb_hdr_put(vhb_buf *b, const vhb_hdr *h) {
  static const unsigned char zero_sig[VHB_SIG_LEN] = {};
  vhb_buf_put(b, HDR_MAGIC, sizeof HDR_MAGIC);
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

void vhb_hdr_build(vhb_buf *b, unsigned cmd, unsigned tid, unsigned uid, unsigned mid,
                   unsigned word_count) {
  vhb_hdr h{};
  h.cmd = cmd;
  h.flags = VHB_FLAGS_REQUEST;
  h.flags2 = g_s.flags2 ? g_s.flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  h.pid_high = g_s.pid_high;
  h.tid = tid;
  h.pid = g_s.pid;
  h.uid = uid;
  h.mid = mid;
  vhb_hdr_put(b, &h);
  vhb_buf_byte(b, (int)(word_count & 0xFFu));
}

int vhb_hdr_parse(const unsigned char *p, size_t n, vhb_reply *h) {
  if (!p || !h || n < VHB_HDR_LEN || memcmp(p, HDR_MAGIC, sizeof HDR_MAGIC) != 0) return -1;
  memset(h, 0, sizeof *h);
  h->cmd = p[VHB_HDR_CMD];
  h->status = vhb_r32(p + VHB_HDR_STATUS);
  h->flags = p[VHB_HDR_FLAGS];
  h->flags2 = vhb_r16(p + VHB_HDR_FLAGS2);
  h->status_is_nt = (h->flags2 & VHB_FLAGS2_NT_STATUS) != 0;
  h->signed_reply = (h->flags2 & VHB_FLAGS2_SIGNATURE) != 0;
  memcpy(h->sig, p + VHB_HDR_SIG, VHB_SIG_LEN);
  h->tid = vhb_r16(p + VHB_HDR_TID);
  h->pid = vhb_r16(p + VHB_HDR_PID);
  h->uid = vhb_r16(p + VHB_HDR_UID);
  h->mid = vhb_r16(p + VHB_HDR_MID);
  h->body = p + VHB_HDR_LEN;
  h->body_len = n - VHB_HDR_LEN;
  return 0;
}

/* The digest of a message whose signature field reads seq: MD5 over the MAC
 * key, the bytes before the signature field, the sequence number (4 bytes
 * little-endian, 4 zero bytes) in place of the field, and the rest. */
static int sg_digest(const uint8_t *key, size_t key_len, unsigned seq, const unsigned char *frame,
                     size_t n, uint8_t out[16]) {
  const uint8_t field[VHB_SIG_LEN] = {(uint8_t)seq, (uint8_t)(seq >> 8), (uint8_t)(seq >> 16),
                                      (uint8_t)(seq >> 24), 0, 0, 0, 0};
  vhb_md5_ctx c;
  vhb_md5_init(&c);
  if (key_len) vhb_md5_update(&c, key, key_len);
  vhb_md5_update(&c, frame, VHB_HDR_SIG);
  vhb_md5_update(&c, field, sizeof field);
  vhb_md5_update(&c, frame + VHB_HDR_SIG + VHB_SIG_LEN, n - VHB_HDR_SIG - VHB_SIG_LEN);
  vhb_md5_final(&c, out);
  return 0;
}

int vhb_sign_frame(const uint8_t *key, size_t key_len, unsigned seq, unsigned char *frame,
                   size_t n) {
  if (!frame || n < VHB_HDR_LEN || (key_len && !key)) return -1;
  /* The flag is part of what the peer digests, so it goes in first. */
  frame[VHB_HDR_FLAGS2] |= VHB_FLAGS2_SIGNATURE;
  uint8_t d[16];
  if (sg_digest(key, key_len, seq, frame, n, d) != 0) return -1;
  memcpy(frame + VHB_HDR_SIG, d, VHB_SIG_LEN);
  vhb_wipe(d, sizeof d);
  return 0;
}

int vhb_sign_check(const uint8_t *key, size_t key_len, unsigned seq, const unsigned char *frame,
                   size_t n) {
  if (!frame || n < VHB_HDR_LEN || (key_len && !key)) return -1;
  uint8_t d[16];
  if (sg_digest(key, key_len, seq, frame, n, d) != 0) return -1;
  const int ok = vhb_ct_equal(d, frame + VHB_HDR_SIG, VHB_SIG_LEN);
  vhb_wipe(d, sizeof d);
  return ok ? 1 : 0;
}
