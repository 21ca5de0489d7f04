/* A NetrShareEnum (level 1) response PDU from the srvsvc pipe, as the share
 * enumeration decodes it and keeps its disk share names in the session. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"

/* Fewest bytes an entry takes: its 12 bytes in the array and two strings of
 * at least their 12-byte counts. */
enum { FZ_MIN_ENTRY = 36 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vhb_share_list l{};
  const int rc = vhb_share_enum_reply(data, size, &l);
  FZ_CHECK(rc == 0 || rc == -1 || rc == VHSMB1C_E_NOMEM, "unexpected result");
  FZ_CHECK(l.v.n <= size / FZ_MIN_ENTRY, "more entries than the answer holds");
  for (size_t i = 0; i < l.v.n; i++) {
    FZ_CHECK(memchr(l.v.p[i].name, 0, VHB_SHARE_CAP) != nullptr, "unterminated share name");
    FZ_CHECK(memchr(l.v.p[i].remark, 0, VHB_SHARE_CAP) != nullptr, "unterminated remark");
  }
  g_s.n_shares = 0;
  vhb_srvsvc_keep_shares(&g_s, &l);
  FZ_CHECK(g_s.n_shares >= 0 && g_s.n_shares <= VHB_MAX_SHARES, "share count out of range");
  FZ_CHECK((size_t)g_s.n_shares <= l.v.n, "more names kept than decoded");
  for (int i = 0; i < g_s.n_shares; i++)
    FZ_CHECK(memchr(g_s.share_names[i], 0, VHB_SHARE_CAP) != nullptr, "unterminated share name");
  g_s.n_shares = 0;
  vhb_share_list_free(&l);
  return 0;
}
