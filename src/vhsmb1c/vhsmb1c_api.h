/* Internal helpers shared by the exported interface's files: the lazy
 * initialisation of the session record, the one kept JSON text, the settings
 * reader and the save/restore pair of the transport selection. */
#ifndef VHSMB1C_API_INTERNAL_H
#define VHSMB1C_API_INTERNAL_H

#include "vhb_sess/vhb_sess.h"

/* Zero-fills the session record (time-out 30000 ms) the first time any call
 * that touches the session runs; every call then marks its start there
 * (vhb_call_begin), where the deadline of a call that talks to the server
 * counts from. Each exported call runs it first. */
void vhb_ensure(void);

/* Takes ownership of a freshly built text: releases the previously kept one,
 * keeps this one and returns it; a null text is kept as null and "" returned. */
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
  int sign_mode; /* VHSMB1C_SIGNING_*, or -1 when the settings name none */
};

/* Reads the settings object into *out (cleared first; port 0, local port
 * 8137, sign_mode -1): the one reader of vhsmb1c_connect_json, the content
 * handler and the folder backend. 0, or VHSMB1C_E_ARG with the error text
 * naming the first problem and its key. Of two equal keys the first counts.
 * Touches no session state. The caller wipes out->pass when done. */
int vhb_settings_parse(const char *json, vhb_settings *out);
/* Connects as vhsmb1c_connect_json does with settings read by
 * vhb_settings_parse: their signing setting for this connect (or the
 * vhsmb1c_set_signing one), their local port kept once logged on. */
int vhb_settings_connect(const vhb_settings *st);

/* Whether mode is one of the VHSMB1C_SIGNING_* values. */
int vhb_signing_mode_ok(int mode);
/* vhsmb1c_connect with the signing setting sign_mode (a VHSMB1C_SIGNING_*
 * value) for this one connection. */
int vhb_connect_signing(const char *host, int port, const char *domain, const char *user,
                        const char *pass, int sign_mode);

/* Stores the current transport selection through the non-null pointers. */
void vhb_transport_peek(int *mode, const velkanor_io **io);
/* Puts back a selection taken by vhb_transport_peek without touching the
 * session: MODE_IO only with a record that has http_post, MODE_FAKE as it
 * is, anything else the socket transport. */
void vhb_transport_restore(int mode, const velkanor_io *io);

#endif
