/* vhsmb1c: command-line front end of the library, built on the public header
 * only. It logs on to a server named by an smb: URL (or to the in-process fake
 * server with --fake TREE.json), lists shares and folders, copies files and
 * byte ranges, serves a fake tree over TCP, and runs the built-in self-test.
 * This file reads the command line; every argument is checked before
 * anything is sent. */
#define _POSIX_C_SOURCE 200809L
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "cli.h"
#include "vhsmb1c.h"

/* The commands: name, arguments, what it does, its options, and how many
 * arguments it takes besides its options. */
static const struct command {
  const char *name;
  const char *args;
  const char *what;
  const char *options;
  int min_args, max_args;
} COMMANDS[] = {
    {"version", "", "print the library version", "", 0, 0},
    {"selftest", "", "run the built-in cryptographic self-test", "", 0, 0},
    {"demo", "[TREE.json]", "log on to the fake server and show what it serves", "", 0, 1},
    {"session", "URL", "log on and print the session report (JSON)", "", 1, 1},
    {"shares", "URL", "list the server's disk shares: name, type, comment", "", 1, 1},
    {"ls", "[-a] [-h] [--json] URL", "list a folder, the shares at the server's root, or a file",
     "  Entries print in the server's order as its pages arrive, one a line: d for a\n"
     "  folder or - for a file, the size in bytes, the modification time (local\n"
     "  time) and the name. Any folder size: memory stays one page.\n"
     "  -a       also list the names hidden by default (starting with . $ or @)\n"
     "  -h       sizes in K, M, G (powers of 1024)\n"
     "  --json   the listing as the library's JSON text, item by item (with -a\n"
     "           the hidden names too)\n",
     1, 1},
    {"stat", "URL", "print a file's or folder's name, type, size and modification time", "", 1, 1},
    {"cat", "URL [OFFSET [LENGTH]] | URL [--offset N] [--length N]",
     "copy file bytes to standard output",
     "  OFFSET and LENGTH are whole numbers of bytes; without a length the rest of\n"
     "  the file is copied.\n",
     1, 3},
    {"get", "[-r [-j N]] [--continue] URL [DEST]", "copy a file (or with -r a folder tree) here",
     "  DEST is the local file (- for standard output) or a folder to copy into; by\n"
     "  default the file's own name in the current folder.\n"
     "  -r          copy a folder and everything below it\n"
     "  -a          with -r, also copy the hidden names\n"
     "  -j N, --jobs N\n"
     "              with -r, copy N files at once (1 to 8, 1 by default), each over\n"
     "              a connection of its own logged on as the first; the messages\n"
     "              about single files may then come in another order, and on a\n"
     "              terminal one progress line sums all files\n"
     "  --continue  resume a partial DEST from its size (after an interruption);\n"
     "              with -r, a DEST holding only a partial copy of the tree (left\n"
     "              by get -r into a new DEST) is continued in place\n"
     "  A progress line as wide as the terminal (COLUMNS, else the window) shows\n"
     "  while standard error is a terminal, else a summary.\n"
     "  A symbolic link met inside DEST is never followed: that entry is refused.\n"
     "  -r goes on past entries it cannot copy, names each, ends with a summary\n"
     "  line (files copied, skipped, failed, bytes, time) and exits 4 when any\n"
     "  was skipped or failed.\n",
     1, 2},
    {"serve", "TREE.json [OPTIONS]", "serve TREE.json from the fake server over TCP",
     "  Prints \"listening on ADDR:PORT\" once it listens, serves SMB1 clients until\n"
     "  SIGINT or SIGTERM, then prints the commands it received on standard error.\n"
     "  It refuses the options of the commands that connect to a server.\n"
     "  --listen ADDR          the address to listen on (127.0.0.1; [::1] for IPv6);\n"
     "                         any other is reachable from elsewhere: the tree's\n"
     "                         accounts are test accounts\n"
     "  --port N               the TCP port (445; 0 takes any free one)\n"
     "  --max-connections N    clients served at once, 1 to 1024 (16); one more\n"
     "                         replaces the longest-idle client without a logon,\n"
     "                         or is closed at once when all are logged on\n"
     "  --idle-timeout MS      a connection without requests for MS milliseconds is\n"
     "                         closed (300000; keep-alives do not count); one\n"
     "                         without a logon after 10 s\n"
     "  --fault NAME[=V]       sets a fake server switch (V 1 by default): sign_required,\n"
     "                         no_signing, refuse_nt1, garbage, logon_fail,\n"
     "                         drop_after (the Nth frame from now ends its\n"
     "                         connection, once), no_ipc, no_extsec, no_path_info,\n"
     "                         page; may be repeated\n",
     1, 1},
    {"help", "[COMMAND]", "print this text, or a command's", "", 0, 1},
};
enum { N_COMMANDS = sizeof COMMANDS / sizeof COMMANDS[0] };
/* The longest --deadline the library takes (a day). */
enum { DEADLINE_MAX_MS = 86400000 };

