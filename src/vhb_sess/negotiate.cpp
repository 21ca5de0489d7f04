/* NEGOTIATE: offers the one dialect "NT LM 0.12" and keeps what the server
 * answers: limits, capabilities, security mode, and either the extended-
 * security GUID and blob or the 8-byte challenge of a non-extended logon. */
#include <string.h>

#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

/* Reply offsets (whole message). */
enum {
  NG_WORD_COUNT = 32,
  NG_DIALECT = 33,
  NG_SECURITY_MODE = 35,
  NG_MAX_MPX = 36,
  NG_MAX_BUFFER = 40,
  NG_MAX_RAW = 44,
  NG_CAPS = 52,
  NG_CHALLENGE_LEN = 66,
  NG_BYTE_COUNT = 67,
  NG_BYTES = 69,
  NG_GUID_LEN = 16,
  NG_CHALLENGE = 8,
  NG_WORDS = 17,
  /* The body up to and including ChallengeLength. */
  NG_MIN_BODY = 35,
};

enum : unsigned {
  NG_CAP_UNICODE = 0x00000004u,
  NG_CAP_EXTSEC = 0x80000000u,
  NG_SECMODE_SIGN_REQUIRED = 0x08u,
  NG_MAX_DIALECT = 10u,
  NG_MIN_BUFFER = 1024u,
};

/* Buffer format 0x02 ("dialect"), the name, its terminator. */
static const unsigned char NG_REQUEST[] = {0x02, 'N', 'T', ' ', 'L', 'M',
                                           ' ',  '0', '.', '1', '2', 0};

/* Extended security: ServerGuid, then the security blob. */
static int ng_extended(size_t bc) {
  if (bc < NG_GUID_LEN)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "extended-security NEGOTIATE carried no ServerGuid");
  memcpy(g_s.server_guid, g_rep + NG_BYTES, NG_GUID_LEN);
  const size_t blob = bc - NG_GUID_LEN;
  if (blob > VHB_NEG_TOKEN_MAX)
    return vhb_fail(VHSMB1C_E_LIMIT, "the security blob is %u bytes", (unsigned)blob);
  const uint8_t *bp = g_rep + NG_BYTES + NG_GUID_LEN;
  memcpy(g_s.negotiate_token, bp, blob);
  g_s.negotiate_token_n = (int)blob;
  g_s.have_type2 =
      vhb_ntlm_is_ntlmssp(bp, blob) && vhb_ntlm_parse_type2(bp, blob, &g_s.type2) == 0 ? 1 : 0;
  return 0;
}

/* Without extended security: the challenge, which must be this server's. */
static int ng_challenge(size_t bc) {
  const unsigned cl = g_rep[NG_CHALLENGE_LEN];
  if (bc < cl)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE ByteCount %u < ChallengeLength %u", (unsigned)bc,
                    cl);
  if (cl != NG_CHALLENGE && cl != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "ChallengeLength %u (8 expected)", cl);
  /* A server that declares no challenge leaves have_challenge clear and the
   * logon refuses; bytes it did not call a challenge are not taken as one. */
  if (cl == NG_CHALLENGE) {
    memcpy(g_s.challenge, g_rep + NG_BYTES, NG_CHALLENGE);
    g_s.have_challenge = 1;
  }
  return 0;
}

int do_negotiate(void) {
  /* Only what this NEGOTIATE's reply says counts. */
  g_s.have_challenge = 0;
  memset(g_s.challenge, 0, sizeof g_s.challenge);
  g_s.have_type2 = 0;
  g_s.negotiate_token_n = 0;

  vhb_reply r{};
  int rc = vhb_frame_keep(VHB_CMD_NEGOTIATE, nullptr, 0, NG_REQUEST, sizeof NG_REQUEST, 0, 0, &r);
  if (rc != 0) return rc;
  if (r.status != 0) return vhb_status_fail(&r, "NEGOTIATE");

  const size_t n = g_rep_n;
  if (n <= NG_WORD_COUNT)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE reply too short (%u bytes)", 0u);
  if (g_rep[NG_WORD_COUNT] != NG_WORDS)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE WordCount %u (17 expected)",
                    (unsigned)g_rep[NG_WORD_COUNT]);
  if (n - VHB_HDR_LEN < NG_MIN_BODY)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE reply too short (%u bytes)",
                    (unsigned)(n - VHB_HDR_LEN));

  g_s.dialect_index = (int)vhb_r16(g_rep + NG_DIALECT);
  g_s.security_mode = g_rep[NG_SECURITY_MODE];
  g_s.max_mpx = vhb_r16(g_rep + NG_MAX_MPX);
  g_s.max_buffer = vhb_r32(g_rep + NG_MAX_BUFFER);
  g_s.max_raw = vhb_r32(g_rep + NG_MAX_RAW);
  g_s.server_caps = vhb_r32(g_rep + NG_CAPS);
  if ((unsigned)g_s.dialect_index > NG_MAX_DIALECT)
    return vhb_fail(VHSMB1C_E_UNSUPPORTED,
                    "the server picked dialect index %d (not the NT LM 0.12 family)",
                    g_s.dialect_index);
  if (g_s.max_buffer < NG_MIN_BUFFER) g_s.max_buffer = NG_MIN_BUFFER;

  const int ext = (g_s.server_caps & NG_CAP_EXTSEC) != 0;
  if (n >= NG_BYTES) {
    const size_t bc = vhb_r16(g_rep + NG_BYTE_COUNT);
    if (bc > n - NG_BYTES)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE ByteCount %u over the frame", (unsigned)bc);
    rc = ext ? ng_extended(bc) : ng_challenge(bc);
    if (rc != 0) return rc;
  } else if (ext) {
    return vhb_fail(VHSMB1C_E_PROTOCOL, "extended-security NEGOTIATE carried no bytes block");
  }

  g_s.negotiated = 1;
  g_s.extsec = ext;
  /* Strings travel as UTF-16 exactly when the server can read them so. */
  g_s.flags2 = VHB_FLAGS2_NT_STATUS | VHB_FLAGS2_EXTSEC | VHB_FLAGS2_LONG_NAMES |
               ((g_s.server_caps & NG_CAP_UNICODE) ? (unsigned)VHB_FLAGS2_UNICODE : 0u);
  g_s.signing_on = (g_s.security_mode & NG_SECMODE_SIGN_REQUIRED) != 0;
  vhb_trace("[neg] idx=%d sec=0x%02x mpx=%u buf=%u caps=0x%08x extsec=%d\n", g_s.dialect_index,
            g_s.security_mode, g_s.max_mpx, g_s.max_buffer, g_s.server_caps, g_s.extsec);
  return 0;
}
