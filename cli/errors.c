/* The tool's error texts: the library's words stay terse (a host shows its
 * own), so the tool says what happened in terms of the command line (the
 * host, the user, the path) and what to do, and keeps the library's text
 * after it for the detail. Every text in them is shown escaped, as the
 * library's may quote what a server sent. Messages go out through one
 * lock, whole, so the threads of a parallel copy never mix their lines. */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "vhsmb1c.h"

static const struct target *g_target;
static int g_timeout_ms;

/* Standard error's lock, and whether a summed progress line shows. */
static pthread_mutex_t g_say_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_progress_shown;

static void say(int progress, const char *fmt, va_list ap) {
  pthread_mutex_lock(&g_say_lock);
  /* A progress line overwrites its predecessor itself. */
  if (g_progress_shown && !progress) fputs("\r\033[K", stderr);
  vfprintf(stderr, fmt, ap);
  g_progress_shown = progress;
  pthread_mutex_unlock(&g_say_lock);
}

void cli_say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say(0, fmt, ap);
  va_end(ap);
}

void cli_say_progress(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say(1, fmt, ap);
  va_end(ap);
}

void cli_context(const struct target *t, int timeout_ms) {
  g_target = t;
  g_timeout_ms = timeout_ms;
}

int cli_refuse(const char *fmt, const char *arg) {
  fprintf(stderr, "vhsmb1c: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, " (vhsmb1c --help tells the usage)\n");
  return EXIT_USAGE;
}

/* The text of the last failure on s, or of the thread's without one. */
static const char *last_error(vhsmb1c_sess *s) {
  return s ? vhsmb1c_sess_last_error(s) : vhsmb1c_last_error();
}

int cli_status_is(vhsmb1c_sess *s, const char *name) {
  const unsigned status = s ? vhsmb1c_sess_last_status(s) : vhsmb1c_last_status();
  const char *status_name = s ? vhsmb1c_sess_status_name(s, status) : vhsmb1c_status_name(status);
  return strcmp(status_name, name) == 0 || strstr(last_error(s), name) != NULL;
}

static int session_is_guest(vhsmb1c_sess *s) {
  return s && strstr(vhsmb1c_sess_session_json(s), "\"guest\":true") != NULL;
}

/* The explanation of a failure into out, or "" when the library's text
 * says it best. `err` is the library's text. */
static void explain(vhsmb1c_sess *s, char *out, size_t cap, int rc, const char *err,
                    const char *path) {
  const struct target *t = g_target;
  const char *host = cli_shown(t ? t->host : "the server");
  const char *user = cli_shown(t && t->user[0] ? t->user : "");
  const char *share = cli_shown(t && t->share[0] ? t->share : path);
  char port[16] = "";
  if (t && t->port) snprintf(port, sizeof port, ":%d", t->port);
  path = cli_shown(path);
  out[0] = '\0';
  if (rc == VHSMB1C_E_UNSUPPORTED && strstr(err, "does not offer SMB1")) {
    snprintf(out, cap,
             "%s does not offer SMB1 (NT LM 0.12), and this client speaks only SMB1 "
             "(a Samba server needs 'server min protocol = NT1')",
             host);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "reconnect attempts failed")) {
    snprintf(out, cap, "the connection to %s was lost and could not be made again", host);
  } else if (rc == VHSMB1C_E_AUTH && strstr(err, "not reconnecting")) {
    snprintf(out, cap,
             "the connection to %s was lost, and the server came back with another kind of "
             "logon, which is not used in its place",
             host);
  } else if (rc == VHSMB1C_E_NOTFOUND && strstr(err, "changed on the server")) {
    snprintf(out, cap, "'%s' changed on %s while the connection was lost; it was not read on", path,
             host);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "time-out")) {
    snprintf(out, cap, "%s did not answer within the time-out of %d ms (--timeout MS sets it)",
             host, g_timeout_ms);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "closed the connection")) {
    snprintf(out, cap, "%s closed the connection", host);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "cannot connect")) {
    snprintf(out, cap, "cannot reach %s (is the address right, and does it serve SMB on the port?)",
             host);
  } else if (strstr(err, "signs no logon without extended security")) {
    snprintf(out, cap,
             "%s did not sign the logon without extended security (--no-spnego; Samba signs "
             "none), and this session must sign; leave the option out",
             host);
  } else if (rc == VHSMB1C_E_AUTH && strstr(err, "refused a logon without extended security")) {
    if (cli_status_is(s, "LOGON_FAILURE"))
      snprintf(out, cap,
               "%s refused the logon of '%s': a wrong user name or password, or a server that "
               "refuses a logon without extended security (--no-spnego; try without it)",
               host, user[0] ? user : "guest");
    else
      snprintf(out, cap,
               "%s refused a logon without extended security (--no-spnego); leave the option "
               "out, or on Samba set 'raw NTLMv2 auth = yes'",
               host);
  } else if (cli_status_is(s, "ACCESS_DENIED") || cli_status_is(s, "ERRnoaccess")) {
    if (session_is_guest(s) && user[0])
      snprintf(out, cap,
               "access to %s is denied: the server made the logon of '%s' a guest logon (it did "
               "not accept the name and password), and guests may not use it",
               path[0] ? path : share, user);
    else if (session_is_guest(s))
      snprintf(out, cap,
               "access to %s is denied to the guest logon (give a user name in the URL, "
               "smb://USER@%s%s/...)",
               path[0] ? path : share, host, port);
    else
      snprintf(out, cap, "access to %s is denied to user '%s'", path[0] ? path : share, user);
  } else if (rc == VHSMB1C_E_AUTH && cli_status_is(s, "LOGON_FAILURE")) {
    snprintf(out, cap, "%s refused the logon of '%s': a wrong user name or password", host,
             user[0] ? user : "guest");
  } else if (rc == VHSMB1C_E_AUTH) {
    snprintf(out, cap, "%s refused the logon of '%s'", host, user[0] ? user : "guest");
  } else if (cli_status_is(s, "BAD_NETWORK_NAME")) {
    snprintf(out, cap, "there is no share named '%s' on %s (vhsmb1c shares lists them)", share,
             host);
  } else if (rc == VHSMB1C_E_NOTFOUND) {
    snprintf(out, cap, "'%s' was not found on %s", path, host);
  } else if (cli_status_is(s, "NOT_A_DIRECTORY")) {
    snprintf(out, cap, "'%s' is a file, not a folder", path);
  } else if (cli_status_is(s, "FILE_IS_A_DIRECTORY")) {
    snprintf(out, cap, "'%s' is a folder, not a file (get -r copies a folder)", path);
  }
}

int cli_fail(vhsmb1c_sess *s, const char *what, int rc, const char *path) {
  char err[512];
  snprintf(err, sizeof err, "%s", last_error(s));
  char why[2048];
  if (!path) path = "";
  explain(s, why, sizeof why, rc, err, path);
  /* A status the library has no name for is worth its number. */
  char number[32] = "";
  if (strstr(err, "UNKNOWN"))
    snprintf(number, sizeof number, " (status 0x%08X)",
             s ? vhsmb1c_sess_last_status(s) : vhsmb1c_last_status());
  if (why[0])
    cli_say("vhsmb1c: %s: %s (%s)%s\n", what, why, cli_shown(err), number);
  else if (path[0])
    cli_say("vhsmb1c: %s: '%s': %s (%s)%s\n", what, cli_shown(path), cli_shown(err),
            vhsmb1c_strerror(rc), number);
  else
    cli_say("vhsmb1c: %s: %s (%s)%s\n", what, cli_shown(err), vhsmb1c_strerror(rc), number);
  return EXIT_FAIL;
}
