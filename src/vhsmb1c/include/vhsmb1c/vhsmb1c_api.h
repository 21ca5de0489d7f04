/* The exported layer's interface for the host adapters (and its own files):
 * the hold an exported call takes on a session, the kept JSON text, the
 * settings reader, a table's session made like the default one, the one
 * join of a share's folder with a path, and the view of a session's listing
 * with the one item writer of every listing text. Sessions are an
 * incomplete type here; what needs the engine record is in
 * exported_internal.h. */
#ifndef VHSMB1C_API_INTERNAL_H
#define VHSMB1C_API_INTERNAL_H

#include <stddef.h>

#include "velkanor-io.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"

/* The session the calls without a session argument use. */
vhsmb1c_sess *vhb_default_sess(void);

/* An exported call's hold on a session: finds it live (the default session,
 * or one in the registry of sessions vhsmb1c_sess_new made and free has not
 * ended), takes its lock, gives a fresh record its time-out and marks the
 * call's start (vhb_call_begin, where a deadline counts from). At its end
 * the text of a failure during the call becomes the session's last error
 * text, and the lock is let go. A null or dead session is refused with
 * VHSMB1C_E_ARG and the text set; get() is then null. */
class vhb_hold {
 public:
  explicit vhb_hold(vhsmb1c_sess *s);
  ~vhb_hold();
  vhb_hold(const vhb_hold &) = delete;
  vhb_hold &operator=(const vhb_hold &) = delete;
  vhsmb1c_sess *get() const { return s_; }

 private:
  vhsmb1c_sess *s_;
  int ref_;
  unsigned serial_;
};

/* Runs the default session's first-call set-up and marks a call's start,
 * without keeping its lock (tests that set up g_s by hand use it). */
void vhb_ensure(void);

/* Takes ownership of a freshly built text for the held session S: releases
 * the previously kept one, keeps this one and returns it; a null text is
 * kept as null and "" returned. vhb_keep does so for the default session. */
const char *vhb_sess_keep(vhsmb1c_sess *S, char *text);
const char *vhb_keep(char *text);

/* Longest URL and settings "Path" (bytes, NUL excluded); default local port. */
enum {
  VHB_URL_MAX = 1024,
  VHB_SETTINGS_PATH_MAX = 1025,
  VHB_DEFAULT_LOCAL_PORT = 8137,
};

/* The connection values read from the host's settings JSON. */
struct vhb_settings {
  char host[VHB_HOST_CAP];
  int port;
  char domain[VHB_DOMAIN_CAP];
  char user[VHB_USER_CAP];
  char pass[VHB_PASS_CAP];
  char path[VHB_PATH_CAP];
  int local_port;
  int sign_mode;  /* VHSMB1C_SIGNING_*, or -1 when the settings name none */
  int reconnect;  /* reconnect attempts (0 to VHB_MAX_RECONNECT), or -1 for none */
  int read_ahead; /* read-ahead bytes (0 to VHB_MAX_READ_AHEAD), or -1 for none */
  int extsec;     /* ExtendedSecurity: 1 on, 0 off, or -1 for none */
};

/* Reads the settings object into *out (cleared first; port 0, local port
 * 8137, sign_mode -1, reconnect, read_ahead and extsec -1): the one reader
 * of vhsmb1c_connect_json, the content handler and the folder backend. 0,
 * or VHSMB1C_E_ARG with the error text naming the first problem and its
 * key. Of two equal keys the first counts. Touches no session state. The
 * caller wipes out->pass when done. */
int vhb_settings_parse(const char *json, vhb_settings *out);
/* Connects session s as vhsmb1c_sess_connect_json does with settings read
 * by vhb_settings_parse: their signing setting for this connect (or the
 * session's vhsmb1c_sess_set_signing one), their local port kept once logged
 * on. A session call: it takes the hold itself. vhb_settings_connect uses
 * the default session. */
int vhb_settings_connect_sess(vhsmb1c_sess *s, const vhb_settings *st);
int vhb_settings_connect(const vhb_settings *st);

