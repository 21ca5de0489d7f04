/* Host adapters: the content handler ("SMBCIFS") and the folder backend
 * ("smb1"), built on the exported interface only (vhsmb1c.h and the
 * exported layer's vhsmb1c/vhsmb1c_api.h: the hold, the settings reader, the
 * listing view and its item writer). Each backend context and each handler
 * call owns a session of its own; neither touches the default session.
 * Holds what the adapter files share with each other and their tests. */
#ifndef VHSMB1C_ADAPTERS_H
#define VHSMB1C_ADAPTERS_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"

/* ---- the tables' sessions -------------------------------------------------- */

/* A new session for a table, with the transport, signing setting, time-out
 * and deadline the default session has now (the default session is only
 * read).
 * When that transport is sockets and the host handed over the library's
 * canned fake record as `handed`, the session uses that record instead.
 * Null, with the error text set, when no session can be made. */
vhsmb1c_sess *vhb_adapt_sess_new(const velkanor_io *handed);
/* Frees *s (which may be null) and sets it null; the thread's error text
 * stays what it was before, so a failure's text outlives its session. */
void vhb_adapt_sess_end(vhsmb1c_sess **s);

/* ---- content handler ------------------------------------------------------ */

/* Reply buffer sizes of the handler's texts (bytes, NUL included). */
enum {
  H_LOCATOR_CAP = 2112, /* locators and stream URLs, cut there */
  H_ITEM_CAP = 2368,    /* one listing entry's compact text, cut there */
  H_SHARE_CAP = 82,
  H_SUB_CAP = 1026,
  H_ID_LEN = 36,
};

/* Library code -> handler result. */
int vhb_rch_to_vhrch(int code);
/* The same for a call on a folder or file name the host gave: a name the
 * library refuses (VHSMB1C_E_ARG: not UTF-8, "." or "..", too long, no
 * share) names nothing on the server, VHRCH_E_NOTFOUND, as in the folder
 * backend; VHSMB1C_E_ARG from the settings stays VHRCH_E_CONFIG. */
int vhb_rch_name_to_vhrch(int code);
/* Copies s with its NUL into out when it fits whole in cap bytes: 0, else
 * VHRCH_E_BUFFER with out untouched. */
int vhb_rch_put_out(const char *s, char *out, int cap);
/* Writes {"error": msg} ("error" for a null msg) under the output rule and
 * returns rc. */
int vhb_rch_put_err(int rc, const char *msg, char *out, int cap);

/* One handler call: its own session (null once ended) and the host and
 * port its settings named, which its locators carry. */
struct vhb_rch_call {
  vhsmb1c_sess *s;
  char host[VHB_HOST_CAP];
  int port;
};
/* Ends the call: frees its session (logoff and disconnect included). Again
 * on an ended call does nothing. */
void vhb_rch_call_end(vhb_rch_call *c);
/* Ends the call and writes the error reply with the thread's last error
 * text, which outlives the session. Returns rc. */
int vhb_rch_call_fail(vhb_rch_call *c, int rc, char *out, int cap);

/* Reads the settings and connects a session of the call's own through the
 * transport vhb_adapt_sess_new picks for io. 0 with c->s logged on; otherwise the
 * error reply is written, the call ended and a negative result returned. */
int vhb_rch_setup(vhb_rch_call *c, const velkanor_io *io, const char *settings, char *out, int cap);

/* "smb1://host/[port]/share/path" (share null: "smb1://host/[port]/path"),
 * the port segment empty for port 0; cut at cap bytes (cap > 0). */
void vhb_adapt_locator(char *buf, size_t cap, const char *host, int port, const char *share,
                       const char *path);
/* Reads a locator back: after "smb1://host/", a decimal or empty segment is
 * the port and is skipped; the next segment (1 to 81 bytes, ended by "/") is
 * the share, the rest the file path. 0 with both copied, -1 otherwise (also
 * when either does not fit its buffer). */
