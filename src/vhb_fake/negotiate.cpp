/* NEGOTIATE on the fake server (the dialect chosen from the client's list,
 * extended security when the client asks for it and no_extsec is off, the
 * SPNEGO hint of an extended-security reply), and the NTLM CHALLENGE
 * message of the first leg of an extended logon. A NEGOTIATE is what a
 * client sends first on a new connection, and only then: the dispatcher
 * ends a connection that sends another. */
#include <string.h>

#include "fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"

enum {
  NG_WORDS = 17,
  /* Without ENCRYPT_PASSWORDS clients take the server for one that wants
   * plaintext passwords. */
  NG_SECMODE_UNSIGNED = VHB_SECMODE_USER | VHB_SECMODE_ENCRYPT_PASSWORDS,
  NG_SECMODE = NG_SECMODE_UNSIGNED | VHB_SECMODE_SIGNATURES_ENABLED,
  NG_SECMODE_REQUIRED = NG_SECMODE | VHB_SECMODE_SIGNATURES_REQUIRED,
  NG_MAX_MPX = 10,
  NG_MAX_VCS = 1,
  NG_CHALLENGE_LEN = 8,
  NG_DIALECT_FORMAT = 0x02,
  NG_DIALECT_CAP = 64,
  NG_MAX_DIALECTS = 64,
};
static const char NG_NT1[] = "NT LM 0.12";
enum : uint32_t {
  NG_MAX_BUFFER = VHB_FAKE_MAX_REQUEST,
  NG_MAX_RAW = 65536,
  /* A client without NT_SMBS falls back to the older open and search forms
   * the fake does not serve, and one without LARGE_FILES keeps to 32-bit
   * offsets. */
  NG_CAPS = VHB_CAP_RAW_MODE | VHB_CAP_UNICODE | VHB_CAP_LARGE_FILES | VHB_CAP_NT_SMBS |
            VHB_CAP_STATUS32 | VHB_CAP_NT_FIND,
  NG_CAPS_EXTSEC = NG_CAPS | VHB_CAP_EXTENDED_SECURITY,
};
static const uint8_t NG_GUID[16] = {0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E,
                                    0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E};
/* The domain after a non-extended challenge: "FAKE" in UTF-16LE with its
 * terminator, since the reply's Flags2 says UNICODE; it follows the
 * challenge without a pad. */
static const uint8_t NG_DOMAIN[10] = {'F', 0, 'A', 0, 'K', 0, 'E', 0, 0, 0};

/* CHALLENGE layout. */
enum : uint32_t {
  CH_TYPE = 2,
  /* UNICODE | REQUEST_TARGET | NTLM | ALWAYS_SIGN | TARGET_INFO: without the last
   * bit clients ignore the target information NTLMv2 needs. */
  CH_FLAGS = 0x00808205u,
  CH_INFO_LEN = 32,
  CH_INFO_OFF = 48,
  AV_EOL = 0,
  AV_NB_COMPUTER = 1,
  AV_NB_DOMAIN = 2,
  AV_TIMESTAMP = 7,
};
static const uint8_t CH_NAME[4] = {'F', 'A', 'K', 'E'};

void vhb_fake_challenge_msg(const vhb_fconn *c, vhb_buf *b) {
  vhb_buf_put(b, VHB_NTLMSSP_SIG, sizeof VHB_NTLMSSP_SIG);
  vhb_w32(b, CH_TYPE);
  vhb_w64(b, 0); /* TargetNameFields: no target name */
  vhb_w32(b, CH_FLAGS);
  vhb_buf_put(b, vhb_fake_server_challenge(c), NG_CHALLENGE_LEN);
  vhb_w64(b, 0); /* Reserved */
  vhb_w16(b, CH_INFO_LEN);
  vhb_w16(b, CH_INFO_LEN);
  vhb_w32(b, CH_INFO_OFF);
  vhb_w16(b, AV_NB_DOMAIN);
  vhb_w16(b, sizeof CH_NAME);
  vhb_buf_put(b, CH_NAME, sizeof CH_NAME);
  vhb_w16(b, AV_NB_COMPUTER);
  vhb_w16(b, sizeof CH_NAME);
  vhb_buf_put(b, CH_NAME, sizeof CH_NAME);
  vhb_w16(b, AV_TIMESTAMP);
  vhb_w16(b, 8);
  vhb_w64(b, VHB_FAKE_SERVER_TIME);
  vhb_w16(b, AV_EOL);
  vhb_w16(b, 0);
}

