/* The one frame exchange every request goes through, whatever the
 * transport: argument checks, the transport's frame, and the one dump
 * writer. VHSMB1C_DUMP names the file every request is appended to and
 * VHSMB1C_DUMPREP the file of every reply, each as one NBSS-framed message;
 * a reply whose data went to the sink is dumped whole. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

static int dump_all(int fd, const unsigned char *p, size_t n) {
  while (n) {
    const ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

/* Appends the NBSS header of an a_n + b_n byte message, then a and b, to
 * the file named by var; silent when it is unset or on any error. */
static void dump_frame(const char *var, const unsigned char *a, size_t a_n, const unsigned char *b,
                       size_t b_n) {
  const char *path = getenv(var);
  if (!path || !*path) return;
  /* The frames hold logon messages: owner-only. O_NONBLOCK keeps a FIFO
   * without a reader from blocking the open; regular files ignore it. */
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  unsigned char h[VHB_NBSS_HDR];
  vhb_nbss_header(h, a_n + b_n);
  if (dump_all(fd, h, sizeof h) == 0 && (!a_n || dump_all(fd, a, a_n) == 0) && b_n)
    (void)dump_all(fd, b, b_n);
  close(fd);
}

static void frame_empty(vhb_buf *rep, vhb_sink *sink) {
  rep->n = 0;
  if (rep->p) rep->p[0] = '\0';
  if (sink) sink->got = sink->at = 0;
}

int vhb_net_frame(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                  int timeout_ms, long long from_ms) {
  if (!io || !rep || (rn && !req)) return vhb_fail(VHSMB1C_E_ARG, "bad frame arguments");
  frame_empty(rep, sink);
  if (!io->frame) return vhb_fail(VHSMB1C_E_NETWORK, "no transport installed");
  if (rn) dump_frame("VHSMB1C_DUMP", req, rn, nullptr, 0);
  const int r =
      io->frame(io->ctx, req, rn, rep, sink, timeout_ms, from_ms ? from_ms : vhb_now_ms());
  if (r != 0) {
    frame_empty(rep, sink);
    return r;
  }
  const size_t tail = sink ? sink->got : 0;
  dump_frame("VHSMB1C_DUMPREP", reinterpret_cast<const unsigned char *>(rep->p), rep->n,
             tail ? sink->buf : nullptr, tail);
  return 0;
}

int vhb_net_send(vhb_io *io, const unsigned char *req, size_t rn) {
  if (!io || !rn || !req) return vhb_fail(VHSMB1C_E_ARG, "bad frame arguments");
  if (!io->send)
    return vhb_fail(VHSMB1C_E_UNSUPPORTED, "the transport sends one request at a time");
  dump_frame("VHSMB1C_DUMP", req, rn, nullptr, 0);
  if (io->send(io->ctx, req, rn) != 0) return vhb_fail(VHSMB1C_E_NETWORK, "write failed");
  return 0;
}