int vhb_adapt_locator_read(const char *loc, char *share, size_t share_cap, char *file,
                           size_t file_cap);

/* A new source identifier, 36 lower-case characters in the version-4 UUID
 * layout, into out (at least 37 bytes). */
void vhb_rch_new_id(char *out);

int vhb_rch_validate(const velkanor_io *io, const char *settings, char *out, int cap);
int vhb_rch_list(const velkanor_io *io, const char *settings, const char *folder, char *out,
                 int cap);
int vhb_rch_stream(const velkanor_io *io, const char *settings, const char *entry, char *out,
                   int cap);

/* ---- folder backend ------------------------------------------------------- */

enum {
  F_SHARE_CAP = 82,
  F_PATH_CAP = 1026,
  F_CURSOR_CAP = 32,
};

/* Room of each block of the texts of one page (a path takes at most
 * VHB_ITEM_PATH_CAP bytes). */
enum { F_PATH_BLOCK = 65536 };
/* Folder searches one backend keeps open; past it the least recently used
 * one is closed, and a cursor into it starts a fresh search. */
enum { F_MAX_SEARCHES = 4 };
/* One open folder search: the library cursor, the host's path it lists,
 * its folder share-relative and normalised, the visible entries handed
 * out so far, whether the search has ended, and when it was last used. */
struct vhb_ffa_search {
  int cursor; /* 0: a free slot */
  int ended;
  size_t at;
  unsigned long long used;
  char path[F_PATH_CAP];
  char folder[F_PATH_CAP];
};
/* One backend's context: the `ctx` of its table. A table is used by one
 * thread at a time; two tables share nothing. */
struct vhb_ffa_context {
  /* The backend's session: made by open, freed by close; null while the
   * backend is not open. */
  vhsmb1c_sess *sess;
  char share[F_SHARE_CAP];
  /* The cached share list of the root (list_n shares, read from the
   * session's table). */
  int listed;
  int list_shares;
  size_t list_n;
  char list_path[F_PATH_CAP];
  /* The folder searches, and the stamp of the last use. */
  vhb_ffa_search searches[F_MAX_SEARCHES];
  unsigned long long stamp;
  /* The names and paths of the last page, in blocks kept for the next
   * page: block_at is the block being filled, block_used its bytes taken. */
  vhb_vec<char *> blocks;
  size_t block_at;
  size_t block_used;
  char cursor[F_CURSOR_CAP];
  char *strs[3]; /* name, path and locator of the last stat (owned) */
  /* The session's host and port, taken when the open succeeded. */
  char host[VHB_HOST_CAP];
  int port;
};

/* Library code -> backend result. */
int vhb_ffa_to_vhffa(int code);
/* The same for a call on a path the host gave (VHSMB1C_E_ARG: a name that
 * names nothing, VHFFA_E_NOTFOUND) and for the connection from the
 * configuration (VHSMB1C_E_ARG: VHFFA_E_CONFIG), as in the content handler. */
int vhb_ffa_name_to_vhffa(int code);
int vhb_ffa_config_to_vhffa(int code);
/* True for null, "" and "/". */
int vhb_ffa_is_root(const char *p);
void vhb_ffa_clear_stat(vhb_ffa_context *c);
void vhb_ffa_drop_list(vhb_ffa_context *c);
/* Ends the backend's folder searches (FIND_CLOSE2 where they are open). */
void vhb_ffa_end_searches(vhb_ffa_context *c);
/* The path inside the backend's share: what follows "share/" when the path
 * begins so, else the path as given, left for the exported call it goes to
 * to normalise. 0, or the library's code (text set) when it is refused. */
int vhb_ffa_remainder_of(const vhb_ffa_context *c, const char *path, char *rem, size_t cap,
                         bool *prefixed);

int vhb_ffa_list(void *ctx, const char *path, vhffa_page *pg);
int vhb_ffa_stat(void *ctx, const char *path, vhffa_item *out);
int vhb_ffa_locator(void *ctx, const char *path, char *out, size_t n);

#endif
