/* vhsmb1c: command-line front end of the library, built on the public header
 * only. It logs on to a server named by an smb: URL (or to the in-process fake
 * server with --fake TREE.json), lists shares and folders, copies file bytes
 * to standard output, and runs the built-in self-test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhsmb1c.h"

enum { HOST_CAP = 256, USER_CAP = 129, PASS_CAP = 257, DOM_CAP = 129, PATH_CAP = 1026 };
/* Bytes one vhsmb1c_read_full call asks for: each call drains its window
 * of reads once, so it spans several windows (32 reads of 64 KiB). */
enum { CHUNK = 16777216 };

struct target {
  char host[HOST_CAP];
  int port;
  char user[USER_CAP];
  char pass[PASS_CAP];
  char domain[DOM_CAP];
  char path[PATH_CAP];
};

/* Usage of the tool, or of one command: to standard output when asked for,
 * to standard error (exit status 2) after a mistake. */
static const struct {
  const char *name;
  const char *args;
  const char *what;
} COMMANDS[] = {
    {"version", "", "print the library version"},
    {"selftest", "", "run the built-in cryptographic self-test"},
    {"demo", "[TREE.json]", "log on to the fake server and show what it serves"},
    {"session", "URL", "log on and print the session report"},
    {"shares", "URL", "list the server's disk shares"},
    {"ls", "URL", "list a folder as JSON"},
    {"cat", "URL [OFFSET [LENGTH]] | URL [--offset N] [--length N]",
     "copy file bytes to standard output"},
    {"help", "[COMMAND]", "print this text, or a command's"},
};
enum { N_COMMANDS = sizeof COMMANDS / sizeof COMMANDS[0] };

static int command_index(const char *name) {
  for (int k = 0; k < N_COMMANDS; k++)
    if (strcmp(COMMANDS[k].name, name) == 0) return k;
  return -1;
}

static void print_usage(FILE *f) {
  fprintf(f,
          "usage: vhsmb1c [--fake TREE.json] [--domain NAME] [--trace] COMMAND [ARGS]\n"
          "       vhsmb1c --help | --version\n");
  for (int k = 0; k < N_COMMANDS; k++)
    fprintf(f, "  %-9s %-24s %s\n", COMMANDS[k].name, COMMANDS[k].args, COMMANDS[k].what);
  fprintf(f,
          "URL: smb://[domain;]user[:password]@host[:port]/share/path (IPv6 hosts in brackets).\n"
          "A password missing from the URL is taken from the environment variable\n"
          "VHSMB1C_PASSWORD. --fake serves TREE.json from the in-process fake server (the\n"
          "URL's host must be \"fake\"); --domain sets the logon domain; --trace writes the\n"
          "protocol trace to standard error. Each command takes --help.\n");
}

static void print_command_usage(FILE *f, int k) {
  fprintf(f, "usage: vhsmb1c %s %s\n  %s\n", COMMANDS[k].name, COMMANDS[k].args, COMMANDS[k].what);
  if (strcmp(COMMANDS[k].name, "cat") == 0)
    fprintf(f,
            "  OFFSET and LENGTH are whole numbers of bytes; without a length the rest of\n"
            "  the file is copied.\n");
}

static int usage(void) {
  print_usage(stderr);
  return 2;
}

/* A mistake in the command line: said on standard error, exit status 2,
 * before anything is sent. */
