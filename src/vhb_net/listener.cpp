/* The fake server on a real TCP port: one poll loop, in the caller's thread,
 * over a listening socket the caller made. Each accepted connection is an
 * NBSS session with its own fake connection record and its own buffers;
 * every descriptor is non-blocking, so a client that stops reading only
 * fills its own output buffer. A connection ends on a frame it may not send,
 * a frame over the fake's size limit, its peer's close or idleness; the
 * loop ends when the caller's flag is set. */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vhb_net/net_internal.h"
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
  vhb_fconn *fc;
  unsigned char *in; /* VHB_SERVE_IN_CAP bytes; in_n of them not yet taken as frames */
  size_t in_n;
  vhb_buf out; /* replies; out_off of them already sent */
  size_t out_off;
  long long last_ms; /* when bytes last moved either way */
};

static size_t srv_pending(const srv_conn *c) {
  return c->out.n - c->out_off;
}

static void srv_drop(srv_conn *c, int *active) {
  if (c->fd < 0) return;
  close(c->fd);
  vhb_fake_conn_free(c->fc);
  /* The buffers held logon messages. */
  if (c->in) vhb_util_wipe(c->in, VHB_SERVE_IN_CAP);
  free(c->in);
  vhb_buf_wipe_free(&c->out);
  memset(c, 0, sizeof *c);
  c->fd = -1;
  (*active)--;
}

/* A slot for the accepted descriptor s: 0, or -1 when there is no memory. */
static int srv_take(srv_conn *c, int s, long long now) {
  memset(c, 0, sizeof *c);
  c->fd = -1;
  c->in = static_cast<unsigned char *>(malloc(VHB_SERVE_IN_CAP));
  c->fc = vhb_fake_conn_new();
  if (!c->in || !c->fc) {
    free(c->in);
    vhb_fake_conn_free(c->fc);
    c->in = nullptr;
    c->fc = nullptr;
    return -1;
  }
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->fd = s;
  c->last_ms = now;
  return 0;
}

/* Takes the connections waiting on lfd. One past the limit is accepted and
 * closed at once, so that its client learns so instead of waiting in the
 * backlog. 0, or -1 when the process has no descriptor or memory left (the
 * caller pauses accepting). */
static int srv_accept(int lfd, srv_conn *conns, int max_conns, int *active, long long now) {
  for (int k = 0; k < SRV_ACCEPTS_PER_ROUND; k++) {
    const int s = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
    srv_conn *slot = nullptr;
    for (int i = 0; i < max_conns && !slot; i++)
      if (conns[i].fd < 0) slot = &conns[i];
    if (!slot) {
      vhb_trace("[serve] connection refused: %d open\n", *active);
      close(s);
      continue;
    }
    if (srv_take(slot, s, now) != 0) {
      close(s);
      return -1;
    }
    (*active)++;
  }
  return 0;
}

/* Reads what the socket has, as far as the input buffer holds. 0, or -1
 * when the connection ends (closed, reset or failed). */
