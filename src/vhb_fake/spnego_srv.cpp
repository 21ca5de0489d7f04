/* The server's half of SPNEGO for the fake's extended-security logon: telling
 * a client's NegTokenInit that offers NTLMSSP, wrapping the CHALLENGE in an
 * accept-incomplete NegTokenResp, and the accept-completed token of the last
 * leg. Lengths use the same DER helpers as the client's tokens. */
#include <string.h>

#include "fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"

const uint8_t VHB_SPNEGO_DONE[9] = {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00};

/* negState [0] ENUMERATED accept-incomplete (1). */
static const uint8_t SRV_NEG_INCOMPLETE[5] = {0xA0, 0x03, 0x0A, 0x01, 0x01};
/* supportedMech [1] carrying the NTLMSSP OID (12 bytes with tag and length). */
static const uint8_t SRV_SUPPORTED_MECH[2] = {0xA1, 0x0C};
/* The NTLMSSP OID's value octets, without tag and length. */
constexpr size_t SRV_OID_VALUE_OFF = 2;
constexpr size_t SRV_OID_VALUE_LEN = sizeof VHB_OID_NTLMSSP - SRV_OID_VALUE_OFF;
/* Smallest NegTokenInit that can carry a mechanism list and a token. */
constexpr size_t SRV_INIT_MIN = 24;
constexpr uint8_t SRV_TAG_GSS = 0x60;

static void srv_head(vhb_buf *b, uint8_t tag, size_t len) {
  vhb_buf_byte(b, tag);
  vhb_der_len(b, len);
}

int vhb_spnego_resp_fake(const uint8_t *ntlm, size_t n, vhb_buf *b) {
  if (!b || (!ntlm && n) || n > VHB_DER_LEN_MAX) return -1;
  /* Sizes from the inside out; only the outermost needs the range check. */
  const size_t octets = n + vhb_der_len_n(n);
  const size_t token = octets + vhb_der_len_n(octets);
  const size_t seq_c =
      sizeof SRV_NEG_INCOMPLETE + sizeof SRV_SUPPORTED_MECH + sizeof VHB_OID_NTLMSSP + token;
  const size_t resp_c = seq_c + vhb_der_len_n(seq_c);
  if (resp_c > VHB_DER_LEN_MAX) return -1;
  srv_head(b, 0xA1, resp_c);
  srv_head(b, 0x30, seq_c);
  vhb_buf_put(b, SRV_NEG_INCOMPLETE, sizeof SRV_NEG_INCOMPLETE);
  vhb_buf_put(b, SRV_SUPPORTED_MECH, sizeof SRV_SUPPORTED_MECH);
  vhb_buf_put(b, VHB_OID_NTLMSSP, sizeof VHB_OID_NTLMSSP);
  srv_head(b, 0xA2, octets);
  srv_head(b, 0x04, n);
  if (n) vhb_buf_put(b, ntlm, n);
  return 0;
}

void vhb_spnego_hint_fake(vhb_buf *b) {
  if (!b) return;
  const size_t list = sizeof VHB_OID_NTLMSSP;
  const size_t mechs = list + vhb_der_len_n(list);
  const size_t seq = mechs + vhb_der_len_n(mechs);
  const size_t init = seq + vhb_der_len_n(seq);
  const size_t gss = sizeof VHB_OID_SPNEGO + init + vhb_der_len_n(init);
  srv_head(b, SRV_TAG_GSS, gss);
  vhb_buf_put(b, VHB_OID_SPNEGO, sizeof VHB_OID_SPNEGO);
  srv_head(b, 0xA0, init);
  srv_head(b, 0x30, seq);
  srv_head(b, 0xA0, mechs);
  srv_head(b, 0x30, list);
  vhb_buf_put(b, VHB_OID_NTLMSSP, sizeof VHB_OID_NTLMSSP);
}

/* A byte scan rather than a DER parse: any [APPLICATION 0] token naming the
 * NTLMSSP mechanism is taken as an offer of it. */
int vhb_negtokeninit_ntlm(const uint8_t *tok, size_t n) {
  if (!tok || n < SRV_INIT_MIN) return 0;
  vhb_rd r = vhb_rd_make(tok, n);
  if (vhb_rd_u8(&r) != SRV_TAG_GSS) return 0;
  const uint8_t *oid = VHB_OID_NTLMSSP + SRV_OID_VALUE_OFF;
  for (size_t i = 0; i + SRV_OID_VALUE_LEN <= n; i++) {
    const vhb_rd w = vhb_rd_sub(&r, i, SRV_OID_VALUE_LEN);
    if (!w.bad && memcmp(w.p, oid, SRV_OID_VALUE_LEN) == 0) return 1;
  }
  return 0;
}
