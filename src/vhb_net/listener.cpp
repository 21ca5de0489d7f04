/* Serving SMB1 on a real TCP port: one poll loop, in the caller's thread,
 * over a listening socket the caller made. Each accepted connection is an
 * NBSS session with its own record of the peer (the fake server's connection
 * state) and its own buffers;
 * every descriptor is non-blocking, so a client that stops reading only
 * fills its own output buffer. Each round answers a bounded number of
 * frames per connection (the rest wait for the next round, which then does
 * not wait), closes the connections that ended or ran out of time, and only
 * then accepts. A connection ends on a frame it may not send, a frame over
 * the peer's size limit, its peer's close, idleness, or the logon bound;
 * the loop ends when the caller's flag is set. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

enum {
  SRV_TICK_MS = 200,         /* longest wait between two looks at the stop flag */
  SRV_ACCEPT_PAUSE_MS = 100, /* no accepting after the process ran out of descriptors */
  SRV_ACCEPTS_PER_ROUND = 64,
};
/* Replies waiting for a client beyond this: its requests wait too. */
constexpr size_t SRV_OUT_HIGH = (size_t)1 << 20;

struct srv_conn {
  int fd; /* -1: a free slot */
  const vhb_serve_peer *peer;
  void *conn;
  unsigned char *in; /* in_cap bytes; in_n of them not yet taken as frames */
  size_t in_cap;
  size_t in_n;
  vhb_buf out; /* replies; out_off of them already sent */
  size_t out_off;
  long long last_ms;   /* when a request was taken or reply bytes sent; keep-alives are none */
  long long unauth_ms; /* since when it has had no session: its accept or its logoff */
  int logged_on;       /* it had a session when it was last served */
  int eof;             /* the client closed its side; what it sent is still answered */
};

static size_t srv_pending(const srv_conn *c) {
  return c->out.n - c->out_off;
}

static void srv_drop(srv_conn *c, int *active) {
  if (c->fd < 0) return;
  close(c->fd);
  c->peer->conn_free(c->conn);
  /* The buffers held logon messages. */
  if (c->in) vhb_util_wipe(c->in, c->in_cap);
  free(c->in);
  vhb_buf_wipe_free(&c->out);
  memset(c, 0, sizeof *c);
  c->fd = -1;
  (*active)--;
}

/* A slot for the accepted descriptor s: 0, or -1 when there is no memory. */
static int srv_take(srv_conn *c, const vhb_serve_peer *peer, int s, long long now) {
  memset(c, 0, sizeof *c);
  c->fd = -1;
  /* Room for one whole frame of the largest size the peer takes. */
  c->in_cap = VHB_NBSS_HDR + peer->max_request;
  c->in = static_cast<unsigned char *>(malloc(c->in_cap));
  c->conn = c->in ? peer->conn_new() : nullptr;
  if (!c->in || !c->conn) {
    free(c->in);
    c->in = nullptr;
    return -1;
  }
  c->peer = peer;
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->fd = s;
  c->last_ms = now;
  c->unauth_ms = now;
  return 0;
}

/* A slot for a new connection: a free one, else that of the longest-idle
 * connection without a session, which is closed; null when every
 * connection has a session. */
static srv_conn *srv_free_slot(srv_conn *conns, int max_conns, int *active) {
  srv_conn *idlest = nullptr;
  for (int i = 0; i < max_conns; i++) {
    srv_conn *c = &conns[i];
    if (c->fd < 0) return c;
    if (!c->logged_on && (!idlest || c->last_ms < idlest->last_ms)) idlest = c;
  }
  if (idlest) {
    vhb_trace("[serve] the longest-idle connection without a logon closed for a new one\n");
    srv_drop(idlest, active);
  }
  return idlest;
}

/* Takes the connections waiting on lfd. One that finds every slot held by
 * a logged-on client is accepted and closed at once, so that its client
 * learns so instead of waiting in the backlog. 0, or -1 when the process
 * has no descriptor or memory left (the caller pauses accepting). */
