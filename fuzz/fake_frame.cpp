/* The fake server's dispatcher fed one request frame. The small fuzz tree is
 * loaded afresh for every input, so ids and handles start the same each time;
 * the first input byte sets the connection state the frame meets:
 *   bit 0  a session is open (guest unless bit 2)
 *   bit 1  the NEGOTIATE offered extended security
 *   bit 2  the session is a named user's
 *   bit 3  the first extended logon leg is done (the frame may be the second)
 *   bit 4  replies are signed
 * The rest of the input is the bare SMB1 request. */
#include <string.h>

#include "fake_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (vhb_fake_load(FZ_TREE) != 0) abort();
  const unsigned st = data[0];
  g_fconn.extsec = (st & 2) != 0;
  memcpy(g_fconn.challenge, g_fake_challenge, sizeof g_fconn.challenge);
  if (st & 1) {
    g_fconn.have_session = 1;
    g_fconn.uid = VHB_FAKE_UID;
    g_fconn.guest = (st & 4) == 0;
  }
  if (st & 8) {
    g_fconn.spnego_leg = 1;
    g_fconn.uid = VHB_FAKE_UID;
  }
  if (st & 16) {
    g_fconn.signing_on = g_fconn.sign_active = 1;
    memset(g_fconn.mac_key, 0x5A, 16);
    g_fconn.mac_key_n = 16;
    g_fconn.seq = 2;
  }
  vhb_buf out{};
  vhb_fake_handle_frame(data + 1, size - 1, &out, "127.0.0.1");
  fz_check_fake_reply(data + 1, size - 1, &out);
  vhb_buf_free(&out);
  return 0;
}
