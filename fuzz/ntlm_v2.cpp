/* The server-side check of an NTLMv2 NT response (NTProofStr and the
 * client's blob), as the fake's logon without extended security runs it. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_ntlm/vhb_ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t key[16];
  const int v = vhb_ntlm_verify_v2(FZ_USER, FZ_DOMAIN, FZ_PASS, FZ_CHALLENGE, data, size, key);
  FZ_CHECK(v >= -1 && v <= 1, "verdict out of range");
  if (v != 0) {
    uint8_t zero[16] = {};
    FZ_CHECK(memcmp(key, zero, 16) == 0, "a refused response left a key");
  }
  return 0;
}
