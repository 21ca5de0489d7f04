/* The fake server as the listener's peer: a connection record per client
 * (a random server challenge and a UID of its own), its frames answered
 * under the fake's lock, so the fake is served over TCP exactly as a real
 * server is reached. */
#include "fake_internal.h"
#include "vhb_util/vhb_util.h"

static int sv_ready(void) {
  if (vhb_fake_loaded()) return 0;
  vhb_set_error("no fake tree loaded");
  return -1;
}

static void *sv_new(void) {
  return vhb_fake_conn_new();
}

static void sv_free(void *conn) {
  vhb_fake_conn_free(static_cast<vhb_fconn *>(conn));
}

static int sv_logged_on(const void *conn) {
  return vhb_fake_conn_logged_on(static_cast<const vhb_fconn *>(conn));
}

static int sv_answer(void *conn, const unsigned char *msg, size_t n, vhb_buf *out) {
  return vhb_fake_conn_frame(static_cast<vhb_fconn *>(conn), msg, n, out);
}

const vhb_serve_peer VHB_SERVE_FAKE = {VHB_FAKE_MAX_REQUEST, sv_ready, sv_new, sv_free,
                                       sv_logged_on,         sv_answer};

int vhb_fake_serve(int lfd, int max_conns, int idle_ms, const vhb_serve_opts *o,
                   volatile sig_atomic_t *stop) {
  return vhb_net_serve(lfd, max_conns, idle_ms, &VHB_SERVE_FAKE, o, stop);
}
