/* The fake link: a vhb_io table that talks to the in-process fake SMB1
 * server without any I/O. Each table has a fake connection record of its
 * own: its connect checks that the fake can answer and starts a new record,
 * each frame hands the request to the server on that record and unframes its
 * NBSS-framed answer into the reply, and its close lets the record go. */
#include <stdlib.h>
#include <string.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhb_util/vhb_util.h"

/* The one host name the fake answers to, in any letter case. */
static const char FAKE_HOST[] = "fake";
enum { FAKE_MIN_FRAME = VHB_NBSS_HDR + 32 };

/* A table's context: its connection on the fake, null until the first
 * connect or frame. */
struct fakectx {
  vhb_fconn *c;
};

const char *fake_answer(vhb_fconn *c, const unsigned char *req, size_t rn, vhb_buf *o,
                        size_t *len) {
  vhb_fake_conn_handle(c, req, rn, o);
  if (o->oom) return "out of memory";
  if (o->n == 0) return "the fake server produced no reply";
  if (o->n < FAKE_MIN_FRAME) return "fake reply too short";
  /* The type byte is not read. */
  const size_t n = vhb_nbss_length(reinterpret_cast<const unsigned char *>(o->p));
  if (n > o->n - VHB_NBSS_HDR) return "fake NBSS length lies";
  *len = n;
  return nullptr;
}

static int fake_connect(void *ctx, const char *host, int port, int timeout_ms) {
  fakectx *f = static_cast<fakectx *>(ctx);
  (void)port;
  (void)timeout_ms;
  if (!host || vhb_casecmp(host, FAKE_HOST) != 0) {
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
static int fake_frame(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                      int timeout_ms, long long from_ms) {
  fakectx *f = static_cast<fakectx *>(ctx);
  (void)sink;
  (void)timeout_ms;
  (void)from_ms;
  if (!f) return vhb_fail(VHSMB1C_E_NETWORK, "no transport installed");
  /* Frames before any connect find a new connection, as after one. */
  if (!f->c) f->c = vhb_fake_conn_new_fixed();
  if (!f->c) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  vhb_buf o{};
  size_t len = 0;
  const char *why = fake_answer(f->c, req, rn, &o, &len);
  if (why) {
    const int code = o.oom ? VHSMB1C_E_NOMEM : VHSMB1C_E_PROTOCOL;
    vhb_buf_free(&o);
    return vhb_fail(code, "%s", why);
  }
  rep->n = 0;
  vhb_buf_put(rep, o.p + VHB_NBSS_HDR, len);
  vhb_buf_free(&o);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return 0;
}

static void fake_close(void *ctx) {
  fakectx *f = static_cast<fakectx *>(ctx);
  if (!f) return;
  vhb_fake_conn_free(f->c);
  free(f);
}

int vhb_net_io_fake(vhb_io *io) {
  if (!io) return -1;
  memset(io, 0, sizeof *io);
  fakectx *f = static_cast<fakectx *>(calloc(1, sizeof *f));
  if (!f) return -1;
  io->ctx = f;
  io->connect = fake_connect;
  io->frame = fake_frame;
  io->close = fake_close;
  return 0;
}
