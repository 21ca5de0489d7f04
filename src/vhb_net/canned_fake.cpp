/* The canned velkanor_io record whose posts the in-process fake server
 * answers, so the host tunnel path runs without a network too, and telling
 * the library's own records from a host's. Like the socket record, it
 * takes a NEGOTIATE for the start of a new connection. */
#include <stdlib.h>
#include <string.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhb_util/vhb_util.h"

/* -1 with the error text set and, for the caller, a copy it releases
 * through free_buf. */
static int fio_fail(char **oe, const char *why) {
  vhb_set_error("%s", why);
  if (oe) *oe = strdup(why);
  return -1;
}

static int fio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                    long *code, char **oe) {
  (void)ctx;
  (void)ct;
  if (!ob) return fio_fail(oe, "no place for the reply body");
  *ob = nullptr;
  /* The URL must be well formed; which host and port it names is moot. */
  char host[SIO_URL_HOST_CAP];
  int port = 0;
  if (sio_parse_url(url, host, sizeof host, &port) != 0) return fio_fail(oe, "bad smbrpc url");
  if (!vhb_fake_loaded()) return fio_fail(oe, "no fake tree loaded");
  /* The request may be a logon carrying its NTLMv2 response: wiped when done. */
  vhb_buf req{};
  if (vhb_b64dec(body ? body : "", &req) != 0) {
    const int oom = req.oom;
    vhb_buf_wipe_free(&req);
    return fio_fail(oe, oom ? "out of memory" : "bad base64 body");
  }
  /* The tunnel has no connect: as the socket record does, a NEGOTIATE
   * starts a new connection, here the fake's in-process one. */
  if (sio_negotiate(reinterpret_cast<const unsigned char *>(req.p), req.n)) vhb_fake_conn_reset();
  vhb_buf o{};
  size_t len = 0;
  const char *why = fake_answer(reinterpret_cast<const unsigned char *>(req.p), req.n, &o, &len);
  vhb_buf_wipe_free(&req);
  if (why) {
    vhb_buf_free(&o);
    return fio_fail(oe, why);
  }
  char *text = vhb_b64enc(o.p + NBSS_HDR, len);
  vhb_buf_free(&o);
  if (!text) return fio_fail(oe, "out of memory");
  *ob = text;
  if (code) *code = 200;
  return 0;
}

static void fio_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

static const velkanor_io g_sio_fake = {nullptr, sio_get, fio_post, fio_free};

const velkanor_io *vhb_velkanor_io_fake(void) {
  return &g_sio_fake;
}

int vhb_io_own_face(const velkanor_io *io) {
  if (io && io == vhb_velkanor_io_socket()) return 1;
  if (io && io == &g_sio_fake) return 2;
  return 0;
}
