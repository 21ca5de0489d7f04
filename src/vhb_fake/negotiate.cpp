/* NEGOTIATE on the fake server, and the NTLM CHALLENGE message it sends there
 * and in the first leg of an extended logon. A NEGOTIATE is what a client
 * sends first on a new connection, so it also starts signing and the
 * extended logon over. */
#include <string.h>

#include "vhb_fake/fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"

enum {
  NG_WORDS = 17,
  NG_SECMODE_UNSIGNED = 0x01, /* USER_SECURITY */
  NG_SECMODE = 0x05,          /* USER_SECURITY | SIGNATURES_ENABLED */
  NG_SECMODE_REQUIRED = 0x0D, /* ... | SIGNATURES_REQUIRED */
  NG_MAX_MPX = 10,
  NG_MAX_VCS = 1,
  NG_CHALLENGE_LEN = 8,
};
enum : uint32_t {
  NG_MAX_BUFFER = VHB_FAKE_MAX_REQUEST,
  NG_MAX_RAW = 65536,
  NG_CAPS = 0x00000005u,        /* UNICODE | RAW_MODE */
  NG_CAPS_EXTSEC = 0x80000005u, /* ... | EXTENDED_SECURITY */
};
static const uint8_t NG_GUID[16] = {0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E,
                                    0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E, 0xED, 0x5E};
/* The domain after a non-extended challenge: "FAKE" and two zero bytes. */
static const uint8_t NG_DOMAIN[6] = {'F', 'A', 'K', 'E', 0, 0};

/* CHALLENGE layout. */
enum : uint32_t {
  CH_TYPE = 2,
  CH_FLAGS = 0x00008205u, /* UNICODE | REQUEST_TARGET | NTLM | ALWAYS_SIGN */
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

/* The dialect list is not read: the one dialect the client offers is taken. */
void vhb_fake_negotiate(const vhb_freq *q, vhb_frep *r) {
  if (g_fake.refuse_nt1) {
    r->status = VHB_FAKE_ST_REQUEST_NOT_SUPPORTED;
    return;
  }
  vhb_fconn *c = q->c;
  c->extsec = g_fake.no_extsec ? 0 : 1;
  c->signing_on = g_fake.sign_required && !g_fake.no_signing ? 1 : 0;
  c->sign_active = 0;
  c->seq = 0;
  c->spnego_leg = 0;
  memcpy(c->challenge, vhb_fake_server_challenge(c), sizeof c->challenge);

  vhb_buf *b = &r->body;
  vhb_buf_byte(b, NG_WORDS);
  vhb_w16(b, 0); /* DialectIndex */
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
    /* The bare CHALLENGE stands where servers put their SPNEGO hint. */
    vhb_buf blob{};
    vhb_buf_put(&blob, NG_GUID, sizeof NG_GUID);
    vhb_fake_challenge_msg(c, &blob);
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
