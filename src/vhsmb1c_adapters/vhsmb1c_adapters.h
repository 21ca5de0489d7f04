/* Host adapters: the content handler ("SMBCIFS") and the folder backend
 * ("smb1"), built on the exported interface, the transport save/restore pair
 * and the engine's listing records. Holds what the adapter files share with
 * each other and their tests. */
#ifndef VHSMB1C_ADAPTERS_H
#define VHSMB1C_ADAPTERS_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_json.h"
#include "vhsmb1c.h"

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
int h_to_vhrch(int code);
/* The same for a call on a folder or file name the host gave: a name the
 * library refuses (VHSMB1C_E_ARG: not UTF-8, "." or "..", too long, no
 * share) names nothing on the server, VHRCH_E_NOTFOUND, as in the folder
 * backend; VHSMB1C_E_ARG from the settings stays VHRCH_E_CONFIG. */
int h_name_to_vhrch(int code);
/* Copies s with its NUL into out when it fits whole in cap bytes: 0, else
 * VHRCH_E_BUFFER with out untouched. */
int h_put_out(const char *s, char *out, int cap);
/* Writes {"error": msg} ("error" for a null msg) under the output rule and
 * returns rc. */
int h_put_err(int rc, const char *msg, char *out, int cap);

/* The per-call transport scope: begin saves the selection (and installs the
 * library's canned fake record when the host hands it over while sockets
 * are selected); end drops the session and puts the selection back. */
void h_scope_begin(const velkanor_io *io);
void h_scope_end(void);
/* Copies the thread's last error text, closes the scope and writes the
 * error reply with that text: the text survives the disconnect. Returns rc. */
int h_fail_scoped(int rc, char *out, int cap);

/* Opens the scope and connects from the settings. 0 with the session logged
 * on and the scope open; otherwise the error reply is written, the scope is
 * closed and a negative result returned. */
int h_setup(const velkanor_io *io, const char *settings, char *out, int cap);
/* Host and port the last h_setup connected to. */
const char *h_host(void);
int h_port(void);

/* "smb1://host/[port]/share/path" (share null: "smb1://host/[port]/path"),
 * the port segment empty for port 0; cut at cap bytes (cap > 0). */
void h_locator(char *buf, size_t cap, const char *host, int port, const char *share,
               const char *path);
/* Reads a locator back: after "smb1://host/", a decimal or empty segment is
 * the port and is skipped; the next segment (1 to 81 bytes, ended by "/") is
 * the share, the rest the file path. 0 with both copied, -1 otherwise (also
 * when either does not fit its buffer). */
int h_locator_read(const char *loc, char *share, size_t share_cap, char *file, size_t file_cap);

/* A new source identifier, 36 lower-case characters in the version-4 UUID
 * layout, into out (at least 37 bytes). */
void h_new_id(char *out);

int h_validate(const velkanor_io *io, const char *settings, char *out, int cap);
int h_list(const velkanor_io *io, const char *settings, const char *folder, char *out, int cap);
int h_stream(const velkanor_io *io, const char *settings, const char *entry, char *out, int cap);

/* ---- folder backend ------------------------------------------------------- */

enum {
  F_SHARE_CAP = 82,
  F_PATH_CAP = 1026,
  F_CURSOR_CAP = 32,
  F_HOST_CAP = 256,
};

/* One entry of the backend's cached listing; its name and path stand
 * NUL-terminated in the cache's text arena. */
struct f_entry {
  size_t name_off;
  size_t path_off;
  long long size;     /* -1 when absent */
  long long mtime_ms; /* -1 when absent */
  int folder;
};

struct f_context {
  int open;
  char share[F_SHARE_CAP];
  /* The cached listing of list_path (a folder, or the share list). */
  int listed;
  char list_path[F_PATH_CAP];
  vhb_vec<f_entry> list;
  vhb_buf list_text;
  char cursor[F_CURSOR_CAP];
  char *strs[3]; /* name, path and locator of the last stat (owned) */
  /* The session's host and port, taken when the open succeeded. */
  char host[F_HOST_CAP];
  int port;
};
extern f_context f_ctx;

/* Library code -> backend result. */
int f_to_vhffa(int code);
/* The same for a call on a path the host gave (VHSMB1C_E_ARG: a name that
 * names nothing, VHFFA_E_NOTFOUND) and for the connection from the
 * configuration (VHSMB1C_E_ARG: VHFFA_E_CONFIG), as in the content handler. */
int f_name_to_vhffa(int code);
int f_config_to_vhffa(int code);
/* True for null, "" and "/". */
int f_is_root(const char *p);
void f_clear_stat(f_context *c);
void f_drop_list(f_context *c);
/* The path inside the backend's share: the normalised rest when the path
 * begins with "share/", else the path as given. 0, or the library's code
 * (text set) when it is refused. */
int f_remainder_of(const f_context *c, const char *path, char *rem, size_t cap, bool *prefixed);

int f_list(void *ctx, const char *path, vhffa_page *pg);
int f_stat(void *ctx, const char *path, vhffa_item *out);
int f_locator(void *ctx, const char *path, char *out, size_t n);

#endif
