/* Transports as the engine sees them: the vhb_io table each transport fills
 * in (TCP socket with NBSS framing, host HTTP tunnel, fake link), the sink a
 * READ_ANDX reply's data may go to, the one frame exchange every request
 * goes through, the canned velkanor_io records, the clocks, and the
 * listener that serves the fake over TCP. */
#ifndef VHB_NET_H
#define VHB_NET_H

#include <signal.h>
#include <stddef.h>

#include "velkanor-io.h"
#include "vhb_util/vhb_util.h"

/* Where the trailing data block of a reply (READ_ANDX data) may go instead of
 * the kept reply: the caller's buffer. The caller sets buf, cap and place;
 * a transport that delivers the data there sets got and at, and the kept
 * reply then ends at `at`. Transports that hand over whole messages leave
 * got at 0 and everything in the kept reply. */
enum { VHB_SINK_HEAD = 64 };
struct vhb_sink {
  unsigned char *buf;
  size_t cap;
  /* Given the first head_n bytes of a total-byte reply (head_n is
   * min(total, VHB_SINK_HEAD)): 0 with *at when [*at, total) is a data block
   * of at most sink->cap bytes that may go to sink->buf, -1 to keep the
   * reply whole. It may first point buf and cap elsewhere (a window of
   * reads places each reply by its MID); ctx is the caller's. */
  int (*place)(vhb_sink *sink, const unsigned char *head, size_t head_n, size_t total, size_t *at);
  void *ctx;
  size_t got;
  size_t at;
};

/* A transport. connect returns 0 or -1 with the error text set. frame sends
 * one bare SMB message (nothing when rn is 0) and reads its bare reply into
 * rep (emptied first), the reply's data block into sink->buf when the
 * transport delivers it there (sink may be null): 0 or a negative error
 * code with the text set. The whole reply, keep-alives and every piece of
 * it included, must arrive within timeout_ms of from_ms (a vhb_now_ms time,
 * at the latest the moment the request goes out). Callers go through
 * vhb_net_frame, not frame. */
struct vhb_io {
  void *ctx;
  int (*connect)(void *ctx, const char *host, int port, int timeout_ms);
  int (*frame)(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
               int timeout_ms, long long from_ms);
  void (*close)(void *ctx);
  /* Byte streams only (null elsewhere): sends one request without waiting
   * for its reply, so that several can be in flight; frame with rn 0 then
   * collects the next reply. 0 or -1 (no text). */
  int (*send)(void *ctx, const unsigned char *req, size_t rn);
};

long long vhb_now_ms(void);
long long vhb_unix_now(void);

/* Builds the TCP socket transport into io: 0, or -1 (no error text). */
int vhb_net_io_socket(vhb_io *io);
/* Builds the tunnel transport over the host's record. */
int vhb_net_io_from_velkanor(vhb_io *io, const velkanor_io *xio);
/* Builds the fake-server transport into io: 0, or -1 for a null io or no
 * memory. Its context owns the table's connection on the fake (made at each
 * connect, or at a first frame before any), which close releases. */
int vhb_net_io_fake(vhb_io *io);

/* The one exchange of a frame over any transport: checks its arguments,
 * resets the sink, writes the request dump (VHSMB1C_DUMP), runs io->frame
 * and writes the reply dump (VHSMB1C_DUMPREP). rep and sink as for
 * vhb_io.frame; after a failure rep is empty and sink->got 0. The reply's
 * time-out counts from from_ms, or from now when from_ms is 0. */
int vhb_net_frame(vhb_io *io, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                  int timeout_ms, long long from_ms = 0);
/* Sends one request over a stream transport without waiting (its dump
 * written like vhb_net_frame's); vhb_net_frame with rn 0 collects a reply.
 * 0, or VHSMB1C_E_UNSUPPORTED for a transport without send, or
 * VHSMB1C_E_NETWORK with the text set. */
int vhb_net_send(vhb_io *io, const unsigned char *req, size_t rn);

/* The canned record that carries tunnel posts over the library's own TCP
 * connection (exported to hosts as vhsmb1c_io_socket). */
const velkanor_io *vhb_velkanor_io_socket(void);
/* The canned record that answers tunnel posts from the in-process fake
 * server (exported to hosts as vhsmb1c_io_fake). */
const velkanor_io *vhb_velkanor_io_fake(void);
/* A canned record of its own (fake 0: over TCP, 1: from the fake), with a
 * connection of its own; null when out of memory. Exported to hosts as
 * vhsmb1c_io_socket_new and vhsmb1c_io_fake_new. */
velkanor_io *vhb_velkanor_io_new(int fake);
/* Frees a record vhb_velkanor_io_new made of that kind; null, the constant
 * records and records of the other kind are ignored. */
void vhb_velkanor_io_free(velkanor_io *io, int fake);

/* ---- the fake server over TCP ------------------------------------------------- */
/* The most connections one listener serves at once; how long a connection
 * may stay without a session (from its accept, or from the end of its
 * session); the most NBSS frames one connection has answered per round of
 * the loop. */
enum {
  VHB_SERVE_MAX_CONNS = 1024,
  VHB_SERVE_LOGON_MS = 10000,
  VHB_SERVE_FRAMES_PER_ROUND = 8,
};
/* What the listener's tests change; a zeroed record keeps the defaults. */
struct vhb_serve_opts {
  int logon_ms;                  /* 0: VHB_SERVE_LOGON_MS */
  void (*each_round)(void *arg); /* called at the start of every round, or null */
  void *arg;
};
/* Serves the loaded fake tree over NBSS on the listening socket lfd (made,
 * bound and closed by the caller; non-blocking while this runs, its flags
 * restored after), in the calling thread, until *stop is nonzero (read
 * atomically, so another thread may set it with an atomic store; looked at
 * at least every 200 ms and after every signal). Up to max_conns
 * connections at once, each with its own fake connection record. When all
 * are taken, a new connection takes the slot of the longest-idle one
 * without a session, which is closed; when every one has a session, the new
 * one is accepted and closed at once. Each round answers at most
 * VHB_SERVE_FRAMES_PER_ROUND frames per connection, then accepts. A
 * connection ends on a frame it may not send, a frame over
 * VHB_FAKE_MAX_REQUEST bytes, after idle_ms without a request or a reply
 * byte taken (keep-alives are no activity), or logon_ms after it was
 * accepted without a session. Every connection is closed before it returns
 * 0; or a negative code with the text set (bad arguments, no tree loaded,
 * no memory, the listening socket failing). */
int vhb_net_serve_fake(int lfd, int max_conns, int idle_ms, volatile sig_atomic_t *stop);
/* The same with the options o (null: the defaults). */
int vhb_net_serve_fake_opts(int lfd, int max_conns, int idle_ms, const vhb_serve_opts *o,
                            volatile sig_atomic_t *stop);

#endif
