/* vhrch: the host's content-handler table. The library fills one table for the
 * runtime type "SMBCIFS"; each operation takes the host's JSON settings,
 * connects, does its work, disconnects and answers in JSON. Each call does
 * so on a session of its own, made and freed within the call: the default
 * session of the plain vhsmb1c_X calls and any folder backend's session are
 * never touched. The call's session takes the transport, signing setting,
 * time-out and deadline the default session has (vhsmb1c_use_io,
 * vhsmb1c_use_fake, vhsmb1c_set_signing, vhsmb1c_set_timeout,
 * vhsmb1c_set_deadline); when that transport is sockets and `io` is the
 * library's canned fake record (vhsmb1c_io_fake), the call uses that
 * record. */
#ifndef VHRCH_H
#define VHRCH_H

#include "velkanor-io.h"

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

/* Results of the handler operations: 0 or one of the negative codes. */
typedef enum vhrch_result {
  VHRCH_OK = 0,
  VHRCH_E_AUTH = -1,
  VHRCH_E_NOTFOUND = -2,
  VHRCH_E_RATE = -3,
  VHRCH_E_NETWORK = -4,
  VHRCH_E_PROTOCOL = -5,
  VHRCH_E_NOTSUPPORTED = -6,
  VHRCH_E_REFUSED_WRITE = -7,
  VHRCH_E_CONFIG = -8,
  VHRCH_E_BUFFER = -9
} vhrch_result;

/* Content-handler table; field order is part of the host ABI.
 * Every operation gets the host's I/O record `io` (may be null), the settings
 * as a NUL-terminated JSON text, and a reply buffer `out` of `cap` bytes. The
 * reply (a JSON text, or {"error": text} on failure) is copied into `out`
 * with its NUL only when it fits whole; otherwise `out` is left untouched and
 * VHRCH_E_BUFFER (or the failure's own code) is returned. */
typedef struct vhrch_handler {
  /* Runtime type the table serves: "SMBCIFS". */
  const char *runtime_type;
  /* Capability bits, interpreted by the host. */
  unsigned int caps;
  /* Connects with the settings and lists the shares; answers
   * {"RuntimeType":"SMBCIFS"} plus a new "ID" when the settings carry none. */
  int (*validate)(const velkanor_io *io, const char *settings, char *out, int cap);
  /* Lists `folder` (null, "" or "/" for the share list) as
   * {"path":...,"items":[...]}. */
  int (*list)(const velkanor_io *io, const char *settings, const char *folder, char *out, int cap);
  /* Answers {"url":...,"size":...} for the file described by the JSON
   * object `entry`. */
  int (*stream_url)(const velkanor_io *io, const char *settings, const char *entry, char *out,
                    int cap);
  /* Downloads are not offered: always VHRCH_E_NOTSUPPORTED. */
  int (*download)(const velkanor_io *io, const char *settings, const char *c, char *out, int cap);
} vhrch_handler;

/* The library's content-handler table (constant, owned by the library). */
VHSMB1C_API const vhrch_handler *vhrch_get(void);

/* The same table as an untyped pointer, for hosts that look it up by name. */
VHSMB1C_API const void *vhsmb1c_vhrch_handler(void);

#ifdef __cplusplus
}
#endif

#endif
