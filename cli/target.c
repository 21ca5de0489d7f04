/* The target of a command: the URL taken apart by the library, the share
 * and the path below it, and the password, which comes from the URL, a
 * file, the environment or the terminal, and never silently empty. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "cli.h"
#include "vhsmb1c.h"

/* Where the password sits in an smb: URL, split the way the library splits
 * it: the authority ends at the first '/', its user information at the last
 * '@' (none when it opens with '['), the domain at the last ';' and the
 * password starts after the next ':'. A raw ':' is always the separator (an
 * encoded one is %3A). *n is -1 when the URL names no password. */
static void url_password_span(const char *url, size_t *at, long *n) {
  *at = 0;
  *n = -1;
  const char *p = url;
  if (strncasecmp(p, "smb:", 4) == 0) p += 4;
  if (p[0] == '/' && p[1] == '/')
    p += 2;
  else if (p[0] == '/')
    p += 1;
  if (*p == '[') return;
  const size_t auth = strcspn(p, "/");
  const char *end = NULL;
  for (size_t i = 0; i < auth; i++)
    if (p[i] == '@') end = p + i;
  if (!end) return;
  const char *user = p;
  for (const char *c = p; c < end; c++)
    if (*c == ';') user = c + 1;
  const char *colon = NULL;
  for (const char *c = user; c < end; c++)
    if (*c == ':') colon = c;
  if (!colon) return;
  *at = (size_t)(colon + 1 - url);
  *n = (long)(end - colon - 1);
}

void cli_blank_url_password(char *url) {
  size_t at;
  long n;
  url_password_span(url, &at, &n);
  if (n > 0) memset(url + at, '*', (size_t)n);
}

/* The first line of a password file, which others should not be able to
 * read. 0 or an exit status. */
static int password_from_file(const char *name, char *pass) {
  FILE *f = fopen(name, "r");
  if (!f) {
    fprintf(stderr, "vhsmb1c: cannot read the password file %s: %s\n", name, strerror(errno));
    return EXIT_FAIL;
  }
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    fprintf(stderr, "vhsmb1c: warning: other users can read the password file %s (chmod 600 %s)\n",
            name, name);
  char line[PASS_CAP + 2];
  if (!fgets(line, sizeof line, f)) line[0] = '\0';
  fclose(f);
  line[strcspn(line, "\r\n")] = '\0';
  if (strlen(line) >= PASS_CAP) {
    memset(line, 0, sizeof line);
    fprintf(stderr, "vhsmb1c: the password in %s is longer than %d bytes\n", name, PASS_CAP - 1);
    return EXIT_FAIL;
  }
  strcpy(pass, line);
  memset(line, 0, sizeof line);
  return 0;
}

/* The terminal's settings while echo is off, restored by a signal that
 * ends the tool during the prompt. */
static struct termios g_saved;
static volatile sig_atomic_t g_echo_off;

static void restore_echo(int sig) {
  if (g_echo_off) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

/* Asks for the password on the terminal without echo. 0 or an exit status. */
static int password_from_terminal(const struct target *t, char *pass) {
  fprintf(stderr, "Password for %s@%s: ", t->user, t->host);
  fflush(stderr);
  struct termios quiet;
  if (tcgetattr(STDIN_FILENO, &g_saved) != 0) return EXIT_FAIL;
  quiet = g_saved;
  quiet.c_lflag &= ~(tcflag_t)ECHO;
  quiet.c_lflag |= ICANON;
  void (*old_int)(int) = signal(SIGINT, restore_echo);
  void (*old_term)(int) = signal(SIGTERM, restore_echo);
  g_echo_off = 1;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  char line[PASS_CAP + 2];
  const int got = fgets(line, sizeof line, stdin) != NULL;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
  g_echo_off = 0;
  signal(SIGINT, old_int);
  signal(SIGTERM, old_term);
  fprintf(stderr, "\n");
  if (!got) {
    fprintf(stderr, "vhsmb1c: no password was typed\n");
    return EXIT_FAIL;
  }
  line[strcspn(line, "\r\n")] = '\0';
  if (strlen(line) >= PASS_CAP) {
    memset(line, 0, sizeof line);
    fprintf(stderr, "vhsmb1c: the password is longer than %d bytes\n", PASS_CAP - 1);
    return EXIT_FAIL;
  }
  strcpy(pass, line);
  memset(line, 0, sizeof line);
  return 0;
}

/* A named user without a password in the URL: --password-file, then
 * VHSMB1C_PASSWORD (even empty: it was set on purpose), then the terminal.
 * Without any, the tool stops rather than log on with an empty password. */
static int find_password(const struct target *t, const struct options *o, char *pass) {
  if (o->password_file) return password_from_file(o->password_file, pass);
  const char *env = getenv("VHSMB1C_PASSWORD");
  if (env) {
    if (strlen(env) >= PASS_CAP) {
      fprintf(stderr, "vhsmb1c: VHSMB1C_PASSWORD is longer than %d bytes\n", PASS_CAP - 1);
      return EXIT_FAIL;
    }
    strcpy(pass, env);
    return 0;
  }
  if (isatty(STDIN_FILENO)) return password_from_terminal(t, pass);
  fprintf(stderr,
          "vhsmb1c: no password for user '%s' and no terminal to ask on: give it in the URL "
          "(smb://%s:PASSWORD@...), in the environment variable VHSMB1C_PASSWORD or with "
          "--password-file FILE (an empty one is written smb://%s:@...)\n",
          t->user, t->user, t->user);
  return EXIT_USAGE;
}

int cli_target(const char *url, const struct options *o, struct target *t) {
  memset(t, 0, sizeof *t);
  int rc = vhsmb1c_url_parse(url, t->host, HOST_CAP, &t->port, t->user, USER_CAP, t->pass, PASS_CAP,
                             t->domain, DOM_CAP, t->path, PATH_CAP);
  if (rc != 0) return cli_fail(NULL, "url", rc, "");
  if (o->domain) {
    if (strlen(o->domain) >= DOM_CAP) return cli_refuse("the domain '%s' is too long", o->domain);
    strcpy(t->domain, o->domain);
  }
  if (t->path[0]) {
    rc = vhsmb1c_split_path(t->path, t->share, HOST_CAP, t->rest, PATH_CAP);
    if (rc != 0) return cli_fail(NULL, "path", rc, t->path);
  }
  size_t at;
  long n;
  url_password_span(url, &at, &n);
  if (t->user[0] && n < 0) return find_password(t, o, t->pass);
  return 0;
}

int cli_connect(struct target *t, const struct options *o, vhsmb1c_sess *const *s, int n) {
  cli_context(t, o->timeout_ms);
  int rc = 0, k = 0;
  for (; k < n && rc == 0; k++) {
    rc = vhsmb1c_sess_set_timeout(s[k], o->timeout_ms);
    if (rc == 0) rc = vhsmb1c_sess_set_deadline(s[k], o->deadline_ms);
    if (rc == 0) rc = vhsmb1c_sess_set_signing(s[k], o->signing);
    if (rc == 0) rc = vhsmb1c_sess_set_reconnect(s[k], o->reconnect);
    if (rc == 0) rc = vhsmb1c_sess_set_extended_security(s[k], !o->no_spnego);
    if (rc == 0) rc = vhsmb1c_sess_connect(s[k], t->host, t->port, t->domain, t->user, t->pass);
  }
  /* The password is not needed once the logons are over. */
  volatile char *p = t->pass;
  for (size_t i = 0; i < sizeof t->pass; i++) p[i] = 0;
  return rc == 0 ? 0 : cli_fail(s[k - 1], "connect", rc, "");
}
