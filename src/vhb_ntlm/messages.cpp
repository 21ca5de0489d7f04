/* The NTLMSSP messages of the client: NEGOTIATE (type 1), the parser of the
 * server's CHALLENGE (type 2) and AUTHENTICATE (type 3) with its NTLMv2
 * response. Integers are little-endian; "fields" are Len, MaxLen, Offset. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_ntlm/vhb_ntlm.h"

const uint8_t VHB_NTLMSSP_SIG[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

/* NegotiateFlags bits. */
constexpr uint32_t MSG_NEG_UNICODE = 0x00000001;
constexpr uint32_t MSG_NEG_SIGN = 0x00000010;
constexpr uint32_t MSG_NEG_NTLM = 0x00000200;
constexpr uint32_t MSG_NEG_ANONYMOUS = 0x00000800;
constexpr uint32_t MSG_NEG_ALWAYS_SIGN = 0x00008000;
constexpr uint32_t MSG_NEG_EXTENDED_SESSIONSECURITY = 0x00080000;
constexpr uint32_t MSG_NEG_128 = 0x20000000;
constexpr uint32_t MSG_NEG_56 = 0x80000000;

/* No REQUEST_TARGET, VERSION or KEY_EXCH: no session key travels, and the
 * server sends its target information anyway. */
constexpr uint32_t MSG_T1_FLAGS =
    MSG_NEG_56 | MSG_NEG_128 | MSG_NEG_EXTENDED_SESSIONSECURITY | MSG_NEG_NTLM | MSG_NEG_UNICODE;
constexpr uint32_t MSG_T3_FLAGS = MSG_NEG_56 | MSG_NEG_128 | MSG_NEG_EXTENDED_SESSIONSECURITY |
                                  MSG_NEG_ALWAYS_SIGN | MSG_NEG_NTLM | MSG_NEG_SIGN |
                                  MSG_NEG_UNICODE;
constexpr uint32_t MSG_T3_ANON_FLAGS = MSG_NEG_56 | MSG_NEG_128 | MSG_NEG_ALWAYS_SIGN |
                                       MSG_NEG_ANONYMOUS | MSG_NEG_NTLM | MSG_NEG_SIGN |
                                       MSG_NEG_UNICODE;

/* CHALLENGE field offsets. */
constexpr size_t T2_OFF_TYPE = 8;
constexpr size_t T2_OFF_CHALLENGE = 24;
constexpr size_t T2_OFF_TARGET_INFO = 40;

/* UTF-16LE capacity of a name sent in the AUTHENTICATE payload. */
constexpr size_t T3_NAME_U16 = 2 * VHB_NTLM_NAME_MAX + 2;

int vhb_ntlm_is_ntlmssp(const void *p, size_t n) {
  return p && n >= sizeof VHB_NTLMSSP_SIG &&
         memcmp(p, VHB_NTLMSSP_SIG, sizeof VHB_NTLMSSP_SIG) == 0;
}

int vhb_ntlm_build_type1(vhb_buf *b) {
  vhb_buf_put(b, VHB_NTLMSSP_SIG, sizeof VHB_NTLMSSP_SIG);
  vhb_w32(b, 1);
  vhb_w32(b, MSG_T1_FLAGS);
  vhb_w64(b, 0); /* DomainNameFields */
  vhb_w64(b, 0); /* WorkstationFields */
  return 0;
}

int vhb_ntlm_parse_type2(const uint8_t *msg, size_t n, vhb_type2 *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  if (!msg || n < VHB_NTLM_CHALLENGE_MIN) return -1;
  vhb_rd r = vhb_rd_make(msg, n);
  const int sig_ok = vhb_ntlm_is_ntlmssp(vhb_rd_bytes(&r, sizeof VHB_NTLMSSP_SIG), 8);
  vhb_rd_seek(&r, T2_OFF_TYPE);
  const uint32_t type = vhb_rd_u32(&r);
  vhb_rd_seek(&r, T2_OFF_CHALLENGE);
  vhb_rd_copy(&r, out->challenge, sizeof out->challenge);
  vhb_rd_seek(&r, T2_OFF_TARGET_INFO);
  const unsigned ti_len = vhb_rd_u16(&r);
  vhb_rd_u16(&r); /* MaxLen */
  const uint32_t ti_off = vhb_rd_u32(&r);
  int ok = !r.bad && sig_ok && type == 2;
  if (ok && ti_len) {
    vhb_rd ti = vhb_rd_sub(&r, ti_off, ti_len);
    ok = ti_off != 0 && ti_len <= VHB_TYPE2_TARGET_INFO_MAX &&
         vhb_rd_copy(&ti, out->target_info, ti_len) == 0;
    if (ok) out->target_info_len = ti_len;
  }
  if (!ok) {
    memset(out, 0, sizeof *out);
    return -1;
  }
  return 0;
}

