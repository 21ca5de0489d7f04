/* Which transport the next connection uses, building it into the session,
 * and turning an installed transport into a logged-on session: connect,
 * NEGOTIATE, logon, with one fresh connection for an anonymous identity the
 * server refused. */
#include <stdio.h>
#include <string.h>

#include "vhb_net/vhb_net.h"
#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

enum { ES_DEFAULT_PORT = 445 };

int vhb_transport_rebuild(vhb_sess *s) {
  /* A table still installed owns a context; replacing it would leak it. */
  if (s->io.ctx && s->io.close) s->io.close(s->io.ctx);
  memset(&s->io, 0, sizeof s->io);
  switch (s->mode) {
    case VHB_MODE_IO:
      return vhb_net_io_from_velkanor(&s->io, s->host_io);
    case VHB_MODE_FAKE:
      return s->fake_link ? s->fake_link(&s->io) : -1;
    default:
      return vhb_net_io_socket(&s->io);
  }
}

/* Connects the installed transport; again says whether this is the retry. */
static int es_connect(vhb_sess *s, int again) {
  const int port = s->port ? s->port : ES_DEFAULT_PORT;
  const int wait = vhb_call_wait(s, vhb_now_ms());
  if (wait <= 0 && vhb_call_late(s)) return vhb_call_late_fail(s);
  if (s->io.connect(s->io.ctx, s->host, port, wait) == 0) return 0;
  /* A connect the deadline cut short ends the call with its words. */
  if (wait < s->timeout_ms && vhb_call_late(s)) return vhb_call_late_fail(s);
  /* The transport's own words become part of ours. */
  char why[VHB_ERR_CAP];
  snprintf(why, sizeof why, "%s", vhb_error());
  if (again)
    return vhb_fail(VHSMB1C_E_NETWORK, "cannot reconnect to %.200s:%d (%.200s)", s->host, port,
                    why);
  return vhb_fail(VHSMB1C_E_NETWORK, "cannot connect to %.200s:%d (%.200s)", s->host, port, why);
}

int vhb_sess_ensure(vhb_sess *s) {
  /* A broken connection is not up, logged on or not; only a new connect
   * (which drops it first) brings the session back. */
  if (s->broken) return vhb_sess_lost();
  if (s->authenticated) return 0;
  if (!s->io.connect) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  /* Refused before any connection: the anonymous logon has no key. */
  if (s->guest && s->sign_mode == VHSMB1C_SIGNING_REQUIRED)
    return vhb_fail(VHSMB1C_E_AUTH, "signing is required, and an anonymous logon cannot sign");
  int rc = es_connect(s, 0);
  if (rc != 0) return rc;
  for (int attempt = 0;; attempt++) {
    s->connected = 1;
    rc = vhb_negotiate(s);
    if (rc != 0) {
      vhb_sess_reset_conn(s);
      return rc;
    }
    rc = vhb_session_setup(s);
    if (rc == 0) return 0;
    vhb_sess_reset_conn(s);
    /* Servers that refuse an anonymous logon on a connection sometimes
     * accept it on a fresh one; a named identity is not retried. */
    if (rc != VHSMB1C_E_AUTH || !s->guest || attempt > 0) return rc;
    if (vhb_transport_rebuild(s) != 0)
      return vhb_fail(VHSMB1C_E_NOMEM, "cannot rebuild the transport");
    rc = es_connect(s, 1);
    if (rc != 0) return rc;
  }
}
