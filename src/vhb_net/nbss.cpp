/* NBSS framing over the TCP stream (SMB over TCP, direct hosting on port
 * 445): the 4-byte session-message header added on the way out, keep-alives
 * skipped and the header stripped on the way in, and the reply read straight
 * into the kept reply buffer, or its READ_ANDX data block straight into the
 * caller's buffer where the sink allows it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

constexpr size_t NBSS_FIRST_CAP = 1024;

/* The header, then the message: 0 or -1 (no text). */
/* Requests up to this size go out with their header in one send: a window
 * of reads sends many small requests, each better as one segment. */
constexpr size_t NBSS_ONE_SEND_MAX = 512;

/* Servers send keep-alives to idle clients (Samba every 300 s by default),
 * which pile up in the stream while the client is idle: they are taken off
 * before a request goes out, so that only those sent while its reply is
 * awaited count against VHB_NBSS_MAX_KEEPALIVES. The stream stands between
 * frames here; a frame of any other kind stays for the reply's reader. */
static void nbss_drop_idle_keepalives(vhb_sock *c) {
  for (int i = 0; i < VHB_NBSS_IDLE_KEEPALIVES; i++) {
    unsigned char h[VHB_NBSS_HDR];
    if (vhb_sock_peek(c, h, sizeof h) != (int)sizeof h) return;
    if (h[0] != VHB_NBSS_KEEP_ALIVE || vhb_nbss_length(h) != 0) return;
    if (vhb_sock_read(c, h, sizeof h, 0) != (int)sizeof h) return;
  }
}

int vhb_nbss_write(vhb_sock *c, const unsigned char *p, size_t n) {
  if (n > VHB_NBSS_MAX || (n && !p)) return -1;
  nbss_drop_idle_keepalives(c);
  unsigned char h[(size_t)VHB_NBSS_HDR + NBSS_ONE_SEND_MAX];
  vhb_nbss_header(h, n);
  if (n <= NBSS_ONE_SEND_MAX) {
    if (n) memcpy(h + VHB_NBSS_HDR, p, n);
    const int r = vhb_sock_write(c, h, VHB_NBSS_HDR + n);
    /* A logon request carries its responses: no copy stays behind. */
    vhb_util_wipe(h, sizeof h);
    return r;
  }
  if (vhb_sock_write(c, h, VHB_NBSS_HDR) != 0) return -1;
  return vhb_sock_write(c, p, n);
}

/* The one deadline of a reply: every read of it, keep-alives and pieces
 * included, waits only for what is left until `at`; the session's time-out
 * is kept for the words of a failure. */
struct nbss_deadline {
  long long at;
  int timeout_ms;
};

/* Up to want bytes into dst before the deadline: the count, or an error
 * code with the text set (fail_text names a failed read). */
static int nbss_recv(vhb_sock *c, unsigned char *dst, size_t want, const nbss_deadline &dl,
                     const char *fail_text, size_t *got) {
  long long left = dl.at - vhb_now_ms();
  if (left < 0) left = 0;
  const int r = vhb_sock_read(c, dst, want, left > INT32_MAX ? INT32_MAX : (int)left);
  if (r == 0) return vhb_fail(VHSMB1C_E_NETWORK, "the server closed the connection");
  if (r == -2)
    return vhb_fail(VHSMB1C_E_NETWORK, "no reply within the time-out of %d ms", dl.timeout_ms);
  if (r < 0 || (size_t)r > want) return vhb_fail(VHSMB1C_E_NETWORK, "%s", fail_text);
  *got = (size_t)r;
  return 0;
}

/* Reads one whole header, whatever pieces TCP delivers it in; 0 with its
 * type and length or an error code. */
static int nbss_header(vhb_sock *c, const nbss_deadline &dl, unsigned *type, size_t *len) {
  unsigned char h[VHB_NBSS_HDR];
  size_t got = 0;
  while (got < VHB_NBSS_HDR) {
    size_t k = 0;
    const int r = nbss_recv(c, h + got, VHB_NBSS_HDR - got, dl, "no NBSS header from the peer", &k);
    if (r != 0) return r;
    got += k;
  }
  *type = h[0];
  *len = vhb_nbss_length(h);
  return 0;
}

/* The header of the reply. Servers send keep-alives (type 0x85, no body) to
 * idle clients, Samba every 300 s by default, so some may wait in the
 * stream before the reply: up to VHB_NBSS_MAX_KEEPALIVES are skipped, and
 * one zero-length session message. Every other frame is refused. */
