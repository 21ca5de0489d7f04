/* Internal helpers shared by the exported interface's files and the host
 * tables: the session object and the hold an exported call takes on it, the
 * kept JSON text, the settings reader, and the peek/restore pair of the
 * default session's transport selection (which the tests use). */
#ifndef VHSMB1C_API_INTERNAL_H
#define VHSMB1C_API_INTERNAL_H

#include <pthread.h>

#include "vhb_sess/vhb_sess.h"
#include "vhsmb1c.h"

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
  /* The name vhsmb1c_sess_stat hands out. */
  char stat_name[VHB_ITEM_NAME_MAX + 1];
  /* The signing setting of the connects to come (VHSMB1C_SIGNING_*). */
  int sign_setting;
  /* The number handed out for each handle slot's open. */
  int h_number[VHB_MAX_HANDLES];
  /* The text of this session's last failure, and the copy
   * vhsmb1c_sess_last_error hands out. */
  char err[VHB_ERR_CAP];
  char err_out[VHB_ERR_CAP];
  vhsmb1c_sess *prev, *next;
};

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
  int sign_mode; /* VHSMB1C_SIGNING_*, or -1 when the settings name none */
};

/* Reads the settings object into *out (cleared first; port 0, local port
 * 8137, sign_mode -1): the one reader of vhsmb1c_connect_json, the content
 * handler and the folder backend. 0, or VHSMB1C_E_ARG with the error text
 * naming the first problem and its key. Of two equal keys the first counts.
 * Touches no session state. The caller wipes out->pass when done. */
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
