/* A server's security blob (SPNEGO NegTokenResp or bare NTLMSSP), from which
 * the client takes the NTLMSSP message: whatever is found lies inside it. */
#include "fuzz_util.h"
#include "vhb_ntlm/vhb_ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *m = nullptr;
  size_t mn = 0;
  int raw = 0;
  if (vhb_spnego_unwrap_resp(data, size, &m, &mn, &raw) != 0) return 0;
  if (mn) {
    FZ_CHECK(m >= data && m <= data + size, "token outside the blob");
    FZ_CHECK(mn <= size - (size_t)(m - data), "token runs past the blob");
  }
  if (raw) FZ_CHECK(m == data && mn == size, "a bare message is the whole blob");
  return 0;
}