/* Whether mode is one of the VHSMB1C_SIGNING_* values. */
int vhb_signing_mode_ok(int mode);
/* vhsmb1c_sess_connect on the held session S with the signing setting
 * sign_mode (a VHSMB1C_SIGNING_* value) for this one connection. */
int vhb_connect_signing(vhsmb1c_sess *S, const char *host, int port, const char *domain,
                        const char *user, const char *pass, int sign_mode);

/* A new session with the transport selection, signing setting, time-out,
 * deadline, reconnect, read-ahead and extended-security settings the
 * default session has now (the default session is only read).
 * When that selection is sockets and `instead` is not null, the new session
 * posts through the host record `instead`. Null, with the error text set,
 * when no session can be made. */
vhsmb1c_sess *vhb_session_like_default(const velkanor_io *instead);

/* The one join of a share argument ("Share" or "Share/folder", either
 * separator) with a caller's path below it: the share's name into name
 * (1 to VHB_SHARE_NAME_MAX bytes, valid UTF-8) and folder/path, normalised
 * once by vhb_vpath, into rel. A null or empty path is the folder itself.
 * 0, or VHSMB1C_E_ARG (VHSMB1C_E_BUFFER for a small rel) with the text set. */
int vhb_share_path(const char *share, const char *path, char *name, size_t name_cap, char *rel,
                   size_t rel_cap);

/* ---- the listing view ---------------------------------------------------------
 * A session's last folder listing, read under the caller's hold on it. Its
 * texts stay in the session's records until the session's next listing,
 * reset or free. */
struct vhb_list_view {
  const char *share;  /* the share it was made on */
  const char *folder; /* share-relative and normalised; "" for the share's root */
  size_t folder_len;
  size_t count; /* visible entries */
};
/* One visible entry; name (name_len bytes) is NUL-terminated. */
struct vhb_list_item {
  const char *name;
  size_t name_len;
  long long size;     /* -1 for a folder */
  long long mtime_ms; /* -1 when the server gives none */
  int folder;
  int hidden;
};
/* From now on a stat on the held session S that lists the path's parent
 * folder (on a server without the path query) leaves S's listing as it is,
 * so that a table's pages keep their texts; otherwise that listing becomes
 * the session's. */
void vhb_list_keep_on_stat(vhsmb1c_sess *S);
/* Connects the held session S to the tree of `share` ahead of its first
 * use, so that a table's first page costs its search alone. 0, or the
 * failing code with the text set; a caller may leave a failure for that
 * first use to report. */
int vhb_tree_ahead(vhsmb1c_sess *S, const char *share);
/* The held session S's listing: 0 with *v, or -1 when S has made none
 * since its last reset. */
int vhb_list_view_get(vhsmb1c_sess *S, vhb_list_view *v);
/* Visible entry i of the held session S's listing: 0 with *out, or -1. */
int vhb_list_item_get(vhsmb1c_sess *S, size_t i, vhb_list_item *out);
/* The entry's share-relative path ("folder/name", the name alone at the
 * share's root) into out: its length, or -1 (out "") when it does not fit. */
int vhb_list_item_path(const vhb_list_view *v, const vhb_list_item *it, char *out, size_t cap);

/* How vhb_list_item_write writes an item. */
enum vhb_json_style : int;
struct vhb_item_form {
  vhb_json_style style; /* the escaping of its strings (vhb_json.h) */
  int hidden;           /* ends with "hidden" (the listing texts) */
  const char *locator;  /* ends with this "locator" when not null */
  /* 0, or the length at which the item stops: an item whose text with its
   * "hidden" member would take cap bytes or more is not written. */
  size_t cap;
};
/* Appends the entry (its path from view v) as one compact object:
 * {"name","path","folder","size","mtime_ms"} and the members form f adds.
 * 0, or -1 with nothing appended when f's cap stops it; a memory failure
 * shows in b->oom. The listing text, the item texts and the content
 * handler's listings are all written by it. */
int vhb_list_item_write(vhb_buf *b, const vhb_list_view *v, const vhb_list_item *it,
                        const vhb_item_form *f);

#endif
