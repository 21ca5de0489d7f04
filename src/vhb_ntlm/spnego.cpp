/* DER lengths and elements, and the client's SPNEGO tokens: the NegTokenInit
 * around NEGOTIATE, the NegTokenResp around AUTHENTICATE, and the unwrapper
 * that finds the NTLMSSP message in a server's NegTokenResp (or bare). */
#include <string.h>

#include "vhb_ntlm/vhb_ntlm.h"

const uint8_t VHB_OID_SPNEGO[8] = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
const uint8_t VHB_OID_NTLMSSP[12] = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                     0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};

/* Tags: [APPLICATION 0] constructed, context [0]..[2] constructed. */
constexpr uint8_t SP_TAG_GSS = 0x60;
constexpr uint8_t SP_TAG_CTX0 = 0xA0;
constexpr uint8_t SP_TAG_CTX1 = 0xA1;
constexpr uint8_t SP_TAG_CTX2 = 0xA2;
constexpr uint8_t SP_TAG_SEQ = 0x30;
constexpr uint8_t SP_TAG_OCTETS = 0x04;
/* Long-form lengths read here: at most this many octets. */
constexpr unsigned SP_LEN_OCTETS_MAX = 4;

/* mechTypes [0] SEQUENCE OF with NTLMSSP as the only mechanism. */
static const uint8_t SP_MECH_TYPES[4] = {SP_TAG_CTX0, 0x0E, SP_TAG_SEQ, 0x0C};
constexpr size_t SP_MECH_TYPES_LEN = sizeof SP_MECH_TYPES + sizeof VHB_OID_NTLMSSP;

size_t vhb_der_len_n(size_t len) {
  if (len < 128) return 2;
  if (len < 256) return 3;
  if (len <= VHB_DER_LEN_MAX) return 4;
  return 0;
}

int vhb_der_len(vhb_buf *b, size_t len) {
  if (len < 128) {
    vhb_buf_byte(b, (int)len);
  } else if (len < 256) {
    vhb_buf_byte(b, 0x81);
    vhb_buf_byte(b, (int)len);
  } else if (len <= VHB_DER_LEN_MAX) {
    vhb_buf_byte(b, 0x82);
    vhb_w16be(b, (unsigned)len);
  } else {
    return -1;
  }
  return 0;
}

int vhb_der_read_len(vhb_rd *r, size_t *len) {
  *len = 0;
  const unsigned first = vhb_rd_u8(r);
  if (r->bad) return -1;
  if (first < 0x80) {
    *len = first;
    return 0;
  }
  const unsigned k = first & 0x7F;
  if (k > SP_LEN_OCTETS_MAX) {
    r->bad = 1;
    return -1;
  }
  uint32_t v = 0;
  for (unsigned i = 0; i < k; i++) v = (v << 8) | vhb_rd_u8(r);
  if (r->bad) return -1;
  *len = v;
  return 0;
}

int vhb_der_read_elem(vhb_rd *r, unsigned *tag, vhb_rd *content) {
  *content = vhb_rd{};
  content->bad = 1;
  *tag = vhb_rd_u8(r);
  size_t len;
  if (r->bad || vhb_der_read_len(r, &len) != 0) return -1;
  *content = vhb_rd_sub(r, r->off, len);
  if (content->bad) {
    r->bad = 1;
    return -1;
  }
  return vhb_rd_skip(r, len);
}

/* Tag and length octets of one element. */
static void sp_head(vhb_buf *b, uint8_t tag, size_t len) {
  vhb_buf_byte(b, tag);
  vhb_der_len(b, len);
}

