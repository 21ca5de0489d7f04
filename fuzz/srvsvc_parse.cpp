/* A NetrShareEnum (level 1) response PDU from the srvsvc pipe, as the share
 * enumeration parses it into the session's share names. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  g_s.n_shares = 0;
  const int rc = srvsvc_parse_enum(&g_s, data, size);
  FZ_CHECK(g_s.n_shares >= 0 && g_s.n_shares <= VHB_MAX_SHARES, "share count out of range");
  if (rc == 0) {
    for (int i = 0; i < g_s.n_shares; i++)
      FZ_CHECK(memchr(g_s.share_names[i], 0, VHB_SHARE_CAP) != nullptr, "unterminated share name");
  }
  g_s.n_shares = 0;
  return 0;
}
