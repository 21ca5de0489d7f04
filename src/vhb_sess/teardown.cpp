/* Ending a session: the local reset that forgets the connection, and the
 * drop that first disconnects the trees and logs off (signed while the
 * session signs; nothing is sent over a broken connection) and then resets. */
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_sess/vhb_sess.h"

void sess_reset(void) {
  if (g_s.io.ctx && g_s.io.close) g_s.io.close(g_s.io.ctx);
  memset(&g_s.io, 0, sizeof g_s.io);
  for (vhb_tree_slot &t : g_s.trees) t.used = 0;
  for (vhb_handle_slot &h : g_s.handles) h.used = 0;
  free(g_s.list.json);
  memset(&g_s.list, 0, sizeof g_s.list);
  g_s.uid = 0;
  g_s.have_type2 = 0;
  g_s.extsec = 0;
  vhb_wipe(g_s.session_key, sizeof g_s.session_key);
  /* The responses are the rest of a non-extended session's MAC key, and a
   * challenge belongs to the connection that sent it. */
  vhb_wipe(g_s.lm_resp, sizeof g_s.lm_resp);
  vhb_wipe(g_s.nt_resp, sizeof g_s.nt_resp);
  g_s.lm_len = g_s.nt_len = 0;
  memset(g_s.challenge, 0, sizeof g_s.challenge);
  g_s.have_challenge = 0;
  g_s.connected = 0;
  g_s.negotiated = 0;
  g_s.authenticated = 0;
  g_s.dialect_index = 0;
  g_s.next_mid = 0;
  g_s.n_trees = 0;
  g_s.n_handles = 0;
  g_s.ipc_tid = 0;
  g_s.broken = 0;
}

void vhb_sess_drop(void) {
  /* Failures are left in the error text and the remembered status; the
   * session goes either way. A broken connection (before or during the
   * drop) gets no more requests: each would only wait out the time-out.
   * The trees go first, while the UID they were connected under is valid. */
  for (vhb_tree_slot &t : g_s.trees) {
    if (!t.used || g_s.broken) continue;
    t.used = 0;
    (void)cmd_ok(VHB_CMD_TREE_DISCONNECT, nullptr, 0, nullptr, 0, t.tid, 1, "TREE_DISCONNECT");
  }
  if (g_s.authenticated && !g_s.broken)
    (void)cmd_ok(VHB_CMD_LOGOFF_ANDX, nullptr, 0, nullptr, 0, 0, 1, "LOGOFF");
  sess_reset();
}
