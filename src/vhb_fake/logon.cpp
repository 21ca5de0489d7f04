/* SESSION_SETUP_ANDX on the fake server: the two-leg NTLMSSP logon in SPNEGO
 * (or bare NTLMSSP) when the NEGOTIATE offered extended security, else one
 * leg carrying an NTLMv2 response to the NEGOTIATE challenge. Both admit
 * the same way: the empty identity is anonymous, a guest; a name in the
 * tree's users must prove that user's password; any other name is refused,
 * or a guest when the tree maps unknown users to guest. A guest is let in
 * only when some share takes guests; its session has no key and never
 * signs. A user's session keeps the key that signs replies. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_wire/vhb_wire.h"

enum {
  SS_WORDS = 3,
  SS_WORDS_EXTSEC = 4,
  SS_ACTION_GUEST = 1,
  SS_KEY_LEN = 16,
  /* AUTHENTICATE fields read here besides the check: NtChallengeResponse
   * Len, and the smallest message holding it and UserName's entry. */
  SS_T3_NT_LEN = 20,
  SS_T3_MIN = 46,
  SS_T3_TYPE = 8,
  SS_T1_MIN = 12,
  SS_NAME_CAP = VHB_NTLM_NAME_MAX + 1,
};

static const char SS_SERVER_NATIVE_OS[] = "Unix";
static const char SS_NATIVE_LANMAN[] = "vhsmb1c fake";
static const char SS_DOMAIN[] = "FAKE";

/* The reply words (4 with the security blob's length after an extended
 * NEGOTIATE, else 3), then the blob and the server's native OS and LAN
 * manager names, and without extended security its primary domain: clients
 * read those strings and refuse a reply that ends before them. */
static void ss_body(const vhb_freq *q, vhb_buf *b, int guest, const uint8_t *tok, size_t tokn) {
  const int extsec = q->c->extsec;
  const unsigned words = extsec ? SS_WORDS_EXTSEC : SS_WORDS;
  vhb_buf bytes{};
  if (tokn) vhb_buf_put(&bytes, tok, tokn);
  const size_t at = VHB_HDR_LEN + 1 + 2 * words + 2;
  vhb_fake_put_string(&bytes, at, q->unicode, SS_SERVER_NATIVE_OS);
  vhb_fake_put_string(&bytes, at, q->unicode, SS_NATIVE_LANMAN);
  if (!extsec) vhb_fake_put_string(&bytes, at, q->unicode, SS_DOMAIN);
  vhb_buf_byte(b, words);
  vhb_andx_none_put(b);
  vhb_w16(b, guest ? SS_ACTION_GUEST : 0);
  if (extsec) vhb_w16(b, (unsigned)tokn); /* SecurityBlobLength */
  vhb_w16(b, (unsigned)bytes.n);          /* ByteCount */
  vhb_buf_put(b, bytes.p, bytes.n);
  if (bytes.oom) b->oom = 1;
  vhb_buf_free(&bytes);
}

static void ss_refuse(vhb_frep *r, uint32_t status) {
  r->status = status;
  r->flags2 = VHB_FAKE_FLAGS2_REFUSED;
}

/* Opens the session: key (16 bytes) plus tail make the MAC key. A session
 * that is no guest one signs from now on when signing is required, or
 * offered and asked for by SECURITY_SIGNATURE in the logon request:
 * replies are signed and requests checked, numbered from 2, since the
 * successful SESSION_SETUP pair took 0 and 1, and that pair's reply is
 * signed with 1. A guest session has no key to sign with, so nothing of it
 * is signed, as on real servers. */
static void ss_open(const vhb_freq *q, vhb_frep *r, int guest, const uint8_t *key,
                    const uint8_t *tail, size_t tailn) {
  vhb_fconn *c = q->c;
  /* A new logon replaces the session there was: nothing of it (trees,
   * handles) passes to the new one. */
  vhb_fake_session_drop(c);
  c->have_session = 1;
  c->guest = guest;
  if (!c->uid) c->uid = vhb_fake_session_uid(c);
  vhb_wipe(c->mac_key, sizeof c->mac_key);
  memcpy(c->mac_key, key, SS_KEY_LEN);
  if (tailn > sizeof c->mac_key - SS_KEY_LEN) tailn = 0;
  if (tailn) memcpy(c->mac_key + SS_KEY_LEN, tail, tailn);
  c->mac_key_n = SS_KEY_LEN + tailn;
  c->signing_on = g_fake.sign_required && !g_fake.no_signing ? 1 : 0;
  const int asked = (q->flags2 & VHB_FLAGS2_SIGNATURE) && !g_fake.no_signing;
  c->sign_active = !guest && (c->signing_on || asked);
  r->sign_logon = c->sign_active;
  c->seq = 2;
  r->uid_set = 1;
  r->uid = c->uid;
}

