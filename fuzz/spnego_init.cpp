/* The fake server's test of a client's first logon token: does this
 * [APPLICATION 0] NegTokenInit offer NTLMSSP. */
#include "fuzz_util.h"
#include "vhb_fake/fake_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int r = vhb_negtokeninit_ntlm(data, size);
  FZ_CHECK(r == 0 || r == 1, "not a yes/no answer");
  if (r) FZ_CHECK(size >= 24 && data[0] == 0x60, "accepted a token that is no NegTokenInit");
  return 0;
}
