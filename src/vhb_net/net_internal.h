/* Inside the transports: the socket context and its byte-stream reads and
 * writes, and the NBSS stream exchange the socket transport and the canned
 * socket record share. Shared by the files of vhb_net and its tests; other
 * modules use vhb_net.h. */
#ifndef VHB_NET_INTERNAL_H
#define VHB_NET_INTERNAL_H

#include <stddef.h>

#include "vhb_net/vhb_net.h"
#include "vhb_wire/vhb_wire.h"

/* Largest SMB message sent or accepted on a stream, smallest accepted, the
 * most keep-alive frames skipped before one reply, the most taken off an
 * idle stream before a request (two weeks of Samba's one every 300 s), and
 * the most bytes one read asks the socket for. */
#define VHB_NBSS_MAX ((size_t)4194304)
enum {
  VHB_NBSS_MIN = 32,
  VHB_NBSS_MAX_KEEPALIVES = 16,
  VHB_NBSS_IDLE_KEEPALIVES = 4096,
  VHB_READ_SLICE = 65536
};

/* ---- the TCP byte stream ----------------------------------------------------- */
struct vhb_sock {
  int s; /* descriptor, -1 when idle */
  char host[VHB_HOST_CAP];
  int port;
};
/* Bounds of every send (overall) and of each wait inside send and receive. */
inline constexpr long long VHB_SOCK_WRITE_DEADLINE_MS = 30000;
inline constexpr long long VHB_SOCK_WAIT_SLICE_MS = 1000;

/* Connects c (closing what it held) to host:port: 0 or -1 with the text set. */
int vhb_sock_connect(void *ctx, const char *host, int port, int timeout_ms);
/* Sends all len bytes: 0 or -1 (no text). */
int vhb_sock_write(vhb_sock *c, const unsigned char *buf, size_t len);
/* Receives up to cap bytes: a byte count, 0 for a peer that closed or reset
 * the connection, -1 on error, -2 when nothing came within timeout_ms. */
int vhb_sock_read(vhb_sock *c, unsigned char *buf, size_t cap, int timeout_ms);
/* Copies up to cap bytes waiting now without taking them: the count, 0 when
 * none wait (or the peer closed), -1 on error. */
int vhb_sock_peek(vhb_sock *c, unsigned char *buf, size_t cap);
/* Closes the descriptor, leaving the context (owned elsewhere) idle. */
void vhb_sock_close(vhb_sock *c);

/* ---- NBSS over the stream ------------------------------------------------------ */
/* Writes the NBSS header of an n-byte message, then the message: 0 or -1. */
int vhb_nbss_write(vhb_sock *c, const unsigned char *p, size_t n);
/* One frame on the stream: the request in one NBSS frame (none when rn is
 * 0), then the reply's frame (one zero-length frame and up to
 * VHB_NBSS_MAX_KEEPALIVES keep-alives skipped) read straight into rep, or
 * its data block into sink->buf when sink->place allows. All of it within
 * timeout_ms of from_ms (0: of the call, as the request goes out). No dump
 * files. 0 or an error code with the text set. */
int vhb_nbss_exchange(vhb_sock *c, const unsigned char *req, size_t rn, vhb_buf *rep,
                      vhb_sink *sink, int timeout_ms, long long from_ms = 0);

#endif