/* The index of "NT LM 0.12" in the request's dialect list (each entry a
 * buffer format byte 0x02 and a zero-terminated name), or -1. */
static int ng_dialect(const vhb_freq *q) {
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_skip(&rd, 2u * q->wc);
  const unsigned bc = vhb_rd_u16(&rd);
  vhb_rd list = vhb_rd_sub(&rd, rd.off, bc);
  char name[NG_DIALECT_CAP];
  for (int i = 0; i < NG_MAX_DIALECTS && vhb_rd_left(&list) > 0; i++) {
    if (vhb_rd_u8(&list) != NG_DIALECT_FORMAT) return -1;
    /* A name too long to be this one is passed over. */
    const int len = vhb_fake_string(&list, 0, name, sizeof name);
    if (list.bad) return -1;
    if (len >= 0 && strcmp(name, NG_NT1) == 0) return i;
  }
  return -1;
}

void vhb_fake_negotiate(const vhb_freq *q, vhb_frep *r) {
  q->c->negotiated = 1;
  if (g_fake.refuse_nt1) {
    r->status = VHB_ST_NOT_SUPPORTED;
    return;
  }
  const int dialect = ng_dialect(q);
  if (dialect < 0) {
    /* None of the client's dialects: DialectIndex 0xFFFF alone. */
    static const uint8_t none[] = {0x01, 0xFF, 0xFF, 0x00, 0x00};
    vhb_buf_put(&r->body, none, sizeof none);
    r->status = VHB_ST_SUCCESS;
    return;
  }
  /* The reply says the server speaks UNICODE whatever the request's
   * Flags2: impacket reads the bit here and keeps to 8-bit names without it. */
  r->flags2 = (unsigned)VHB_FAKE_FLAGS2 | VHB_FLAGS2_UNICODE;
  vhb_fconn *c = q->c;
  /* As Samba does, a client that does not ask for extended
   * security gets the challenge of a non-extended logon. */
  c->extsec = g_fake.no_extsec || !(q->flags2 & VHB_FLAGS2_EXTSEC) ? 0 : 1;
  c->signing_on = g_fake.sign_required && !g_fake.no_signing ? 1 : 0;
  c->sign_active = 0;
  c->seq = 0;
  c->spnego_leg = 0;
  memcpy(c->challenge, vhb_fake_server_challenge(c), sizeof c->challenge);
  c->dialect = 1;

  vhb_buf *b = &r->body;
  vhb_buf_byte(b, NG_WORDS);
  vhb_w16(b, (unsigned)dialect);
  vhb_buf_byte(b, g_fake.no_signing ? NG_SECMODE_UNSIGNED
                  : c->signing_on   ? NG_SECMODE_REQUIRED
                                    : NG_SECMODE);
  vhb_w16(b, NG_MAX_MPX);
  vhb_w16(b, NG_MAX_VCS);
  vhb_w32(b, NG_MAX_BUFFER);
  vhb_w32(b, NG_MAX_RAW);
  vhb_w32(b, 0); /* SessionKey */
  vhb_w32(b, c->extsec ? NG_CAPS_EXTSEC : NG_CAPS);
  vhb_w64(b, VHB_FAKE_SERVER_TIME);
  vhb_w16(b, 0); /* ServerTimeZone */
  if (c->extsec) {
    /* ServerGUID, then the SPNEGO hint naming the one mechanism offered:
     * SPNEGO clients refuse a bare NTLMSSP message in this place. */
    vhb_buf blob{};
    vhb_buf_put(&blob, NG_GUID, sizeof NG_GUID);
    vhb_spnego_hint_fake(&blob);
    vhb_buf_byte(b, 0); /* ChallengeLength */
    vhb_w16(b, (unsigned)blob.n);
    vhb_buf_put(b, blob.p, blob.n);
    if (blob.oom) b->oom = 1;
    vhb_buf_free(&blob);
  } else {
    vhb_buf_byte(b, NG_CHALLENGE_LEN);
    vhb_w16(b, NG_CHALLENGE_LEN + sizeof NG_DOMAIN);
    vhb_buf_put(b, c->challenge, NG_CHALLENGE_LEN);
    vhb_buf_put(b, NG_DOMAIN, sizeof NG_DOMAIN);
  }
}
