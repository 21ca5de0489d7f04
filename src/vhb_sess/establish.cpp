/* Which transport the next connection uses, building it into the session,
 * and turning an installed transport into a logged-on session: connect,
 * NEGOTIATE, logon, with one fresh connection for an anonymous identity the
 * server refused. */
#include <stdio.h>
#include <string.h>

#include "vhb_net/vhb_net.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

int g_mode = MODE_SOCK;
const velkanor_io *g_io = nullptr;

enum { ES_DEFAULT_PORT = 445 };

int vhb_transport_rebuild(void) {
  /* A table still installed owns a context; replacing it would leak it. */
  if (g_s.io.ctx && g_s.io.close) g_s.io.close(g_s.io.ctx);
  memset(&g_s.io, 0, sizeof g_s.io);
  switch (g_mode) {
    case MODE_IO:
      return vhb_net_io_from_velkanor(&g_s.io, g_io);
    case MODE_FAKE:
      return vhb_net_io_fake(&g_s.io);
    default:
      return vhb_net_io_socket(&g_s.io);
  }
}

/* Connects the installed transport; again says whether this is the retry. */
static int es_connect(int again) {
  const int port = g_s.port ? g_s.port : ES_DEFAULT_PORT;
  if (g_s.io.connect(g_s.io.ctx, g_s.host, port, g_s.timeout_ms) == 0) return 0;
  /* The transport's own words become part of ours. */
  char why[VHB_ERR_CAP];
  snprintf(why, sizeof why, "%s", vhb_error());
  if (again)
    return vhb_fail(VHSMB1C_E_NETWORK, "cannot reconnect to %.200s:%d (%.200s)", g_s.host, port,
                    why);
  return vhb_fail(VHSMB1C_E_NETWORK, "cannot connect to %.200s:%d (%.200s)", g_s.host, port, why);
}

int vhb_sess_ensure(void) {
  /* A broken connection is not up, logged on or not; only a new connect
   * (which drops it first) brings the session back. */
  if (g_s.broken) return vhb_sess_lost();
  if (g_s.authenticated) return 0;
  if (!g_s.io.connect) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  int rc = es_connect(0);
  if (rc != 0) return rc;
  for (int attempt = 0;; attempt++) {
    g_s.connected = 1;
    rc = do_negotiate();
    if (rc != 0) {
      sess_reset();
      return rc;
    }
    rc = do_session_setup();
    if (rc == 0) return 0;
    sess_reset();
    /* Servers that refuse an anonymous logon on a connection sometimes
     * accept it on a fresh one; a named identity is not retried. */
    if (rc != VHSMB1C_E_AUTH || !g_s.guest || attempt > 0) return rc;
    if (vhb_transport_rebuild() != 0)
      return vhb_fail(VHSMB1C_E_NOMEM, "cannot rebuild the transport");
    rc = es_connect(1);
    if (rc != 0) return rc;
  }
}

int vhb_dbg_negotiate(void) {
  return do_negotiate();
}

int vhb_dbg_session_setup(void) {
  return do_session_setup();
}