static int srv_read(srv_conn *c, long long now) {
  while (c->in_n < VHB_SERVE_IN_CAP) {
    const ssize_t k = recv(c->fd, c->in + c->in_n, VHB_SERVE_IN_CAP - c->in_n, 0);
    if (k > 0) {
      c->in_n += (size_t)k;
      c->last_ms = now;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return -1;
  }
  return 0;
}

int serve_frames(vhb_fconn *fc, const unsigned char *in, size_t n, vhb_buf *out, size_t out_high,
                 size_t *took) {
  size_t at = 0;
  int rc = 0;
  while (n - at >= NBSS_HDR && out->n < out_high) {
    const unsigned char *h = in + at;
    const size_t len = nbss_length(h);
    if (len > (size_t)VHB_FAKE_MAX_REQUEST) {
      vhb_trace("[serve] %zu-byte frame refused\n", len);
      rc = -1;
      break;
    }
    if (n - at - NBSS_HDR < len) break;
    const unsigned char *msg = h + NBSS_HDR;
    if (h[0] == NBSS_SESSION_MESSAGE) {
      rc = vhb_fake_conn_frame(fc, msg, len, out);
    } else if (h[0] == NBSS_SESSION_REQUEST) {
      /* Clients that connect as to port 139 name the server first; any
       * name is taken. */
      static const unsigned char ok[NBSS_HDR] = {NBSS_POSITIVE_RESPONSE, 0, 0, 0};
      vhb_buf_put(out, ok, sizeof ok);
    } else if (h[0] != NBSS_KEEP_ALIVE) {
      vhb_trace("[serve] NBSS type %02x refused\n", h[0]);
      rc = -1;
    }
    if (rc != 0 || out->oom) {
      rc = -1;
      break;
    }
    at += NBSS_HDR + len;
  }
  *took = at;
  return rc;
}

/* Answers the whole frames in the input buffer while the client's replies
 * stay below the high mark; sent replies make room first, so the output
 * buffer holds only what waits. 0, or -1 when a frame ends the connection. */
static int srv_frames(srv_conn *c) {
  if (c->out_off) {
    const size_t left = srv_pending(c);
    memmove(c->out.p, c->out.p + c->out_off, left);
    c->out.n = left;
    c->out_off = 0;
  }
  size_t took = 0;
  const int rc = serve_frames(c->fc, c->in, c->in_n, &c->out, SRV_OUT_HIGH, &took);
  if (took) {
    memmove(c->in, c->in + took, c->in_n - took);
    c->in_n -= took;
  }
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
  if (c->in_n < NBSS_HDR) return 0;
  const size_t len = nbss_length(c->in);
  return len > (size_t)VHB_FAKE_MAX_REQUEST || c->in_n - NBSS_HDR >= len;
}

/* One connection after poll: reads, then answers and sends until the
 * frames read are answered or the client's replies reach the high mark
 * (a client waiting for replies sends nothing that would wake the loop
 * again). Each turn takes at least one frame. -1 ends the connection. */
static int srv_serve(srv_conn *c, short revents, long long now) {
  if (revents & POLLNVAL) return -1;
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && srv_read(c, now) != 0) return -1;
  do {
    if (srv_frames(c) != 0 || srv_flush(c, now) != 0) return -1;
  } while (srv_frame_ready(c) && srv_pending(c) < SRV_OUT_HIGH);
  return 0;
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

int vhb_net_serve_fake(int lfd, int max_conns, int idle_ms, volatile sig_atomic_t *stop) {
  if (!stop) return vhb_fail(VHSMB1C_E_ARG, "no stop flag");
  if (max_conns < 1 || max_conns > VHB_SERVE_MAX_CONNS)
    return vhb_fail(VHSMB1C_E_ARG, "bad connection limit %d (1 to %d)", max_conns,
                    (int)VHB_SERVE_MAX_CONNS);
  if (idle_ms < 1) return vhb_fail(VHSMB1C_E_ARG, "bad idle time-out %d ms", idle_ms);
  if (!vhb_fake_loaded()) return vhb_fail(VHSMB1C_E_ARG, "no fake tree loaded");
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
  while (!*stop) {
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
      const long long idle_left = c->last_ms + idle_ms - now;
      if (idle_left <= 0) {
        vhb_trace("[serve] idle connection closed\n");
        srv_drop(c, &st.active);
        continue;
      }
      if (idle_left < wait) wait = idle_left;
      short ev = 0;
      if (c->in_n < VHB_SERVE_IN_CAP && srv_pending(c) < SRV_OUT_HIGH) ev |= POLLIN;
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
    for (nfds_t k = 0; k < np && r > 0; k++) {
      const short rev = st.pfd[k].revents;
      if (!rev) continue;
      if (st.slot_of[k] < 0) {
        if (rev & (POLLERR | POLLNVAL))
          return vhb_fail(VHSMB1C_E_NETWORK, "the listening socket failed");
        if (srv_accept(lfd, st.conns, max_conns, &st.active, now) != 0)
          accept_after = now + SRV_ACCEPT_PAUSE_MS;
        continue;
      }
      srv_conn *c = &st.conns[st.slot_of[k]];
      if (srv_serve(c, rev, now) != 0) srv_drop(c, &st.active);
    }
  }
  return 0;
}
