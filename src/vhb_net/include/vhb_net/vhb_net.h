/* Transports as the engine sees them: the vhb_io table a transport fills in
 * (TCP socket with NBSS framing and the host HTTP tunnel here; a module
 * above may make its own, as the fake's link does), the sink a READ_ANDX
 * reply's data may go to, the one frame exchange every request goes
 * through, the canned velkanor_io records with the peers they answer from,
 * the clocks, and the listener that serves a peer over TCP. */
#ifndef VHB_NET_H
#define VHB_NET_H

#include <pthread.h>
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

/* ---- canned records ---------------------------------------------------------
 * The library's own velkanor_io records: each post carries one base64 SMB1
 * message to smbrpc://host:port/frame and is answered from the record's
 * peer with the base64 of the reply. A record keeps one connection of its
 * peer, under its lock for each post: a NEGOTIATE (the start of a new SMB1
 * session) or a post for another server opens a new one, a failed answer
 * lets it go. */
/* Where a record's posts go. */
struct vhb_canned_peer {
  /* 1 when a kept connection serves every host and port, 0 when only the
   * one it was opened to. */
  int any_address;
  /* 0 when posts can be answered now, else -1 with the text set; null:
   * always. */
  int (*ready)(void);
  /* A new connection to host:port into *conn: 0, or -1 with the text set. */
  int (*open)(void **conn, const char *host, int port);
  /* The bare reply to the bare request of n bytes into rep: 0, or -1 with
   * the text set. */
  int (*answer)(void *conn, const unsigned char *req, size_t n, vhb_buf *rep);
  void (*close)(void *conn);
};
/* Room for the host of an smbrpc URL. */
enum { VHB_CANNED_HOST_CAP = 256 };
/* A record's state: its lock, peer and kept connection. self is the record
 * it belongs to: a copy of a record is a host record. */
struct vhb_canned_state {
  pthread_mutex_t mu;
  const vhb_canned_peer *peer;
  void *conn; /* null when none */
  char host[VHB_CANNED_HOST_CAP];
  int port;
  const velkanor_io *self;
  int is_static; /* a constant record's, which is never freed */
};
/* The state of a constant record rec of peer. */
#define VHB_CANNED_STATE_INIT(peer, rec) \
  { PTHREAD_MUTEX_INITIALIZER, (peer), nullptr, {0}, 0, (rec), 1 }
/* The record operations: post answers from the state ctx points at; GET is
 * no part of the tunnel and is refused. A constant record is
 * {&state, vhb_canned_get, post, vhb_canned_free_buf} with a post that
 * answers from its state whatever ctx it is given (vhb_canned_post_to), so
 * a host's record that hands its posts on with a ctx of its own still
 * reaches it. */
int vhb_canned_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                    long *code, char **oe);
int vhb_canned_post_to(vhb_canned_state *st, const char *url, const char *body, const char *ct,
                       char **ob, long *code, char **oe);
int vhb_canned_get(void *ctx, const char *url, char **ob, long *code, char **oe);
void vhb_canned_free_buf(void *ctx, void *p);
/* A record of peer with a state of its own, or null when out of memory. */
velkanor_io *vhb_canned_new(const vhb_canned_peer *peer);
/* Frees a record vhb_canned_new made for peer with its connection; null,
 * constant records and any other record are ignored. */
void vhb_canned_free(velkanor_io *io, const vhb_canned_peer *peer);
/* The state of io when it is one of the library's own records (not a copy),
 * else null. */
vhb_canned_state *vhb_canned_state_of(const velkanor_io *io);
/* Lets the kept connection of the library's own record io go (its lock
 * taken); nothing for any other record. */
void vhb_canned_drop(const velkanor_io *io);
/* "smbrpc://host:port/..." into host (hn bytes) and *port: 0 or -1. */
int vhb_canned_parse_url(const char *url, char *host, size_t hn, int *port);
/* 1 when the bare SMB message of n bytes is a NEGOTIATE. */
int vhb_canned_negotiate(const unsigned char *m, size_t n);

