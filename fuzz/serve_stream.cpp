/* The fake's listener fed one client's byte stream: the bytes arrive in
 * pieces into a buffer as large as a connection's, and after each piece
 * every whole frame is answered on one fresh connection record, as the
 * listener does, one round's share of frames at a time. Properties: no more
 * is taken than is there, nor more frames than a round's share; a full
 * buffer is taken or refused, never left waiting; and what goes back is a
 * run of NBSS frames, each a positive session response or one SMB1 reply.
 * Input: the piece size minus one (first byte), then the stream. */
#include <string.h>

#include "fake_reply.h"
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"

namespace {

/* Room for one whole frame of the largest size the fake takes. */
constexpr size_t FZ_IN_CAP = (size_t)VHB_NBSS_HDR + VHB_FAKE_MAX_REQUEST;

/* The answers of one round, frame by frame. */
void check_answers(const vhb_buf *out) {
  FZ_CHECK(!out->oom, "the answer buffer ran out of memory");
  const uint8_t *p = reinterpret_cast<const uint8_t *>(out->p);
  size_t at = 0;
  while (at < out->n) {
    FZ_CHECK(out->n - at >= VHB_NBSS_HDR, "an answer cut inside its NBSS header");
    const size_t len = vhb_nbss_length(p + at);
    FZ_CHECK(len <= out->n - at - VHB_NBSS_HDR, "an NBSS length past the answers");
    if (p[at] == VHB_NBSS_POSITIVE_RESPONSE) {
      FZ_CHECK(len == 0, "a positive session response with a body");
    } else {
      FZ_CHECK(p[at] == VHB_NBSS_SESSION_MESSAGE, "an answer of another NBSS type");
      FZ_CHECK(len >= VHB_HDR_WORDS && memcmp(p + at + VHB_NBSS_HDR, VHB_SMB_MAGIC, 4) == 0,
               "a session message that is no SMB1 reply");
    }
    at += VHB_NBSS_HDR + len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (vhb_fake_load(FZ_TREE) != 0) abort();
  const size_t piece = (size_t)data[0] + 1;
  vhb_fconn *fc = vhb_fake_conn_new();
  unsigned char *in = static_cast<unsigned char *>(malloc(FZ_IN_CAP));
  if (!fc || !in) abort();
  /* The fixed challenge the seeds' logons answered and the UID their
   * requests carry, so they get past both. */
  fc->own_challenge = 0;
  fc->own_uid = 0;
  size_t have = 0, pos = 1;
  for (;;) {
    size_t k = size - pos < piece ? size - pos : piece;
    if (k > FZ_IN_CAP - have) k = FZ_IN_CAP - have;
    memcpy(in + have, data + pos, k);
    pos += k;
    have += k;
    vhb_buf out{};
    size_t took = 0;
    unsigned asked = 0;
    const int rc = vhb_serve_frames(&VHB_SERVE_FAKE, fc, in, have, &out, (size_t)1 << 20,
                                    VHB_SERVE_FRAMES_PER_ROUND, &took, &asked);
    FZ_CHECK(took <= have, "more bytes taken than were there");
    FZ_CHECK(asked <= VHB_SERVE_FRAMES_PER_ROUND, "more frames answered than one round's share");
    FZ_CHECK(rc != 0 || took || have < FZ_IN_CAP, "a full buffer left waiting");
    check_answers(&out);
    vhb_buf_free(&out);
    memmove(in, in + took, have - took);
    have -= took;
    if (rc != 0 || (k == 0 && took == 0)) break;
  }
  free(in);
  vhb_fake_conn_free(fc);
  return 0;
}
