/* Ending a session: the local resets that forget the connection (and with
 * the full one the handles, the listing, the cursors and the kept key too),
 * and the drop that first closes open searches, disconnects the trees and
 * logs off (signed while the session signs; nothing is sent over a broken
 * connection) and then resets. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "sess_internal.h"

void vhb_sess_reset_conn(vhb_sess *s) {
  if (s->io.ctx && s->io.close) s->io.close(s->io.ctx);
  vhb_ahead_forget_flight(s);
  /* The server's searches went with the connection. */
  vhb_cursors_lost(s);
  memset(&s->io, 0, sizeof s->io);
  for (vhb_tree_slot &t : s->trees) t.used = 0;
  s->uid = 0;
  s->have_type2 = 0;
  s->extsec = 0;
  vhb_wipe(s->session_key, sizeof s->session_key);
  /* The responses are the rest of a non-extended session's MAC key, and a
   * challenge belongs to the connection that sent it. */
  vhb_wipe(s->lm_resp, sizeof s->lm_resp);
  vhb_wipe(s->nt_resp, sizeof s->nt_resp);
  s->lm_len = s->nt_len = 0;
  memset(s->challenge, 0, sizeof s->challenge);
  s->have_challenge = 0;
  s->connected = 0;
  s->negotiated = 0;
  s->authenticated = 0;
  s->dialect_index = 0;
  s->next_mid = 0;
  s->n_trees = 0;
  s->ipc_tid = 0;
  s->broken = 0;
}

void vhb_sess_forget_key(vhb_sess *s) {
  vhb_wipe(s->ntv2_key, sizeof s->ntv2_key);
  s->have_key = 0;
}

void vhb_sess_reset(vhb_sess *s) {
  vhb_sess_reset_conn(s);
  for (vhb_handle_slot &h : s->handles) {
    vhb_ahead_drop(s, &h);
    memset(&h, 0, sizeof h);
  }
  s->n_handles = 0;
  vhb_listing_free(&s->list);
  vhb_cursors_free(s);
  s->lost = 0;
  vhb_sess_forget_key(s);
}

void vhb_sess_drop(vhb_sess *s) {
  /* Failures are left in the error text and the remembered status; the
   * session goes either way. A broken connection (before or during the
   * drop) gets no more requests: each would only wait out the time-out.
   * Open searches are closed first, then the trees, while the UID they
   * were connected under is valid. */
  if (!s->broken) vhb_cursors_end(s);
  for (vhb_tree_slot &t : s->trees) {
    if (!t.used || s->broken) continue;
    t.used = 0;
    (void)vhb_tree_disconnect(s, t.tid);
  }
  if (s->authenticated && !s->broken) (void)vhb_logoff(s);
  vhb_sess_reset(s);
}

void vhb_sess_clear(vhb_sess *s) {
  vhb_sess_reset(s);
  vhb_buf_free(&s->rep);
  /* All zeros is the empty record (its arrays included); assigning a fresh
   * one would put a 37 KB temporary on the stack in unoptimised builds. */
  memset(static_cast<void *>(s), 0, sizeof *s);
}
