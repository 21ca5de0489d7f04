/* File handles of the exported interface: a slot of the session's 64-entry
 * table holds the server's FID, its tree, the size and time seen at open,
 * and the share, path and kind that open it again after a reconnect.
 * The number the caller gets is the slot plus one plus 64 times a generation
 * that steps on every open in the process (whatever session), so a number
 * from a dropped session, one closed and its slot taken again, or one of
 * another session, names no open file of the session it is given to.
 * Reads are bounded by the size seen at open, and a read before it that gets
 * no data is an error, not the end of the file. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

int vhb_slot_number(std::atomic<unsigned> *gen, int slot, int slots, int *kept) {
  /* Generations 0 .. INT_MAX / slots - 1 keep every number a positive int. */
  const unsigned g = gen->fetch_add(1, std::memory_order_relaxed) % (unsigned)(INT_MAX / slots);
  kept[slot] = slot + 1 + slots * (int)g;
  return kept[slot];
}

int vhb_number_slot(int n, int slots, const int *kept) {
  if (n < 1) return -1;
  const int slot = (n - 1) % slots;
  return kept[slot] == n ? slot : -1;
}

namespace {

std::atomic<unsigned> h_generation;

int handle_number(vhsmb1c_sess *S, int slot) {
  return vhb_slot_number(&h_generation, slot, VHB_MAX_HANDLES, S->h_number);
}

/* The slot of the open file h names in S, or -1. */
int handle_slot(const vhsmb1c_sess *S, int h) {
  const int slot = vhb_number_slot(h, VHB_MAX_HANDLES, S->h_number);
  return slot >= 0 && S->s->handles[slot].used ? slot : -1;
}

int handle_get(const vhsmb1c_sess *S, int h, unsigned *fid, unsigned *tid, long long *size) {
  const int slot = handle_slot(S, h);
  if (slot < 0) return vhb_fail(VHSMB1C_E_ARG, "bad handle");
  const vhb_handle_slot &s = S->s->handles[slot];
  if (fid) *fid = s.fid;
  if (tid) *tid = s.tid;
  if (size) *size = s.size;
  return 0;
}

/* The handle's FID, tree and size recorded at open, and the bytes of
 * [off, off + len) before that size (0 at or past it), after the argument
 * checks. */
int handle_range(const vhsmb1c_sess *S, int h, long long off, const void *buf, int len,
                 unsigned *fid, unsigned *tid, long long *size_out, int *want) {
  long long size = 0;
  const int rc = handle_get(S, h, fid, tid, &size);
  if (rc != 0) return rc;
  if (off < 0 || len < 0 || (!buf && len != 0))
    return vhb_fail(VHSMB1C_E_ARG, "bad offset, length or buffer");
  const long long left = off < size ? size - off : 0;
  *want = left < len ? (int)left : len;
  *size_out = size;
  return 0;
}

/* The changed-file refusal of handle slot h. */
int handle_changed(const vhb_handle_slot &h) {
  return vhb_fail(VHSMB1C_E_NOTFOUND, "%s changed on the server while it was open", h.path);
}

/* The FID and tree of the open handle in slot, on the session's present
 * connection: a handle opened before a reconnect is opened again by name
 * (as its first open did) and must show the size and modification time the
 * first open saw; a file that changed or went is closed, the handle marked
 * dead and refused, so that bytes of another file are never read as its. */
int handle_fresh(vhsmb1c_sess *S, int slot, unsigned *fid, unsigned *tid) {
  vhb_sess *g = S->s;
  vhb_handle_slot &h = g->handles[slot];
  if (h.dead) return handle_changed(h);
  if (h.conn_gen != g->conn_gen) {
    if (!g->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
    unsigned t = 0, f = 0;
    long long size = 0, mtime = 0;
    int rc = vhb_tree_find_or_connect(g, h.share, &t);
    if (rc != 0) return rc;
    rc = vhb_create_file(g, t, h.path, h.kind, &f, &size, &mtime,
                         h.kind == VHB_OPEN_DIR ? "OPEN DIR" : "OPEN FILE");
    if (rc == VHSMB1C_E_NOTFOUND) {
      h.dead = 1;
      return handle_changed(h);
    }
    if (rc != 0) return rc;
    h.fid = f;
    h.tid = t;
    h.conn_gen = g->conn_gen;
    vhb_trace("[reconnect] reopened %s/%s", h.share, h.path);
    if (size != h.size || mtime != h.mtime_ms) {
      h.dead = 1;
      vhb_do_close(g, t, f);
      return handle_changed(h);
    }
  }
  *fid = h.fid;
  *tid = h.tid;
  return 0;
}

/* A read that starts before the size recorded at open and gets no data
 * there: the server ended the file early (a DataLength of 0, END_OF_FILE),
 * and a caller taking that for the end would keep a file cut short. */
int handle_short(long long at, long long size) {
  return vhb_fail(VHSMB1C_E_PROTOCOL,
                  "the server returned no data at offset %lld of a file of %lld bytes", at, size);
}

int h_open(vhsmb1c_sess *S, const char *share, const char *path) {
  vhb_sess *g = S->s;
  if (!g->authenticated) return vhb_fail(VHSMB1C_E_NOSESSION, "not connected");
  char name[VHB_SHARE_CAP], rel[VHB_PATH_CAP];
  /* With no path this checks the share's folder alone, whose faults come
   * first. */
  int rc = vhb_share_path(share, path, name, sizeof name, rel, sizeof rel);
  if (rc != 0) return rc;
  if (!path || !path[0]) return vhb_fail(VHSMB1C_E_ARG, "empty file path");

  unsigned tid = 0, fid = 0;
  long long size = 0, mtime = 0;
  rc = vhb_tree_find_or_connect(g, name, &tid);
  if (rc != 0) return rc;
  rc = vhb_create_file(g, tid, rel, VHB_OPEN_FILE, &fid, &size, &mtime, "OPEN FILE");
  if (rc != 0) return rc;

  for (int i = 0; i < VHB_MAX_HANDLES; i++) {
    vhb_handle_slot &s = g->handles[i];
    if (s.used) continue;
    memset(&s, 0, sizeof s);
    s.used = 1;
    s.fid = fid;
    s.tid = tid;
    s.size = size;
    s.mtime_ms = mtime;
    s.conn_gen = g->conn_gen;
    s.kind = VHB_OPEN_FILE;
    memcpy(s.share, name, sizeof s.share);
    memcpy(s.path, rel, sizeof s.path);
    g->n_handles++;
    return handle_number(S, i);
  }
  /* The server has opened the file already; it must not stay open there
   * for the rest of the session. */
  vhb_do_close(g, tid, fid);
  return vhb_fail(VHSMB1C_E_LIMIT, "too many open files (%d)", VHB_MAX_HANDLES);
}

int h_read_at(vhsmb1c_sess *S, int h, long long off, void *buf, int len) {
  unsigned fid = 0, tid = 0;
  long long size = 0;
  int want = 0;
  int rc = handle_range(S, h, off, buf, len, &fid, &tid, &size, &want);
  if (rc != 0) return rc;
  if (off >= size) return 0;
  /* A read is the same read again after a reconnect. */
  return vhb_with_reconnect(S, [&]() -> int {
    const int slot = handle_slot(S, h);
    if (slot < 0) return vhb_fail(VHSMB1C_E_ARG, "bad handle");
    rc = handle_fresh(S, slot, &fid, &tid);
    if (rc != 0) return rc;
    const int got = vhb_ahead_read(S->s, &S->s->handles[slot], off, buf, want);
    return got == 0 && want > 0 ? handle_short(off, size) : got;
  });
}

int h_read_full(vhsmb1c_sess *S, int h, long long off, void *buf, int len) {
  unsigned fid = 0, tid = 0;
  long long size = 0;
  int want = 0;
  int rc = handle_range(S, h, off, buf, len, &fid, &tid, &size, &want);
  if (rc != 0 || want == 0) return rc;
  unsigned char *out = static_cast<unsigned char *>(buf);
  /* The bytes that completed before a lost connection stay; only the rest
   * is asked for again. */
  size_t done = 0;
  return vhb_with_reconnect(S, [&]() -> int {
    const int slot = handle_slot(S, h);
    if (slot < 0) return vhb_fail(VHSMB1C_E_ARG, "bad handle");
    rc = handle_fresh(S, slot, &fid, &tid);
    if (rc != 0) return rc;
    size_t got = 0;
    const int r =
        vhb_read_span(S->s, tid, fid, off + (long long)done, out + done, (size_t)want - done, &got);
    done += got;
    if (r != 0) return r;
    if (done < (size_t)want) return handle_short(off + (long long)done, size);
    return (int)done;
  });
}

void h_close(vhsmb1c_sess *S, int h) {
  const int slot = handle_slot(S, h);
  if (slot < 0) return;
  vhb_handle_slot &s = S->s->handles[slot];
  const unsigned fid = s.fid, tid = s.tid;
  /* A dead handle is closed on the server already; one of an older
   * connection was never open on this one. */
  const int open_here = !s.dead && s.conn_gen == S->s->conn_gen;
  /* Its reads in flight are collected before the CLOSE goes out. */
  vhb_ahead_drop(S->s, &s);
  memset(&s, 0, sizeof s);
  S->s->n_handles--;
  if (open_here) vhb_do_close(S->s, tid, fid);
}

}  // namespace

extern "C" {

VHSMB1C_API int vhsmb1c_sess_open(vhsmb1c_sess *s, const char *share, const char *path) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  return vhb_with_reconnect(s, [&]() { return h_open(s, share, path); });
}

VHSMB1C_API long long vhsmb1c_sess_size(vhsmb1c_sess *s, int h) {
  vhb_hold hold(s);
  if (!hold.get()) return VHSMB1C_E_ARG;
  long long size = 0;
  const int rc = handle_get(s, h, nullptr, nullptr, &size);
  return rc != 0 ? rc : size;
}

VHSMB1C_API int vhsmb1c_sess_read_at(vhsmb1c_sess *s, int h, long long off, void *buf, int len) {
  vhb_hold hold(s);
  return hold.get() ? h_read_at(s, h, off, buf, len) : VHSMB1C_E_ARG;
}

VHSMB1C_API int vhsmb1c_sess_read_full(vhsmb1c_sess *s, int h, long long off, void *buf, int len) {
  vhb_hold hold(s);
  return hold.get() ? h_read_full(s, h, off, buf, len) : VHSMB1C_E_ARG;
}

VHSMB1C_API void vhsmb1c_sess_close(vhsmb1c_sess *s, int h) {
  vhb_hold hold(s);
  if (hold.get()) h_close(s, h);
}

VHSMB1C_API int vhsmb1c_sess_set_read_ahead(vhsmb1c_sess *s, int bytes) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (bytes < 0 || bytes > VHB_MAX_READ_AHEAD)
    return vhb_fail(VHSMB1C_E_ARG, "read-ahead of %d bytes (0 to %d)", bytes,
                    (int)VHB_MAX_READ_AHEAD);
  s->s->read_ahead = bytes;
  return 0;
}

VHSMB1C_API int vhsmb1c_set_read_ahead(int bytes) {
  return vhsmb1c_sess_set_read_ahead(vhb_default_sess(), bytes);
}

VHSMB1C_API int vhsmb1c_open(const char *share, const char *path) {
  return vhsmb1c_sess_open(vhb_default_sess(), share, path);
}

VHSMB1C_API long long vhsmb1c_size(int h) {
  return vhsmb1c_sess_size(vhb_default_sess(), h);
}

VHSMB1C_API int vhsmb1c_read_at(int h, long long off, void *buf, int len) {
  return vhsmb1c_sess_read_at(vhb_default_sess(), h, off, buf, len);
}

VHSMB1C_API int vhsmb1c_read_full(int h, long long off, void *buf, int len) {
  return vhsmb1c_sess_read_full(vhb_default_sess(), h, off, buf, len);
}

VHSMB1C_API void vhsmb1c_close(int h) {
  vhsmb1c_sess_close(vhb_default_sess(), h);
}

}  // extern "C"
