/* NEGOTIATE: offers the one dialect "NT LM 0.12", asking for extended
 * security unless the session's setting turned it off, and keeps what the
 * server answers: limits, capabilities, security mode, and either the extended-
 * security GUID and blob or the 8-byte challenge of a non-extended logon. */
#include <string.h>

#include "vhb_ntlm/vhb_ntlm.h"
#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* Reply: 17 words (DialectIndex, SecurityMode, MaxMpxCount, MaxNumberVcs,
 * MaxBufferSize, MaxRawSize, SessionKey, Capabilities, SystemTime,
 * ServerTimeZone, ChallengeLength), then the bytes. */
enum {
  NG_WORDS = 17,
  NG_GUID_LEN = 16,
  NG_CHALLENGE = 8,
};

enum : unsigned {
  /* DialectIndex of a server that takes none of the dialects offered;
   * Samba without SMB1 answers so, with WordCount 1. */
  NG_NONE_ACCEPTED = 0xFFFFu,
  NG_MIN_BUFFER = 1024u,
};

/* Buffer format 0x02 ("dialect"), the name, its terminator. */
static const unsigned char NG_REQUEST[] = {0x02, 'N', 'T', ' ', 'L', 'M',
                                           ' ',  '0', '.', '1', '2', 0};

void vhb_negotiate_request(vhb_msg *m) {
  m->cmd = VHB_CMD_NEGOTIATE;
  vhb_buf_put(&m->bytes, NG_REQUEST, sizeof NG_REQUEST);
}

/* Extended security: ServerGuid, then the security blob. */
static int ng_extended(vhb_rd *b, vhb_negotiate_res *out) {
  if (vhb_rd_copy(b, out->guid, NG_GUID_LEN) != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "extended-security NEGOTIATE carried no ServerGuid");
  const size_t blob = vhb_rd_left(b);
  if (blob > VHB_NEG_TOKEN_MAX)
    return vhb_fail(VHSMB1C_E_LIMIT, "the security blob is %u bytes", (unsigned)blob);
  out->token = vhb_rd_bytes(b, blob);
  out->token_n = blob;
  return 0;
}

/* Without extended security: the challenge, which must be this server's. */
static int ng_challenge(vhb_rd *b, unsigned cl, vhb_negotiate_res *out) {
  const size_t bc = vhb_rd_left(b);
  if (bc < cl)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE ByteCount %u < ChallengeLength %u", (unsigned)bc,
                    cl);
  if (cl != NG_CHALLENGE && cl != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "ChallengeLength %u (8 expected)", cl);
  /* A server that declares no challenge leaves have_challenge clear and the
   * logon refuses; bytes it did not call a challenge are not taken as one. */
  if (cl == NG_CHALLENGE) {
    vhb_rd_copy(b, out->challenge, NG_CHALLENGE);
    out->have_challenge = 1;
  }
  return 0;
}

int vhb_negotiate_reply(const vhb_reply *r, vhb_negotiate_res *out) {
  memset(out, 0, sizeof *out);
  if (r->msg.n <= VHB_HDR_LEN)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE reply too short (%u bytes)", 0u);
  /* The refusal carries DialectIndex alone: it is read before the words
   * are required. */
  vhb_rd first = r->words;
  if (vhb_rd_u16(&first) == NG_NONE_ACCEPTED && !first.bad)
    return vhb_fail(VHSMB1C_E_UNSUPPORTED, "%s", VHB_NG_NO_SMB1);
  if (r->wc != NG_WORDS)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE WordCount %u (17 expected)", r->wc);
  if (r->words.bad)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE reply too short (%u bytes)",
                    (unsigned)(r->msg.n - VHB_HDR_LEN));
  vhb_rd w = r->words;
  out->dialect_index = vhb_rd_u16(&w);
  out->security_mode = vhb_rd_u8(&w);
  out->max_mpx = vhb_rd_u16(&w);
  vhb_rd_u16(&w); /* MaxNumberVcs */
  out->max_buffer = vhb_rd_u32(&w);
  out->max_raw = vhb_rd_u32(&w);
  vhb_rd_u32(&w); /* SessionKey */
  out->caps = vhb_rd_u32(&w);
  vhb_rd_skip(&w, 10); /* SystemTime, ServerTimeZone */
  const unsigned cl = vhb_rd_u8(&w);
  out->limits_read = 1;
  /* One dialect was offered: index 0 is the only answer it can have. */
  if (out->dialect_index != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE DialectIndex %u (0 expected)",
                    out->dialect_index);
  out->extsec = (out->caps & VHB_CAP_EXTENDED_SECURITY) != 0;
  if (!r->has_bc) {
    if (out->extsec)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "extended-security NEGOTIATE carried no bytes block");
    return 0;
  }
  if (r->bytes.bad)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NEGOTIATE ByteCount %u over the frame", r->bc);
  vhb_rd b = r->bytes;
  return out->extsec ? ng_extended(&b, out) : ng_challenge(&b, cl, out);
}

