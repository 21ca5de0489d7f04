/* The reconnect point of the exported calls: an operation that failed with
 * the connection lost runs again on a re-established session while the
 * session's setting and the call's bounds allow; also the setting and the
 * counter of reconnects. */
#include <poll.h>
#include <stdio.h>

#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

/* Milliseconds the attempts of this call may still take: what is left of
 * the total and of the call's deadline, whichever is less. */
long long rc_left(const vhb_retry *r) {
  const vhb_sess *s = r->S->s;
  const long long now = vhb_now_ms();
  long long left = r->start_ms + VHB_RECONNECT_TOTAL_MS - now;
  if (s->deadline_ms > 0) {
    const long long dl = s->call_start_ms + s->deadline_ms - now;
    if (dl < left) left = dl;
  }
  return left;
}

int rc_exhausted(const vhb_retry *r, const char *why) {
  return vhb_fail(VHSMB1C_E_NETWORK,
                  "the connection was lost and %d reconnect attempts failed (%s)", r->attempts,
                  why);
}

}  // namespace

int vhb_retry_again(vhb_retry *r, int *rc) {
  vhb_sess *s = r->S->s;
  if (*rc >= 0 || !s->lost || s->reconnect_max <= 0) return 0;
  if (*rc != VHSMB1C_E_NETWORK && *rc != VHSMB1C_E_NOSESSION) return 0;
  /* A call out of time keeps its own words. */
  if (vhb_call_late(s)) return 0;
  if (r->attempts == 0) {
    r->start_ms = vhb_now_ms();
    r->pause_ms = VHB_RECONNECT_PAUSE_MS;
  }
  char why[VHB_ERR_CAP];
  snprintf(why, sizeof why, "%s", vhb_error());
  for (;;) {
    if (r->attempts >= s->reconnect_max) {
      *rc = rc_exhausted(r, why);
      return 0;
    }
    if (r->attempts > 0) {
      /* No attempt starts that the bounds would cut short in its pause. */
      if (rc_left(r) <= r->pause_ms) {
        *rc = rc_exhausted(r, why);
        return 0;
      }
      vhb_trace("[reconnect] waiting %d ms", r->pause_ms);
      (void)poll(nullptr, 0, r->pause_ms);
      r->pause_ms = r->pause_ms * 2 < VHB_RECONNECT_PAUSE_MAX_MS ? r->pause_ms * 2
                                                                 : VHB_RECONNECT_PAUSE_MAX_MS;
    } else if (rc_left(r) <= 0) {
      *rc = rc_exhausted(r, why);
      return 0;
    }
    r->attempts++;
    vhb_trace("[reconnect] the connection was lost (%s); attempt %d of %d", why, r->attempts,
              s->reconnect_max);
    const int rr = vhb_sess_reconnect(s);
    if (rr == 0) {
      vhb_trace("[reconnect] reconnected (reconnects: %lld)", s->reconnects);
      return 1;
    }
    snprintf(why, sizeof why, "%s", vhb_error());
    vhb_trace("[reconnect] attempt %d failed (%s)", r->attempts, why);
    /* Only a connection that failed as a connection does is tried again;
     * a refusal (the logon, the kind of session) is the call's answer. */
    if (rr != VHSMB1C_E_NETWORK || !s->lost || vhb_call_late(s)) {
      *rc = rr;
      return 0;
    }
  }
}

extern "C" {

VHSMB1C_API int vhsmb1c_sess_set_reconnect(vhsmb1c_sess *s, int max_attempts) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (max_attempts < 0 || max_attempts > VHB_MAX_RECONNECT)
    return vhb_fail(VHSMB1C_E_ARG, "%d reconnect attempts (0 to %d)", max_attempts,
                    (int)VHB_MAX_RECONNECT);
  s->s->reconnect_max = max_attempts;
  return 0;
}

VHSMB1C_API long long vhsmb1c_sess_reconnects(vhsmb1c_sess *s) {
  vhb_hold h(s);
  return h.get() ? s->s->reconnects : -1;
}

VHSMB1C_API int vhsmb1c_set_reconnect(int max_attempts) {
  return vhsmb1c_sess_set_reconnect(vhb_default_sess(), max_attempts);
}

VHSMB1C_API long long vhsmb1c_reconnects(void) {
  return vhsmb1c_sess_reconnects(vhb_default_sess());
}

}  // extern "C"
