/* SESSION_SETUP_ANDX on the fake server: the two-leg NTLMSSP logon in SPNEGO
 * (or bare NTLMSSP) when the NEGOTIATE offered extended security, else one
 * leg carrying an NTLMv2 response to the NEGOTIATE challenge. Both check the
 * proof against the tree's first user and keep the key that signs replies. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_fake/fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_sess/vhb_smb.h"

enum {
  SS_WORDS = 4,
  SS_ACTION_GUEST = 1,
  SS_KEY_LEN = 16,
  /* AUTHENTICATE fields read here besides the check: NtChallengeResponse
   * Len and UserName Len, and the smallest message holding both. */
  SS_T3_NT_LEN = 20,
  SS_T3_USER_LEN = 36,
  SS_T3_MIN = 46,
  SS_T3_TYPE = 8,
  SS_T1_MIN = 12,
  SS_NAME_CAP = VHB_NTLM_NAME_MAX + 1,
};

static void ss_body(vhb_buf *b, int guest, const uint8_t *tok, size_t tokn) {
  vhb_buf_byte(b, SS_WORDS);
  vhb_buf_byte(b, 0xFF); /* no AndX command */
  vhb_buf_byte(b, 0);
  vhb_w16(b, 0);
  vhb_w16(b, guest ? SS_ACTION_GUEST : 0);
  vhb_w16(b, (unsigned)tokn); /* SecurityBlobLength */
  vhb_w16(b, (unsigned)tokn); /* ByteCount */
  if (tokn) vhb_buf_put(b, tok, tokn);
}

static void ss_refuse(vhb_frep *r, uint32_t status) {
  r->status = status;
  r->flags2 = VHB_FAKE_FLAGS2_REFUSED;
}

/* The expected identity: the tree's first user, or (no users) any name with
 * the empty password. */
static void ss_expected(const char **user, const char **pass) {
  *user = g_fake.nus > 0 ? g_fake.us[0].name : "";
  *pass = g_fake.nus > 0 ? g_fake.us[0].pass : "";
}

/* Opens the session: key (16 bytes) plus tail make the MAC key. Replies are
 * signed from now on when signing is required, or offered and asked for by
 * SECURITY_SIGNATURE in the logon request of a session that is no guest
 * one; numbered from 2, since the successful SESSION_SETUP pair took 0 and
 * 1, and that pair's reply is signed with 1 unless the session is a guest
 * one, which has no key to sign with. */
static void ss_open(const vhb_freq *q, vhb_frep *r, int guest, const uint8_t *key,
                    const uint8_t *tail, size_t tailn) {
  vhb_fconn *c = q->c;
  c->have_session = 1;
  c->guest = guest;
  if (!c->uid) c->uid = vhb_fake_session_uid(c);
  vhb_wipe(c->mac_key, sizeof c->mac_key);
  memcpy(c->mac_key, key, SS_KEY_LEN);
  if (tailn > sizeof c->mac_key - SS_KEY_LEN) tailn = 0;
  if (tailn) memcpy(c->mac_key + SS_KEY_LEN, tail, tailn);
  c->mac_key_n = SS_KEY_LEN + tailn;
  c->signing_on = g_fake.sign_required && !g_fake.no_signing ? 1 : 0;
  const int asked = (q->flags2 & VHB_FLAGS2_SIGNATURE) && !guest && !g_fake.no_signing;
  c->sign_active = c->signing_on || asked;
  r->sign_logon = c->sign_active && !guest;
  c->seq = 2;
  r->uid_set = 1;
  r->uid = c->uid;
}

/* ---- extended security ---------------------------------------------------- */

/* The client's NEGOTIATE message itself is not read: its flags change
 * nothing in the CHALLENGE. */
