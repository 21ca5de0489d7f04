/* The fake's transports: the fake link, a vhb_io table that talks to the
 * in-process server without any I/O (each table has a connection record of
 * its own: its connect checks that the fake can answer and starts a new
 * record, each frame hands the request to the server on that record and
 * unframes its NBSS-framed answer into the reply, and its close lets the
 * record go), and the answer the canned fake record shares with it. */
#include <stdlib.h>
#include <string.h>

#include "fake_internal.h"
#include "vhb_util/vhb_util.h"

/* The one host name the fake answers to, in any letter case. */
static const char LK_HOST[] = "fake";
constexpr size_t LK_MIN_FRAME = (size_t)VHB_NBSS_HDR + VHB_HDR_LEN;

/* A table's context: its connection on the fake, null until the first
 * connect or frame. */
struct lk_ctx {
  vhb_fconn *c;
};

int vhb_fake_answer(vhb_fconn *c, const unsigned char *req, size_t rn, vhb_buf *rep) {
  vhb_buf o{};
  if (vhb_fake_conn_handle(c, req, rn, &o) != 0) {
    vhb_buf_free(&o);
    return vhb_fail(VHSMB1C_E_NETWORK, "the fake server closed the connection");
  }
  const char *why = nullptr;
  size_t n = 0;
  if (o.oom)
    why = "out of memory";
  else if (o.n == 0)
    why = "the fake server produced no reply";
  else if (o.n < LK_MIN_FRAME)
    why = "fake reply too short";
  /* The type byte is not read. */
  else if ((n = vhb_nbss_length(reinterpret_cast<const unsigned char *>(o.p))) > o.n - VHB_NBSS_HDR)
    why = "fake NBSS length lies";
  const int oom = o.oom;
  if (!why) {
    rep->n = 0;
    vhb_buf_put(rep, o.p + VHB_NBSS_HDR, n);
    if (rep->oom) why = "out of memory";
  }
  vhb_buf_free(&o);
  if (!why) return 0;
  return vhb_fail(oom || rep->oom ? VHSMB1C_E_NOMEM : VHSMB1C_E_PROTOCOL, "%s", why);
}

static int lk_connect(void *ctx, const char *host, int port, int timeout_ms) {
  lk_ctx *f = static_cast<lk_ctx *>(ctx);
  (void)port;
  (void)timeout_ms;
  if (!host || vhb_casecmp(host, LK_HOST) != 0) {
    vhb_set_error("no fake server for %.200s", host ? host : "");
    return -1;
  }
  /* No tree: the caller's wording of the refused connect keeps whatever
   * reason was already recorded. */
  if (!vhb_fake_loaded()) return -1;
  if (!f) {
    vhb_set_error("no transport installed");
    return -1;
  }
  /* A new connection: the one before ends. */
  vhb_fake_conn_free(f->c);
  f->c = vhb_fake_conn_new_fixed();
  if (!f->c) {
    vhb_set_error("out of memory");
    return -1;
  }
  return 0;
}

/* The server hands over whole messages: the sink is never used. */
static int lk_frame(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                    int timeout_ms, long long from_ms) {
  lk_ctx *f = static_cast<lk_ctx *>(ctx);
  (void)sink;
  (void)timeout_ms;
  (void)from_ms;
  if (!f) return vhb_fail(VHSMB1C_E_NETWORK, "no transport installed");
  /* Frames before any connect find a new connection, as after one. */
  if (!f->c) f->c = vhb_fake_conn_new_fixed();
  if (!f->c) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return vhb_fake_answer(f->c, req, rn, rep);
}

static void lk_close(void *ctx) {
  lk_ctx *f = static_cast<lk_ctx *>(ctx);
  if (!f) return;
  vhb_fake_conn_free(f->c);
  free(f);
}

int vhb_fake_link_io(vhb_io *io) {
  if (!io) return -1;
  memset(io, 0, sizeof *io);
  lk_ctx *f = static_cast<lk_ctx *>(calloc(1, sizeof *f));
  if (!f) return -1;
  io->ctx = f;
  io->connect = lk_connect;
  io->frame = lk_frame;
  io->close = lk_close;
  return 0;
}
