/* What every answer of the fake server must look like, whatever it was sent:
 * nothing, or one NBSS session message holding an SMB1 reply that echoes
 * the request's command and MID. Shared by the fake-server targets. */
#ifndef VHB_FUZZ_FAKE_REPLY_H
#define VHB_FUZZ_FAKE_REPLY_H

#include "fuzz_util.h"
#include "vhb_fake/fake_internal.h"
#include "vhb_sess/sess_internal.h"

static inline void fz_check_fake_reply(const uint8_t *req, size_t n, const vhb_buf *out) {
  FZ_CHECK(!out->oom, "the reply buffer ran out of memory");
  if (out->n == 0) return;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(out->p);
  FZ_CHECK(out->n >= 4 + VHB_HDR_WORDS, "a reply shorter than a header and WordCount");
  const size_t len = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3];
  FZ_CHECK(p[0] == 0 && len == out->n - 4, "the NBSS header does not frame the reply");
  FZ_CHECK(p[4] == 0xFF && p[5] == 'S' && p[6] == 'M' && p[7] == 'B', "no SMB1 magic");
  FZ_CHECK(n >= VHB_HDR_LEN, "an answer to something shorter than a header");
  FZ_CHECK(p[4 + VHB_HDR_CMD] == req[VHB_HDR_CMD], "the reply names another command");
  FZ_CHECK(p[4 + VHB_HDR_MID] == req[VHB_HDR_MID] && p[5 + VHB_HDR_MID] == req[VHB_HDR_MID + 1],
           "the reply answers another MID");
  FZ_CHECK((p[4 + VHB_HDR_FLAGS] & VHB_FLAGS_REPLY) != 0, "the reply lacks the reply flag");
}

#endif