static void ss_first_leg(vhb_fconn *c, int raw, int init, vhb_frep *r) {
  if (!raw && !init) return ss_refuse(r, VHB_FAKE_ST_INVALID_PARAMETER);
  c->spnego_leg = 1;
  if (!c->uid) c->uid = vhb_fake_session_uid(c);
  vhb_buf ch{}, tok{};
  vhb_fake_challenge_msg(c, &ch);
  /* Answer in the client's own framing. */
  if (raw)
    vhb_buf_put(&tok, ch.p, ch.n);
  else
    vhb_spnego_resp_fake(reinterpret_cast<const uint8_t *>(ch.p), ch.n, &tok);
  ss_body(&r->body, 0, reinterpret_cast<const uint8_t *>(tok.p), tok.n);
  if (ch.oom || tok.oom) r->body.oom = 1;
  vhb_buf_free(&ch);
  vhb_buf_free(&tok);
  r->status = VHB_FAKE_ST_MORE_PROCESSING;
  r->uid_set = 1;
  r->uid = c->uid;
}

static void ss_second_leg(const vhb_freq *q, const uint8_t *blob, size_t n, vhb_frep *r) {
  const char *user, *pass;
  ss_expected(&user, &pass);
  const uint8_t *m = blob;
  size_t mn = n;
  int raw = 0;
  uint8_t key[SS_KEY_LEN];
  int v = -1;
  if (vhb_spnego_unwrap_resp(blob, n, &m, &mn, &raw) == 0)
    v = vhb_ntlm_verify_type3(m, mn, vhb_fake_server_challenge(q->c), user, pass, key);
  else {
    m = blob;
    mn = n;
    memset(key, 0, sizeof key);
  }
  /* An AUTHENTICATE with neither an NT response nor a user name is an
   * anonymous logon however its other fields look; a NEGOTIATE message here
   * restarts nothing and is let in as a guest. */
  const vhb_rd msg = vhb_rd_make(m, mn);
  vhb_rd t = vhb_rd_sub(&msg, SS_T3_TYPE, 1);
  const unsigned type = vhb_ntlm_is_ntlmssp(m, mn) ? vhb_rd_u8(&t) : 0;
  unsigned nt_len = 0, user_len = 0;
  const int auth = type == 3 && mn >= SS_T3_MIN;
  if (auth) {
    vhb_rd a = vhb_rd_sub(&msg, SS_T3_NT_LEN, 2);
    nt_len = vhb_rd_u16(&a);
    a = vhb_rd_sub(&msg, SS_T3_USER_LEN, 2);
    user_len = vhb_rd_u16(&a);
  }
  const int anonymous = auth && nt_len == 0 && user_len == 0;
  const int negotiate = type == 1 && mn >= SS_T1_MIN;
  q->c->spnego_leg = 0;
  if (!(v == 0 || v == 2 || anonymous || negotiate)) {
    vhb_wipe(key, sizeof key);
    return ss_refuse(r, VHB_FAKE_ST_LOGON_FAILURE);
  }
  if (v != 0) memset(key, 0, sizeof key);
  const int guest = nt_len == 0 && user_len == 0;
  ss_open(q, r, guest, key, nullptr, 0);
  vhb_wipe(key, sizeof key);
  ss_body(&r->body, guest, VHB_SPNEGO_DONE, sizeof VHB_SPNEGO_DONE);
  r->status = VHB_FAKE_ST_OK;
}

static void ss_extended(const vhb_freq *q, vhb_rd *rd, unsigned bloblen, vhb_frep *r) {
  vhb_rd_u32(rd); /* Reserved */
  vhb_rd_u32(rd); /* Capabilities */
  vhb_rd_u16(rd); /* ByteCount */
  const size_t pos = rd->off;
  /* The blob is SecurityBlobLength bytes; the native strings follow it. */
  const uint8_t *blob = vhb_rd_bytes(rd, bloblen);
  vhb_trace("[fss] pos=%zu n=%zu bloblen=%u\n", pos, q->n, bloblen);
  if (rd->bad || bloblen == 0) return ss_refuse(r, VHB_FAKE_ST_INVALID_PARAMETER);
  vhb_fconn *c = q->c;
  if (c->spnego_leg == 1 && g_fake.logon_fail > 0) {
    g_fake.logon_fail--;
    return ss_refuse(r, VHB_FAKE_ST_LOGON_FAILURE);
  }
  const int raw = vhb_ntlm_is_ntlmssp(blob, bloblen);
  const int init = vhb_negtokeninit_ntlm(blob, bloblen);
  vhb_trace("[fss-leg] extsec=%d leg=%u tn=%zu tok0=%02x raw?=%d init?=%d\n", c->extsec,
            (unsigned)c->spnego_leg, (size_t)bloblen, blob[0], raw, init);
  if (c->spnego_leg == 0) return ss_first_leg(c, raw, init, r);
  ss_second_leg(q, blob, bloblen, r);
}