/* The socket peer: the library's TCP connection to the URL's server; and
 * its constant record (exported to hosts as vhsmb1c_io_socket). */
extern const vhb_canned_peer VHB_CANNED_SOCKET;
const velkanor_io *vhb_canned_socket(void);

/* ---- serving SMB1 over TCP -------------------------------------------------- */
/* The most connections one listener serves at once; how long a connection
 * may stay without a session (from its accept, or from the end of its
 * session); the most NBSS frames one connection has answered per round of
 * the loop; the largest request a served peer may take. */
enum {
  VHB_SERVE_MAX_CONNS = 1024,
  VHB_SERVE_LOGON_MS = 10000,
  VHB_SERVE_FRAMES_PER_ROUND = 8,
  VHB_SERVE_MAX_REQUEST = 65535,
};
/* What a listener serves: a record per client connection and the answer to
 * each SMB message. */
struct vhb_serve_peer {
  /* Largest message taken (NBSS header excluded), at most
   * VHB_SERVE_MAX_REQUEST; a longer one ends its connection. */
  size_t max_request;
  /* 0 when the peer can serve, else -1 with the text set; asked once
   * before the loop. Null: always. */
  int (*ready)(void);
  void *(*conn_new)(void); /* null when out of memory */
  void (*conn_free)(void *conn);
  /* 1 while the connection has a session. */
  int (*logged_on)(const void *conn);
  /* Appends the whole NBSS-framed reply to the bare message of n bytes to
   * out (nothing when there is none): 0, or -1 when the message ends the
   * connection. */
  int (*answer)(void *conn, const unsigned char *msg, size_t n, vhb_buf *out);
};
/* What the listener's tests change; a zeroed record keeps the defaults. */
struct vhb_serve_opts {
  int logon_ms;                  /* 0: VHB_SERVE_LOGON_MS */
  void (*each_round)(void *arg); /* called at the start of every round, or null */
  void *arg;
};
/* Serves peer over NBSS on the listening socket lfd (made, bound and closed
 * by the caller; non-blocking while this runs, its flags restored after),
 * in the calling thread, until *stop is nonzero (read atomically, so another
 * thread may set it with an atomic store; looked at at least every 200 ms
 * and after every signal). Up to max_conns connections at once, each with
 * its own peer record. When all are taken, a new connection takes the slot
 * of the longest-idle one without a session, which is closed; when every
 * one has a session, the new one is accepted and closed at once. Each round
 * answers at most VHB_SERVE_FRAMES_PER_ROUND frames per connection, then
 * accepts. A connection ends on a frame it may not send, a frame over the
 * peer's max_request, after idle_ms without a request or a reply byte taken
 * (keep-alives are no activity), or logon_ms after it was accepted without
 * a session. Every connection is closed before it returns 0; or a negative
 * code with the text set (bad arguments, the peer not ready, no memory,
 * the listening socket failing). o may be null. */
int vhb_net_serve(int lfd, int max_conns, int idle_ms, const vhb_serve_peer *peer,
                  const vhb_serve_opts *o, volatile sig_atomic_t *stop);
/* Answers up to max_frames whole NBSS frames at the head of the n bytes at
 * in, which a client sent on the peer's connection conn, appending what
 * goes back to out while out holds less than out_high bytes. *took counts
 * the bytes of the frames taken, *asked those of them that are no
 * keep-alive; a frame not yet whole waits, and so do the frames past
 * max_frames. 0, or -1 when a frame ends the connection: a type a client
 * does not send, a session message the peer refuses, a length over the
 * peer's max_request (refused from the header alone), or no memory for the
 * answer. */
int vhb_serve_frames(const vhb_serve_peer *peer, void *conn, const unsigned char *in, size_t n,
                     vhb_buf *out, size_t out_high, unsigned max_frames, size_t *took,
                     unsigned *asked);

#endif
