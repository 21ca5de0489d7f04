/* SESSION_SETUP_ANDX: the logon. With extended security an NTLMSSP exchange
 * in SPNEGO tokens over as many legs as the server asks for (six at most);
 * without it one leg carrying the LMv2 and NTLMv2 responses to the
 * NEGOTIATE challenge. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_net/vhb_net.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

/* Request words. */
enum {
  SS_EXT_WORDS = 12,
  SS_NONEXT_WORDS = 13,
  SS_MAX_MPX = 2,
  SS_VC_NUMBER = 1,
};
enum : uint32_t {
  /* EXTENDED_SECURITY, NT_FIND, LARGE_READX, STATUS32, NT_SMBS, UNICODE: the
   * reads ask for large READ_ANDX replies when the server offers them. */
  SS_EXT_CAPS = 0x80005054u,
  /* UNICODE and STATUS32: the logon reads only NT statuses, so it asks for them. */
  SS_NONEXT_CAPS = 0x00000044u,
  SS_SERVER_LARGE_RW = 0x0000C000u, /* LARGE_READX, LARGE_WRITEX, copied from the server */
};
/* Reply offsets (whole message). */
enum {
  SS_R_WORD_COUNT = 32,
  SS_R_ACTION = 37,
  SS_R_BLOB_LEN = 39,
  SS_R_EXT_WORDS = 4,
  SS_R_NONEXT_WORDS = 3,
  SS_ACTION_GUEST = 0x0001,
};
/* Legs of one extended logon, the NTLM NEGOTIATE leg included. */
enum { SS_MAX_LEGS = 6 };
/* Largest NT response a non-extended request can carry. */
enum { SS_NT_RESP_LIMIT = 2024 };
/* UTF-16 room for the longest name the session record holds. */
enum { SS_U16_MAX = 2 * VHB_PASS_CAP };

static const char SS_NATIVE_OS[] = "VELKANORHAVEN";
static const char SS_NATIVE_LANMAN[] = "jCIFS";

/* What one SESSION_SETUP reply says. */
struct ss_result {
  unsigned status;
  const uint8_t *tok; /* into g_rep; valid until the next exchange */
  size_t tokn;
  int guest;
  int complete; /* words and ByteCount inside the reply, as many words as a logon answers with */
};

static void ss_put_name(vhb_buf *b, const char *s, int unicode) {
  if (!unicode) {
    vhb_buf_str(b, s);
    vhb_buf_byte(b, 0);
    return;
  }
  uint8_t u16[SS_U16_MAX];
  size_t un = 0;
  /* A name that does not convert goes out empty, so the fields after it
   * stay where the server looks for them. */
  if (vhb_utf8_to_utf16le(s, u16, sizeof u16, &un) == 0) vhb_buf_put(b, u16, un);
  vhb_w16(b, 0);
}

/* UTF-16 strings start at an even offset from the header; the data bytes
 * begin right after the words and ByteCount. */
static void ss_align(vhb_buf *b, unsigned word_count, int unicode) {
  const size_t at = VHB_HDR_WORDS + 2u * word_count + 2u + b->n;
  if (unicode && (at & 1)) vhb_buf_byte(b, 0);
}

static void ss_words(vhb_buf *w) {
  vhb_buf_byte(w, 0xFF); /* no AndX command */
  vhb_buf_byte(w, 0);
  vhb_w16(w, 0);
  vhb_w16(w, VHB_CLIENT_MAX_BUFFER);
  vhb_w16(w, SS_MAX_MPX);
  vhb_w16(w, SS_VC_NUMBER);
  vhb_w32(w, 0); /* SessionKey */
}

/* Reads the fields of the kept reply, each only where the reply holds it. */
static void ss_read(ss_result *res) {
  const size_t n = g_rep_n;
  if (n <= SS_R_WORD_COUNT) return;
  const unsigned wc = g_rep[SS_R_WORD_COUNT];
  const size_t bc_at = VHB_HDR_WORDS + 2u * wc;
  if (!vhb_range_ok(bc_at, 2, n)) return;
  const size_t bc = vhb_r16(g_rep + bc_at);
  const int bytes_ok = vhb_range_ok(bc_at + 2, bc, n);
  if (wc >= SS_R_NONEXT_WORDS) res->guest = (vhb_r16(g_rep + SS_R_ACTION) & SS_ACTION_GUEST) != 0;
  if (g_s.extsec && wc >= SS_R_EXT_WORDS && bytes_ok) {
    const size_t bl = vhb_r16(g_rep + SS_R_BLOB_LEN);
    if (bl <= bc) {
      res->tok = g_rep + bc_at + 2;
      res->tokn = bl;
    }
  }
  res->complete = bytes_ok && wc >= (g_s.extsec ? SS_R_EXT_WORDS : SS_R_NONEXT_WORDS);
}

