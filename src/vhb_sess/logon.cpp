/* SESSION_SETUP_ANDX: the logon. With extended security an NTLMSSP exchange
 * in SPNEGO tokens: the NEGOTIATE leg, the AUTHENTICATE leg, and up to four
 * more AUTHENTICATE legs for servers that answer it with further interims
 * (six requests at most); without it (the server offers none, or the
 * session's setting turned it off) one leg carrying the LMv2 and NTLMv2
 * responses to the NEGOTIATE challenge. Also whether the session signs: the
 * server's SecurityMode against the signing setting, and the reply that
 * completes a signing logon verified before anything of it is used.
 * LOGOFF_ANDX ends the logon (the drop in teardown.cpp sends it). */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_net/vhb_net.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* Request words. */
enum {
  SS_EXT_WORDS = 12,
  SS_NONEXT_WORDS = 13,
  SS_MAX_MPX = 2,
  SS_VC_NUMBER = 1,
};
enum : uint32_t {
  /* The reads ask for large READ_ANDX replies when the server offers them. */
  SS_EXT_CAPS = VHB_CAP_EXTENDED_SECURITY | VHB_CAP_NT_FIND | VHB_CAP_LARGE_READX |
                VHB_CAP_STATUS32 | VHB_CAP_NT_SMBS | VHB_CAP_UNICODE,
  /* The logon reads only NT statuses, so it asks for them. */
  SS_NONEXT_CAPS = VHB_CAP_UNICODE | VHB_CAP_STATUS32,
  /* Copied from the server's. */
  SS_SERVER_LARGE_RW = VHB_CAP_LARGE_READX | VHB_CAP_LARGE_WRITEX,
};
/* Reply words: the AndX head, Action, then (extended) SecurityBlobLength. */
enum {
  SS_R_ACTION_AT = 4,
  SS_R_EXT_WORDS = 4,
  SS_R_NONEXT_WORDS = 3,
  SS_ACTION_GUEST = 0x0001,
};
/* The sequence number of the reply that completes the logon: the successful
 * SESSION_SETUP pair is the first signed exchange. */
enum { SS_FINAL_REPLY_SEQ = 1 };
/* Legs of one extended logon, the NTLM NEGOTIATE leg included. */
enum { SS_MAX_LEGS = 6 };
/* Largest NT response a non-extended request can carry. */
enum { SS_NT_RESP_LIMIT = 2024 };
/* UTF-16 room for the longest name the session record holds. */
enum { SS_U16_MAX = 2 * VHB_PASS_CAP };
/* A LOGOFF_ANDX reply with words holds the AndX block. */
enum { LO_REPLY_WORDS = 2 };

static const char SS_NATIVE_OS[] = "VELKANORHAVEN";
static const char SS_NATIVE_LANMAN[] = "vhsmb1c";

/* A name that does not convert goes out empty, so the fields after it stay
 * where the server looks for them. */
static void ss_put_name(vhb_msg *m, const char *s, int unicode) {
  if (vhb_msg_str(m, s, unicode) != 0) vhb_msg_str(m, "", unicode);
}

void vhb_session_setup_request(vhb_msg *m, const vhb_sess *s, const uint8_t *tok, size_t tokn) {
  const int unicode = vhb_sess_unicode(s);
  m->cmd = VHB_CMD_SESSION_SETUP_ANDX;
  vhb_msg_andx_none(m);
  vhb_w16(&m->words, VHB_CLIENT_MAX_BUFFER);
  vhb_w16(&m->words, SS_MAX_MPX);
  vhb_w16(&m->words, SS_VC_NUMBER);
  vhb_w32(&m->words, 0); /* SessionKey */
  if (s->extsec) {
    vhb_w16(&m->words, (unsigned)tokn);
    vhb_w32(&m->words, 0); /* Reserved */
    vhb_w32(&m->words, SS_EXT_CAPS);
    if (tokn) vhb_buf_put(&m->bytes, tok, tokn);
  } else {
    vhb_w16(&m->words, s->lm_len);
    vhb_w16(&m->words, s->nt_len);
    vhb_w32(&m->words, 0); /* Reserved */
    vhb_w32(&m->words, SS_NONEXT_CAPS | (s->server_caps & SS_SERVER_LARGE_RW));
    vhb_buf_put(&m->bytes, s->lm_resp, s->lm_len);
    vhb_buf_put(&m->bytes, s->nt_resp, s->nt_len);
    ss_put_name(m, s->user, unicode);
    ss_put_name(m, s->domain, unicode);
  }
  ss_put_name(m, SS_NATIVE_OS, unicode);
  ss_put_name(m, SS_NATIVE_LANMAN, unicode);
}

