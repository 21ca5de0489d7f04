/* Known-answer self-test of every primitive. All vectors run on every call,
 * with fresh stack contexts, so one broken primitive cannot hide another;
 * the result names the first vector that did not match. */
#include "vhb_crypto/vhb_crypto.h"

#include <string.h>

#define ST_COUNT 13

/* Compares raw output with its expected value written as lower-case hex. */
static int st_match(const uint8_t *got, size_t n, const char *hex) {
  static const char DIGITS[] = "0123456789abcdef";
  char txt[64];
  if (n > sizeof txt / 2 || strlen(hex) != 2 * n) return 0;
  for (size_t i = 0; i < n; i++) {
    txt[2 * i] = DIGITS[got[i] >> 4];
    txt[2 * i + 1] = DIGITS[got[i] & 15];
  }
  return memcmp(txt, hex, 2 * n) == 0;
}

static int st_sha256_stream(const char *msg, const char *hex) {
  vhb_sha256_ctx c;
  uint8_t o[32];
  vhb_sha256_init(&c);
  if (*msg) vhb_sha256_update(&c, msg, strlen(msg));
  vhb_sha256_final(&c, o);
  return st_match(o, sizeof o, hex);
}

static int st_md5(const char *msg, const char *hex) {
  uint8_t o[16];
  vhb_md5(msg, strlen(msg), o);
  return st_match(o, sizeof o, hex);
}

static int st_md4(const void *msg, size_t n, const char *hex) {
  uint8_t o[16];
  vhb_md4(msg, n, o);
  return st_match(o, sizeof o, hex);
}

static int st_hmac256(const uint8_t *key, size_t klen, const char *msg, const char *hex) {
  vhb_hmac256_ctx c;
  uint8_t o[32];
  vhb_hmac256_init(&c, key, klen);
  vhb_hmac256_update(&c, msg, strlen(msg));
  vhb_hmac256_final(&c, o);
  return st_match(o, sizeof o, hex);
}

static int st_hmacmd5(const uint8_t *key, size_t klen, const char *msg, const char *hex) {
  vhb_hmacmd5_ctx c;
  uint8_t o[16];
  vhb_hmacmd5_init(&c, key, klen);
  vhb_hmacmd5_update(&c, msg, strlen(msg));
  vhb_hmacmd5_final(&c, o);
  return st_match(o, sizeof o, hex);
}

int vhb_selftest_run(void) {
  static const uint8_t KEY_0B[20] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                                     0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
  static const uint8_t KEY_JEFE[4] = {'J', 'e', 'f', 'e'};
  static const char JEFE_MSG[] = "what do ya want for nothing?";
  int ok[ST_COUNT];

  ok[0] =
      st_sha256_stream("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ok[1] = st_sha256_stream("", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ok[2] = st_md5("abc", "900150983cd24fb0d6963f7d28e17f72");
  ok[3] = st_md4("abc", 3, "a448017aaf21d8525fc10ae87aa6729d");
  ok[4] = st_md4("", 0, "31d6cfe0d16ae931b73c59d7e0c089c0");
  /* RFC 4231 test case 1. */
  ok[5] = st_hmac256(KEY_0B, 20, "Hi There",
                     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  /* RFC 2202 HMAC-MD5 test case 1. */
  ok[6] = st_hmacmd5(KEY_0B, 16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d");
  {
    /* RFC 6229, 40-bit key 0x0102030405, keystream at offset 0. */
    static const uint8_t key[5] = {1, 2, 3, 4, 5};
    vhb_rc4_ctx c;
    uint8_t o[16] = {};
    vhb_rc4_init(&c, key, sizeof key);
    vhb_rc4(&c, o, sizeof o);
    ok[7] = st_match(o, sizeof o, "b2396305f03dc027ccc3524a0a1118a8");
  }
  ok[8] = st_md4("message digest", 14, "d9130a8164549fe818874806e1c7014b");
  {
    /* NT hash of the password "velkanor" (MD4 of its UTF-16LE form); expected
     * value computed with OpenSSL 3.0 (`openssl dgst -md4`, legacy provider). */
    static const uint8_t pw[16] = {'v', 0, 'e', 0, 'l', 0, 'k', 0, 'a', 0, 'n', 0, 'o', 0, 'r', 0};
    ok[9] = st_md4(pw, sizeof pw, "7d134e34a0f4c907597324bad0018737");
  }
  {
    /* SMB 3.0 signing key from an all-zero 16-byte key; expected value computed
     * with OpenSSL 3.0 (`openssl mac HMAC` over the counter/label/context/L layout). */
    static const uint8_t key[16] = {};
    static const uint8_t ctx[8] = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};
    uint8_t o[16];
    vhb_kdf_ctr_hmacsha256(key, sizeof key, "SMB2AESCMAC", ctx, sizeof ctx, o, sizeof o);
    ok[10] = st_match(o, sizeof o, "0d7203b6f675f05ec74d9706141e0cac");
  }
  /* RFC 4231 test case 2. */
  ok[11] = st_hmac256(KEY_JEFE, 4, JEFE_MSG,
                      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  /* RFC 2202 HMAC-MD5 test case 2. */
  ok[12] = st_hmacmd5(KEY_JEFE, 4, JEFE_MSG, "750c783e6ab0b503eaa86e310a5db738");

  for (int i = 0; i < ST_COUNT; i++)
    if (!ok[i]) return -(i + 1);
  return 0;
}
