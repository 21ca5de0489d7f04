/* The NBSS stream framing over a real socket: the peer end of a socketpair
 * holds the input's bytes (then shuts its writing side), and the client end
 * runs up to eight exchanges on it, as the socket transport does. A model of
 * the framing says what each exchange must give: keep-alives waiting before
 * its request (whole 4-byte ones, at most VHB_NBSS_IDLE_KEEPALIVES) taken
 * off, then keep-alives (0x85, length 0, at most VHB_NBSS_MAX_KEEPALIVES)
 * and one empty session message skipped,
 * any other type or a frame shorter than VHB_NBSS_MIN refused, a cut frame
 * a failure; a frame taken whole is exactly the bytes the peer sent, whether
 * it lands in the kept reply or partly in the sink. The requests the client
 * wrote must reach the peer framed.
 * Input: flags (bit 0: send a request before each reply, bit 1: offer a
 * sink), the sink's size (2 bytes, little-endian), where its data block
 * starts (0xFF: keep the reply whole), then the peer's bytes. */
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "vhb_net/net_internal.h"

namespace {

enum { FZ_EXCHANGES = 8, FZ_SEND_REQ = 1, FZ_USE_SINK = 2, FZ_KEEP_WHOLE = 0xFF, FZ_HEAD = 4 };
constexpr int FZ_TIMEOUT_MS = 2000;
constexpr int FZ_SOCKBUF = 1 << 20;

/* The request every exchange sends when asked to: a plausible header. */
const uint8_t k_req[40] = {0xFF, 'S', 'M', 'B', 0x72};

/* What the model expects of one exchange starting at *pos (with a request
 * sent first when `request`): true with the frame's place, or false when
 * the library must refuse or fail. */
bool model_reply(const uint8_t *s, size_t n, bool request, size_t *pos, size_t *off, size_t *len) {
  static const uint8_t keepalive[VHB_NBSS_HDR] = {0x85, 0, 0, 0};
  for (int i = 0; request && i < VHB_NBSS_IDLE_KEEPALIVES && n - *pos >= VHB_NBSS_HDR &&
                  memcmp(s + *pos, keepalive, VHB_NBSS_HDR) == 0;
       i++)
    *pos += VHB_NBSS_HDR;
  int keepalives = 0;
  bool empty_seen = false;
  for (;;) {
    if (n - *pos < VHB_NBSS_HDR) return false;
    const uint8_t *h = s + *pos;
    const size_t l = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
    *pos += VHB_NBSS_HDR;
    if (h[0] == 0x85 && l == 0 && keepalives < VHB_NBSS_MAX_KEEPALIVES) {
      keepalives++;
      continue;
    }
    if (h[0] != 0) return false;
    if (l == 0 && !empty_seen) {
      empty_seen = true;
      continue;
    }
    if (l < VHB_NBSS_MIN || l > VHB_NBSS_MAX || l > n - *pos) return false;
    *off = *pos;
    *len = l;
    *pos += l;
    return true;
  }
}

struct fz_place {
  unsigned at; /* where the data block starts, or FZ_KEEP_WHOLE */
  const uint8_t *frame;
  size_t frame_n;
};

int fz_place_fn(vhb_sink *sink, const unsigned char *head, size_t head_n, size_t total,
                size_t *at) {
  const fz_place *p = static_cast<const fz_place *>(sink->ctx);
  const size_t want = total < (size_t)VHB_SINK_HEAD ? total : (size_t)VHB_SINK_HEAD;
  FZ_CHECK(head_n == want, "the sink is shown another head length");
  /* The model knows the frame only when it expects one. */
  if (p->frame) {
    FZ_CHECK(total == p->frame_n, "the sink is told another total");
    FZ_CHECK(memcmp(head, p->frame, head_n) == 0, "the sink is shown other head bytes");
  }
  if (p->at == FZ_KEEP_WHOLE) return -1;
  *at = p->at;
  return 0;
}

/* Everything the peer end holds now (the client's requests). */
std::string drain(int fd) {
  std::string got;
  char b[4096];
  for (;;) {
    const ssize_t k = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (k <= 0) break;
    got.append(b, (size_t)k);
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < FZ_HEAD) return 0;
  const unsigned flags = data[0];
  const size_t cap = (size_t)data[1] | ((size_t)data[2] << 8);
  fz_place pl{data[3], nullptr, 0};
  const uint8_t *s = data + FZ_HEAD;
  size_t n = size - FZ_HEAD;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
  (void)setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &FZ_SOCKBUF, sizeof FZ_SOCKBUF);
  (void)setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &FZ_SOCKBUF, sizeof FZ_SOCKBUF);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  /* What does not fit the socket's buffer is not part of the stream. */
  size_t put = 0;
  while (put < n) {
    const ssize_t k = send(sv[1], s + put, n - put, MSG_NOSIGNAL);
    if (k <= 0) break;
    put += (size_t)k;
  }
  n = put;
  shutdown(sv[1], SHUT_WR);

  vhb_sock c{};
  c.s = sv[0];
  vhb_buf rep{};
  unsigned char *sbuf = cap ? static_cast<unsigned char *>(malloc(cap)) : nullptr;
  size_t pos = 0;
  int sent = 0;
  for (int i = 0; i < FZ_EXCHANGES; i++) {
    size_t off = 0, len = 0;
    const bool req = (flags & FZ_SEND_REQ) != 0;
    const bool ok = model_reply(s, n, req, &pos, &off, &len);
    pl.frame = ok ? s + off : nullptr;
    pl.frame_n = ok ? len : 0;
    vhb_sink sink{sbuf, cap, fz_place_fn, &pl, 0, 0};
    vhb_set_error("%s", "");
    const int rc = vhb_nbss_exchange(&c, req ? k_req : nullptr, req ? sizeof k_req : 0, &rep,
                                     (flags & FZ_USE_SINK) ? &sink : nullptr, FZ_TIMEOUT_MS);
    sent += req;
    if (!ok) {
      FZ_CHECK(rc < 0 && vhb_error()[0], "a stream the model refuses was accepted");
      break;
    }
    FZ_CHECK(rc == 0, "a frame the model accepts was refused");
    FZ_CHECK(rep.p && rep.p[rep.n] == '\0', "the kept reply is not terminated");
    FZ_CHECK(sink.got <= cap, "the sink got more than its size");
    if (sink.got) {
      FZ_CHECK(sink.at == rep.n && sink.at + sink.got == len, "the sink's block is misplaced");
      FZ_CHECK(memcmp(sbuf, s + off + sink.at, sink.got) == 0, "the sink holds other bytes");
    } else {
      FZ_CHECK(rep.n == len, "the kept reply has another length");
    }
    FZ_CHECK(memcmp(rep.p, s + off, rep.n) == 0, "the kept reply holds other bytes");
  }

  std::string want;
  for (int i = 0; i < sent; i++) {
    unsigned char h[VHB_NBSS_HDR];
    vhb_nbss_header(h, sizeof k_req);
    want.append(reinterpret_cast<const char *>(h), sizeof h);
    want.append(reinterpret_cast<const char *>(k_req), sizeof k_req);
  }
  FZ_CHECK(drain(sv[1]) == want, "the peer did not receive the framed requests");

  free(sbuf);
  vhb_buf_free(&rep);
  vhb_sock_close(&c);
  close(sv[1]);
  return 0;
}
