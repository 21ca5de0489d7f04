/* The library's own velkanor_io record: it answers tunnel posts over a TCP
 * connection to the URL's host and port. An SMB1 server ties dialect, logon
 * and trees to one connection, so the record keeps its connection: a
 * NEGOTIATE starts a new one, later frames to the same server reuse it.
 * The static record keeps one connection in the library; each record made
 * by vhsmb1c_io_socket_new keeps its own, so sessions on different records
 * never drop each other's. A post holds its record's lock throughout. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_net/net_internal.h"
#include "vhb_util/vhb_util.h"

static const char SIO_URL_PREFIX[] = "smbrpc://";
enum { SIO_CMD_OFFSET = 4, SIO_PORT_DIGITS_MAX = 5 };
/* Time-out of the record's connect and exchanges: the host's post carries
 * none. */
enum { SIO_TIMEOUT_MS = 30000 };

/* The static record's kept connection; it lives as long as the library. */
sio_state g_sio_socket_state = {PTHREAD_MUTEX_INITIALIZER, {-1, {0}, 0}, {0}, 0, nullptr};

int sio_parse_url(const char *url, char *host, size_t hn, int *port) {
  if (!url || !host || !port || hn == 0) return -1;
  const size_t pl = sizeof SIO_URL_PREFIX - 1;
  if (strncmp(url, SIO_URL_PREFIX, pl) != 0) return -1;
  const char *a = url + pl;
  const char *slash = strchr(a, '/');
  if (!slash || slash == a) return -1;
  /* The last colon, so an unbracketed IPv6 address keeps its own colons. */
  const char *colon = nullptr;
  for (const char *p = a; p < slash; p++)
    if (*p == ':') colon = p;
  if (!colon) return -1;
  const char *h = a;
  size_t hl = (size_t)(colon - a);
  if (hl < 1 || hl >= hn) return -1;
  if (h[0] == '[') {
    if (hl < 2 || h[hl - 1] != ']') return -1;
    h++;
    hl -= 2;
    if (hl == 0) return -1;
  }
  /* Plain decimal digits only, up to the slash: no sign, no spaces, and no
   * overflow however long the text. */
  const char *d = colon + 1;
  size_t dl = (size_t)(slash - d);
  if (dl < 1 || dl > SIO_PORT_DIGITS_MAX) return -1;
  int v = 0;
  for (size_t i = 0; i < dl; i++) {
    if (d[i] < '0' || d[i] > '9') return -1;
    v = v * 10 + (d[i] - '0');
  }
  if (v < 1 || v > 65535) return -1;
  memcpy(host, h, hl);
  host[hl] = '\0';
  *port = v;
  return 0;
}

int sio_negotiate(const unsigned char *m, size_t n) {
  return n > SIO_CMD_OFFSET && m[SIO_CMD_OFFSET] == VHB_CMD_NEGOTIATE;
}

void sio_state_drop(sio_state *st) {
  sock_close(&st->sock);
  st->host[0] = '\0';
  st->port = 0;
  vhb_fake_conn_free(st->fc);
  st->fc = nullptr;
}

/* -1 with a copy of the current error text for the caller, who releases it
 * through free_buf. */
static int sio_fail(char **oe) {
  if (oe) *oe = strdup(vhb_error());
  return -1;
}

/* sio_post with st's lock held. */
static int sio_post_locked(sio_state *st, const char *url, const char *body, char **ob, long *code,
                           char **oe) {
  if (!ob) {
    vhb_set_error("no place for the reply body");
    return sio_fail(oe);
  }
  *ob = nullptr;
  char host[SIO_URL_HOST_CAP];
  int port = 0;
  if (sio_parse_url(url, host, sizeof host, &port) != 0) {
    vhb_set_error("bad smbrpc url");
    return sio_fail(oe);
  }
  /* The request may be a logon carrying its NTLMv2 response: wiped when done. */
  vhb_buf req = {};
  if (vhb_b64dec(body ? body : "", &req) != 0) {
    vhb_set_error(req.oom ? "out of memory" : "bad base64 body");
    vhb_buf_wipe_free(&req);
    return sio_fail(oe);
  }
  const unsigned char *m = reinterpret_cast<const unsigned char *>(req.p);
  /* A NEGOTIATE begins a new SMB1 session, which needs a new connection;
   * anything else continues the session on the connection to that server. */
  const bool negotiate = sio_negotiate(m, req.n) != 0;
  const bool same = st->sock.s != -1 && st->port == port && strcmp(st->host, host) == 0;
  if (negotiate || !same) {
    sio_state_drop(st);
    if (sock_connect(&st->sock, host, port, SIO_TIMEOUT_MS) != 0) {
      vhb_buf_wipe_free(&req);
      return sio_fail(oe);
    }
    memcpy(st->host, host, sizeof st->host);
    st->port = port;
  }
  vhb_buf rep = {};
  /* The stream path alone: the tunnel above dumps this frame already. */
  int r = nbss_exchange(&st->sock, m, req.n, &rep, nullptr, SIO_TIMEOUT_MS);
  vhb_buf_wipe_free(&req);
  if (r != 0) {
    /* The stream is in an unknown state (a partial frame may be pending):
     * the next post starts over. */
    sio_state_drop(st);
    vhb_buf_free(&rep);
    return sio_fail(oe);
  }
  char *text = vhb_b64enc(rep.p, rep.n);
  vhb_buf_free(&rep);
  if (!text) {
    vhb_set_error("out of memory");
    return sio_fail(oe);
  }
  *ob = text;
  if (code) *code = 200;
  return 0;
}

/* The static record has no ctx; one of its own (or a copy of it) points at
 * its state. */
static int sio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                    long *code, char **oe) {
  (void)ct;
  sio_state *st = ctx ? static_cast<sio_state *>(ctx) : &g_sio_socket_state;
  pthread_mutex_lock(&st->mu);
  const int r = sio_post_locked(st, url, body, ob, code, oe);
  pthread_mutex_unlock(&st->mu);
  return r;
}

int sio_get(void *ctx, const char *url, char **ob, long *code, char **oe) {
  (void)ctx;
  (void)url;
  (void)code;
  if (ob) *ob = nullptr;
  if (oe) *oe = strdup("smbrpc transport: GET is not used");
  return -1;
}

static void sio_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

static const velkanor_io g_sio_socket = {nullptr, sio_get, sio_post, sio_free};

const velkanor_io *vhb_velkanor_io_socket(void) {
  return &g_sio_socket;
}