static int srv_accept(int lfd, const vhb_serve_peer *peer, srv_conn *conns, int max_conns,
                      int *active, long long now) {
  for (int k = 0; k < SRV_ACCEPTS_PER_ROUND; k++) {
    const int s = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
    srv_conn *slot = srv_free_slot(conns, max_conns, active);
    if (!slot) {
      vhb_trace("[serve] connection refused: %d open, all logged on\n", *active);
      close(s);
      continue;
    }
    if (srv_take(slot, peer, s, now) != 0) {
      close(s);
      return -1;
    }
    (*active)++;
  }
  return 0;
}

/* Reads what the socket has, as far as the input buffer holds; the
 * client's close sets eof. 0, or -1 when the connection failed or was
 * reset. */
static int srv_read(srv_conn *c) {
  while (c->in_n < c->in_cap) {
    const ssize_t k = recv(c->fd, c->in + c->in_n, c->in_cap - c->in_n, 0);
    if (k > 0) {
      c->in_n += (size_t)k;
      continue;
    }
    if (k == 0) {
      c->eof = 1;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
  return 0;
}

int vhb_serve_frames(const vhb_serve_peer *peer, void *conn, const unsigned char *in, size_t n,
                     vhb_buf *out, size_t out_high, unsigned max_frames, size_t *took,
                     unsigned *asked) {
  size_t at = 0;
  unsigned frames = 0, requests = 0;
  int rc = 0;
  while (frames < max_frames && n - at >= VHB_NBSS_HDR && out->n < out_high) {
    const unsigned char *h = in + at;
    const size_t len = vhb_nbss_length(h);
    if (len > peer->max_request) {
      vhb_trace("[serve] %zu-byte frame refused\n", len);
      rc = -1;
      break;
    }
    if (n - at - VHB_NBSS_HDR < len) break;
    const unsigned char *msg = h + VHB_NBSS_HDR;
    if (h[0] == VHB_NBSS_SESSION_MESSAGE) {
      rc = peer->answer(conn, msg, len, out);
    } else if (h[0] == VHB_NBSS_SESSION_REQUEST) {
      /* Clients that connect as to port 139 name the server first; any
       * name is taken. */
      static const unsigned char ok[VHB_NBSS_HDR] = {VHB_NBSS_POSITIVE_RESPONSE, 0, 0, 0};
      vhb_buf_put(out, ok, sizeof ok);
    } else if (h[0] != VHB_NBSS_KEEP_ALIVE) {
      vhb_trace("[serve] NBSS type %02x refused\n", h[0]);
      rc = -1;
    }
    if (rc != 0 || out->oom) {
      rc = -1;
      break;
    }
    if (h[0] != VHB_NBSS_KEEP_ALIVE) requests++;
    frames++;
    at += VHB_NBSS_HDR + len;
  }
  *took = at;
  *asked = requests;
  return rc;
}

/* Answers this round's share of the whole frames in the input buffer while
 * the client's replies stay below the high mark; sent replies make room
 * first, so the output buffer holds only what waits. A request taken is
 * activity. 0, or -1 when a frame ends the connection. */
static int srv_frames(srv_conn *c, long long now) {
  if (c->out_off) {
    const size_t left = srv_pending(c);
    memmove(c->out.p, c->out.p + c->out_off, left);
    c->out.n = left;
    c->out_off = 0;
  }
  size_t took = 0;
  unsigned asked = 0;
  const int rc = vhb_serve_frames(c->peer, c->conn, c->in, c->in_n, &c->out, SRV_OUT_HIGH,
                                  VHB_SERVE_FRAMES_PER_ROUND, &took, &asked);
  if (took) {
    memmove(c->in, c->in + took, c->in_n - took);
    c->in_n -= took;
  }
  if (asked) c->last_ms = now;
  return rc;
}

/* Sends what the socket takes now. 0, or -1 when the connection failed. */
static int srv_flush(srv_conn *c, long long now) {
  while (srv_pending(c)) {
    const ssize_t k =
        send(c->fd, c->out.p + c->out_off, srv_pending(c), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      c->out_off += (size_t)k;
      c->last_ms = now;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
  c->out.n = 0;
  c->out_off = 0;
  return 0;
}

/* Whether a whole frame waits in the input buffer (or one whose header
 * alone refuses it). */
static int srv_frame_ready(const srv_conn *c) {
  if (c->in_n < VHB_NBSS_HDR) return 0;
  const size_t len = vhb_nbss_length(c->in);
  return len > c->peer->max_request || c->in_n - VHB_NBSS_HDR >= len;
}

/* Whether the connection has frames to answer this round without a new
 * event: a whole one waits and its replies have room. */
static int srv_has_work(const srv_conn *c) {
  return srv_frame_ready(c) && srv_pending(c) < SRV_OUT_HIGH;
}

/* One connection's turn in a round: reads when poll said so, answers its
 * share of frames and sends what the socket takes, then notes whether it
 * has a session (the logon bound restarts when a session ends). A client
 * that closed its side is answered what it sent, then let go. -1 ends the
 * connection. */
static int srv_serve(srv_conn *c, short revents, long long now) {
  if (revents & POLLNVAL) return -1;
  if (c->eof && (revents & (POLLHUP | POLLERR))) return -1;
  if (!c->eof && (revents & (POLLIN | POLLHUP | POLLERR)) && srv_read(c) != 0) return -1;
  if (srv_frames(c, now) != 0 || srv_flush(c, now) != 0) return -1;
  const int on = c->peer->logged_on(c->conn);
  if (on != c->logged_on) {
    c->logged_on = on;
    if (!on) c->unauth_ms = now;
  }
  if (c->eof && !srv_frame_ready(c) && !srv_pending(c)) return -1;
  return 0;
}

/* Milliseconds until the connection's time runs out (0 or less: it has):
 * the idle time-out, and the logon bound while it has no session. */
static long long srv_time_left(const srv_conn *c, long long now, int idle_ms, int logon_ms) {
  long long left = c->last_ms + idle_ms - now;
  if (!c->logged_on && c->unauth_ms + logon_ms - now < left) left = c->unauth_ms + logon_ms - now;
  return left;
}

namespace {
/* Everything the loop allocates, released on every way out, and the
 * listening socket's flags as the caller set them. */
struct srv_state {
  int lfd = -1;
  int lflags = -1;
  srv_conn *conns = nullptr;
  struct pollfd *pfd = nullptr;
  int *slot_of = nullptr; /* pfd index -> conns index */
  int max_conns = 0;
  int active = 0;
  ~srv_state() {
    for (int i = 0; conns && i < max_conns; i++) srv_drop(&conns[i], &active);
    free(conns);
    free(pfd);
    free(slot_of);
    if (lfd >= 0 && lflags >= 0) (void)fcntl(lfd, F_SETFL, lflags);
  }
};
}  // namespace

int vhb_net_serve(int lfd, int max_conns, int idle_ms, const vhb_serve_peer *peer,
                  const vhb_serve_opts *o, volatile sig_atomic_t *stop) {
  if (!stop) return vhb_fail(VHSMB1C_E_ARG, "no stop flag");
  if (!peer || peer->max_request < VHB_HDR_LEN || peer->max_request > VHB_SERVE_MAX_REQUEST)
    return vhb_fail(VHSMB1C_E_ARG, "nothing to serve");
  if (max_conns < 1 || max_conns > VHB_SERVE_MAX_CONNS)
    return vhb_fail(VHSMB1C_E_ARG, "bad connection limit %d (1 to %d)", max_conns,
                    (int)VHB_SERVE_MAX_CONNS);
  if (idle_ms < 1) return vhb_fail(VHSMB1C_E_ARG, "bad idle time-out %d ms", idle_ms);
  const vhb_serve_opts none{};
  if (!o) o = &none;
  if (o->logon_ms < 0) return vhb_fail(VHSMB1C_E_ARG, "bad logon bound %d ms", o->logon_ms);
  const int logon_ms = o->logon_ms ? o->logon_ms : (int)VHB_SERVE_LOGON_MS;
  if (peer->ready && peer->ready() != 0) return VHSMB1C_E_ARG;
  int listening = 0;
  socklen_t ln = sizeof listening;
  if (lfd < 0 || getsockopt(lfd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ln) != 0 || !listening)
    return vhb_fail(VHSMB1C_E_ARG, "not a listening socket");

  srv_state st;
  st.lflags = fcntl(lfd, F_GETFL);
  if (st.lflags < 0 || fcntl(lfd, F_SETFL, st.lflags | O_NONBLOCK) != 0)
    return vhb_fail(VHSMB1C_E_NETWORK, "cannot make the listening socket non-blocking");
  st.lfd = lfd;
  st.max_conns = max_conns;
  st.conns = static_cast<srv_conn *>(calloc((size_t)max_conns, sizeof(srv_conn)));
  st.pfd = static_cast<struct pollfd *>(calloc((size_t)max_conns + 1, sizeof(struct pollfd)));
  st.slot_of = static_cast<int *>(calloc((size_t)max_conns + 1, sizeof(int)));
  if (!st.conns || !st.pfd || !st.slot_of) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  for (int i = 0; i < max_conns; i++) st.conns[i].fd = -1;

  long long accept_after = 0;
  /* Read atomically: the flag may be set by a signal handler or, with an
   * atomic store, by another thread. */
  while (!__atomic_load_n(stop, __ATOMIC_ACQUIRE)) {
    if (o->each_round) o->each_round(o->arg);
    long long now = vhb_now_ms();
    long long wait = SRV_TICK_MS;
    nfds_t np = 0;
    if (now >= accept_after) {
      st.pfd[np] = {lfd, POLLIN, 0};
      st.slot_of[np++] = -1;
    }
    for (int i = 0; i < max_conns; i++) {
      srv_conn *c = &st.conns[i];
      if (c->fd < 0) continue;
      const long long left = srv_time_left(c, now, idle_ms, logon_ms);
      if (left < wait) wait = left > 0 ? left : 0;
      /* Frames left over from the last round are answered without waiting. */
      if (srv_has_work(c)) wait = 0;
      short ev = 0;
      if (!c->eof && c->in_n < c->in_cap && srv_pending(c) < SRV_OUT_HIGH) ev |= POLLIN;
      if (srv_pending(c)) ev |= POLLOUT;
      st.pfd[np] = {c->fd, ev, 0};
      st.slot_of[np++] = i;
    }
    const int r = poll(st.pfd, np, (int)wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return vhb_fail(VHSMB1C_E_NETWORK, "poll failed (%d)", errno);
    }
    now = vhb_now_ms();
    /* The connections first, each its share; those that ended free their
     * slots before anyone is accepted. */
    int accept_now = 0;
    for (nfds_t k = 0; k < np; k++) {
      const short rev = st.pfd[k].revents;
      if (st.slot_of[k] < 0) {
        if (rev & (POLLERR | POLLNVAL))
          return vhb_fail(VHSMB1C_E_NETWORK, "the listening socket failed");
        accept_now = (rev & POLLIN) != 0;
        continue;
      }
      srv_conn *c = &st.conns[st.slot_of[k]];
      if (!rev && !srv_has_work(c)) continue;
      if (srv_serve(c, rev, now) != 0) srv_drop(c, &st.active);
    }
    for (int i = 0; i < max_conns; i++) {
      srv_conn *c = &st.conns[i];
      if (c->fd < 0 || srv_time_left(c, now, idle_ms, logon_ms) > 0) continue;
      if (c->logged_on || c->last_ms + idle_ms <= now)
        vhb_trace("[serve] idle connection closed\n");
      else
        vhb_trace("[serve] connection without a logon closed after %d ms\n", logon_ms);
      srv_drop(c, &st.active);
    }
    if (accept_now && srv_accept(lfd, peer, st.conns, max_conns, &st.active, now) != 0)
      accept_after = now + SRV_ACCEPT_PAUSE_MS;
  }
  return 0;
}
