/* The fake server's dispatcher fed a whole connection: after a first byte of
 * switches, the input is a run of request frames, each a 2-byte little-endian
 * length and the bare SMB1 request, answered in order on one connection, so
 * logons, tree connects, opens, searches and reads build on each other.
 * Switches (bits of the first byte): 0 sign_required, 1 no_extsec,
 * 2 page of 3 entries, 3 no_ipc, 4 logon_fail once. */
#include "fake_reply.h"

enum { MAX_FRAMES = 64 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (vhb_fake_load(FZ_TREE) != 0) abort();
  const unsigned sw = data[0];
  vhb_fake_fault("sign_required", sw & 1);
  vhb_fake_fault("no_extsec", (sw >> 1) & 1);
  if (sw & 4) vhb_fake_fault("page", 3);
  vhb_fake_fault("no_ipc", (sw >> 3) & 1);
  vhb_fake_fault("logon_fail", (sw >> 4) & 1);
  fz_chunks c{data, size, 1};
  const uint8_t *f;
  size_t n;
  for (int i = 0; i < MAX_FRAMES && fz_next(&c, &f, &n); i++) {
    vhb_buf out{};
    vhb_fake_handle_frame(f, n, &out, "127.0.0.1");
    fz_check_fake_reply(f, n, &out);
    vhb_buf_free(&out);
  }
  return 0;
}
