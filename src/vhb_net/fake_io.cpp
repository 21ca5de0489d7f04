/* The fake link: a vhb_io table that talks to the in-process fake SMB1
 * server without any I/O. Connecting only checks that the fake can answer;
 * each frame hands the request to the server's entry point and unframes its
 * NBSS-framed answer into the reply. */
#include <string.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhb_util/vhb_util.h"

/* The one host name the fake answers to, in any letter case. */
static const char FAKE_HOST[] = "fake";
enum { FAKE_MIN_FRAME = NBSS_HDR + 32 };
/* The fake does not consult the client address; this is what it is told. */
static const char FAKE_CLIENT_IP[] = "127.0.0.1";

const char *fake_answer(const unsigned char *req, size_t rn, vhb_buf *o, size_t *len) {
  vhb_fake_handle_frame(req, rn, o, FAKE_CLIENT_IP);
  if (o->oom) return "out of memory";
  if (o->n == 0) return "the fake server produced no reply";
  if (o->n < FAKE_MIN_FRAME) return "fake reply too short";
  /* The type byte is not read. */
  const size_t n = nbss_length(reinterpret_cast<const unsigned char *>(o->p));
  if (n > o->n - NBSS_HDR) return "fake NBSS length lies";
  *len = n;
  return nullptr;
}

static int fake_connect(void *ctx, const char *host, int port, int timeout_ms) {
  (void)ctx;
  (void)port;
  (void)timeout_ms;
  if (!host || vhb_casecmp(host, FAKE_HOST) != 0) {
    vhb_set_error("no fake server for %.200s", host ? host : "");
    return -1;
  }
  /* No tree: the caller's wording of the refused connect keeps whatever
   * reason was already recorded. */
  if (!vhb_fake_loaded()) return -1;
  /* A connection of its own: the fake forgets the one before. */
  vhb_fake_conn_reset();
  return 0;
}

/* The server hands over whole messages: the sink is never used. */
static int fake_frame(void *ctx, const unsigned char *req, size_t rn, vhb_buf *rep, vhb_sink *sink,
                      int timeout_ms, long long from_ms) {
  (void)ctx;
  (void)sink;
  (void)timeout_ms;
  (void)from_ms;
  vhb_buf o{};
  size_t len = 0;
  const char *why = fake_answer(req, rn, &o, &len);
  if (why) {
    const int code = o.oom ? VHSMB1C_E_NOMEM : VHSMB1C_E_PROTOCOL;
    vhb_buf_free(&o);
    return vhb_fail(code, "%s", why);
  }
  rep->n = 0;
  vhb_buf_put(rep, o.p + NBSS_HDR, len);
  vhb_buf_free(&o);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return 0;
}

static void fake_close(void *ctx) {
  (void)ctx;
}

int vhb_net_io_fake(vhb_io *io) {
  if (!io) return -1;
  memset(io, 0, sizeof *io);
  io->connect = fake_connect;
  io->frame = fake_frame;
  io->close = fake_close;
  return 0;
}