/* Sizes grow outwards, so only the outermost content needs the range check. */
int vhb_spnego_wrap_type1(const uint8_t *t1, size_t n, vhb_buf *b) {
  if ((!t1 && n) || n > VHB_DER_LEN_MAX) return -1;
  const size_t octets = n + vhb_der_len_n(n);
  const size_t mech_token = octets + vhb_der_len_n(octets);
  const size_t seq_c = SP_MECH_TYPES_LEN + mech_token;
  const size_t init_c = seq_c + vhb_der_len_n(seq_c);
  const size_t gss_c = sizeof VHB_OID_SPNEGO + init_c + vhb_der_len_n(init_c);
  if (gss_c > VHB_DER_LEN_MAX) return -1;
  sp_head(b, SP_TAG_GSS, gss_c);
  vhb_buf_put(b, VHB_OID_SPNEGO, sizeof VHB_OID_SPNEGO);
  sp_head(b, SP_TAG_CTX0, init_c);
  sp_head(b, SP_TAG_SEQ, seq_c);
  vhb_buf_put(b, SP_MECH_TYPES, sizeof SP_MECH_TYPES);
  vhb_buf_put(b, VHB_OID_NTLMSSP, sizeof VHB_OID_NTLMSSP);
  sp_head(b, SP_TAG_CTX2, octets);
  sp_head(b, SP_TAG_OCTETS, n);
  if (n) vhb_buf_put(b, t1, n);
  return 0;
}

int vhb_spnego_wrap_type3(const uint8_t *t3, size_t n, vhb_buf *b) {
  if ((!t3 && n) || n > VHB_DER_LEN_MAX) return -1;
  const size_t octets = n + vhb_der_len_n(n);
  const size_t seq_c = octets + vhb_der_len_n(octets);
  const size_t resp_c = seq_c + vhb_der_len_n(seq_c);
  if (resp_c > VHB_DER_LEN_MAX) return -1;
  sp_head(b, SP_TAG_CTX1, resp_c);
  sp_head(b, SP_TAG_SEQ, seq_c);
  sp_head(b, SP_TAG_CTX2, octets);
  sp_head(b, SP_TAG_OCTETS, n);
  if (n) vhb_buf_put(b, t3, n);
  return 0;
}

/* NegTokenResp ::= [1] SEQUENCE { negState [0], supportedMech [1],
 * responseToken [2] OCTET STRING, mechListMIC [3] }, all optional. Only
 * responseToken is read; the negotiation state is the SMB status's business. */
int vhb_spnego_unwrap_resp(const uint8_t *tok, size_t n, const uint8_t **ntlm, size_t *ntlm_len,
                           int *raw) {
  if (ntlm) *ntlm = nullptr;
  if (ntlm_len) *ntlm_len = 0;
  if (raw) *raw = 0;
  if (!tok || !ntlm || !ntlm_len || n < sizeof VHB_NTLMSSP_SIG) return -1;
  if (vhb_ntlm_is_ntlmssp(tok, n)) {
    *ntlm = tok;
    *ntlm_len = n;
    if (raw) *raw = 1;
    return 0;
  }
  vhb_rd r = vhb_rd_make(tok, n);
  unsigned tag;
  vhb_rd resp, seq;
  if (vhb_der_read_elem(&r, &tag, &resp) != 0 || tag != SP_TAG_CTX1) return -1;
  if (vhb_der_read_elem(&resp, &tag, &seq) != 0 || tag != SP_TAG_SEQ) return -1;
  const uint8_t *found = nullptr;
  size_t found_n = 0;
  while (vhb_rd_left(&seq) >= 2) {
    vhb_rd el;
    if (vhb_der_read_elem(&seq, &tag, &el) != 0) return -1;
    if (tag != SP_TAG_CTX2 || el.n < 2) continue;
    vhb_rd peek = el;
    if (vhb_rd_u8(&peek) != SP_TAG_OCTETS) continue;
    vhb_rd octets;
    if (vhb_der_read_elem(&el, &tag, &octets) != 0) return -1;
    /* A later responseToken replaces an earlier one. */
    found = octets.p;
    found_n = octets.n;
  }
  if (!vhb_ntlm_is_ntlmssp(found, found_n)) return -1;
  *ntlm = found;
  *ntlm_len = found_n;
  return 0;
}
