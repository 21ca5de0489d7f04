/* NBSS framing (SMB over TCP, direct hosting on port 445) and the frame
 * exchange every request goes through: the transport's branch is chosen
 * here, a byte stream gets the 4-byte session-message header added and
 * stripped, and the frames can be copied to dump files. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"

enum { NBSS_HDR = 4, NBSS_SESSION_MESSAGE = 0x00, NBSS_KEEP_ALIVE = 0x85 };
constexpr size_t NBSS_FIRST_CAP = 1024;
constexpr size_t NBSS_SLICE = VHB_READ_SLICE;

static void nbss_header_for(unsigned char h[NBSS_HDR], size_t n) {
  h[0] = NBSS_SESSION_MESSAGE;
  h[1] = (unsigned char)(n >> 16);
  h[2] = (unsigned char)(n >> 8);
  h[3] = (unsigned char)n;
}

static int dump_all(int fd, const unsigned char *p, size_t n) {
  while (n) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

void nbss_dump(const char *var, const unsigned char *p, size_t n) {
  const char *path = getenv(var);
  if (!path || !*path) return;
  /* The frames hold logon messages: owner-only. O_NONBLOCK keeps a FIFO
   * without a reader from blocking the open; regular files ignore it. */
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  unsigned char h[NBSS_HDR];
  nbss_header_for(h, n);
  if (dump_all(fd, h, sizeof h) == 0 && n) (void)dump_all(fd, p, n);
  close(fd);
}

int nbss_write(vhb_io *io, const unsigned char *p, size_t n) {
  if (n > VHB_NBSS_MAX || (n && !p)) return -1;
  unsigned char h[NBSS_HDR];
  nbss_header_for(h, n);
  if (io->write(io->ctx, h, NBSS_HDR) != 0) return -1;
  if (n && io->write(io->ctx, p, (int)n) != 0) return -1;
  return 0;
}

/* Reads one whole header, whatever pieces TCP delivers it in, each wait
 * bounded by the time-out; 0 with its type and length or an error code. */
static int nbss_header(vhb_io *io, int timeout_ms, unsigned *type, size_t *len) {
  unsigned char h[NBSS_HDR];
  int got = 0;
  while (got < NBSS_HDR) {
    int r = io->read(io->ctx, h + got, NBSS_HDR - got, timeout_ms);
    if (r <= 0 || r > NBSS_HDR - got)
      return vhb_fail(VHSMB1C_E_NETWORK, "no NBSS header from the peer");
    got += r;
  }
  *type = h[0];
  *len = ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
  return 0;
}

/* The header of the reply. Servers send keep-alives (type 0x85, no body) to
 * idle clients, Samba every 300 s by default, so some may wait in the
 * stream before the reply: up to VHB_NBSS_MAX_KEEPALIVES are skipped, and
 * one zero-length session message. Every other frame is refused. */
static int nbss_reply_header(vhb_io *io, int timeout_ms, size_t *len) {
  int keepalives = 0, empty_seen = 0;
  for (;;) {
    unsigned type = 0;
    size_t n = 0;
    const int r = nbss_header(io, timeout_ms, &type, &n);
    if (r != 0) return r;
    if (type == NBSS_KEEP_ALIVE && n == 0 && keepalives < VHB_NBSS_MAX_KEEPALIVES) {
      keepalives++;
      continue;
    }
    if (type != NBSS_SESSION_MESSAGE)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "NBSS type byte %02x", type);
    if (n == 0 && !empty_seen) {
      empty_seen = 1;
      continue;
    }
    if (n < VHB_NBSS_MIN)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "NBSS frame shorter than an SMB1 header");
    *len = n;
    return 0;
  }
}

int read_exact(vhb_io *io, vhb_buf *b, size_t n, int timeout_ms) {
  if (n > VHB_NBSS_MAX) return vhb_fail(VHSMB1C_E_LIMIT, "the peer announced a %zu-byte frame", n);
  if (b->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  /* The final size is known from the header: grow once, before reading. */
  if (b->cap <= n) {
    size_t cap = b->cap ? b->cap : NBSS_FIRST_CAP;
    while (cap <= n) cap *= 2;
    char *p = static_cast<char *>(realloc(b->p, cap));
    if (!p) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    b->p = p;
    b->cap = cap;
  }
  b->n = 0;
  b->p[0] = '\0';
  unsigned char bounce[NBSS_SLICE];
  while (b->n < n) {
    size_t want = n - b->n < NBSS_SLICE ? n - b->n : NBSS_SLICE;
    /* Each slice gets the whole time-out: it bounds every wait for data,
     * not the frame, so a large reply on a slow link still arrives. */
    int r = io->read(io->ctx, bounce, (int)want, timeout_ms);
    if (r == 0) return vhb_fail(VHSMB1C_E_NETWORK, "connection closed by the peer");
    if (r == -2) return vhb_fail(VHSMB1C_E_NETWORK, "no reply within %d ms", timeout_ms);
    if (r < 0 || (size_t)r > want) return vhb_fail(VHSMB1C_E_NETWORK, "read failed");
    memcpy(b->p + b->n, bounce, (size_t)r);
    b->n += (size_t)r;
    b->p[b->n] = '\0';
  }
  return 0;
}

int nbss_exchange(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep, int timeout_ms) {
  if (!io->read || !io->write) return vhb_fail(VHSMB1C_E_NETWORK, "no transport installed");
  /* An empty request sends nothing at all and only collects a reply. */
  if (rn) {
    if (rn > VHB_NBSS_MAX)
      return vhb_fail(VHSMB1C_E_LIMIT, "frame larger than %u bytes", (unsigned)VHB_NBSS_MAX);
    if (nbss_write(io, req, rn) != 0) return vhb_fail(VHSMB1C_E_NETWORK, "write failed");
  }
  size_t n = 0;
  const int r = nbss_reply_header(io, timeout_ms, &n);
  if (r != 0) return r;
  return read_exact(io, rep, n, timeout_ms);
}

int vhb_net_frame(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                  int timeout_ms) {
  if (!io || !rep || (rn && !req)) return vhb_fail(VHSMB1C_E_ARG, "bad frame arguments");
  if (sink) sink->got = sink->at = 0;
  if (rep->p) {
    rep->n = 0;
    rep->p[0] = '\0';
  }
  nbss_dump("VHSMB1C_DUMP", req, rn);

  /* Transports that are not byte streams branch off before the stream path. */
  if (io->connect == tio_connect && io->ctx) return tio_frame(io, req, rn, rep);
  /* The fake transport hands the request straight to the in-process server
   * (that branch writes its own request and reply dumps). */
  if (io->connect == fake_connect) return fake_frame(req, rn, rep);

  int r = nbss_exchange(io, req, rn, rep, timeout_ms);
  if (r != 0) return r;
  if (rep->p) nbss_dump("VHSMB1C_DUMPREP", reinterpret_cast<const unsigned char *>(rep->p), rep->n);
  return 0;
}