/* One SESSION_SETUP exchange with this leg's token (extended) or the
 * prepared responses (non-extended). */
static int sess_setup_one(const uint8_t *tok, size_t tokn, ss_result *res) {
  memset(res, 0, sizeof *res);
  const int unicode = (g_s.flags2 & VHB_FLAGS2_UNICODE) != 0;
  vhb_buf w{}, b{};
  ss_words(&w);
  unsigned wc;
  if (g_s.extsec) {
    wc = SS_EXT_WORDS;
    vhb_w16(&w, (unsigned)tokn);
    vhb_w32(&w, 0); /* Reserved */
    vhb_w32(&w, SS_EXT_CAPS);
    if (tokn) vhb_buf_put(&b, tok, tokn);
  } else {
    wc = SS_NONEXT_WORDS;
    vhb_w16(&w, g_s.lm_len);
    vhb_w16(&w, g_s.nt_len);
    vhb_w32(&w, 0); /* Reserved */
    vhb_w32(&w, SS_NONEXT_CAPS | (g_s.server_caps & SS_SERVER_LARGE_RW));
    vhb_buf_put(&b, g_s.lm_resp, g_s.lm_len);
    vhb_buf_put(&b, g_s.nt_resp, g_s.nt_len);
  }
  ss_align(&b, wc, unicode);
  if (!g_s.extsec) {
    ss_put_name(&b, g_s.user, unicode);
    ss_put_name(&b, g_s.domain, unicode);
  }
  ss_put_name(&b, SS_NATIVE_OS, unicode);
  ss_put_name(&b, SS_NATIVE_LANMAN, unicode);
  int rc;
  if (w.oom || b.oom) {
    rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  } else {
    vhb_reply r{};
    rc = vhb_frame_keep(VHB_CMD_SESSION_SETUP_ANDX, reinterpret_cast<const unsigned char *>(w.p),
                        w.n, reinterpret_cast<const unsigned char *>(b.p), b.n, 0, 0, &r);
    if (rc == 0 && !r.status_is_nt)
      rc = vhb_fail(VHSMB1C_E_PROTOCOL, "SESSION_SETUP answered a DOS error (no NT status)");
    if (rc == 0) {
      res->status = r.status;
      ss_read(res);
      vhb_trace("[ss1] wc=%u uid_read=%u\n",
                g_rep_n > SS_R_WORD_COUNT ? g_rep[SS_R_WORD_COUNT] : 0u, r.uid);
      /* Interims and refusals name the UID the next leg must carry. */
      if (r.uid) g_s.uid = r.uid;
    }
  }
  vhb_buf_free(&w);
  /* The data bytes carried the responses or the AUTHENTICATE token. */
  vhb_buf_wipe_free(&b);
  return rc;
}

/* Non-extended logon: the LMv2 and NTLMv2 responses to this server's
 * challenge, or none for the anonymous identity. */
static int prepare_nonextsec(void) {
  if (!g_s.have_challenge)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the server offered no challenge and no extended security");
  vhb_wipe(g_s.session_key, sizeof g_s.session_key);
  vhb_wipe(g_s.lm_resp, sizeof g_s.lm_resp);
  vhb_wipe(g_s.nt_resp, sizeof g_s.nt_resp);
  g_s.lm_len = g_s.nt_len = 0;
  if (g_s.guest) return 0;

  uint8_t lm[VHB_NTLM_LMV2_LEN], key[16];
  vhb_buf nt{};
  int rc = 0;
  if (vhb_ntlm_v2_responses(g_s.domain, g_s.user, g_s.pass, g_s.challenge, vhb_unix_now(), lm, &nt,
                            key) != 0 ||
      nt.oom) {
    rc = vhb_fail(VHSMB1C_E_AUTH, "cannot build the NTLMv2 responses for this identity");
  } else if (nt.n > SS_NT_RESP_LIMIT) {
    rc = vhb_fail(VHSMB1C_E_LIMIT, "the NTLMv2 response overflows the frame");
  } else {
    memcpy(g_s.lm_resp, lm, sizeof lm);
    g_s.lm_len = sizeof lm;
    memcpy(g_s.nt_resp, nt.p, nt.n);
    g_s.nt_len = (unsigned)nt.n;
    memcpy(g_s.session_key, key, sizeof key);
  }
  vhb_wipe(lm, sizeof lm);
  vhb_wipe(key, sizeof key);
  vhb_buf_wipe_free(&nt);
  return rc;
}