void vhb_session_setup_reply(const vhb_reply *r, int extsec, vhb_session_setup_res *res) {
  memset(res, 0, sizeof *res);
  res->status = r->status;
  res->reply_n = r->msg.n;
  if (!r->has_bc) return;
  const int bytes_ok = !r->bytes.bad;
  vhb_rd w = r->words;
  vhb_rd_skip(&w, SS_R_ACTION_AT);
  const unsigned action = vhb_rd_u16(&w);
  const unsigned blob_len = vhb_rd_u16(&w);
  if (r->wc >= SS_R_NONEXT_WORDS) res->guest = (action & SS_ACTION_GUEST) != 0;
  if (extsec && r->wc >= SS_R_EXT_WORDS && bytes_ok && blob_len <= r->bc) {
    vhb_rd b = r->bytes;
    res->tok = vhb_rd_bytes(&b, blob_len);
    res->tokn = blob_len;
  }
  res->complete = bytes_ok && r->wc >= (unsigned)(extsec ? SS_R_EXT_WORDS : SS_R_NONEXT_WORDS);
}

/* A named logon that became a guest session has no key to sign with. */
static int ss_guest_refused(const vhb_sess *s) {
  const int server_wants = (s->security_mode & VHB_SECMODE_SIGNATURES_REQUIRED) != 0;
  return vhb_fail(VHSMB1C_E_AUTH,
                  "SESSION_SETUP: the server made the named logon a guest session, which cannot "
                  "sign, though %s",
                  server_wants ? "it requires signing" : "the signing setting asks for it");
}

/* The reply that completes a signing logon, checked with the key this logon
 * made before any of its fields counts. A guest session's reply cannot
 * verify (the server holds no key for it); its Action bit only chooses the
 * words of the refusal. */
static int ss_verify_final(const vhb_sess *s, const vhb_reply *r) {
  uint8_t key[VHB_MAC_KEY_MAX];
  const size_t kn = vhb_mac_key(s, key);
  const int ok = vhb_sign_check(key, kn, SS_FINAL_REPLY_SEQ, r->msg.p, r->msg.n, nullptr, 0);
  vhb_wipe(key, sizeof key);
  if (ok < 0) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  if (ok == 1) return 0;
  vhb_session_setup_res res{};
  vhb_session_setup_reply(r, s->extsec, &res);
  if (res.guest) return ss_guest_refused(s);
  /* Samba leaves every reply of such a logon unsigned, whatever its
   * signing setting; an unsigned reply is never taken as the end of
   * signing. */
  if (!s->extsec && s->no_extsec)
    return vhb_fail(VHSMB1C_E_PROTOCOL,
                    "the reply signature does not verify (Samba signs no logon without extended "
                    "security; ExtendedSecurity is off)");
  return vhb_fail(VHSMB1C_E_PROTOCOL, "the reply signature does not verify");
}

/* One SESSION_SETUP exchange with this leg's token (extended) or the
 * prepared responses (non-extended); will_sign: a successful reply must be
 * signed. */