static int refuse(const char *fmt, const char *arg) {
  fprintf(stderr, "vhsmb1c: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, " (vhsmb1c --help tells the usage)\n");
  return 2;
}

/* A byte count or offset: decimal digits only, no sign, nothing after them,
 * within the range of a file offset. 0 and *out, or -1. */
static int parse_count(const char *s, long long *out) {
  if (!s || !*s) return -1;
  long long v = 0;
  for (const char *c = s; *c; c++) {
    if (*c < '0' || *c > '9') return -1;
    const int d = *c - '0';
    if (v > (9223372036854775807LL - d) / 10) return -1;
    v = v * 10 + d;
  }
  *out = v;
  return 0;
}

static int fail(const char *what, int rc) {
  const char *err = vhsmb1c_last_error();
  fprintf(stderr, "vhsmb1c: %s: %s (%s)", what, err, vhsmb1c_strerror(rc));
  /* A status the library has no name for is worth its number. */
  if (strstr(err, "UNKNOWN")) fprintf(stderr, " (status 0x%08X)", vhsmb1c_last_status());
  fprintf(stderr, "\n");
  return 1;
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

static int use_fake(const char *tree_file) {
  char *tree = read_text_file(tree_file);
  if (!tree) {
    fprintf(stderr, "vhsmb1c: cannot read %s\n", tree_file);
    return 1;
  }
  int rc = vhsmb1c_use_fake(tree);
  free(tree);
  return rc == 0 ? 0 : fail("fake tree", rc);
}

static int parse_target(const char *url, struct target *t) {
  memset(t, 0, sizeof *t);
  int rc = vhsmb1c_url_parse(url, t->host, HOST_CAP, &t->port, t->user, USER_CAP, t->pass, PASS_CAP,
                             t->domain, DOM_CAP, t->path, PATH_CAP);
  if (rc != 0) return fail("url", rc);
  const char *env = getenv("VHSMB1C_PASSWORD");
  if (!t->pass[0] && env && strlen(env) < PASS_CAP) strcpy(t->pass, env);
  return 0;
}

static int connect_target(const struct target *t) {
  int rc = vhsmb1c_connect(t->host, t->port, t->domain, t->user, t->pass);
  return rc == 0 ? 0 : fail("connect", rc);
}

static void forget(struct target *t) {
  /* The password is not needed once the logon is over. */
  volatile char *p = t->pass;
  for (size_t i = 0; i < sizeof t->pass; i++) p[i] = 0;
}

static int print_shares(void) {
  int n = vhsmb1c_shares();
  if (n < 0) return fail("shares", n);
  for (int i = 0; i < n; i++) printf("%s\n", vhsmb1c_share_name(i));
  return 0;
}

/* "share/rest" into its two parts, as the listing and open calls take them. */
static int split(const char *share_and_path, char *share, char *rest) {
  int rc = vhsmb1c_split_path(share_and_path, share, HOST_CAP, rest, PATH_CAP);
  return rc == 0 ? 0 : fail("path", rc);
}

static int print_listing(const char *share_and_path) {
  char share[HOST_CAP], rest[PATH_CAP];
  if (split(share_and_path, share, rest) != 0) return 1;
  int n = vhsmb1c_list(share, rest);
  if (n < 0) return fail("list", n);
  printf("%s\n", vhsmb1c_list_json());
  return 0;
}

static int copy_file(const char *share_and_path, long long off, long long len) {
  char share[HOST_CAP], rest[PATH_CAP];
  if (split(share_and_path, share, rest) != 0) return 1;
  int h = vhsmb1c_open(share, rest);
  if (h < 0) return fail("open", h);
  long long size = vhsmb1c_size(h);
  /* The copy ends at the size recorded at open (no sum that can overflow). */
  if (off >= size)
    len = 0;
  else if (len < 0 || len > size - off)
    len = size - off;
  static char buf[CHUNK];
  int rc = 0;
  while (len > 0) {
    int want = len > CHUNK ? CHUNK : (int)len;
    int got = vhsmb1c_read_full(h, off, buf, want);
    if (got < 0) {
      rc = fail("read", got);
      break;
    }
    if (got == 0) break;
    if (fwrite(buf, 1, (size_t)got, stdout) != (size_t)got) {
      fprintf(stderr, "vhsmb1c: write to standard output failed\n");
      rc = 1;
      break;
    }
    off += got;
    len -= got;
  }
  vhsmb1c_close(h);
  return rc;
}

static int cmd_selftest(void) {
  int rc = vhsmb1c_selftest();
  if (rc != VHSMB1C_OK) {
    printf("selftest: FAILED (%s: %s)\n", vhsmb1c_strerror(rc), vhsmb1c_last_error());
    return 1;
  }
  printf("selftest: ok (library %s)\n", vhsmb1c_version());
  return 0;
}

/* A tour of the fake server: logon, report, shares, the first share's root,
 * and the first bytes of the first file found there. */
static int cmd_demo(const char *tree_file) {
  if (cmd_selftest() != 0) return 1;
  if (use_fake(tree_file) != 0) return 1;
  int rc = vhsmb1c_connect("fake", 0, "", "", "");
  if (rc != 0) return fail("connect", rc);
  printf("session: %s\n", vhsmb1c_session_json());
  int n = vhsmb1c_shares();
  if (n < 0) return fail("shares", n);
  printf("shares:");
  for (int i = 0; i < n; i++) printf(" %s", vhsmb1c_share_name(i));
  printf("\n");
  if (n == 0) return 0;
  char share[HOST_CAP];
  snprintf(share, sizeof share, "%s", vhsmb1c_share_name(0));
  int items = vhsmb1c_list(share, "");
  if (items < 0) return fail("list", items);
  printf("%s: %s\n", share, vhsmb1c_list_json());
  vhsmb1c_disconnect();
  printf("frames sent: %lld\n", vhsmb1c_frame_count());
  return 0;
}

/* The arguments of cat after its URL: OFFSET [LENGTH] or --offset N
 * [--length N]. 0, or the exit status of a refusal. */
static int cat_args(int argc, char **argv, int i, long long *off, long long *len) {
  *off = 0;
  *len = -1;
  int positional = 0;
  while (i < argc) {
    const char *a = argv[i++];
    long long *dst = NULL;
    const char *what = NULL;
    if (strcmp(a, "--offset") == 0 || strcmp(a, "--length") == 0) {
      if (i >= argc) return refuse("%s needs a number", a);
      dst = a[2] == 'o' ? off : len;
      what = a[2] == 'o' ? "offset" : "length";
      a = argv[i++];
    } else if (positional < 2) {
      dst = positional++ == 0 ? off : len;
      what = dst == off ? "offset" : "length";
    } else {
      return refuse("unexpected argument '%s'", a);
    }
    if (parse_count(a, dst) != 0) {
      fprintf(stderr, "vhsmb1c: bad %s '%s': a whole number of bytes is expected\n", what, a);
      return 2;
    }
  }
  return 0;
}

static int wants_help(const char *a) {
  return strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0;
}

int main(int argc, char **argv) {
  int i = 1;
  const char *fake = NULL, *domain = NULL;
  /* Options before the command. */
  while (i < argc && argv[i][0] == '-') {
    const char *a = argv[i];
    if (wants_help(a)) {
      print_usage(stdout);
      return 0;
    }
    if (strcmp(a, "--version") == 0) {
      printf("vhsmb1c %s\n", vhsmb1c_version());
      return 0;
    }
    if (strcmp(a, "--trace") == 0) {
      setenv("VHSMB1C_TRACE", "1", 1);
      i++;
      continue;
    }
    if (strcmp(a, "--fake") == 0 || strcmp(a, "--domain") == 0) {
      if (i + 1 >= argc) return refuse("%s needs a value", a);
      if (a[2] == 'f')
        fake = argv[i + 1];
      else
        domain = argv[i + 1];
      i += 2;
      continue;
    }
    return refuse("unknown option '%s'", a);
  }
  if (i >= argc) return usage();
  const char *cmd = argv[i++];
  const int k = command_index(cmd);
  if (k < 0) return refuse("unknown command '%s'", cmd);
  for (int a = i; a < argc; a++) {
    if (wants_help(argv[a])) {
      print_command_usage(stdout, k);
      return 0;
    }
  }
  if (strcmp(cmd, "help") == 0) {
    if (i < argc) {
      const int h = command_index(argv[i]);
      if (h < 0) return refuse("unknown command '%s'", argv[i]);
      print_command_usage(stdout, h);
    } else {
      print_usage(stdout);
    }
    return 0;
  }
  const int no_url = strcmp(cmd, "version") == 0 || strcmp(cmd, "selftest") == 0;
  if (no_url && i < argc) return refuse("unexpected argument '%s'", argv[i]);
  if (strcmp(cmd, "version") == 0) {
    printf("%s\n", vhsmb1c_version());
    return 0;
  }
  if (strcmp(cmd, "selftest") == 0) return cmd_selftest();
  if (strcmp(cmd, "demo") == 0) {
    if (i + 1 < argc) return refuse("unexpected argument '%s'", argv[i + 1]);
    return cmd_demo(i < argc ? argv[i] : "examples/demo-tree.json");
  }

  /* The commands that take a URL: every argument is checked before the
   * connection is made. */
  if (i >= argc) {
    fprintf(stderr, "vhsmb1c: %s needs a URL\n", cmd);
    print_command_usage(stderr, k);
    return 2;
  }
  const char *url = argv[i++];
  long long off = 0, len = -1;
  if (strcmp(cmd, "cat") == 0) {
    const int bad = cat_args(argc, argv, i, &off, &len);
    if (bad) return bad;
  } else if (i < argc) {
    return refuse("unexpected argument '%s'", argv[i]);
  }
  if (fake && use_fake(fake) != 0) return 1;
  struct target t;
  if (parse_target(url, &t) != 0) return 1;
  if (domain) {
    if (strlen(domain) >= DOM_CAP) return refuse("the domain '%s' is too long", domain);
    strcpy(t.domain, domain);
  }
  int rc = connect_target(&t);
  forget(&t);
  if (rc != 0) return 1;
  if (strcmp(cmd, "session") == 0) {
    printf("%s\n", vhsmb1c_session_json());
  } else if (strcmp(cmd, "shares") == 0) {
    rc = print_shares();
  } else if (strcmp(cmd, "ls") == 0) {
    rc = print_listing(t.path);
  } else {
    rc = copy_file(t.path, off, len);
  }
  vhsmb1c_disconnect();
  return rc;
}