/* The AUTHENTICATE leg: answers the CHALLENGE in the server's last token. */
static int build_type3_token(const uint8_t *stok, size_t stokn, int leg, vhb_buf *tok) {
  const uint8_t *m = nullptr;
  size_t mn = 0;
  int raw = 0;
  if (vhb_spnego_unwrap_resp(stok, stokn, &m, &mn, &raw) != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "leg %d token is not a negTokenResp we can read", leg);
  if (!vhb_ntlm_is_ntlmssp(m, mn))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "leg %d did not carry an NTLM type-2 challenge", leg);
  if (vhb_ntlm_parse_type2(m, mn, &g_s.type2) != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "malformed NTLM type-2 CHALLENGE (leg %d)", leg);
  const int anon = g_s.guest;
  uint8_t key[16];
  vhb_buf t3{};
  int rc = 0;
  if (vhb_ntlm_build_type3(&g_s.type2, anon ? "" : g_s.domain, anon ? "" : g_s.user,
                           anon ? "" : g_s.pass, vhb_unix_now(), &t3, key) != 0) {
    rc = vhb_fail(VHSMB1C_E_AUTH, "cannot build the NTLM type-3 for this identity");
  } else {
    memcpy(g_s.session_key, key, sizeof key);
    if (vhb_spnego_wrap_type3(reinterpret_cast<const uint8_t *>(t3.p), t3.n, tok) != 0 || tok->oom)
      rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  vhb_wipe(key, sizeof key);
  vhb_buf_wipe_free(&t3);
  return rc;
}

/* This leg's token into tok; legs counts the legs sent so far. */
static int ss_leg_token(int *legs, const uint8_t *stok, size_t stokn, vhb_buf *tok) {
  if (!g_s.extsec) {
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
  const int rc = build_type3_token(stok, stokn, *legs, tok);
  (*legs)++;
  return rc;
}

/* A failed logon keeps no key. */
static int ss_refused(int rc) {
  vhb_wipe(g_s.session_key, sizeof g_s.session_key);
  return rc;
}

int do_session_setup(void) {
  if (!g_s.extsec) {
    const int rc = prepare_nonextsec();
    if (rc != 0) return rc;
  }
  int legs = 0;
  ss_result res{};
  for (;;) {
    vhb_buf tok{};
    int rc = ss_leg_token(&legs, res.tok, res.tokn, &tok);
    if (rc == 0) rc = sess_setup_one(reinterpret_cast<const uint8_t *>(tok.p), tok.n, &res);
    vhb_buf_wipe_free(&tok);
    if (rc != 0) return ss_refused(rc);

    if (res.status == VHB_ST_MORE_PROCESSING) {
      if (!g_s.extsec)
        return ss_refused(
            vhb_fail(VHSMB1C_E_PROTOCOL, "MORE_PROCESSING_REQUIRED on the non-extended leg"));
      if (res.tokn < 8)
        return ss_refused(
            vhb_fail(VHSMB1C_E_PROTOCOL, "MORE_PROCESSING_REQUIRED carried no token"));
      continue;
    }
    if (res.status != 0) {
      vhb_reply r{};
      r.status = res.status;
      r.status_is_nt = 1;
      return ss_refused(vhb_status_fail(&r, "SESSION_SETUP"));
    }
    if (!res.complete)
      return ss_refused(
          vhb_fail(VHSMB1C_E_PROTOCOL, "SESSION_SETUP reply too short (%zu bytes)", g_rep_n));
    break;
  }
  /* The LMv2 response has done its work; the NT response stays as the rest
   * of a non-extended session's MAC key. */
  vhb_wipe(g_s.lm_resp, sizeof g_s.lm_resp);
  g_s.lm_len = 0;
  g_s.guest_session = res.guest || g_s.guest;
  g_s.authenticated = 1;
  /* The successful SESSION_SETUP pair took sequence numbers 0 and 1. Servers
   * sign no guest or anonymous session, so such a session does not sign. */
  g_s.sign_seq = 2;
  if (g_s.guest_session) g_s.signing_on = 0;
  vhb_trace("[ss] uid=%u guest=%d extsec=%d legs=%d signing=%d\n", g_s.uid, g_s.guest_session,
            g_s.extsec, legs, g_s.signing_on);
  return 0;
}