/* ---- without extended security -------------------------------------------- */

/* The one leg: OEM (LMv2) and Unicode (NTLMv2) responses, then the account
 * and domain names. No NT response is an anonymous (guest) logon; otherwise
 * NTProofStr must verify under the expected user's NTLMv2 hash, built with
 * the names as the request gives them. */
static void ss_plain(const vhb_freq *q, vhb_rd *rd, unsigned lm_len, vhb_frep *r) {
  const unsigned nt_len = vhb_rd_u16(rd);
  vhb_rd_u32(rd); /* Reserved */
  vhb_rd_u32(rd); /* Capabilities */
  vhb_rd_u16(rd); /* ByteCount */
  vhb_trace("[fss] pos=%zu n=%zu bloblen=%u\n", rd->off, q->n, lm_len);
  vhb_rd_skip(rd, lm_len); /* the LMv2 response is not checked */
  const uint8_t *nt = vhb_rd_bytes(rd, nt_len);
  vhb_fake_align(rd, q);
  char uname[SS_NAME_CAP], dname[SS_NAME_CAP];
  const int ul = vhb_fake_string(rd, q->unicode, uname, sizeof uname);
  const int dl = vhb_fake_string(rd, q->unicode, dname, sizeof dname);
  if (rd->bad || ul < 0 || dl < 0) return ss_refuse(r, VHB_FAKE_ST_INVALID_PARAMETER);

  static const uint8_t zero_key[SS_KEY_LEN] = {};
  if (nt_len == 0) {
    ss_open(q, r, 1, zero_key, nullptr, 0);
    ss_body(&r->body, 1, nullptr, 0);
    r->status = VHB_FAKE_ST_OK;
    return;
  }
  const char *user, *pass;
  ss_expected(&user, &pass);
  if (!uname[0] || (user[0] && vhb_casecmp(user, uname) != 0))
    return ss_refuse(r, VHB_FAKE_ST_LOGON_FAILURE);
  uint8_t key[SS_KEY_LEN];
  const int v = vhb_ntlm_verify_v2(uname, dname, pass, q->c->challenge, nt, nt_len, key);
  if (v != 0) {
    vhb_wipe(key, sizeof key);
    return ss_refuse(r, v < 0 ? VHB_FAKE_ST_INVALID_PARAMETER : VHB_FAKE_ST_LOGON_FAILURE);
  }
  /* The MAC key of a non-extended session is the key and the NT response. */
  ss_open(q, r, 0, key, nt, nt_len);
  vhb_wipe(key, sizeof key);
  ss_body(&r->body, 0, nullptr, 0);
  r->status = VHB_FAKE_ST_OK;
}

void vhb_fake_session_setup(const vhb_freq *q, vhb_frep *r) {
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_u8(&rd);  /* AndXCommand */
  vhb_rd_u8(&rd);  /* AndXReserved */
  vhb_rd_u16(&rd); /* AndXOffset */
  vhb_rd_u16(&rd); /* MaxBufferSize */
  vhb_rd_u16(&rd); /* MaxMpxCount */
  vhb_rd_u16(&rd); /* VcNumber */
  vhb_rd_u32(&rd); /* SessionKey */
  /* SecurityBlobLength with extended security, OEMPasswordLen without. */
  const unsigned w14 = vhb_rd_u16(&rd);
  if (q->c->extsec)
    ss_extended(q, &rd, w14, r);
  else
    ss_plain(q, &rd, w14, r);
}