static int command_index(const char *name) {
  for (int k = 0; k < N_COMMANDS; k++)
    if (strcmp(COMMANDS[k].name, name) == 0) return k;
  return -1;
}

static int is(const struct command *c, const char *name) {
  return strcmp(c->name, name) == 0;
}

static void print_usage(FILE *f) {
  fprintf(f,
          "usage: vhsmb1c [OPTIONS] COMMAND [ARGS]\n"
          "       vhsmb1c [OPTIONS] -L HOST\n"
          "       vhsmb1c --help | --version\n"
          "commands:\n");
  for (int k = 0; k < N_COMMANDS; k++)
    fprintf(f, "  %-9s %-26s %s\n", COMMANDS[k].name, COMMANDS[k].args, COMMANDS[k].what);
  fprintf(f,
          "options (before or after the command):\n"
          "  --fake TREE.json      serve TREE.json from the in-process fake server (the URL's\n"
          "                        host is \"fake\")\n"
          "  --domain NAME         the logon domain (also smb://DOMAIN;user@...)\n"
          "  --password-file FILE  read the password from the first line of FILE (- for\n"
          "                        standard input)\n"
          "  --timeout MS          milliseconds to wait for a connect and each reply (%d)\n"
          "  --deadline MS         milliseconds each library call may take in all, however\n"
          "                        many replies it waits for (0, the default: no limit)\n"
          "  --signing MODE        default (sign when the server requires it), supported\n"
          "                        (whenever it can) or required (refuse servers and guest\n"
          "                        logons that cannot sign)\n"
          "  --reconnect N         attempts each call makes to connect and log on again\n"
          "                        after a lost connection, then go on where it was (%d;\n"
          "                        at most 16): a copy survives a server restart\n"
          "  --no-reconnect        end at a lost connection (--reconnect 0)\n"
          "  --no-spnego           log on without extended security (SPNEGO), sending the\n"
          "                        NTLMv2 responses in the logon itself, for servers whose\n"
          "                        SPNEGO is broken (Samba needs 'raw NTLMv2 auth = yes')\n"
          "  --trace               write the protocol trace to standard error\n"
          "  An option's value may also be joined to it: --timeout=5000.\n"
          "smbclient's forms, for a URL without a user (or a port):\n"
          "  -U [DOMAIN\\]USER[%%PASSWORD]\n"
          "                        the user, and its password after the first %%\n"
          "  -A FILE               smbclient's authentication file: username = [DOMAIN\\]USER,\n"
          "                        password = and domain = lines\n"
          "  -N                    no password: a user logs on with an empty one, no user\n"
          "                        as a guest\n"
          "  -p PORT               the TCP port\n"
          "  -L HOST               list HOST's shares (vhsmb1c shares smb://HOST)\n"
          "URL: smb://[domain;]user[:password]@host[:port]/share/path, or the same from\n"
          "//host on; IPv6 hosts in brackets ([::1]:445), %%XX escapes in the user,\n"
          "password and path (p%%40ss is p@ss; a name writes ? as %%3F and # as %%23).\n"
          "The password starts after the first colon. A user named without a password (in\n"
          "the URL, with -U or -A) takes it from --password-file, then the environment\n"
          "variable VHSMB1C_PASSWORD, then asks on the terminal; user:@host or -N logs on\n"
          "with an empty one. No user at all logs on as a guest.\n"
          "Names and comments from the server print escaped as ls -b does: control and\n"
          "bidirectional characters as \\r \\t \\n ... or octal bytes (ESC is \\033,\n"
          "U+202E is \\342\\200\\256), a backslash as \\\\.\n"
          "Exit status: 0 done, 1 failed, 2 a mistake in the command line, 3 a share\n"
          "list or a get -r folder cut at the library's bound,\n"
          "4 a tree copy that skipped or failed entries, 130 interrupted. Each command\n"
          "takes --help.\n",
          DEFAULT_TIMEOUT_MS, DEFAULT_RECONNECT);
}

