/* The in-process fake server behind the transports: the fake branch of the
 * frame exchange, which hands each request to the server directly, and the
 * canned velkanor_io record whose posts the server answers, so the host
 * tunnel path runs without a network too. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"

enum { FK_NBSS_HDR = 4, FK_MIN_FRAME = 36 };
/* The fake does not consult the client address; this is what it is told. */
static const char FK_CLIENT_IP[] = "127.0.0.1";

/* Checks what the server produced: null with *len the announced message
 * length, or the reason it cannot be a reply. The type byte is not read. */
static const char *fk_check(const vhb_buf *o, size_t *len) {
  if (o->oom) return "out of memory";
  if (o->n == 0) return "the fake server produced no reply";
  if (o->n < FK_MIN_FRAME) return "fake reply too short";
  const unsigned char *p = reinterpret_cast<const unsigned char *>(o->p);
  const size_t n = ((size_t)p[1] << 16) | ((size_t)p[2] << 8) | p[3];
  if (n > o->n - FK_NBSS_HDR) return "fake NBSS length lies";
  *len = n;
  return nullptr;
}

/* Appends n bytes as they are to the file named by var (mode 0600 when
 * created); silent when unset or on error. */
static void fk_dump(const char *var, const void *p, size_t n) {
  const char *path = getenv(var);
  if (!path || !*path || !n) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return;
  const unsigned char *c = static_cast<const unsigned char *>(p);
  while (n) {
    const ssize_t k = write(fd, c, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    c += k;
    n -= (size_t)k;
  }
  close(fd);
}

int fake_frame(const unsigned char *req, size_t rn, vhb_buf *rep) {
  vhb_buf o{};
  vhb_fake_handle_frame(req, rn, &o, FK_CLIENT_IP);
  size_t len = 0;
  const char *why = fk_check(&o, &len);
  if (why) {
    const int code = o.oom ? VHSMB1C_E_NOMEM : VHSMB1C_E_PROTOCOL;
    vhb_buf_free(&o);
    return vhb_fail(code, "%s", why);
  }
  if (rn) fk_dump("VHSMB1C_DUMPREQ", req, rn);
  fk_dump("VHSMB1C_DUMPREP", o.p, o.n);
  rep->n = 0;
  vhb_buf_put(rep, o.p + FK_NBSS_HDR, len);
  vhb_buf_free(&o);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return 0;
}

/* -1 with the error text set and, for the caller, a copy it releases
 * through free_buf. */
static int fio_fail(char **oe, const char *why) {
  vhb_set_error("%s", why);
  if (oe) *oe = strdup(why);
  return -1;
}

int fio_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
             char **oe) {
  (void)ctx;
  (void)ct;
  if (!ob) return fio_fail(oe, "no place for the reply body");
  *ob = nullptr;
  /* The URL must be well formed; which host and port it names is moot. */
  char host[SIO_URL_HOST_CAP];
  int port = 0;
  if (parse_smb_url(url, host, sizeof host, &port) != 0) return fio_fail(oe, "bad smbrpc url");
  if (!vhb_fake_loaded()) return fio_fail(oe, "no fake tree loaded");
  vhb_buf req{};
  if (vhb_b64dec(body ? body : "", &req) != 0) {
    const int oom = req.oom;
    vhb_buf_free(&req);
    return fio_fail(oe, oom ? "out of memory" : "bad base64 body");
  }
  vhb_buf o{};
  vhb_fake_handle_frame(reinterpret_cast<const unsigned char *>(req.p), req.n, &o, FK_CLIENT_IP);
  vhb_buf_free(&req);
  size_t len = 0;
  const char *why = fk_check(&o, &len);
  if (why) {
    vhb_buf_free(&o);
    return fio_fail(oe, why);
  }
  char *text = vhb_b64enc(o.p + FK_NBSS_HDR, len);
  vhb_buf_free(&o);
  if (!text) return fio_fail(oe, "out of memory");
  *ob = text;
  if (code) *code = 200;
  return 0;
}

void fio_free(void *ctx, void *p) {
  (void)ctx;
  free(p);
}

const velkanor_io g_sio_fake = {nullptr, sio_get, fio_post, fio_free};

const velkanor_io *vhb_velkanor_io_fake(void) {
  return &g_sio_fake;
}

int vhb_io_own_face(const velkanor_io *io) {
  if (io && io == &g_sio_socket) return 1;
  if (io && io == &g_sio_fake) return 2;
  return 0;
}
