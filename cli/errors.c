/* The tool's error texts: the library's words stay terse (a host shows its
 * own), so the tool says what happened in terms of the command line (the
 * host, the user, the path) and what to do, and keeps the library's text
 * after it for the detail. Every text in them is shown escaped, as the
 * library's may quote what a server sent. */
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "vhsmb1c.h"

static const struct target *g_target;
static int g_timeout_ms;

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

int cli_status_is(const char *name) {
  return strcmp(vhsmb1c_status_name(vhsmb1c_last_status()), name) == 0 ||
         strstr(vhsmb1c_last_error(), name) != NULL;
}

static int session_is_guest(void) {
  return strstr(vhsmb1c_session_json(), "\"guest\":true") != NULL;
}

/* The explanation of a failure into out, or "" when the library's text
 * says it best. `err` is the library's text. */
static void explain(char *out, size_t cap, int rc, const char *err, const char *path) {
  const struct target *t = g_target;
  const char *host = cli_shown(t ? t->host : "the server");
  const char *user = cli_shown(t && t->user[0] ? t->user : "");
  const char *share = cli_shown(t && t->share[0] ? t->share : path);
  path = cli_shown(path);
  out[0] = '\0';
  if (rc == VHSMB1C_E_UNSUPPORTED && strstr(err, "does not offer SMB1")) {
    snprintf(out, cap,
             "%s does not offer SMB1 (NT LM 0.12), and this client speaks only SMB1 "
             "(a Samba server needs 'server min protocol = NT1')",
             host);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "time-out")) {
    snprintf(out, cap, "%s did not answer within the time-out of %d ms (--timeout MS sets it)",
             host, g_timeout_ms);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "closed the connection")) {
    snprintf(out, cap, "%s closed the connection", host);
  } else if (rc == VHSMB1C_E_NETWORK && strstr(err, "cannot connect")) {
    snprintf(out, cap, "cannot reach %s (is the address right, and does it serve SMB on the port?)",
             host);
  } else if (cli_status_is("ACCESS_DENIED") || cli_status_is("ERRnoaccess")) {
    if (session_is_guest() && user[0])
      snprintf(out, cap,
               "access to %s is denied: the server made the logon of '%s' a guest logon (it did "
               "not accept the name and password), and guests may not use it",
               path[0] ? path : share, user);
    else if (session_is_guest())
      snprintf(out, cap,
               "access to %s is denied to the guest logon (give a user name in the URL, "
               "smb://USER@%s/...)",
               path[0] ? path : share, host);
    else
      snprintf(out, cap, "access to %s is denied to user '%s'", path[0] ? path : share, user);
  } else if (rc == VHSMB1C_E_AUTH && cli_status_is("LOGON_FAILURE")) {
    snprintf(out, cap, "%s refused the logon of '%s': a wrong user name or password", host,
             user[0] ? user : "guest");
  } else if (rc == VHSMB1C_E_AUTH) {
    snprintf(out, cap, "%s refused the logon of '%s'", host, user[0] ? user : "guest");
  } else if (cli_status_is("BAD_NETWORK_NAME")) {
    snprintf(out, cap, "there is no share named '%s' on %s (vhsmb1c shares lists them)", share,
             host);
  } else if (rc == VHSMB1C_E_NOTFOUND) {
    snprintf(out, cap, "'%s' was not found on %s", path, host);
  } else if (cli_status_is("NOT_A_DIRECTORY")) {
    snprintf(out, cap, "'%s' is a file, not a folder", path);
  } else if (cli_status_is("FILE_IS_A_DIRECTORY")) {
    snprintf(out, cap, "'%s' is a folder, not a file (get -r copies a folder)", path);
  }
}

int cli_fail(const char *what, int rc, const char *path) {
  char err[512];
  snprintf(err, sizeof err, "%s", vhsmb1c_last_error());
  char why[2048];
  if (!path) path = "";
  explain(why, sizeof why, rc, err, path);
  if (why[0])
    fprintf(stderr, "vhsmb1c: %s: %s (%s)", what, why, cli_shown(err));
  else if (path[0])
    fprintf(stderr, "vhsmb1c: %s: '%s': %s (%s)", what, cli_shown(path), cli_shown(err),
            vhsmb1c_strerror(rc));
  else
    fprintf(stderr, "vhsmb1c: %s: %s (%s)", what, cli_shown(err), vhsmb1c_strerror(rc));
  /* A status the library has no name for is worth its number. */
  if (strstr(err, "UNKNOWN")) fprintf(stderr, " (status 0x%08X)", vhsmb1c_last_status());
  fprintf(stderr, "\n");
  return EXIT_FAIL;
}
