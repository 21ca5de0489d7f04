/* The library's own velkanor_io records: each post carries one
 * base64-encoded SMB1 message to smbrpc://host:port/frame, and the record
 * answers it from its peer (the TCP connection to that host and port, or
 * the in-process fake) with the base64 of the reply. An SMB1 server ties
 * dialect, logon and trees to one connection, so a record keeps its peer's
 * connection: a NEGOTIATE starts a new one, later frames reuse it. The
 * constant records keep one connection each in the library; each record of
 * vhb_canned_new keeps its own, so sessions on different records never
 * drop each other's. A post holds its record's lock throughout. */
#include <stdlib.h>
#include <string.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

static const char CN_URL_PREFIX[] = "smbrpc://";
enum { CN_PORT_DIGITS_MAX = 5 };

int vhb_canned_parse_url(const char *url, char *host, size_t hn, int *port) {
  if (!url || !host || !port || hn == 0) return -1;
  const size_t pl = sizeof CN_URL_PREFIX - 1;
  if (strncmp(url, CN_URL_PREFIX, pl) != 0) return -1;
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
  if (dl < 1 || dl > CN_PORT_DIGITS_MAX) return -1;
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

int vhb_canned_negotiate(const unsigned char *m, size_t n) {
  return n > VHB_HDR_CMD && m[VHB_HDR_CMD] == VHB_CMD_NEGOTIATE;
}

/* Lets the kept connection go. The caller holds st->mu. */
static void cn_drop_locked(vhb_canned_state *st) {
  if (st->conn) st->peer->close(st->conn);
  st->conn = nullptr;
  st->host[0] = '\0';
  st->port = 0;
}

/* -1 with a copy of the current error text for the caller, who releases it
 * through free_buf. */
static int cn_fail(char **oe) {
  if (oe) *oe = strdup(vhb_error());
  return -1;
}

/* vhb_canned_post with st's lock held. */
static int cn_post_locked(vhb_canned_state *st, const char *url, const char *body, char **ob,
                          long *code, char **oe) {
  if (!ob) {
    vhb_set_error("no place for the reply body");
    return cn_fail(oe);
  }
  *ob = nullptr;
  char host[VHB_CANNED_HOST_CAP];
  int port = 0;
  if (vhb_canned_parse_url(url, host, sizeof host, &port) != 0) {
    vhb_set_error("bad smbrpc url");
    return cn_fail(oe);
  }
  const vhb_canned_peer *peer = st->peer;
  if (peer->ready && peer->ready() != 0) return cn_fail(oe);
  /* The request may be a logon carrying its NTLMv2 response: wiped when done. */
  vhb_buf req{};
  if (vhb_b64dec(body ? body : "", &req) != 0) {
    vhb_set_error(req.oom ? "out of memory" : "bad base64 body");
    vhb_buf_wipe_free(&req);
    return cn_fail(oe);
  }
  const unsigned char *m = reinterpret_cast<const unsigned char *>(req.p);
  /* A NEGOTIATE begins a new SMB1 session, which needs a new connection;
   * anything else continues the session on the kept one, when it reaches
   * the URL's server. */
  const bool same =
      st->conn && (peer->any_address || (st->port == port && strcmp(st->host, host) == 0));
  if (vhb_canned_negotiate(m, req.n) || !same) {
    cn_drop_locked(st);
    if (peer->open(&st->conn, host, port) != 0) {
      st->conn = nullptr;
      vhb_buf_wipe_free(&req);
      return cn_fail(oe);
    }
    memcpy(st->host, host, sizeof st->host);
    st->port = port;
  }
  vhb_buf rep{};
  const int r = peer->answer(st->conn, m, req.n, &rep);
  vhb_buf_wipe_free(&req);
  if (r != 0) {
    /* The connection is in an unknown state (a partial frame may be
     * pending): the next post starts over. */
    cn_drop_locked(st);
    vhb_buf_free(&rep);
    return cn_fail(oe);
  }
  char *text = vhb_b64enc(rep.p, rep.n);
  vhb_buf_free(&rep);
  if (!text) {
    vhb_set_error("out of memory");
    return cn_fail(oe);
  }
  *ob = text;
  if (code) *code = 200;
  return 0;
}

int vhb_canned_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                    long *code, char **oe) {
  vhb_canned_state *st = static_cast<vhb_canned_state *>(ctx);
  if (!st) {
    if (ob) *ob = nullptr;
    vhb_set_error("no record state");
    return cn_fail(oe);
  }
  return vhb_canned_post_to(st, url, body, ct, ob, code, oe);
}

int vhb_canned_post_to(vhb_canned_state *st, const char *url, const char *body, const char *ct,
                       char **ob, long *code, char **oe) {
  (void)ct;
  pthread_mutex_lock(&st->mu);
  const int r = cn_post_locked(st, url, body, ob, code, oe);
  pthread_mutex_unlock(&st->mu);
  return r;
}

int vhb_canned_get(void *ctx, const char *url, char **ob, long *code, char **oe) {
  (void)ctx;
  (void)url;
  (void)code;
  if (ob) *ob = nullptr;
  if (oe) *oe = strdup("smbrpc transport: GET is not used");
  return -1;
}

void vhb_canned_free_buf(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

vhb_canned_state *vhb_canned_state_of(const velkanor_io *io) {
  /* Every record of the library's has these two operations and its state
   * in ctx. */
  if (!io || io->http_get != vhb_canned_get || io->free_buf != vhb_canned_free_buf || !io->ctx)
    return nullptr;
  vhb_canned_state *st = static_cast<vhb_canned_state *>(io->ctx);
  return st->self == io ? st : nullptr;
}

void vhb_canned_drop(const velkanor_io *io) {
  vhb_canned_state *st = vhb_canned_state_of(io);
  if (!st) return;
  pthread_mutex_lock(&st->mu);
  cn_drop_locked(st);
  pthread_mutex_unlock(&st->mu);
}

namespace {
/* A record with a state of its own: the host holds the whole block. */
struct cn_rec {
  velkanor_io io; /* first */
  vhb_canned_state st;
};
}  // namespace

velkanor_io *vhb_canned_new(const vhb_canned_peer *peer) {
  if (!peer) return nullptr;
  cn_rec *r = static_cast<cn_rec *>(calloc(1, sizeof *r));
  if (!r) return nullptr;
  if (pthread_mutex_init(&r->st.mu, nullptr) != 0) {
    free(r);
    return nullptr;
  }
  r->st.peer = peer;
  r->st.self = &r->io;
  r->io = {&r->st, vhb_canned_get, vhb_canned_post, vhb_canned_free_buf};
  return &r->io;
}

void vhb_canned_free(velkanor_io *io, const vhb_canned_peer *peer) {
  vhb_canned_state *st = vhb_canned_state_of(io);
  /* The constant records are not in a block of their own. */
  if (!st || st->peer != peer || st->is_static) return;
  cn_drop_locked(st);
  pthread_mutex_destroy(&st->mu);
  free(reinterpret_cast<cn_rec *>(io));
}