/* One Len / MaxLen / BufferOffset triple; MaxLen always equals Len. */
static void msg_field(vhb_buf *b, size_t len, size_t off) {
  vhb_w16(b, (unsigned)len);
  vhb_w16(b, (unsigned)len);
  vhb_w32(b, (uint32_t)off);
}

int vhb_ntlm_build_type3(const vhb_type2 *t2, const char *domain, const char *user,
                         const char *pass, long long now_unix, vhb_buf *b,
                         uint8_t session_key[16]) {
  if (session_key) memset(session_key, 0, 16);
  if (!t2 || !user || !pass || !b || !session_key) return -1;
  /* Only the empty user with the empty password is the anonymous logon: no
   * NT response, and its session key is zero. A named account with an empty
   * password proves it like any other, from the empty password's NT hash. */
  if (user[0] == '\0' && pass[0] == '\0')
    return vhb_ntlm_build_type3_key(t2, domain, user, nullptr, now_unix, b, session_key);
  uint8_t nt[16], v2[16];
  const int hr = vhb_ntlm_hashes_dom(user, domain, pass, nt, v2);
  vhb_wipe(nt, sizeof nt);
  const int rc =
      hr != 0 ? -1 : vhb_ntlm_build_type3_key(t2, domain, user, v2, now_unix, b, session_key);
  vhb_wipe(v2, sizeof v2);
  return rc;
}

int vhb_ntlm_build_type3_key(const vhb_type2 *t2, const char *domain, const char *user,
                             const uint8_t *ntv2hash, long long now_unix, vhb_buf *b,
                             uint8_t session_key[16]) {
  if (session_key) memset(session_key, 0, 16);
  if (!t2 || !user || !b || !session_key) return -1;

  /* Names as sent: the user's case unchanged (only the hash upper-cases it). */
  uint8_t d16[T3_NAME_U16], u16[T3_NAME_U16], w16[2 * sizeof VHB_NTLM_WORKSTATION];
  size_t dn = 0, un = 0, wn = 0;
  if (domain && domain[0] &&
      (strnlen(domain, VHB_NTLM_NAME_MAX + 1) > VHB_NTLM_NAME_MAX ||
       vhb_utf8_to_utf16le(domain, d16, sizeof d16, &dn) != 0))
    return -1;
  if (strnlen(user, VHB_NTLM_NAME_MAX + 1) > VHB_NTLM_NAME_MAX ||
      vhb_utf8_to_utf16le(user, u16, sizeof u16, &un) != 0)
    return -1;
  if (vhb_utf8_to_utf16le(VHB_NTLM_WORKSTATION, w16, sizeof w16, &wn) != 0) return -1;

  const int anon = ntv2hash == nullptr;
  vhb_buf ntr{};
  if (!anon) {
    uint8_t cc[8];
    vhb_ntlm_client_challenge(cc);
    size_t ti_len = t2->target_info_len;
    if (ti_len > sizeof t2->target_info) ti_len = sizeof t2->target_info;
    const int rc = vhb_ntlm_v2_nt_response(ntv2hash, t2->challenge, cc, t2->target_info, ti_len,
                                           now_unix, &ntr, session_key);
    if (rc != 0) {
      vhb_wipe(session_key, 16);
      vhb_buf_wipe_free(&ntr);
      return -1;
    }
  }

  const size_t nt_off = VHB_NTLM_AUTH_HDR;
  const size_t dom_off = nt_off + ntr.n;
  const size_t user_off = dom_off + dn;
  const size_t ws_off = user_off + un;
  const size_t end_off = ws_off + wn;
  vhb_buf_put(b, VHB_NTLMSSP_SIG, sizeof VHB_NTLMSSP_SIG);
  vhb_w32(b, 3);
  msg_field(b, 0, 0); /* LmChallengeResponse: empty */
  msg_field(b, ntr.n, nt_off);
  msg_field(b, dn, dom_off);
  msg_field(b, un, user_off);
  msg_field(b, wn, ws_off);
  msg_field(b, 0, end_off); /* EncryptedRandomSessionKey: none without KEY_EXCH */
  vhb_w32(b, anon ? MSG_T3_ANON_FLAGS : MSG_T3_FLAGS);
  if (ntr.n) vhb_buf_put(b, ntr.p, ntr.n);
  vhb_buf_put(b, d16, dn);
  vhb_buf_put(b, u16, un);
  vhb_buf_put(b, w16, wn);
  vhb_buf_wipe_free(&ntr);
  if (b->oom) {
    vhb_wipe(session_key, 16);
    return -1;
  }
  return 0;
}
