/* Re-establishing a session whose connection was lost: the old connection
 * goes without a word to the server, a new one is connected, negotiated and
 * logged on from the kept key, and a logon of another kind than the lost
 * one is refused, so that a reconnect never turns a named or signed session
 * into a weaker one (or into another one) behind the caller's back. */
#include <stdio.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* What changed in the logon's kind, or null when nothing did. */
static const char *rc_kind_change(const vhb_sess *s, int was_guest, int was_signing) {
  if (s->guest_session && !was_guest) return "a guest logon for a named account";
  if (was_signing && !s->signing_on) return "an unsigned session where it signed";
  if (!was_signing && s->signing_on) return "a signed session where it did not sign";
  return nullptr;
}

int vhb_sess_reconnect(vhb_sess *s) {
  /* A connection lost inside the first logon had no kind yet to keep. */
  const int had_session = s->authenticated;
  const int was_guest = s->guest_session, was_signing = s->signing_on;
  vhb_sess_reset_conn(s);
  s->lost = 1;
  if (vhb_transport_rebuild(s) != 0)
    return vhb_fail(VHSMB1C_E_NOMEM, "cannot rebuild the transport");
  int rc = vhb_sess_ensure(s);
  const char *what = nullptr;
  /* A server that no longer offers signing to a session that requires it
   * fails the logon's own check; it is the same change of kind. */
  const unsigned sign_bits = VHB_SECMODE_SIGNATURES_ENABLED | VHB_SECMODE_SIGNATURES_REQUIRED;
  if (!had_session)
    what = nullptr;
  else if (rc == VHSMB1C_E_UNSUPPORTED && was_signing && s->sign_mode == VHSMB1C_SIGNING_REQUIRED &&
           !(s->security_mode & sign_bits))
    what = "an unsigned session where it signed";
  else if (rc == 0)
    what = rc_kind_change(s, was_guest, was_signing);
  if (what) {
    vhb_trace("[reconnect] refused: the server came back with %s", what);
    rc = vhb_fail(VHSMB1C_E_AUTH, "the server came back with %s; not reconnecting", what);
    vhb_sess_reset(s);
    return rc;
  }
  /* Only a connection that failed as a connection does is worth another
   * attempt; a refused logon is not tried again with the kept key (a
   * server counts failed logons against the account). */
  if (rc != 0 && rc != VHSMB1C_E_NETWORK) vhb_sess_reset(s);
  if (rc != 0) return rc;
  s->lost = 0;
  s->conn_gen++;
  s->reconnects++;
  return 0;
}