static int nbss_reply_header(vhb_sock *c, const nbss_deadline &dl, size_t *len) {
  int keepalives = 0, empty_seen = 0;
  for (;;) {
    unsigned type = 0;
    size_t n = 0;
    const int r = nbss_header(c, dl, &type, &n);
    if (r != 0) return r;
    if (type == VHB_NBSS_KEEP_ALIVE && n == 0 && keepalives < VHB_NBSS_MAX_KEEPALIVES) {
      keepalives++;
      continue;
    }
    if (type != VHB_NBSS_SESSION_MESSAGE)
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

/* Room in b for n bytes and the NUL after them, keeping what b holds. A
 * block given up is wiped first: replies carry logon tokens. 0 or an error
 * code. */
static int nbss_room(vhb_buf *b, size_t n) {
  if (b->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  if (b->p && b->cap > n) return 0;
  /* n is at most VHB_NBSS_MAX, so the doubling cannot overflow. */
  size_t cap = b->cap ? b->cap : NBSS_FIRST_CAP;
  while (cap <= n) cap *= 2;
  char *p = static_cast<char *>(malloc(cap));
  if (!p) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  if (b->p) {
    memcpy(p, b->p, b->n + 1);
    vhb_util_wipe(b->p, b->cap);
    free(b->p);
  } else {
    b->n = 0;
    p[0] = '\0';
  }
  b->p = p;
  b->cap = cap;
  return 0;
}

/* Reads exactly n bytes into dst in slices, all before the reply's
 * deadline: a server that drips its reply cannot stretch it. 0 or an error
 * code. */
static int nbss_fill(vhb_sock *c, unsigned char *dst, size_t n, const nbss_deadline &dl) {
  size_t got = 0;
  while (got < n) {
    const size_t want = n - got < (size_t)VHB_READ_SLICE ? n - got : (size_t)VHB_READ_SLICE;
    size_t k = 0;
    const int r = nbss_recv(c, dst + got, want, dl, "read failed", &k);
    if (r != 0) return r;
    got += k;
  }
  return 0;
}

/* Reads the next n bytes of the message onto the end of b, straight into
 * its memory. 0 or an error code. */
static int nbss_read_exact(vhb_sock *c, vhb_buf *b, size_t n, const nbss_deadline &dl) {
  int r = nbss_room(b, b->n + n);
  if (r != 0) return r;
  r = nbss_fill(c, reinterpret_cast<unsigned char *>(b->p) + b->n, n, dl);
  if (r != 0) return r;
  b->n += n;
  b->p[b->n] = '\0';
  return 0;
}

/* The reply's first bytes decide whether its data block goes to the sink:
 * when place allows, rep keeps the bytes before `at` and the rest of the
 * message is read into sink->buf, so the data is never copied through rep
 * (only head bytes already read past `at` are moved). */
static int nbss_read_sunk(vhb_sock *c, vhb_buf *rep, vhb_sink *sink, size_t total,
                          const nbss_deadline &dl) {
  const size_t head = total < (size_t)VHB_SINK_HEAD ? total : (size_t)VHB_SINK_HEAD;
  int r = nbss_read_exact(c, rep, head, dl);
  if (r != 0) return r;
  size_t at = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(rep->p);
  if (sink->place(sink, p, head, total, &at) != 0 || !sink->buf || at >= total ||
      total - at > sink->cap)
    return nbss_read_exact(c, rep, total - head, dl);
  size_t have = 0;
  if (at > head) {
    r = nbss_read_exact(c, rep, at - head, dl);
    if (r != 0) return r;
  } else {
    have = head - at;
    if (have) memcpy(sink->buf, rep->p + at, have);
    rep->n = at;
    rep->p[at] = '\0';
  }
  r = nbss_fill(c, sink->buf + have, total - at - have, dl);
  if (r != 0) return r;
  sink->got = total - at;
  sink->at = at;
  return 0;
}

int vhb_nbss_exchange(vhb_sock *c, const unsigned char *req, size_t rn, vhb_buf *rep,
                      vhb_sink *sink, int timeout_ms, long long from_ms) {
  if (!c) return vhb_fail(VHSMB1C_E_NETWORK, "no transport installed");
  const nbss_deadline dl = {(from_ms ? from_ms : vhb_now_ms()) + (timeout_ms > 0 ? timeout_ms : 0),
                            timeout_ms};
  /* An empty request sends nothing at all and only collects a reply. */
  if (rn) {
    if (rn > VHB_NBSS_MAX)
      return vhb_fail(VHSMB1C_E_LIMIT, "frame larger than %u bytes", (unsigned)VHB_NBSS_MAX);
    if (vhb_nbss_write(c, req, rn) != 0) return vhb_fail(VHSMB1C_E_NETWORK, "write failed");
  }
  size_t total = 0;
  const int r = nbss_reply_header(c, dl, &total);
  if (r != 0) return r;
  if (total > VHB_NBSS_MAX)
    return vhb_fail(VHSMB1C_E_LIMIT, "the peer announced a %zu-byte frame", total);
  rep->n = 0;
  if (rep->p) rep->p[0] = '\0';
  if (sink && sink->place && sink->buf && sink->cap) return nbss_read_sunk(c, rep, sink, total, dl);
  return nbss_read_exact(c, rep, total, dl);
}