static int sess_setup_one(vhb_sess *s, const uint8_t *tok, size_t tokn, int will_sign,
                          vhb_session_setup_res *res) {
  memset(res, 0, sizeof *res);
  vhb_msg m{};
  vhb_session_setup_request(&m, s, tok, tokn);
  vhb_reply r{};
  int rc = vhb_exchange(s, &m, 0, 0, &r);
  /* The data bytes carried the responses or the AUTHENTICATE token. */
  vhb_msg_free(&m);
  if (rc == 0 && !r.status_is_nt)
    rc = vhb_fail(VHSMB1C_E_PROTOCOL, "SESSION_SETUP answered a DOS error (no NT status)");
  if (rc == 0 && will_sign && r.status == VHB_ST_SUCCESS) rc = ss_verify_final(s, &r);
  if (rc != 0) return rc;
  vhb_session_setup_reply(&r, s->extsec, res);
  vhb_trace("[ss1] wc=%u uid_read=%u\n", r.wc, r.uid);
  /* Interims and refusals name the UID the next leg must carry. */
  if (r.uid) s->uid = r.uid;
  return 0;
}

/* The identity's NTLMv2 hash into s->ntv2_key: from the password while the
 * session holds one (and for a named account's empty password before any
 * key is kept), else the key kept from the logon before, the password
 * being wiped since. 0, or -1 when the identity does not convert. */
static int ss_identity_key(vhb_sess *s) {
  if (s->have_key && !s->pass[0]) return 0;
  uint8_t nt[16];
  const int hr = vhb_ntlm_hashes_dom(s->user, s->domain, s->pass, nt, s->ntv2_key);
  vhb_wipe(nt, sizeof nt);
  if (hr != 0) {
    vhb_sess_forget_key(s);
    return -1;
  }
  s->have_key = 1;
  return 0;
}

/* Non-extended logon: the LMv2 and NTLMv2 responses to this server's
 * challenge, or none for the anonymous identity. */
static int prepare_nonextsec(vhb_sess *s) {
  if (!s->have_challenge)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the server offered no challenge and no extended security");
  vhb_wipe(s->session_key, sizeof s->session_key);
  vhb_wipe(s->lm_resp, sizeof s->lm_resp);
  vhb_wipe(s->nt_resp, sizeof s->nt_resp);
  s->lm_len = s->nt_len = 0;
  if (s->guest) return 0;

  uint8_t lm[VHB_NTLM_LMV2_LEN], key[16];
  vhb_buf nt{};
  int rc = 0;
  if (ss_identity_key(s) != 0 ||
      vhb_ntlm_v2_responses_key(s->ntv2_key, s->challenge, vhb_unix_now(), lm, &nt, key) != 0 ||
      nt.oom) {
    rc = vhb_fail(VHSMB1C_E_AUTH, "cannot build the NTLMv2 responses for this identity");
  } else if (nt.n > SS_NT_RESP_LIMIT) {
    rc = vhb_fail(VHSMB1C_E_LIMIT, "the NTLMv2 response overflows the frame");
  } else {
    memcpy(s->lm_resp, lm, sizeof lm);
    s->lm_len = sizeof lm;
    memcpy(s->nt_resp, nt.p, nt.n);
    s->nt_len = (unsigned)nt.n;
    memcpy(s->session_key, key, sizeof key);
  }
  vhb_wipe(lm, sizeof lm);
  vhb_wipe(key, sizeof key);
  vhb_buf_wipe_free(&nt);
  return rc;
}

/* The AUTHENTICATE leg: answers the CHALLENGE in the server's last token. */
static int build_type3_token(vhb_sess *s, const uint8_t *stok, size_t stokn, int leg,
                             vhb_buf *tok) {
  const uint8_t *m = nullptr;
  size_t mn = 0;
  int raw = 0;
  if (vhb_spnego_unwrap_resp(stok, stokn, &m, &mn, &raw) != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "leg %d token is not a negTokenResp we can read", leg);
  if (!vhb_ntlm_is_ntlmssp(m, mn))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "leg %d did not carry an NTLM type-2 challenge", leg);
  if (vhb_ntlm_parse_type2(m, mn, &s->type2) != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "malformed NTLM type-2 CHALLENGE (leg %d)", leg);
  const int anon = s->guest;
  uint8_t key[16];
  vhb_buf t3{};
  int rc = 0;
  if ((!anon && ss_identity_key(s) != 0) ||
      vhb_ntlm_build_type3_key(&s->type2, anon ? "" : s->domain, anon ? "" : s->user,
                               anon ? nullptr : s->ntv2_key, vhb_unix_now(), &t3, key) != 0) {
    rc = vhb_fail(VHSMB1C_E_AUTH, "cannot build the NTLM type-3 for this identity");
  } else {
    memcpy(s->session_key, key, sizeof key);
    if (vhb_spnego_wrap_type3(reinterpret_cast<const uint8_t *>(t3.p), t3.n, tok) != 0 || tok->oom)
      rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  vhb_wipe(key, sizeof key);
  vhb_buf_wipe_free(&t3);
  return rc;
}

