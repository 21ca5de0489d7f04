/* Listing cursors of the exported interface: a folder's entries handed out
 * as the server's search pages arrive, into the caller's array of records.
 * The number the caller gets is the cursor's slot plus one plus 16 times a
 * generation that steps on every begin in the process, so a number of an
 * ended cursor, of a dropped session or of another session names nothing. */

#include <atomic>

#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

std::atomic<unsigned> cu_generation;

int cu_number(vhsmb1c_sess *S, int slot) {
  return vhb_slot_number(&cu_generation, slot, VHB_MAX_CURSORS, S->c_number);
}

/* The slot of the open cursor c in S, or -1. */
int cu_slot(const vhsmb1c_sess *S, int c) {
  const int slot = vhb_number_slot(c, VHB_MAX_CURSORS, S->c_number);
  return slot >= 0 && S->s->cursors[slot] ? slot : -1;
}

int cu_begin(vhsmb1c_sess *S, const char *share, const char *path) {
  vhb_sess *g = S->s;
  char name[VHB_SHARE_CAP];
  char dir[VHB_PATH_CAP];
  unsigned tid = 0;
  int rc = vhb_share_tree(g, share, path, name, sizeof name, dir, sizeof dir, &tid);
  if (rc != 0) return rc;
  int slot = -1;
  rc = vhb_cursor_begin(g, tid, dir, &slot);
  if (rc != 0) return rc;
  return cu_number(S, slot);
}

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_sess_list_begin(vhsmb1c_sess *s, const char *share, const char *path) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  /* A first page cut by a lost connection is asked again on the new one. */
  return vhb_with_reconnect(s, [&]() { return cu_begin(s, share, path); });
}

VHSMB1C_API int vhsmb1c_sess_list_next(vhsmb1c_sess *s, int c, vhsmb1c_entry *out, int cap) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  const int slot = cu_slot(s, c);
  if (slot < 0) return vhb_fail(VHSMB1C_E_ARG, "bad listing cursor");
  if (!out || cap < 1) return vhb_fail(VHSMB1C_E_ARG, "bad entry array");
  vhb_sess *g = s->s;
  size_t first = 0;
  const int n = vhb_cursor_take(g, slot, (size_t)cap, &first);
  for (int i = 0; i < n; i++) {
    const vhb_item *it = vhb_cursor_entry(g, slot, first + (size_t)i);
    out[i].name = vhb_cursor_name(g, slot, it);
    out[i].size = it->size;
    out[i].mtime_ms = it->mtime_ms;
    out[i].folder = it->folder;
    out[i].hidden = it->hidden;
  }
  return n;
}

VHSMB1C_API int vhsmb1c_sess_list_more(vhsmb1c_sess *s, int c) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  const int slot = cu_slot(s, c);
  if (slot < 0) return vhb_fail(VHSMB1C_E_ARG, "bad listing cursor");
  return vhb_cursor_more(s->s, slot);
}

VHSMB1C_API int vhsmb1c_sess_list_cursor_skipped(vhsmb1c_sess *s, int c) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  const int slot = cu_slot(s, c);
  if (slot < 0) return vhb_fail(VHSMB1C_E_ARG, "bad listing cursor");
  return vhb_cursor_skipped(s->s, slot);
}

VHSMB1C_API void vhsmb1c_sess_list_end(vhsmb1c_sess *s, int c) {
  vhb_hold h(s);
  if (!h.get()) return;
  const int slot = cu_slot(s, c);
  if (slot >= 0) vhb_cursor_end(s->s, slot);
}

/* ---- the default session's forms ---- */

VHSMB1C_API int vhsmb1c_list_begin(const char *share, const char *path) {
  return vhsmb1c_sess_list_begin(vhb_default_sess(), share, path);
}

VHSMB1C_API int vhsmb1c_list_next(int c, vhsmb1c_entry *out, int cap) {
  return vhsmb1c_sess_list_next(vhb_default_sess(), c, out, cap);
}

VHSMB1C_API int vhsmb1c_list_more(int c) {
  return vhsmb1c_sess_list_more(vhb_default_sess(), c);
}

VHSMB1C_API int vhsmb1c_list_cursor_skipped(int c) {
  return vhsmb1c_sess_list_cursor_skipped(vhb_default_sess(), c);
}

VHSMB1C_API void vhsmb1c_list_end(int c) {
  vhsmb1c_sess_list_end(vhb_default_sess(), c);
}

}  // extern "C"