int vhb_negotiate(vhb_sess *s) {
  /* Only what this NEGOTIATE's reply says counts. */
  s->have_challenge = 0;
  memset(s->challenge, 0, sizeof s->challenge);
  s->have_type2 = 0;
  s->negotiate_token_n = 0;

  /* Without the Flags2 bit servers answer with the challenge of a
   * non-extended logon; the setting may have changed since the last
   * connection. */
  const unsigned f2 = s->flags2 ? s->flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  s->flags2 = s->no_extsec ? f2 & ~(unsigned)VHB_FLAGS2_EXTSEC : f2 | VHB_FLAGS2_EXTSEC;

  vhb_msg m{};
  vhb_negotiate_request(&m);
  vhb_reply r{};
  int rc = vhb_exchange(s, &m, 0, 0, &r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;
  if (r.status != 0) return vhb_status_fail(s, &r, "NEGOTIATE");

  vhb_negotiate_res ng{};
  rc = vhb_negotiate_reply(&r, &ng);
  if (ng.limits_read) {
    s->dialect_index = (int)ng.dialect_index;
    s->security_mode = ng.security_mode;
    s->max_mpx = ng.max_mpx;
    s->max_buffer = ng.max_buffer < NG_MIN_BUFFER ? NG_MIN_BUFFER : ng.max_buffer;
    s->max_raw = ng.max_raw;
    s->server_caps = ng.caps;
  }
  if (rc != 0) return rc;
  if (ng.extsec && s->no_extsec)
    return vhb_fail(VHSMB1C_E_UNSUPPORTED,
                    "NEGOTIATE: the server answered with extended security though it was not "
                    "asked for, and ExtendedSecurity is off");
  if (ng.extsec) {
    memcpy(s->server_guid, ng.guid, NG_GUID_LEN);
    if (ng.token_n) memcpy(s->negotiate_token, ng.token, ng.token_n);
    s->negotiate_token_n = (int)ng.token_n;
    s->have_type2 = vhb_ntlm_is_ntlmssp(ng.token, ng.token_n) &&
                            vhb_ntlm_parse_type2(ng.token, ng.token_n, &s->type2) == 0
                        ? 1
                        : 0;
  } else if (ng.have_challenge) {
    memcpy(s->challenge, ng.challenge, NG_CHALLENGE);
    s->have_challenge = 1;
  }

  s->negotiated = 1;
  s->extsec = ng.extsec;
  /* Strings travel as UTF-16 exactly when the server can read them so. */
  s->flags2 = VHB_FLAGS2_NT_STATUS | (s->no_extsec ? 0u : (unsigned)VHB_FLAGS2_EXTSEC) |
              VHB_FLAGS2_LONG_NAMES |
              ((s->server_caps & VHB_CAP_UNICODE) ? (unsigned)VHB_FLAGS2_UNICODE : 0u);
  s->signing_on = (s->security_mode & VHB_SECMODE_SIGNATURES_REQUIRED) != 0;
  vhb_trace("[neg] idx=%d sec=0x%02x mpx=%u buf=%u caps=0x%08x extsec=%d\n", s->dialect_index,
            s->security_mode, s->max_mpx, s->max_buffer, s->server_caps, s->extsec);
  return 0;
}