/* A guest session (no key) when guests may connect anywhere, else
 * LOGON_FAILURE; tok is the reply's security blob. */
static void ss_guest(const vhb_freq *q, vhb_frep *r, const uint8_t *tok, size_t tokn) {
  if (!vhb_fake_guest_anywhere()) return ss_refuse(r, VHB_ST_LOGON_FAILURE);
  static const uint8_t zero_key[SS_KEY_LEN] = {};
  ss_open(q, r, 1, zero_key, nullptr, 0);
  ss_body(q, &r->body, 1, tok, tokn);
  r->status = VHB_ST_SUCCESS;
}

/* A name that is not one of the tree's users: a guest under "map_to_guest",
 * else LOGON_FAILURE. */
static void ss_unknown(const vhb_freq *q, vhb_frep *r, const uint8_t *tok, size_t tokn) {
  if (!g_fake.map_to_guest) return ss_refuse(r, VHB_ST_LOGON_FAILURE);
  ss_guest(q, r, tok, tokn);
}

/* ---- extended security ---------------------------------------------------- */

/* The client's NEGOTIATE message itself is not read: its flags change
 * nothing in the CHALLENGE. */
static void ss_first_leg(const vhb_freq *q, int raw, int init, vhb_frep *r) {
  vhb_fconn *c = q->c;
  if (!raw && !init) return ss_refuse(r, VHB_ST_INVALID_PARAMETER);
  c->spnego_leg = 1;
  if (!c->uid) c->uid = vhb_fake_session_uid(c);
  vhb_buf ch{}, tok{};
  vhb_fake_challenge_msg(c, &ch);
  /* Answer in the client's own framing. */
  if (raw)
    vhb_buf_put(&tok, ch.p, ch.n);
  else
    vhb_spnego_resp_fake(reinterpret_cast<const uint8_t *>(ch.p), ch.n, &tok);
  ss_body(q, &r->body, 0, reinterpret_cast<const uint8_t *>(tok.p), tok.n);
  if (ch.oom || tok.oom) r->body.oom = 1;
  vhb_buf_free(&ch);
  vhb_buf_free(&tok);
  r->status = VHB_ST_MORE_PROCESSING;
  r->uid_set = 1;
  r->uid = c->uid;
}

static void ss_second_leg(const vhb_freq *q, const uint8_t *blob, size_t n, vhb_frep *r) {
  const uint8_t *m = blob;
  size_t mn = n;
  int raw = 0;
  if (vhb_spnego_unwrap_resp(blob, n, &m, &mn, &raw) != 0) {
    m = blob;
    mn = n;
  }
  q->c->spnego_leg = 0;
  /* An AUTHENTICATE with neither an NT response nor a user name is an
   * anonymous logon however its other fields look; a NEGOTIATE message here
   * restarts nothing and is taken as anonymous too. */
  const vhb_rd msg = vhb_rd_make(m, mn);
  vhb_rd t = vhb_rd_sub(&msg, SS_T3_TYPE, 1);
  const unsigned type = vhb_ntlm_is_ntlmssp(m, mn) ? vhb_rd_u8(&t) : 0;
  if (type == 1 && mn >= SS_T1_MIN) return ss_guest(q, r, VHB_SPNEGO_DONE, sizeof VHB_SPNEGO_DONE);
  char uname[SS_NAME_CAP];
  if (type != 3 || mn < SS_T3_MIN || vhb_ntlm_type3_user(m, mn, uname, sizeof uname) != 0)
    return ss_refuse(r, VHB_ST_LOGON_FAILURE);
  vhb_rd a = vhb_rd_sub(&msg, SS_T3_NT_LEN, 2);
  const unsigned nt_len = vhb_rd_u16(&a);
  if (!uname[0]) {
    if (nt_len != 0) return ss_refuse(r, VHB_ST_LOGON_FAILURE);
    return ss_guest(q, r, VHB_SPNEGO_DONE, sizeof VHB_SPNEGO_DONE);
  }
  const vhb_fuser *u = vhb_fake_user(uname);
  if (!u) return ss_unknown(q, r, VHB_SPNEGO_DONE, sizeof VHB_SPNEGO_DONE);
  uint8_t key[SS_KEY_LEN];
  const int v =
      vhb_ntlm_verify_type3(m, mn, vhb_fake_server_challenge(q->c), u->name, u->pass, key);
  if (v != 0) {
    vhb_wipe(key, sizeof key);
    return ss_refuse(r, VHB_ST_LOGON_FAILURE);
  }
  ss_open(q, r, 0, key, nullptr, 0);
  vhb_wipe(key, sizeof key);
  ss_body(q, &r->body, 0, VHB_SPNEGO_DONE, sizeof VHB_SPNEGO_DONE);
  r->status = VHB_ST_SUCCESS;
}

