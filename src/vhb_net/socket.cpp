/* The TCP socket transport behind vhb_io: name resolution (IPv4 preferred),
 * a non-blocking connect bounded by the caller's time-out, send/receive
 * loops whose every wait is a poll of at most one second, and the table
 * whose frame is the NBSS stream exchange. The descriptor is non-blocking
 * for its whole life, so nothing here can block unbounded. */
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

/* One poll for `events` of at most ms milliseconds, resumed after a signal
 * with what is left: >0 ready, 0 nothing within ms, -1 poll failed. */
static int sock_wait(int s, short events, long long ms) {
  long long deadline = vhb_now_ms() + (ms > 0 ? ms : 0);
  for (;;) {
    long long left = deadline - vhb_now_ms();
    if (left < 0) left = 0;
    struct pollfd p = {s, events, 0};
    int r = poll(&p, 1, (int)left);
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}

static void sock_store(vhb_sock *c, int s, const char *host, int port) {
  c->s = s;
  snprintf(c->host, sizeof c->host, "%.250s", host);
  c->port = port;
}

int vhb_sock_connect(void *ctx, const char *host, int port, int timeout_ms) {
  vhb_sock *c = static_cast<vhb_sock *>(ctx);
  if (!c) {
    vhb_set_error("no transport installed");
    return -1;
  }
  vhb_sock_close(c);
  if (!host || !*host || port < 1 || port > 65535) {
    vhb_set_error("bad host or port");
    return -1;
  }
  char svc[8];
  snprintf(svc, sizeof svc, "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  /* URLs write an IPv6 literal in brackets ("[fe80::1]") and the host keeps
   * them; the resolver wants the bare address. */
  char bare[VHB_HOST_CAP];
  const char *name = host;
  const size_t hn = strlen(host);
  if (hn > 2 && host[0] == '[' && host[hn - 1] == ']' && hn - 2 < sizeof bare) {
    memcpy(bare, host + 1, hn - 2);
    bare[hn - 2] = '\0';
    name = bare;
  }
  struct addrinfo *res = nullptr;
  if (getaddrinfo(name, svc, &hints, &res) != 0 || !res) {
    if (res) freeaddrinfo(res);
    vhb_set_error("cannot resolve %.200s", host);
    return -1;
  }
  /* Only one address is tried: the first IPv4 one, else the first of any
   * family (an IPv6-only name). */
  const struct addrinfo *a = res;
  for (const struct addrinfo *p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      a = p;
      break;
    }
  }
  /* Non-blocking from creation, and not inherited by the host's children. */
  int s = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    freeaddrinfo(res);
    vhb_set_error("socket() failed");
    return -1;
  }
  int one = 1;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int r = connect(s, a->ai_addr, a->ai_addrlen);
  int err = r == 0 ? 0 : errno;
  freeaddrinfo(res);
  if (r == 0) {
    sock_store(c, s, host, port);
    return 0;
  }
  /* An interrupted non-blocking connect goes on in the background exactly
   * like one in progress. */
  if (err != EINPROGRESS && err != EINTR) {
    close(s);
    vhb_set_error("connect failed (%d)", err);
    return -1;
  }
  if (sock_wait(s, POLLOUT, timeout_ms) <= 0) {
    close(s);
    vhb_set_error("no reply within the time-out of %d ms", timeout_ms);
    return -1;
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
  if (soerr != 0) {
    close(s);
    vhb_set_error("connection refused (%d)", soerr);
    return -1;
  }
  sock_store(c, s, host, port);
  return 0;
}

int vhb_sock_write(vhb_sock *c, const unsigned char *buf, size_t len) {
  if (!c || c->s < 0) return -1;
  if (len == 0) return 0;
  if (!buf) return -1;
  /* A fixed overall bound, independent of the caller's time-out: a peer that
   * keeps taking a trickle never stalls a whole second, yet ends here. */
  long long deadline = vhb_now_ms() + VHB_SOCK_WRITE_DEADLINE_MS;
  size_t off = 0;
  while (off < len) {
    ssize_t k = send(c->s, buf + off, len - off, MSG_NOSIGNAL);
    if (k > 0) {
      off += (size_t)k;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      /* A connection that takes no data for a whole second fails the write. */
      if (sock_wait(c->s, POLLOUT, VHB_SOCK_WAIT_SLICE_MS) <= 0) return -1;
      if (vhb_now_ms() > deadline) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

int vhb_sock_read(vhb_sock *c, unsigned char *buf, size_t cap, int timeout_ms) {
  if (!c || c->s < 0 || !buf || cap == 0) return -1;
  if (cap > INT_MAX) cap = INT_MAX;
  long long deadline = vhb_now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    ssize_t k = recv(c->s, buf, cap, 0);
    if (k > 0) return (int)k;
    if (k == 0) return 0;
    if (errno == EINTR) continue;
    /* A reset ends the connection as a close does; what was lost with it
     * makes no difference to the caller. */
    if (errno == ECONNRESET) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    long long left = deadline - vhb_now_ms();
    if (left <= 0) return -2;
    if (sock_wait(c->s, POLLIN, left < VHB_SOCK_WAIT_SLICE_MS ? left : VHB_SOCK_WAIT_SLICE_MS) < 0)
      return -1;
  }
}

int vhb_sock_peek(vhb_sock *c, unsigned char *buf, size_t cap) {
  if (!c || c->s < 0 || !buf || cap == 0) return -1;
  if (cap > INT_MAX) cap = INT_MAX;
  for (;;) {
    const ssize_t k = recv(c->s, buf, cap, MSG_PEEK | MSG_DONTWAIT);
    if (k >= 0) return (int)k;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void vhb_sock_close(vhb_sock *c) {
  if (!c) return;
  if (c->s != -1) close(c->s);
  c->s = -1;
}

static void sock_close_free(void *ctx) {
  vhb_sock_close(static_cast<vhb_sock *>(ctx));
  free(ctx);
}

static int sock_frame(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                      int timeout_ms, long long from_ms) {
  return vhb_nbss_exchange(static_cast<vhb_sock *>(ctx), req, rn, rep, sink, timeout_ms, from_ms);
}

static int sock_send(void *ctx, const unsigned char *req, size_t rn) {
  vhb_sock *c = static_cast<vhb_sock *>(ctx);
  return c && c->s >= 0 ? vhb_nbss_write(c, req, rn) : -1;
}

int vhb_net_io_socket(vhb_io *io) {
  if (!io) return -1;
  memset(io, 0, sizeof *io);
  vhb_sock *c = static_cast<vhb_sock *>(calloc(1, sizeof *c));
  if (!c) return -1;
  c->s = -1;
  io->ctx = c;
  io->connect = vhb_sock_connect;
  io->frame = sock_frame;
  io->close = sock_close_free;
  io->send = sock_send;
  return 0;
}
