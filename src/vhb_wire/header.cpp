/* The framing both sides write: the NBSS session header, the 32-byte SMB1
 * header, the AndX head of a message that chains nothing, and message
 * signing (MD5 over the MAC key and the whole message with the sequence
 * number standing in the signature field). */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhb_wire/vhb_wire.h"

const char VHB_IPC_SHARE[] = "IPC$";

void vhb_nbss_header(unsigned char h[VHB_NBSS_HDR], size_t n) {
  h[0] = VHB_NBSS_SESSION_MESSAGE;
  h[1] = (unsigned char)(n >> 16);
  h[2] = (unsigned char)(n >> 8);
  h[3] = (unsigned char)n;
}

size_t vhb_nbss_length(const unsigned char h[VHB_NBSS_HDR]) {
  return ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
}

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

void vhb_andx_none_put(vhb_buf *words) {
  vhb_buf_byte(words, VHB_ANDX_NONE);
  vhb_buf_byte(words, 0); /* AndXReserved */
  vhb_w16(words, 0);      /* AndXOffset */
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
