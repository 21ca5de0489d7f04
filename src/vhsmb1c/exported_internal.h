/* What only the exported layer's own files (and their tests) see: the
 * session object with its engine record, and the peek/restore pair of the
 * default session's transport selection. The host adapters see a session as
 * an incomplete type and use the calls of vhsmb1c_api.h. */
#ifndef VHSMB1C_EXPORTED_INTERNAL_H
#define VHSMB1C_EXPORTED_INTERNAL_H

#include <pthread.h>

#include <atomic>

#include "vhb_sess/vhb_sess.h"
#include "vhsmb1c/vhsmb1c_api.h"

/* One session of the exported interface: the engine record and what the
 * exported layer keeps beside it. Every field but the registry links is read
 * and written only under `lock`, which each exported call holds from its
 * start to its end; the links, `refs` and `dead` also change only under the
 * registry's lock (sessions.cpp). The default session, which the calls
 * without a session argument use, has g_s for its record. */
struct vhsmb1c_sess {
  vhb_sess *s;
  pthread_mutex_t lock;
  int init; /* s was cleared and given its time-out */
  int dead; /* freed: a call that waited for the lock gives up */
  int refs; /* calls between their registry lookup and their release */
  /* The text vhsmb1c_sess_session_json and vhsmb1c_sess_item_json return. */
  char *kept;
  /* Where each item of the listing text s->list.json begins, written with
   * that text (so valid while it is): vhsmb1c_sess_item_json copies item i
   * out of it instead of writing it again. */
  vhb_vec<size_t> item_at;
  /* A stat that lists the parent folder leaves the listing as it was
   * (vhb_list_keep_on_stat). */
  int stat_keeps_list;
  /* The name vhsmb1c_sess_stat hands out. */
  char stat_name[VHB_ITEM_NAME_MAX + 1];
  /* The signing setting of the connects to come (VHSMB1C_SIGNING_*). */
  int sign_setting;
  /* The number handed out for each handle slot's open. */
  int h_number[VHB_MAX_HANDLES];
  /* The number handed out for each listing cursor's slot. */
  int c_number[VHB_MAX_CURSORS];
  /* The text of this session's last failure, and the copy
   * vhsmb1c_sess_last_error hands out. */
  char err[VHB_ERR_CAP];
  char err_out[VHB_ERR_CAP];
  vhsmb1c_sess *prev, *next;
};

/* ---- the numbers handed out for slots --------------------------------------
 * A handle or a listing cursor is named slot + 1 + slots * generation, the
 * generation counted by one counter per kind, shared by all sessions; each
 * session keeps the number handed out for each slot (kept[slot]). A number
 * can only equal the one kept for its own slot, which is free when it is
 * handed out again, so a wrapped generation never repeats a live number. */
int vhb_slot_number(std::atomic<unsigned> *gen, int slot, int slots, int *kept);
/* The slot whose kept number is n, or -1 (the caller checks the slot is in
 * use). */
int vhb_number_slot(int n, int slots, const int *kept);

/* ---- the reconnect point --------------------------------------------------
 * Every exported call that talks to the server runs its operation through
 * vhb_with_reconnect: when the operation fails because the connection was
 * lost (not refused) and the session's reconnect setting is above 0, the
 * session is re-established and the operation runs again, from where its
 * own state says it stands. The attempts of one call are bounded by the
 * setting, by VHB_RECONNECT_TOTAL_MS and by the call's deadline, with a
 * pause before each further attempt (VHB_RECONNECT_PAUSE_MS doubling up to
 * VHB_RECONNECT_PAUSE_MAX_MS). */
struct vhb_retry {
  vhsmb1c_sess *S;
  int attempts;
  int pause_ms;
  long long start_ms;
};
/* After the held session's operation returned rc: 1 when the session was
 * lost and has been re-established (run the operation again); else 0 with
 * *rc the call's result: as it was, a reconnect's refusal, or
 * VHSMB1C_E_NETWORK with "the connection was lost and N reconnect attempts
 * failed (<last reason>)" once the attempts are used up. */
int vhb_retry_again(vhb_retry *r, int *rc);
template <class Op>
int vhb_with_reconnect(vhsmb1c_sess *S, Op op) {
  vhb_retry r{S, 0, 0, 0};
  for (;;) {
    int rc = op();
    if (!vhb_retry_again(&r, &rc)) return rc;
  }
}

/* On a logged-on session, vhb_share_path's share name and folder path, then
 * the share's tree (connected now when it is not yet): 0 with *tid, or the
 * failing code with the text set. */
int vhb_share_tree(vhb_sess *g, const char *share, const char *path, char *name, size_t name_cap,
                   char *rel, size_t rel_cap, unsigned *tid);

/* Selects the fake link for engine session s's next connection. */
void vhb_select_fake(vhb_sess *s);

/* Stores the default session's transport selection through the non-null
 * pointers. */
void vhb_transport_peek(int *mode, const velkanor_io **io);
/* Puts back a selection taken by vhb_transport_peek without touching the
 * session: VHB_MODE_IO only with a record that has http_post, VHB_MODE_FAKE as it
 * is, anything else the socket transport. */
void vhb_transport_restore(int mode, const velkanor_io *io);

#endif
