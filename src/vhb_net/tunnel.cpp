/* The host HTTP tunnel: each SMB1 request is posted through the host's
 * velkanor_io record as base64 to "smbrpc://host:port/frame" and the body of
 * a 200 answer is the base64 reply. Every text the host hands back is
 * released through its free_buf (or free), on every path. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

static const char TIO_CT[] = "application/x-smb1-nbss+base64";
enum { TIO_URL_CAP = 320, TIO_DEFAULT_PORT = 445 };

/* The engine connects with the session's host and port before any frame;
 * they are kept here so the URL can be formed without the session record. */
struct tioctx {
  const velkanor_io *io;
  char host[VHB_HOST_CAP];
  int port;
  int connected;
};

static void tio_release(const velkanor_io *x, char *p) {
  if (!p) return;
  if (x->free_buf)
    x->free_buf(x->ctx, p);
  else
    free(p);
}

static int tio_connect(void *ctx, const char *host, int port, int timeout_ms) {
  (void)timeout_ms;
  tioctx *t = static_cast<tioctx *>(ctx);
  if (!t || !t->io || !t->io->http_post) {
    vhb_set_error("io without http_post");
    return -1;
  }
  size_t hl = host ? strlen(host) : 0;
  if (hl == 0 || hl >= sizeof t->host || port < 0 || port > 65535) {
    vhb_set_error("bad host or port");
    return -1;
  }
  memcpy(t->host, host, hl + 1);
  t->port = port;
  t->connected = 1;
  return 0;
}

static void tio_close(void *ctx) {
  tioctx *t = static_cast<tioctx *>(ctx);
  if (!t) return;
  /* The library's own canned records hold a connection (a TCP one, or one
   * on the fake) for the session this tunnel carried; that session is over
   * now. */
  vhb_canned_drop(t->io);
  free(t);
}

/* The host's post carries whole messages: the sink is never used. */
static int tio_frame(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                     int timeout_ms, long long from_ms) {
  (void)sink;
  (void)timeout_ms;
  (void)from_ms;
  char *ob = nullptr;
  long code = 0;
  char *oe = nullptr;
  tioctx *t = static_cast<tioctx *>(ctx);
  if (!t || !t->io || !t->io->http_post)
    return vhb_fail(VHSMB1C_E_NETWORK, "no transport installed");
  if (!t->connected) return vhb_fail(VHSMB1C_E_NETWORK, "tunnel used before connect");
  const velkanor_io *x = t->io;

  char url[TIO_URL_CAP];
  snprintf(url, sizeof url, "smbrpc://%s:%d/frame", t->host, t->port ? t->port : TIO_DEFAULT_PORT);
  char *body = vhb_b64enc(req, rn);
  if (!body) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  /* No time-out is passed: the host's facility decides how long to wait. */
  int rc = x->http_post(x->ctx, url, body, TIO_CT, &ob, &code, &oe);
  /* The text may carry a logon request and its NTLMv2 response. */
  vhb_util_wipe(body, strlen(body));
  free(body);
  tio_release(x, oe); /* never shown: the status below says what happened */

  if (rc != 0) {
    tio_release(x, ob);
    return vhb_fail(VHSMB1C_E_NETWORK, "transport failure");
  }
  if (code == 401 || code == 403) {
    tio_release(x, ob);
    return vhb_fail(VHSMB1C_E_AUTH, "transport refused credentials (HTTP %ld)", code);
  }
  if (code != 200) {
    tio_release(x, ob);
    return vhb_fail(VHSMB1C_E_NETWORK, "transport status %ld", code);
  }
  rep->n = 0;
  if (rep->p) rep->p[0] = '\0';
  const bool had_body = ob != nullptr;
  int dr = had_body ? vhb_b64dec(ob, rep) : -1;
  tio_release(x, ob);
  if (dr != 0) {
    if (had_body && rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    return vhb_fail(VHSMB1C_E_PROTOCOL, "transport returned a body that is not base64 NBSS");
  }
  /* The reply is checked as an SMB1 message by the engine, not here. */
  return 0;
}

int vhb_net_io_from_velkanor(vhb_io *io, const velkanor_io *xio) {
  if (!io || !xio || !xio->http_post) return vhb_fail(VHSMB1C_E_ARG, "io without http_post");
  memset(io, 0, sizeof *io);
  tioctx *t = static_cast<tioctx *>(calloc(1, sizeof *t));
  if (!t) return -1;
  t->io = xio;
  io->ctx = t;
  io->connect = tio_connect;
  io->frame = tio_frame;
  io->close = tio_close;
  return 0;
}