static void print_command_usage(FILE *f, int k) {
  fprintf(f, "usage: vhsmb1c %s %s\n  %s\n%s", COMMANDS[k].name, COMMANDS[k].args, COMMANDS[k].what,
          COMMANDS[k].options);
}

/* A byte count or offset: decimal digits only, no sign, nothing after them,
 * within the range of a file offset. 0 and *out, or -1. */
static int parse_count(const char *s, long long *out) {
  if (!s || !*s) return -1;
  long long v = 0;
  for (const char *c = s; *c; c++) {
    if (*c < '0' || *c > '9') return -1;
    const int d = *c - '0';
    if (v > (LLONG_MAX - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = v;
  return 0;
}

static int bad_number(const char *what, const char *arg, const char *unit) {
  fprintf(stderr, "vhsmb1c: bad %s '%s': a whole number of %s is expected\n", what, arg, unit);
  return EXIT_USAGE;
}

/* A copy of the URL argument `arg`, whose password is then blanked in the
 * process list; null (said) when it is too long. Taken once. */
static const char *keep_url(char *arg) {
  static char url[4096];
  if (strlen(arg) >= sizeof url) {
    cli_blank_url_password(arg);
    cli_refuse("the URL '%.40s...' is too long", arg);
    return NULL;
  }
  strcpy(url, arg);
  cli_blank_url_password(arg);
  return url;
}

/* Whether argv[*i] is one of the options in `names` that take a value, as
 * "--name VALUE" or "--name=VALUE" ("-x VALUE" or "-xVALUE" for a letter).
 * The index of the name with *v pointing at the value in argv (and *i past
 * it), -1 when it is none of them, or -2 when the value is missing, said
 * with `missing` ("%s needs a value"). This is the one place a value is
 * taken from the command line. */
enum { OPTION_NONE = -1, OPTION_NO_VALUE = -2 };
static int option_value(int argc, char **argv, int *i, const char *const *names, int n,
                        const char *missing, char **v) {
  char *a = argv[*i];
  for (int k = 0; k < n; k++) {
    const size_t len = strlen(names[k]);
    if (strncmp(a, names[k], len) != 0) continue;
    const int letter = len == 2;
    if (a[len] == '=' && !letter) {
      *v = a + len + 1;
      return k;
    }
    if (a[len] && letter) {
      *v = a + len;
      return k;
    }
    if (a[len]) continue;
    if (*i + 1 >= argc) {
      cli_refuse(missing, names[k]);
      return OPTION_NO_VALUE;
    }
    *v = argv[++*i];
    return k;
  }
  return OPTION_NONE;
}

/* The tool's own options, wherever they stand. 1 when `a` is one (with
 * its value taken from argv), 0 when not, or an exit status. */
static int tool_option(int argc, char **argv, int *i, struct options *o) {
  const char *a = argv[*i];
  if (strcmp(a, "--trace") == 0) {
    setenv("VHSMB1C_TRACE", "1", 1);
    return 1;
  }
  static const char *const flags[] = {"--no-reconnect", "--no-spnego", "-N"};
  for (size_t f = 0; f < sizeof flags / sizeof flags[0]; f++) {
    if (strcmp(a, flags[f]) != 0) continue;
    if (!o->client_option) o->client_option = flags[f];
    if (f == 0) o->reconnect = 0;
    if (f == 1) o->no_spnego = 1;
    if (f == 2) o->no_password = 1;
    return 1;
  }
  static const char *const names[] = {"--fake",      "--domain",   "--password-file",
                                      "--timeout",   "--deadline", "--signing",
                                      "--reconnect", "-U",         "-A",
                                      "-p",          "-L"};
  enum { N_NAMES = sizeof names / sizeof names[0] };
  char *v;
  const int k = option_value(argc, argv, i, names, N_NAMES, "%s needs a value", &v);
  if (k == OPTION_NONE) return 0;
  if (k == OPTION_NO_VALUE) return -EXIT_USAGE;
  a = names[k];
  if (!o->client_option) o->client_option = a;
  if (strcmp(a, "-U") == 0) return cli_user_option(v, o) == 0 ? 1 : -EXIT_USAGE;
  if (strcmp(a, "-A") == 0) {
    if (o->auth_file) return -cli_refuse("%s is given twice", a);
    o->auth_file = v;
  } else if (strcmp(a, "-L") == 0) {
    if (o->list_host) return -cli_refuse("%s is given twice", a);
    o->list_host = keep_url(v);
    if (!o->list_host) return -EXIT_USAGE;
  } else if (strcmp(a, "-p") == 0) {
    if (o->conn_port) return -cli_refuse("%s is given twice", a);
    long long n;
    if (parse_count(v, &n) != 0 || n < 1 || n > 65535) {
      fprintf(stderr, "vhsmb1c: bad port '%s': a whole number from 1 to 65535 is expected\n", v);
      return -EXIT_USAGE;
    }
    o->conn_port = (int)n;
  } else if (strcmp(a, "--fake") == 0) {
    o->fake = v;
  } else if (strcmp(a, "--domain") == 0) {
    o->domain = v;
  } else if (strcmp(a, "--password-file") == 0) {
    o->password_file = v;
  } else if (strcmp(a, "--signing") == 0) {
    static const struct {
      const char *name;
      int mode;
    } modes[] = {{"default", VHSMB1C_SIGNING_DEFAULT},
                 {"supported", VHSMB1C_SIGNING_SUPPORTED},
                 {"required", VHSMB1C_SIGNING_REQUIRED}};
    o->signing = -1;
    for (size_t m = 0; m < sizeof modes / sizeof modes[0]; m++)
      if (strcmp(v, modes[m].name) == 0) o->signing = modes[m].mode;
    if (o->signing < 0)
      return -cli_refuse("bad signing '%s': default, supported or required is expected", v);
  } else if (strcmp(a, "--reconnect") == 0) {
    long long n;
    if (parse_count(v, &n) != 0 || n > RECONNECT_MAX)
      return -bad_number("reconnect", v, "attempts (0 to 16)");
    o->reconnect = (int)n;
  } else if (strcmp(a, "--deadline") == 0) {
    long long ms;
    if (parse_count(v, &ms) != 0 || ms > DEADLINE_MAX_MS)
      return -bad_number("deadline", v, "milliseconds (0 to 86400000)");
    o->deadline_ms = (int)ms;
  } else {
    long long ms;
    if (parse_count(v, &ms) != 0 || ms < 1 || ms > INT_MAX)
      return -bad_number("time-out", v, "milliseconds (at least 1)");
    o->timeout_ms = (int)ms;
  }
  return 1;
}

/* serve's options. 1 when taken, 0 when `argv[*i]` is none of them, or a
 * negative exit status. */
static int serve_option(int argc, char **argv, int *i, struct options *o) {
  static const struct {
    const char *name;
    long long min, max;
  } numbers[] = {{"--port", 0, 65535},
                 {"--max-connections", 1, SERVE_MAX_CONNS},
                 {"--idle-timeout", 1, INT_MAX}};
  static const char *const names[] = {"--port", "--max-connections", "--idle-timeout", "--listen",
                                      "--fault"};
  char *v;
  const int k = option_value(argc, argv, i, names, 5, "%s needs a value", &v);
  if (k == OPTION_NONE) return 0;
  if (k == OPTION_NO_VALUE) return -EXIT_USAGE;
  const char *a = names[k];
  const int is_listen = k == 3, is_fault = k == 4, number = k;
  if (is_listen) {
    o->listen = v;
  } else if (is_fault) {
    if (o->n_faults >= SERVE_MAX_FAULTS) return -cli_refuse("more than 32 %s options", a);
    o->faults[o->n_faults++] = v;
  } else {
    long long n;
    if (parse_count(v, &n) != 0 || n < numbers[number].min || n > numbers[number].max) {
      fprintf(stderr, "vhsmb1c: bad %s '%s': a whole number from %lld to %lld is expected\n", a + 2,
              v, numbers[number].min, numbers[number].max);
      return -EXIT_USAGE;
    }
    if (number == 0) o->port = (int)n;
    if (number == 1) o->max_conns = (int)n;
    if (number == 2) o->idle_ms = (int)n;
  }
  return 1;
}

/* A command's own option. 1 when taken, 0 when `a` is none of them, or a
 * negative exit status. */
static int command_option(const struct command *c, int argc, char **argv, int *i,
                          struct options *o) {
  const char *a = argv[*i];
  if (is(c, "serve")) return serve_option(argc, argv, i, o);
  if (is(c, "ls") && strcmp(a, "--json") == 0) return o->json = 1;
  if (is(c, "get") && strcmp(a, "--continue") == 0) return o->resume = 1;
  static const char *const jobs[] = {"-j", "--jobs"}, *const ranges[] = {"--offset", "--length"};
  char *v;
  const int j =
      is(c, "get") ? option_value(argc, argv, i, jobs, 2, "%s needs a number", &v) : OPTION_NONE;
  if (j == OPTION_NO_VALUE) return -EXIT_USAGE;
  if (j >= 0) {
    long long n;
    if (parse_count(v, &n) != 0 || n < 1 || n > JOBS_MAX) {
      fprintf(stderr, "vhsmb1c: bad jobs '%s': a whole number from 1 to %d is expected\n", v,
              JOBS_MAX);
      return -EXIT_USAGE;
    }
    o->jobs = (int)n;
    return 1;
  }
  const int r =
      is(c, "cat") ? option_value(argc, argv, i, ranges, 2, "%s needs a number", &v) : OPTION_NONE;
  if (r == OPTION_NO_VALUE) return -EXIT_USAGE;
  if (r >= 0) {
    const int is_off = r == 0;
    if (is_off ? o->off_given : o->len_given)
      return -cli_refuse("cat: %s is given twice", ranges[r]);
    if (parse_count(v, is_off ? &o->off : &o->len) != 0)
      return -bad_number(is_off ? "offset" : "length", v, "bytes");
    *(is_off ? &o->off_given : &o->len_given) = 1;
    return 1;
  }
  /* Short flags, which may be joined (-ah). */
  const char *flags = is(c, "ls") ? "ah" : is(c, "get") ? "ra" : "";
  if (a[0] != '-' || a[1] == '-' || !a[1] || !flags[0]) return 0;
  for (const char *f = a + 1; *f; f++)
    if (!strchr(flags, *f)) return 0;
  for (const char *f = a + 1; *f; f++) {
    if (*f == 'a') o->all = 1;
    if (*f == 'h') o->human = 1;
    if (*f == 'r') o->recursive = 1;
  }
  return 1;
}

static int wants_help(const struct command *c, const char *a) {
  return strcmp(a, "--help") == 0 || (strcmp(a, "-h") == 0 && !is(c, "ls"));
}

static int cmd_selftest(void) {
  int rc = vhsmb1c_selftest();
  if (rc != VHSMB1C_OK) {
    printf("selftest: FAILED (%s: %s)\n", vhsmb1c_strerror(rc), vhsmb1c_last_error());
    return EXIT_FAIL;
  }
  printf("selftest: ok (library %s)\n", vhsmb1c_version());
  return 0;
}

static char *read_text_file(const char *name) {
  FILE *f = fopen(name, "rb");
  if (!f) return NULL;
  size_t cap = 4096, n = 0;
  char *p = malloc(cap);
  while (p) {
    if (n + 1 >= cap) {
      char *q = realloc(p, cap * 2);
      if (!q) {
        free(p);
        p = NULL;
        break;
      }
      p = q;
      cap *= 2;
    }
    size_t got = fread(p + n, 1, cap - n - 1, f);
    if (got == 0) break;
    n += got;
  }
  fclose(f);
  if (p) p[n] = '\0';
  return p;
}

int cli_use_fake(vhsmb1c_sess *s, const char *tree_file) {
  char *tree = read_text_file(tree_file);
  if (!tree) {
    fprintf(stderr, "vhsmb1c: cannot read %s\n", tree_file);
    return EXIT_FAIL;
  }
  int rc = vhsmb1c_sess_use_fake(s, tree);
  free(tree);
  if (rc != 0) return cli_fail(s, "fake tree", rc, tree_file);
  /* Each warning a line of its own, naming the file. */
  char warn[4096];
  vhsmb1c_fake_warnings(warn, sizeof warn);
  for (char *line = strtok(warn, "\n"); line; line = strtok(NULL, "\n"))
    cli_say("vhsmb1c: warning: %s: %s\n", cli_shown(tree_file), cli_shown(line));
  return 0;
}

/* A tour of the fake server: logon, report, shares, the first share's root,
 * and the first bytes of the first file found there. */
static int demo(vhsmb1c_sess *s, const char *tree_file) {
  if (cmd_selftest() != 0) return EXIT_FAIL;
  if (cli_use_fake(s, tree_file) != 0) return EXIT_FAIL;
  int rc = vhsmb1c_sess_connect(s, "fake", 0, "", "", "");
  if (rc != 0) return cli_fail(s, "connect", rc, "");
  printf("session: %s\n", vhsmb1c_sess_session_json(s));
  int n = vhsmb1c_sess_shares(s);
  if (n < 0) return cli_fail(s, "shares", n, "");
  printf("shares:");
  for (int i = 0; i < n; i++) printf(" %s", cli_shown(vhsmb1c_sess_share_name(s, i)));
  printf("\n");
  if (n == 0) return 0;
  char share[HOST_CAP];
  snprintf(share, sizeof share, "%s", vhsmb1c_sess_share_name(s, 0));
  int items = vhsmb1c_sess_list(s, share, "");
  if (items < 0) return cli_fail(s, "list", items, share);
  printf("%s: %s\n", cli_shown(share), vhsmb1c_sess_list_json(s));
  vhsmb1c_sess_disconnect(s);
  printf("frames sent: %lld\n", vhsmb1c_sess_frame_count(s));
  return 0;
}

/* The tool's session, made for one command and freed after it. */
static vhsmb1c_sess *new_session(void) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) fprintf(stderr, "vhsmb1c: %s\n", vhsmb1c_last_error());
  return s;
}

static int cmd_demo(const char *tree_file) {
  vhsmb1c_sess *s = new_session();
  if (!s) return EXIT_FAIL;
  const int rc = demo(s, tree_file);
  vhsmb1c_sess_free(s);
  return rc;
}

/* A command that takes a URL, on the session s[0]; get -r -j N also logs
 * on s[1..N] for its copies. */
static int run_on(const struct command *c, const char *url, struct options *o,
                  vhsmb1c_sess *const *s, int n) {
  /* The tree is loaded once; the other sessions reach the same fake. */
  if (o->fake && cli_use_fake(s[0], o->fake) != 0) return EXIT_FAIL;
  for (int k = 1; o->fake && k < n; k++) {
    const int rc = vhsmb1c_sess_use_fake(s[k], NULL);
    if (rc != 0) return cli_fail(s[k], "fake tree", rc, o->fake);
  }
  struct target t;
  int rc = cli_target(url, o, &t);
  if (rc != 0) return rc;
  if (is(c, "cat") && !t.share[0]) return cli_refuse("%s: the URL names no file", "cat");
  if (cli_connect(&t, o, s, n) != 0) return EXIT_FAIL;
  if (is(c, "session")) {
    printf("%s\n", vhsmb1c_sess_session_json(s[0]));
  } else if (is(c, "shares")) {
    rc = cli_shares(s[0]);
  } else if (is(c, "ls")) {
    rc = cli_ls(s[0], &t, o);
  } else if (is(c, "stat")) {
    rc = cli_stat(s[0], &t);
  } else if (is(c, "cat")) {
    rc = cli_cat(s[0], &t, o);
  } else {
    rc = cli_get(s[0], s + 1, n - 1, &t, o);
  }
  return rc;
}

static int run(const struct command *c, const char *url, struct options *o) {
  vhsmb1c_sess *s[1 + JOBS_MAX];
  const int n = 1 + (is(c, "get") && o->jobs > 1 ? o->jobs : 0);
  int made = 0, rc = EXIT_FAIL;
  while (made < n && (s[made] = new_session())) made++;
  if (made == n) rc = run_on(c, url, o, s, n);
  /* Freeing a session logs it off. */
  for (int k = 0; k < made; k++) vhsmb1c_sess_free(s[k]);
  return rc;
}

int main(int argc, char **argv) {
  struct options o = {0};
  o.len = -1;
  o.timeout_ms = DEFAULT_TIMEOUT_MS;
  o.signing = VHSMB1C_SIGNING_DEFAULT;
  o.reconnect = DEFAULT_RECONNECT;
  o.port = SERVE_DEFAULT_PORT;
  o.max_conns = SERVE_DEFAULT_CONNS;
  o.idle_ms = SERVE_DEFAULT_IDLE_MS;
  int i = 1;
  /* Options before the command. */
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char *a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      print_usage(stdout);
      return 0;
    }
    if (strcmp(a, "--version") == 0) {
      printf("vhsmb1c %s\n", vhsmb1c_version());
      return 0;
    }
    const int took = tool_option(argc, argv, &i, &o);
    if (took < 0) return -took;
    if (!took) return cli_refuse("unknown option '%s'", a);
  }
  /* -L HOST is smbclient's form of "shares HOST", and has no command. */
  const int list_only = o.list_host != NULL;
  if (list_only && i < argc)
    return cli_refuse("%s lists the shares, and takes no command or URL", "-L HOST");
  if (i >= argc && !list_only) {
    print_usage(stderr);
    return EXIT_USAGE;
  }
  const char *name = list_only ? "shares" : argv[i++];
  const int k = command_index(name);
  /* A URL in the place of the command shows no password. */
  if (k < 0) cli_blank_url_password(argv[i - 1]);
  if (k < 0) return cli_refuse("unknown command '%s'", name);
  const struct command *c = &COMMANDS[k];
  for (int a = i; a < argc; a++) {
    if (wants_help(c, argv[a])) {
      print_command_usage(stdout, k);
      return 0;
    }
  }

  /* The command's arguments: options anywhere ("--" ends them), the rest in
   * order. A '-' and a negative number are arguments (cat refuses the
   * latter as a number). */
  const char *args[3];
  int n_args = 0, only_args = 0;
  if (list_only) args[n_args++] = o.list_host;
  for (; i < argc; i++) {
    const char *a = argv[i];
    const int option_like = a[0] == '-' && a[1] && !(a[1] >= '0' && a[1] <= '9');
    if (!only_args && strcmp(a, "--") == 0) {
      only_args = 1;
      continue;
    }
    if (!only_args && option_like) {
      int took = command_option(c, argc, argv, &i, &o);
      if (took == 0) took = tool_option(argc, argv, &i, &o);
      if (took < 0) return -took;
      if (took == 0) return cli_refuse("unknown option '%s'", a);
      continue;
    }
    if (n_args >= c->max_args) {
      cli_blank_url_password(argv[i]);
      return cli_refuse("unexpected argument '%s'", a);
    }
    args[n_args++] = a;
    /* The URL's password leaves the process list as soon as it is read. */
    if (n_args == 1 && c->min_args == 1 && !is(c, "serve")) {
      args[0] = keep_url(argv[i]);
      if (!args[0]) return EXIT_USAGE;
    }
  }
  if (o.list_host && !list_only) return cli_refuse("%s takes the place of a command", "-L HOST");

  if (is(c, "help")) {
    if (n_args == 0) {
      print_usage(stdout);
      return 0;
    }
    const int h = command_index(args[0]);
    if (h < 0) return cli_refuse("unknown command '%s'", args[0]);
    print_command_usage(stdout, h);
    return 0;
  }
  if (is(c, "version")) {
    printf("%s\n", vhsmb1c_version());
    return 0;
  }
  if (is(c, "selftest")) return cmd_selftest();
  if (is(c, "demo")) return cmd_demo(n_args ? args[0] : "examples/demo-tree.json");
  if (is(c, "serve")) {
    /* The options of a connecting command do not apply; ignored, -p 4450
     * would leave the server on port 445. */
    if (o.fake) return cli_refuse("%s: the tree is its argument, not --fake", "serve");
    if (o.client_option && strcmp(o.client_option, "-p") == 0)
      return cli_refuse(
          "serve: %s is the port of a server to connect to; --port N is the port "
          "serve listens on",
          "-p");
    if (o.client_option)
      return cli_refuse("serve: %s is an option of the commands that connect to a server",
                        o.client_option);
    return n_args ? cli_serve(args[0], &o) : cli_refuse("%s needs a TREE.json file", "serve");
  }

  if (n_args < c->min_args) {
    fprintf(stderr, "vhsmb1c: %s needs a URL\n", c->name);
    print_command_usage(stderr, k);
    return EXIT_USAGE;
  }
  if (is(c, "cat")) {
    if (n_args > 1 && o.off_given)
      return cli_refuse("%s: the offset is given twice, as OFFSET and as --offset", "cat");
    if (n_args > 2 && o.len_given)
      return cli_refuse("%s: the length is given twice, as LENGTH and as --length", "cat");
    if (n_args > 1 && parse_count(args[1], &o.off) != 0)
      return bad_number("offset", args[1], "bytes");
    if (n_args > 2 && parse_count(args[2], &o.len) != 0)
      return bad_number("length", args[2], "bytes");
  }
  if (is(c, "get")) {
    o.dest = n_args > 1 ? args[1] : NULL;
    const int to_stdout = o.dest && strcmp(o.dest, "-") == 0;
    if (to_stdout && o.resume) return cli_refuse("%s: --continue needs a file", "get");
    if (to_stdout && o.recursive) return cli_refuse("%s: -r needs a folder, not -", "get");
    if (o.all && !o.recursive) return cli_refuse("%s: -a goes with -r", "get");
    if (o.jobs && !o.recursive) return cli_refuse("%s: -j goes with -r", "get");
  }
  return run(c, args[0], &o);
}
