/* vhffa: the host's folder-backend records. The library's backend ("smb1")
 * keeps one session open from open to close and serves folder listings page
 * by page with numeric cursors (the index of the next entry), straight from
 * the server's search: the first page of a folder returns as soon as the
 * first search reply has arrived (with the entries it holds, up to the
 * page's size), and the next cursor goes on with the same search. A cursor
 * back to an earlier entry (or one whose search was closed) runs a fresh
 * search to that entry: right, only slower. At most 4 searches stay open
 * per backend; past that the least recently used is closed. A folder has no
 * entry bound. The share list at the root is fetched once and paged.
 *
 * Each table has its own context (`ctx`) and each context its own session,
 * made by `open` and freed by `close`: a backend never uses the default
 * session of the plain vhsmb1c_X calls, nor the session of another table or
 * of a content-handler call. At `open` its session takes the transport,
 * signing setting, time-out and deadline the default session has then
 * (vhsmb1c_use_io, vhsmb1c_use_fake, vhsmb1c_set_signing,
 * vhsmb1c_set_timeout, vhsmb1c_set_deadline); the settings' "Signing"
 * overrides the signing setting, as in vhsmb1c_connect_json. vhsmb1c_vhffa_backend returns the
 * library's one table; a host that wants a second backend at once (another
 * server, another share) makes a table with vhsmb1c_vhffa_backend_new and
 * frees it with vhsmb1c_vhffa_backend_free. One table is used by one thread
 * at a time (its texts live until its next call); different tables run in
 * parallel. */
#ifndef VHFFA_H
#define VHFFA_H

#include <stddef.h>

#ifndef VHSMB1C_API
#if defined(__GNUC__)
#define VHSMB1C_API __attribute__((visibility("default")))
#else
#define VHSMB1C_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the backend operations: 0 or one of the positive codes. */
typedef enum vhffa_result {
  VHFFA_OK = 0,
  VHFFA_E_NOSESSION = 2,
  VHFFA_E_NOTFOUND = 3,
  VHFFA_E_AUTH = 4,
  VHFFA_E_IO = 5,
  VHFFA_E_UNSUPPORTED = 6,
  VHFFA_E_CANCELLED = 7,
  VHFFA_E_CONFIG = 8,
  VHFFA_E_ARG = 9,
  VHFFA_E_NOMEM = 10
} vhffa_result;

/* Bits of vhffa_item.fields: which optional fields hold a value. */
#define VHFFA_FIELD_SIZE 0x01u
#define VHFFA_FIELD_MTIME 0x02u
#define VHFFA_FIELD_LOCATOR 0x20u

/* One folder entry, filled by `list` (in the host's array) and `stat`.
 * Texts are owned by the backend: listed names and paths live until the
 * next `list`, close or reopen; `stat` texts until the next `stat` or
 * close. */
typedef struct vhffa_item {
  unsigned int struct_size; /* set by the host; never written */
  unsigned int fields;      /* VHFFA_FIELD_* bits */
  const char *name;         /* display name */
  const char *path;         /* path to pass back to list, stat or locator */
  int is_folder;            /* 1 for a folder or share */
  int year;                 /* never written */
  long long size;           /* bytes, -1 when absent */
  long long mtime_ms;       /* last write, ms since 1970, -1 when absent */
  const char *title;        /* never written */
  const char *backend_id;   /* never written */
  const char *locator;      /* written only with VHFFA_FIELD_LOCATOR */
} vhffa_item;

/* One page request, owned by the host. `cursor` is null or "" for the first
 * page, else a `next_cursor` from an earlier page; `next_cursor` stays valid
 * until the next `list`. `count` may be below `cap` while `more` is 1 (a
 * first page holds what the first search reply brought). While *cancel
 * (when cancel is not null) is non-zero the listing stops with
 * VHFFA_E_CANCELLED, its search closed. */
typedef struct vhffa_page {
  unsigned int struct_size;   /* in: set by the host */
  const char *cursor;         /* in */
  vhffa_item *items;          /* in: the array to fill */
  size_t cap;                 /* in: items the array holds */
  size_t count;               /* out: items filled */
  int more;                   /* out: 1 when entries remain */
  const char *next_cursor;    /* out: cursor of the next page, or null */
  const volatile int *cancel; /* in: may be null */
} vhffa_page;

/* Folder-backend table; field order is part of the host ABI. Paths are
 * "share/folder/..." (either separator); null, "" and "/" are the root,
 * which lists the shares. */
typedef struct vhffa_backend {
  unsigned int struct_size;  /* size of this record in bytes */
  const char *id;            /* "smb1" */
  unsigned int capabilities; /* capability bits, interpreted by the host */
  void *ctx;                 /* backend context, passed to every operation */
  /* Connects with the configuration JSON (the connection settings, read as
   * vhsmb1c_connect_json reads them, with an optional "Path", or the
   * FullUrl's path, whose share the backend then works in). */
  int (*open)(void *ctx, const char *cfg);
  /* Fills one page of the listing of `path`. */
  int (*list)(void *ctx, const char *path, vhffa_page *pg);
  /* Describes one path (file, folder, share or root) into `out`. */
  int (*stat)(void *ctx, const char *path, vhffa_item *out);
  /* Copies the locator of a file into `out` of `n` bytes, NUL included;
   * VHFFA_E_ARG when it does not fit. */
  int (*locator)(void *ctx, const char *path, char *out, size_t n);
  /* Drops the session and releases the cached listing and texts. */
  void (*close)(void *ctx);
} vhffa_backend;

/* The library's folder-backend table (a vhffa_backend owned by the library),
 * as an untyped pointer; every call returns the same table. */
VHSMB1C_API const void *vhsmb1c_vhffa_backend(void);

/* A new folder-backend table (a vhffa_backend) with a context and session of
 * its own, not yet open; null, with the error text "out of memory", when it
 * cannot be made. */
VHSMB1C_API const void *vhsmb1c_vhffa_backend_new(void);

/* Closes a table made by vhsmb1c_vhffa_backend_new, as its `close` does,
 * and releases it; the table and its texts are gone afterwards. Null and
 * the table of vhsmb1c_vhffa_backend are left alone. */
VHSMB1C_API void vhsmb1c_vhffa_backend_free(const void *table);

#ifdef __cplusplus
}
#endif

#endif
