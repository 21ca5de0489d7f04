/* The SMB1 reply header decoder over arbitrary bytes: whatever it accepts
 * must leave the body inside the message it was given, and written back as a
 * header it must give the same bytes (signature and PIDHigh aside). */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vhb_reply h;
  if (vhb_reply_view(data, size, &h) != 0) return 0;
  FZ_CHECK(size >= VHB_HDR_LEN, "a header shorter than 32 bytes was accepted");
  if (h.body) {
    FZ_CHECK(h.body >= data && h.body <= data + size, "body outside the message");
    FZ_CHECK(h.body_len <= size - (size_t)(h.body - data), "body runs past the message");
  }
  vhb_hdr w{};
  w.cmd = h.cmd;
  w.status = h.status;
  w.flags = h.flags;
  w.flags2 = h.flags2;
  w.tid = h.tid;
  w.pid = h.pid;
  w.uid = h.uid;
  w.mid = h.mid;
  vhb_buf b{};
  vhb_hdr_put(&b, &w);
  FZ_CHECK(b.oom || b.n == VHB_HDR_LEN, "a header is 32 bytes");
  if (!b.oom) {
    FZ_CHECK(memcmp(b.p, data, VHB_HDR_PID_HIGH) == 0, "header fields before PIDHigh differ");
    FZ_CHECK(memcmp(b.p + VHB_HDR_TID, data + VHB_HDR_TID, VHB_HDR_LEN - VHB_HDR_TID) == 0,
             "TID, PID, UID or MID differ");
  }
  vhb_buf_free(&b);
  return 0;
}
