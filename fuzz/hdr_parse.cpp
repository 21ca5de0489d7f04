/* The SMB1 reply view over arbitrary bytes: whatever it accepts must keep its
 * readers (the message, the words, the bytes) inside the message it was
 * given, and written back as a header it must give the same bytes
 * (signature and PIDHigh aside). */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

static void inside(const vhb_rd &rd, const uint8_t *data, size_t size, const char *what) {
  if (rd.bad || rd.n == 0) return;
  FZ_CHECK(rd.p >= data && rd.p <= data + size && rd.n <= size - (size_t)(rd.p - data), what);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vhb_reply h;
  if (vhb_reply_view(data, size, &h) != 0) return 0;
  FZ_CHECK(size >= VHB_HDR_LEN, "a header shorter than 32 bytes was accepted");
  FZ_CHECK(h.msg.p == data && h.msg.n == size && !h.msg.bad, "the message reader is not the input");
  inside(h.words, data, size, "the words lie outside the message");
  inside(h.bytes, data, size, "the bytes lie outside the message");
  if (!h.words.bad && size > VHB_HDR_LEN) {
    FZ_CHECK(h.words.n == 2u * h.wc && h.words.p == data + VHB_HDR_WORDS, "the words are not wc's");
  }
  FZ_CHECK(!h.has_bc || !h.words.bad, "a ByteCount without its words");
  if (h.has_bc && !h.bytes.bad) {
    FZ_CHECK(h.bytes.n == h.bc && h.bytes_at == VHB_HDR_WORDS + 2u * h.wc + 2, "bytes not bc's");
    FZ_CHECK(h.bc == 0 || h.bytes.p == data + h.bytes_at, "the bytes do not follow ByteCount");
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