/* This leg's token into tok; legs counts the legs sent so far. */
static int ss_leg_token(vhb_sess *s, int *legs, const uint8_t *stok, size_t stokn, vhb_buf *tok) {
  if (!s->extsec) {
    *legs = 1;
    return 0;
  }
  if (*legs == 0) {
    vhb_buf t1{};
    vhb_ntlm_build_type1(&t1);
    int rc = 0;
    if (t1.oom)
      rc = vhb_fail(VHSMB1C_E_AUTH, "cannot build the NTLM type-1");
    else if (vhb_spnego_wrap_type1(reinterpret_cast<const uint8_t *>(t1.p), t1.n, tok) != 0 ||
             tok->oom)
      rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    vhb_buf_free(&t1);
    *legs = 1;
    return rc;
  }
  if (*legs >= SS_MAX_LEGS)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the server pings more than 4 SPNEGO interims");
  const int rc = build_type3_token(s, stok, stokn, *legs, tok);
  (*legs)++;
  return rc;
}

/* A failed logon keeps no key. */
static int ss_refused(vhb_sess *s, int rc) {
  vhb_wipe(s->session_key, sizeof s->session_key);
  return rc;
}

/* Whether this logon starts signing: when the server requires it, or offers
 * it and the setting asks; never for the anonymous identity, which has no
 * key. A setting that requires signing refuses a server without it. */
static int ss_sign_plan(const vhb_sess *s, int *will_sign) {
  const int offered =
      (s->security_mode & (VHB_SECMODE_SIGNATURES_ENABLED | VHB_SECMODE_SIGNATURES_REQUIRED)) != 0;
  const int required = (s->security_mode & VHB_SECMODE_SIGNATURES_REQUIRED) != 0;
  if (s->sign_mode == VHSMB1C_SIGNING_REQUIRED && !offered)
    return vhb_fail(VHSMB1C_E_UNSUPPORTED,
                    "the server cannot sign (SecurityMode 0x%02x), and signing is required",
                    s->security_mode & 0xFFu);
  *will_sign = !s->guest && (required || (offered && s->sign_mode != VHSMB1C_SIGNING_DEFAULT));
  return 0;
}

/* A server that takes no logon without extended security answers one as
 * Samba does by default (INVALID_PARAMETER) or as a logon failure: when the
 * setting chose that form, the text says so and names the setting. rc is
 * the refusal as the status tables read it. */
static int ss_nonext_refused(const vhb_sess *s, int rc, unsigned status) {
  if (!s->no_extsec) return rc;
  if (status == VHB_ST_INVALID_PARAMETER)
    return vhb_fail(VHSMB1C_E_AUTH,
                    "SESSION_SETUP: INVALID_PARAMETER: the server refused a logon without "
                    "extended security (ExtendedSecurity is off)");
  if (status == VHB_ST_LOGON_FAILURE)
    return vhb_fail(rc,
                    "SESSION_SETUP: LOGON_FAILURE: a wrong password, or the server refused a "
                    "logon without extended security (ExtendedSecurity is off)");
  return rc;
}

