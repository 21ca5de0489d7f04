/* The canned record that carries tunnel posts over the library's own TCP
 * connection to the URL's host and port (exported to hosts as
 * vhsmb1c_io_socket), and records of its kind with a connection of their
 * own. */
#include <stdlib.h>

#include "net_internal.h"
#include "vhb_util/vhb_util.h"

/* Time-out of the record's connect and exchanges: the host's post carries
 * none. */
enum { CS_TIMEOUT_MS = 30000 };

static int cs_open(void **conn, const char *host, int port) {
  vhb_sock *c = static_cast<vhb_sock *>(calloc(1, sizeof *c));
  if (!c) {
    vhb_set_error("out of memory");
    return -1;
  }
  c->s = -1;
  if (vhb_sock_connect(c, host, port, CS_TIMEOUT_MS) != 0) {
    free(c);
    return -1;
  }
  *conn = c;
  return 0;
}

/* The stream path alone: the tunnel above dumps this frame already. */
static int cs_answer(void *conn, const unsigned char *req, size_t n, vhb_buf *rep) {
  return vhb_nbss_exchange(static_cast<vhb_sock *>(conn), req, n, rep, nullptr, CS_TIMEOUT_MS) == 0
             ? 0
             : -1;
}

static void cs_close(void *conn) {
  vhb_sock *c = static_cast<vhb_sock *>(conn);
  vhb_sock_close(c);
  free(c);
}

const vhb_canned_peer VHB_CANNED_SOCKET = {0, nullptr, cs_open, cs_answer, cs_close};

extern const velkanor_io g_cs_record;
/* The constant record's kept connection; it lives as long as the library. */
static vhb_canned_state g_cs_state = VHB_CANNED_STATE_INIT(&VHB_CANNED_SOCKET, &g_cs_record);
static int cs_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                   long *code, char **oe) {
  (void)ctx;
  return vhb_canned_post_to(&g_cs_state, url, body, ct, ob, code, oe);
}
const velkanor_io g_cs_record = {&g_cs_state, vhb_canned_get, cs_post, vhb_canned_free_buf};

const velkanor_io *vhb_canned_socket(void) {
  return &g_cs_record;
}
