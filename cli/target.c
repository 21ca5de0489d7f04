/* The target of a command: the URL taken apart by the library, the share
 * and the path below it, smbclient's -U, -A, -N and -p, and the password,
 * which comes from the URL, -U, an authentication file, a password file
 * (or standard input), the environment or the terminal, and is never
 * silently empty. No text here quotes a password. */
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
 * it: after the scheme the authority ends at the first '/', its user
 * information at the last '@' (none when it opens with '['), and the
 * password starts after its first ':' (RFC 3986; an encoded one is %3A).
 * *n is -1 when the URL names no password. */
static void url_password_span(const char *url, size_t *at, long *n) {
  *at = 0;
  *n = -1;
  const char *p = url;
  /* Any scheme's "name://" (another is refused, but its password hides
   * too), or smb: without slashes. */
  const char *sep = strstr(p, "://");
  if (sep && (size_t)(sep - p) < strcspn(p, "/@"))
    p = sep + 1;
  else if (strncasecmp(p, "smb:", 4) == 0)
    p += 4;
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
  const char *colon = memchr(p, ':', (size_t)(end - p));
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

/* The lines an authentication file may have (-A), and the longest one: a
 * key, " = " and a password. */
enum { AUTH_LINES_MAX = 100, AUTH_LINE_CAP = PASS_CAP + 64 };

static void wipe(void *p, size_t n) {
  volatile char *c = p;
  for (size_t i = 0; i < n; i++) c[i] = 0;
}

/* A file holding a password ("-": standard input), which others should not
 * be able to read: `kind` names it in the words. Null when it cannot be
 * opened (said). */
static FILE *open_secret(const char *name, const char *kind) {
  if (strcmp(name, "-") == 0) return stdin;
  FILE *f = fopen(name, "r");
  if (!f) {
    fprintf(stderr, "vhsmb1c: cannot read the %s %s: %s\n", kind, name, strerror(errno));
    return NULL;
  }
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
    fprintf(stderr, "vhsmb1c: warning: other users can read the %s %s (chmod 600 %s)\n", kind, name,
            name);
  return f;
}

static void close_secret(FILE *f) {
  if (f != stdin) fclose(f);
}

/* An authentication file's line "KEY = VALUE": the index of KEY among
 * username, password and domain with *value after the '=' and the blanks
 * following it, -1 for another key, or -2 for a line that is none (a
 * blank line and a comment, '#' or ';', are -3). */
static int auth_line(char *line, char **value) {
  static const char *const keys[] = {"username", "password", "domain"};
  char *p = line + strspn(line, " \t");
  if (!*p || *p == '#' || *p == ';') return -3;
  const size_t klen = strcspn(p, " \t=");
  char *eq = p + klen + strspn(p + klen, " \t");
  if (*eq != '=' || klen == 0) return -2;
  *value = eq + 1 + strspn(eq + 1, " \t");
  for (int k = 0; k < 3; k++)
    if (strlen(keys[k]) == klen && strncasecmp(p, keys[k], klen) == 0) return k;
  return -1;
}

/* [DOMAIN\]USER (or DOMAIN/USER) into user and, when named, domain. 0, or
 * -1 when a part does not fit. */
static int split_user(const char *s, char *user, char *domain) {
  const size_t d = strcspn(s, "\\/");
  if (s[d]) {
    if (d >= DOM_CAP) return -1;
    memcpy(domain, s, d);
    domain[d] = '\0';
    s += d + 1;
  }
  if (strlen(s) >= USER_CAP) return -1;
  strcpy(user, s);
  return 0;
}

/* smbclient's authentication file (-A): "username = [DOMAIN\]USER",
 * "password = ..." and "domain = ..." lines, the value the rest of the line
 * (a password keeps its blanks). 0 or an exit status. */
static int read_auth_file(const char *name, struct target *t, int *has_pass) {
  FILE *f = open_secret(name, "authentication file");
  if (!f) return EXIT_FAIL;
  char line[AUTH_LINE_CAP + 2];
  int rc = 0, n = 0;
  while (rc == 0 && fgets(line, sizeof line, f)) {
    if (++n > AUTH_LINES_MAX || (!strchr(line, '\n') && strlen(line) > AUTH_LINE_CAP)) {
      fprintf(stderr, "vhsmb1c: %s, line %d: too long or too many lines\n", name, n);
      rc = EXIT_FAIL;
      break;
    }
    line[strcspn(line, "\r\n")] = '\0';
    char *v = NULL;
    const int k = auth_line(line, &v);
    if (k == -3) continue;
    if (k < 0) {
      fprintf(stderr,
              "vhsmb1c: %s, line %d: %s (the file holds username = , password = and domain = "
              "lines)\n",
              name, n, k == -1 ? "an unknown key" : "not KEY = VALUE");
      rc = EXIT_FAIL;
    } else if (k == 0 && split_user(v, t->user, t->domain) != 0) {
      fprintf(stderr, "vhsmb1c: %s, line %d: the user name is too long\n", name, n);
      rc = EXIT_FAIL;
    } else if (k == 1 && strlen(v) >= PASS_CAP) {
      fprintf(stderr, "vhsmb1c: the password in %s is longer than %d bytes\n", name, PASS_CAP - 1);
      rc = EXIT_FAIL;
    } else if (k == 1) {
      strcpy(t->pass, v);
      *has_pass = 1;
    } else if (k == 2 && strlen(v) >= DOM_CAP) {
      fprintf(stderr, "vhsmb1c: %s, line %d: the domain is too long\n", name, n);
      rc = EXIT_FAIL;
    } else if (k == 2) {
      strcpy(t->domain, v);
    }
  }
  wipe(line, sizeof line);
  close_secret(f);
  return rc;
}

/* The first line of a password file (standard input for "-"), which others
 * should not be able to read. An smbclient authentication file is sent to
 * -A. 0 or an exit status. */
static int password_from_file(const char *name, char *pass) {
  FILE *f = open_secret(name, "password file");
  if (!f) return EXIT_FAIL;
  char line[PASS_CAP + 2];
  if (!fgets(line, sizeof line, f)) line[0] = '\0';
  close_secret(f);
  line[strcspn(line, "\r\n")] = '\0';
  char *v;
  if (auth_line(line, &v) >= 0) {
    wipe(line, sizeof line);
    fprintf(stderr,
            "vhsmb1c: %s is an smbclient authentication file (username = , password = lines): "
            "give it with -A %s\n",
            name, name);
    return EXIT_USAGE;
  }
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

/* What -U gave, kept until cli_target takes it. */
static struct {
  char user[USER_CAP], domain[DOM_CAP], pass[PASS_CAP];
  int has_domain, has_pass;
} g_u;

int cli_user_option(char *arg, struct options *o) {
  if (o->user_given) return cli_refuse("%s is given twice", "-U");
  o->user_given = 1;
  char *pct = strchr(arg, '%');
  int rc = 0;
  if (pct) {
    if (strlen(pct + 1) >= PASS_CAP)
      rc = cli_refuse("the password given with %s is too long", "-U");
    else
      strcpy(g_u.pass, pct + 1);
    g_u.has_pass = 1;
    /* The password leaves the process list at once. */
    memset(pct + 1, '*', strlen(pct + 1));
    *pct = '\0';
  }
  if (rc == 0 && split_user(arg, g_u.user, g_u.domain) != 0)
    rc = cli_refuse("the user name or domain given with %s is too long", "-U");
  g_u.has_domain = strcspn(arg, "\\/") < strlen(arg);
  if (pct) *pct = '%';
  return rc;
}

/* A URL the library refused: its words, "url:" once. */
static int bad_url(void) {
  const char *why = vhsmb1c_last_error();
  if (strncmp(why, "url: ", 5) == 0)
    why += 5;
  else if (strncmp(why, "url ", 4) == 0)
    why += 4;
  return cli_refuse("url: %s", cli_shown(why));
}

/* The identity: the URL's, -U's or -A's (one of them names the user),
 * then --domain, -N and the password sources. */
static int identity(const char *url, const struct options *o, struct target *t) {
  size_t at;
  long n;
  url_password_span(url, &at, &n);
  int has_pass = t->user[0] && n >= 0;
  const char *other = o->user_given ? "-U" : o->auth_file ? "-A" : NULL;
  if (other && t->user[0])
    return cli_refuse("the user is given twice: in the URL and with %s", other);
  if (o->user_given && o->auth_file)
    return cli_refuse("the user is given twice: with -U and with %s", "-A");
  if (o->user_given) {
    strcpy(t->user, g_u.user);
    if (g_u.has_domain) strcpy(t->domain, g_u.domain);
    if (g_u.has_pass) strcpy(t->pass, g_u.pass);
    has_pass = g_u.has_pass;
    wipe(g_u.pass, sizeof g_u.pass);
  } else if (o->auth_file) {
    const int rc = read_auth_file(o->auth_file, t, &has_pass);
    if (rc != 0) return rc;
  }
  if (o->domain) {
    if (strlen(o->domain) >= DOM_CAP) return cli_refuse("the domain '%s' is too long", o->domain);
    strcpy(t->domain, o->domain);
  }
  if (o->no_password && (has_pass || o->password_file))
    return cli_refuse("%s (no password) and a password are given together", "-N");
  if (o->no_password || !t->user[0] || has_pass) return 0;
  return find_password(t, o, t->pass);
}

static int target(const char *url, const struct options *o, struct target *t) {
  int rc = vhsmb1c_url_parse(url, t->host, HOST_CAP, &t->port, t->user, USER_CAP, t->pass, PASS_CAP,
                             t->domain, DOM_CAP, t->path, PATH_CAP);
  if (rc != 0) return bad_url();
  if (o->conn_port) {
    if (t->port) return cli_refuse("the port is given twice: in the URL and with %s", "-p");
    t->port = o->conn_port;
  }
  if (t->path[0]) {
    rc = vhsmb1c_split_path(t->path, t->share, HOST_CAP, t->rest, PATH_CAP);
    if (rc != 0) return cli_fail(NULL, "path", rc, t->path);
  }
  return identity(url, o, t);
}

int cli_target(const char *url, const struct options *o, struct target *t) {
  memset(t, 0, sizeof *t);
  const int rc = target(url, o, t);
  if (rc != 0) wipe(t->pass, sizeof t->pass);
  return rc;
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
