/* The command-line tool's parts: the target of a command (its URL taken
 * apart, the password found), the error explanations, the listing commands,
 * the transfers and the fake server on a TCP port. Built on the public
 * header only. */
#ifndef VHSMB1C_CLI_H
#define VHSMB1C_CLI_H

#include <signal.h>
#include <stdio.h>

#include "vhsmb1c.h"

enum { HOST_CAP = 256, USER_CAP = 129, PASS_CAP = 257, DOM_CAP = 129, PATH_CAP = 1026 };

/* The time-out without --timeout, as the library's own. */
enum { DEFAULT_TIMEOUT_MS = 30000 };
/* Attempts each call makes to re-establish a lost connection (--reconnect
 * N, 0 with --no-reconnect): ten span about 18 s of pauses, long enough for
 * a file server's service to restart. */
enum { DEFAULT_RECONNECT = 10, RECONNECT_MAX = 16 };

/* serve's defaults and bounds: its port, connections at once (at most the
 * library's 1024), the idle time-out, and how many --fault options count. */
enum {
  SERVE_DEFAULT_PORT = 445,
  SERVE_DEFAULT_CONNS = 16,
  SERVE_MAX_CONNS = 1024,
  SERVE_DEFAULT_IDLE_MS = 300000,
  SERVE_MAX_FAULTS = 32
};

/* get -r -j: files copied at once at most (each over a session of its own),
 * and the files waiting for a free one. */
enum { JOBS_MAX = 8, JOBS_QUEUE_MAX = 64 };

/* Exit statuses: a failure, a mistake in the command line (nothing was
 * sent), a listing cut at the library's bound (what was listed is printed),
 * a tree copy that went on past entries it skipped or could not copy (each
 * named), an interrupted transfer (128 + SIGINT, as shells report it). */
enum {
  EXIT_FAIL = 1,
  EXIT_USAGE = 2,
  EXIT_TRUNCATED = 3,
  EXIT_INCOMPLETE = 4,
  EXIT_INTERRUPTED = 130
};

struct target {
  char host[HOST_CAP];
  int port;
  char user[USER_CAP];
  char pass[PASS_CAP];
  char domain[DOM_CAP];
  char path[PATH_CAP];  /* share/folder..., "" without a share */
  char share[HOST_CAP]; /* the share alone, "" without one */
  char rest[PATH_CAP];  /* below the share, "" for its root */
};

/* What the command line asked for: the tool's options and the command's. */
struct options {
  const char *fake;
  const char *domain;
  const char *password_file; /* "-": standard input */
  /* smbclient's forms: -U (the user and password kept in target.c), -A
   * FILE, -N, -p PORT, -L HOST (the URL of shares). */
  int user_given;
  const char *auth_file;
  int no_password;
  int conn_port; /* 0: none */
  const char *list_host;
  int timeout_ms;  /* for a connect and each reply */
  int deadline_ms; /* for each library call, 0: none */
  int signing;     /* a VHSMB1C_SIGNING_* value */
  int reconnect;   /* attempts per call after a lost connection, 0: none */
  int no_spnego;   /* log on without extended security */
  /* The first of the options above given (its name), which serve, serving
   * rather than connecting, refuses. */
  const char *client_option;
  int json, human, all;
  int recursive, resume;
  int jobs; /* get -r: files copied at once, 1..JOBS_MAX */
  long long off, len;
  int off_given, len_given; /* by --offset, --length */
  const char *dest;
  /* serve */
  const char *listen; /* null: 127.0.0.1 */
  int port;
  int max_conns;
  int idle_ms;
  const char *faults[SERVE_MAX_FAULTS]; /* NAME or NAME=V, in order */
  int n_faults;
};

/* ---- server text (escape.c) ---- */
/* s with every control character and bidirectional control written as a
 * visible escape (\033, \r, \342\200\256, a backslash as \\), for the
 * human forms; every name, comment and path printed goes through it. The
 * text stays valid until 16 more calls of the same thread; one too long
 * ends in "...". */
const char *cli_shown(const char *s);

/* ---- errors and messages (errors.c) ---- */
/* A message on standard error, written whole: the threads of a parallel
 * copy take turns, and a summed progress line showing is cleared first. */
void cli_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The summed progress line ("\r...", no line end), which the next
 * cli_say clears. */
void cli_say_progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* A mistake in the command line: said on standard error, EXIT_USAGE. */
int cli_refuse(const char *fmt, const char *arg);
/* The target and time-out the explanations name. */
void cli_context(const struct target *t, int timeout_ms);
/* Explains the failure of `what` (code rc) of a call on session s (null:
 * a call that needs none) on standard error in words a user can act on,
 * with the library's own text after them; `path` names the object
 * concerned ("" for none). Returns EXIT_FAIL. */
int cli_fail(vhsmb1c_sess *s, const char *what, int rc, const char *path);
/* 1 when the last failure on s was the status `name`: the last reply's, or
 * the one the library's text names (it checks some replies itself). */
int cli_status_is(vhsmb1c_sess *s, const char *name);

/* ---- the target (target.c) ---- */
/* Overwrites the password inside an smb: URL argument with '*' so that it
 * does not show in the process list. */
void cli_blank_url_password(char *url);
/* -U [DOMAIN\]USER[%PASSWORD] (DOMAIN/USER too): kept for cli_target, the
 * password blanked in `arg` (the process list). 0 or an exit status. */
int cli_user_option(char *arg, struct options *o);
/* Takes the URL apart, applies -p, -U, -A, -N and --domain, and finds the
 * password (the URL, -U, -A, --password-file, VHSMB1C_PASSWORD, a prompt on
 * the terminal). 0 or an exit status. */
int cli_target(const char *url, const struct options *o, struct target *t);
/* Applies the options to each of the n sessions (the transport is
 * selected already) and logs each on, in order, with the same identity;
 * the password is wiped afterwards either way. 0 or an exit status. */
int cli_connect(struct target *t, const struct options *o, vhsmb1c_sess *const *s, int n);

/* ---- listing commands (listing.c) ---- */
/* A size in bytes ("-" below 0), or with `human` in K/M/G/... of 1024. */
void cli_format_size(char *out, size_t cap, long long v, int human);
int cli_ls(vhsmb1c_sess *s, const struct target *t, const struct options *o);
int cli_stat(vhsmb1c_sess *s, const struct target *t);
int cli_shares(vhsmb1c_sess *s);

/* ---- transfers (transfer.c) ---- */
int cli_cat(vhsmb1c_sess *s, const struct target *t, const struct options *o);
/* get on session s; with -r -j N the n (N) logged-on sessions in `lanes`
 * copy the files while s walks the tree. */
int cli_get(vhsmb1c_sess *s, vhsmb1c_sess *const *lanes, int n, const struct target *t,
            const struct options *o);

/* Set by SIGINT and SIGTERM once cli_catch_signals has run. */
extern volatile sig_atomic_t cli_interrupted;
void cli_catch_signals(void);
/* 1 once SIGINT or SIGTERM came; safe from any thread. */
int cli_stop_requested(void);

/* ---- the fake server (main.c, serve.c) ---- */
/* Loads TREE.json into the in-process fake server and selects it for
 * session s. 0 or an exit status. */
int cli_use_fake(vhsmb1c_sess *s, const char *tree_file);
/* serve: the tree over TCP until SIGINT or SIGTERM. An exit status. */
int cli_serve(const char *tree_file, const struct options *o);

#endif