static void ss_extended(const vhb_freq *q, vhb_rd *rd, unsigned bloblen, vhb_frep *r) {
  vhb_rd_u32(rd); /* Reserved */
  vhb_rd_u32(rd); /* Capabilities */
  vhb_rd_u16(rd); /* ByteCount */
  const size_t pos = rd->off;
  /* The blob is SecurityBlobLength bytes; the native strings follow it. */
  const uint8_t *blob = vhb_rd_bytes(rd, bloblen);
  vhb_trace("[fss] pos=%zu n=%zu bloblen=%u\n", pos, q->n, bloblen);
  if (rd->bad || bloblen == 0) return ss_refuse(r, VHB_ST_INVALID_PARAMETER);
  vhb_fconn *c = q->c;
  if (c->spnego_leg == 1 && g_fake.logon_fail > 0) {
    g_fake.logon_fail--;
    return ss_refuse(r, VHB_ST_LOGON_FAILURE);
  }
  const int raw = vhb_ntlm_is_ntlmssp(blob, bloblen);
  const int init = vhb_negtokeninit_ntlm(blob, bloblen);
  vhb_trace("[fss-leg] extsec=%d leg=%u tn=%zu tok0=%02x raw?=%d init?=%d\n", c->extsec,
            (unsigned)c->spnego_leg, (size_t)bloblen, blob[0], raw, init);
  if (c->spnego_leg == 0) return ss_first_leg(q, raw, init, r);
  ss_second_leg(q, blob, bloblen, r);
}

/* ---- without extended security -------------------------------------------- */

/* The one leg: OEM (LMv2) and Unicode (NTLMv2) responses, then the account
 * and domain names. No name and no NT response is an anonymous (guest)
 * logon; a user's NTProofStr must verify under that user's NTLMv2 hash,
 * built with the names as the request gives them. */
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
  if (rd->bad || ul < 0 || dl < 0) return ss_refuse(r, VHB_ST_INVALID_PARAMETER);

  if (!uname[0]) {
    if (nt_len != 0) return ss_refuse(r, VHB_ST_LOGON_FAILURE);
    return ss_guest(q, r, nullptr, 0);
  }
  const vhb_fuser *u = vhb_fake_user(uname);
  if (!u) return ss_unknown(q, r, nullptr, 0);
  /* A missing or malformed response proves nothing either. */
  uint8_t key[SS_KEY_LEN];
  const int v =
      nt_len ? vhb_ntlm_verify_v2(uname, dname, u->pass, q->c->challenge, nt, nt_len, key) : 1;
  if (v != 0) {
    vhb_wipe(key, sizeof key);
    return ss_refuse(r, VHB_ST_LOGON_FAILURE);
  }
  /* The MAC key of a non-extended session is the key and the NT response. */
  ss_open(q, r, 0, key, nt, nt_len);
  vhb_wipe(key, sizeof key);
  ss_body(q, &r->body, 0, nullptr, 0);
  r->status = VHB_ST_SUCCESS;
}

void vhb_fake_session_setup(const vhb_freq *q, vhb_frep *r) {
  /* A signing connection keeps its logon: the dispatcher has checked this
   * request's signature, and another logon could only replace the key or
   * the session that signs. */
  if (q->c->sign_active) return ss_refuse(r, VHB_ST_ACCESS_DENIED);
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
