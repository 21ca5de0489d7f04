/* The server-side check of a client's AUTHENTICATE message, reached the way
 * the fake's second logon leg reaches it: a SPNEGO NegTokenResp is unwrapped
 * first, a bare NTLMSSP message is checked as it is. The expected identity is
 * the fuzz identity, then any user. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_ntlm/vhb_ntlm.h"

static void check(const uint8_t *m, size_t n, const char *user) {
  uint8_t key[16];
  const int v = vhb_ntlm_verify_type3(m, n, FZ_CHALLENGE, user, FZ_PASS, key);
  FZ_CHECK(v >= -1 && v <= 2, "verdict out of range");
  if (v != 0) {
    uint8_t zero[16] = {};
    FZ_CHECK(memcmp(key, zero, 16) == 0, "a refused message left a session key");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *m = data;
  size_t mn = size;
  int raw = 0;
  if (vhb_spnego_unwrap_resp(data, size, &m, &mn, &raw) != 0) {
    m = data;
    mn = size;
  }
  check(m, mn, FZ_USER);
  check(m, mn, nullptr);
  return 0;
}
