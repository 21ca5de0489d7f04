/* Inside the transports: the socket context and its byte-stream reads and
 * writes, the NBSS stream exchange the socket transport and the canned
 * socket record share, the fake server's answer, the listener's framing,
 * and the canned records' pieces. Shared by the files of vhb_net and its tests; other modules use
 * vhb_net.h. */
#ifndef VHB_NET_INTERNAL_H
#define VHB_NET_INTERNAL_H

#include <pthread.h>
#include <stddef.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_net/vhb_net.h"
#include "vhb_wire/vhb_wire.h"

/* Largest SMB message sent or accepted on a stream, smallest accepted, the
 * most keep-alive frames skipped before one reply, and the most bytes one
 * read asks the socket for. */
#define VHB_NBSS_MAX ((size_t)4194304)
enum { VHB_NBSS_MIN = 32, VHB_NBSS_MAX_KEEPALIVES = 16, VHB_READ_SLICE = 65536 };

/* ---- the TCP byte stream ----------------------------------------------------- */
struct sockctx {
  int s; /* descriptor, -1 when idle */
  char host[VHB_HOST_CAP];
  int port;
};
/* Bounds of every send (overall) and of each wait inside send and receive. */
inline constexpr long long SOCK_WRITE_DEADLINE_MS = 30000;
inline constexpr long long SOCK_WAIT_SLICE_MS = 1000;

/* Connects c (closing what it held) to host:port: 0 or -1 with the text set. */
int sock_connect(void *ctx, const char *host, int port, int timeout_ms);
/* Sends all len bytes: 0 or -1 (no text). */
int sock_write(sockctx *c, const unsigned char *buf, size_t len);
/* Receives up to cap bytes: a byte count, 0 for a peer that closed or reset
 * the connection, -1 on error, -2 when nothing came within timeout_ms. */
int sock_read(sockctx *c, unsigned char *buf, size_t cap, int timeout_ms);
/* Closes the descriptor, leaving the context (owned elsewhere) idle. */
void sock_close(sockctx *c);

/* ---- NBSS over the stream ------------------------------------------------------ */
/* The 4-byte session-message header of an n-byte message. */
void vhb_nbss_header(unsigned char h[VHB_NBSS_HDR], size_t n);
/* The 24-bit length of the NBSS header at h. */
size_t vhb_nbss_length(const unsigned char h[VHB_NBSS_HDR]);
/* Writes the NBSS header of an n-byte message, then the message: 0 or -1. */
int nbss_write(sockctx *c, const unsigned char *p, size_t n);
/* One frame on the stream: the request in one NBSS frame (none when rn is
 * 0), then the reply's frame (one zero-length frame and up to
 * VHB_NBSS_MAX_KEEPALIVES keep-alives skipped) read straight into rep, or
 * its data block into sink->buf when sink->place allows. All of it within
 * timeout_ms of from_ms (0: of the call, as the request goes out). No dump
 * files. 0 or an error code with the text set. */
int nbss_exchange(sockctx *c, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                  int timeout_ms, long long from_ms = 0);

/* ---- the fake server ---------------------------------------------------------- */
/* Runs one request through the in-process server on connection c into o
 * (NBSS-framed as the server writes it): null with *len the message length,
 * or the reason the answer is no reply ("out of memory" when o->oom). */
const char *fake_answer(vhb_fconn *c, const unsigned char *req, size_t rn, vhb_buf *o, size_t *len);

/* ---- the fake's listener ------------------------------------------------------ */
/* Room for one connection's received bytes: one whole frame of the largest
 * size the fake takes, header included. */
inline constexpr size_t VHB_SERVE_IN_CAP = VHB_NBSS_HDR + (size_t)VHB_FAKE_MAX_REQUEST;
/* Answers up to max_frames whole NBSS frames at the head of the n bytes at
 * in, which a client sent on fake connection fc, appending what goes back
 * to out while out holds less than out_high bytes. *took counts the bytes
 * of the frames taken, *asked those of them that are no keep-alive; a frame
 * not yet whole waits, and so do the frames past max_frames. 0, or -1 when
 * a frame ends the connection: a type a client does not send, a session
 * message that is no SMB1 request, a length over VHB_FAKE_MAX_REQUEST
 * (refused from the header alone), or no memory for the answer. */
int serve_frames(vhb_fconn *fc, const unsigned char *in, size_t n, vhb_buf *out, size_t out_high,
                 unsigned max_frames, size_t *took, unsigned *asked);

/* ---- canned records ----------------------------------------------------------- */
/* Room for the host of an smbrpc URL. */
enum { SIO_URL_HOST_CAP = 256 };
/* "smbrpc://host:port/..." into host (hn bytes) and *port: 0 or -1. */
int sio_parse_url(const char *url, char *host, size_t hn, int *port);
/* 1 when the bare SMB message of n bytes is a NEGOTIATE: the first request
 * of a connection, so a canned record starts a new connection for it. */
int sio_negotiate(const unsigned char *m, size_t n);
/* GET is no part of the tunnel: both records refuse it. */
int sio_get(void *ctx, const char *url, char **ob, long *code, char **oe);

/* The connection a canned record keeps, and the lock each post holds while
 * it uses it (so a record shared by several sessions never mixes their
 * frames). The static records keep theirs in the library (their ctx stays
 * null); one made by vhsmb1c_io_socket_new or vhsmb1c_io_fake_new is a
 * sio_rec, whose ctx points at its own. */
struct sio_state {
  pthread_mutex_t mu;
  sockctx sock; /* the socket record's TCP connection (s -1 when none) */
  char host[SIO_URL_HOST_CAP];
  int port;
  vhb_fconn *fc; /* the fake record's connection, null when none */
};
struct sio_rec {
  velkanor_io io; /* first: the record the host holds is the whole block */
  sio_state st;
  const velkanor_io *self; /* &io: a copy of the record is a host record */
};
/* A record of the kind of proto (the static socket or fake record) with a
 * state of its own, or null when there is no memory; freed by sio_rec_free. */
velkanor_io *sio_rec_new(const velkanor_io *proto);
/* The state of io when it is one of the library's own records, else null. */
sio_state *sio_state_of(const velkanor_io *io);
/* Lets the kept connection of st go: closes the socket, frees the fake's
 * record. The caller holds st->mu. */
void sio_state_drop(sio_state *st);
/* Lets the kept connection of the library's own record io go (its lock
 * taken); nothing for any other record. */
void sio_drop(const velkanor_io *io);
/* Releases a record made by sio_rec_new with its connection; the static
 * records, any other record and null are ignored. */
void sio_rec_free(velkanor_io *io);
/* The static records' states. */
extern sio_state g_sio_socket_state;
extern sio_state g_sio_fake_state;
/* 1 for a canned socket record (the static one or one of its own), 2 for a
 * canned fake record, 0 for any other record or null; a copy of one is a
 * host record. */
int vhb_io_own_face(const velkanor_io *io);

#endif