static int ss_logon(vhb_sess *s, int will_sign) {
  if (!s->extsec) {
    const int rc = prepare_nonextsec(s);
    if (rc != 0) return rc;
  }
  int legs = 0;
  vhb_session_setup_res res{};
  for (;;) {
    vhb_buf tok{};
    int rc = ss_leg_token(s, &legs, res.tok, res.tokn, &tok);
    if (rc == 0)
      rc = sess_setup_one(s, reinterpret_cast<const uint8_t *>(tok.p), tok.n, will_sign, &res);
    vhb_buf_wipe_free(&tok);
    if (rc != 0) return ss_refused(s, rc);

    if (res.status == VHB_ST_MORE_PROCESSING) {
      if (!s->extsec)
        return ss_refused(
            s, vhb_fail(VHSMB1C_E_PROTOCOL, "MORE_PROCESSING_REQUIRED on the non-extended leg"));
      if (res.tokn < 8)
        return ss_refused(
            s, vhb_fail(VHSMB1C_E_PROTOCOL, "MORE_PROCESSING_REQUIRED carried no token"));
      continue;
    }
    if (res.status != 0) {
      vhb_reply r{};
      r.status = res.status;
      r.status_is_nt = 1;
      return ss_refused(s,
                        ss_nonext_refused(s, vhb_status_fail(s, &r, "SESSION_SETUP"), res.status));
    }
    if (!res.complete)
      return ss_refused(s, vhb_fail(VHSMB1C_E_PROTOCOL, "SESSION_SETUP reply too short (%zu bytes)",
                                    res.reply_n));
    break;
  }
  /* A guest session whose reply verified still cannot sign. */
  if (will_sign && res.guest) return ss_refused(s, ss_guest_refused(s));
  /* The LMv2 response has done its work; the NT response stays as the rest
   * of a non-extended session's MAC key. */
  vhb_wipe(s->lm_resp, sizeof s->lm_resp);
  s->lm_len = 0;
  s->guest_session = res.guest || s->guest;
  s->authenticated = 1;
  /* The successful SESSION_SETUP pair took sequence numbers 0 and 1. Servers
   * sign no guest or anonymous session, so such a session does not sign. */
  s->sign_seq = 2;
  s->signing_on = will_sign && !s->guest_session;
  vhb_trace("[ss] uid=%u guest=%d extsec=%d legs=%d signing=%d\n", s->uid, s->guest_session,
            s->extsec, legs, s->signing_on);
  return 0;
}

int vhb_session_setup(vhb_sess *s) {
  int will_sign = 0;
  const int rc = ss_sign_plan(s, &will_sign);
  if (rc != 0) return rc;
  /* A server that only offers signing starts it when the logon requests
   * carry SECURITY_SIGNATURE; where the server requires it, the default
   * setting keeps its requests as they always were. */
  const unsigned ask =
      will_sign && s->sign_mode != VHSMB1C_SIGNING_DEFAULT ? (unsigned)VHB_FLAGS2_SIGNATURE : 0u;
  s->flags2 |= ask;
  const int out = ss_logon(s, will_sign);
  s->flags2 &= ~ask;
  return out;
}

void vhb_logoff_request(vhb_msg *m) {
  m->cmd = VHB_CMD_LOGOFF_ANDX;
  vhb_msg_andx_none(m);
}

int vhb_logoff_reply(const vhb_reply *r) {
  int rc = vhb_reply_words(r, 0, "LOGOFF");
  if (rc != 0) return rc;
  if (r->wc == 0) return 0;
  /* Anything but nothing holds the AndX block, and a logoff chains nothing. */
  rc = vhb_reply_words(r, LO_REPLY_WORDS, "LOGOFF", 1);
  if (rc != 0) return rc;
  vhb_rd w = r->words;
  const unsigned next = vhb_rd_u8(&w);
  if (next != VHB_ANDX_NONE)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "LOGOFF reply chains command 0x%02X", next);
  return 0;
}

int vhb_logoff(vhb_sess *s) {
  vhb_msg m{};
  vhb_reply r{};
  vhb_logoff_request(&m);
  const int rc = vhb_exchange(s, &m, 0, 1, &r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;
  if (r.status != 0) return vhb_status_fail(s, &r, "LOGOFF");
  return vhb_logoff_reply(&r);
}
