/* The server's NTLMSSP CHALLENGE message, parsed as the client's logon does;
 * an accepted one is answered with an AUTHENTICATE built from it. */
#include "fuzz_util.h"
#include "vhb_ntlm/vhb_ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vhb_type2 t2;
  if (vhb_ntlm_parse_type2(data, size, &t2) != 0) return 0;
  FZ_CHECK(t2.target_info_len <= VHB_TYPE2_TARGET_INFO_MAX, "target info longer than its field");
  vhb_buf b{};
  uint8_t key[16];
  vhb_ntlm_build_type3(&t2, FZ_DOMAIN, FZ_USER, FZ_PASS, 1700000000, &b, key);
  vhb_buf_free(&b);
  return 0;
}
