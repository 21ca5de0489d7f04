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

static int usage(void) {
  fprintf(stderr,
          "usage: vhsmb1c [--fake TREE.json] COMMAND [ARGS]\n"
          "  version                 print the library version\n"
          "  selftest                run the built-in cryptographic self-test\n"
          "  demo [TREE.json]        log on to the fake server and show what it serves\n"
          "  session URL             log on and print the session report\n"
          "  shares URL              list the server's disk shares\n"
          "  ls URL                  list the folder smb://[dom;]user[:pw]@host[:port]/share/path\n"
          "  cat URL [OFFSET [LEN]]  copy file bytes to standard output\n"
          "With --fake the URL's host must be \"fake\". A password missing from the URL is\n"
          "taken from the environment variable VHSMB1C_PASSWORD.\n");
  return 2;
}

static int fail(const char *what, int rc) {
  fprintf(stderr, "vhsmb1c: %s: %s (%s)\n", what, vhsmb1c_last_error(), vhsmb1c_strerror(rc));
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
  if (len < 0 || off + len > size) len = size > off ? size - off : 0;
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

int main(int argc, char **argv) {
  int i = 1;
  const char *fake = NULL;
  if (i + 1 < argc && strcmp(argv[i], "--fake") == 0) {
    fake = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  const char *cmd = argv[i++];
  if (strcmp(cmd, "version") == 0) {
    printf("%s\n", vhsmb1c_version());
    return 0;
  }
  if (strcmp(cmd, "selftest") == 0) return cmd_selftest();
  if (strcmp(cmd, "demo") == 0) return cmd_demo(i < argc ? argv[i] : "examples/demo-tree.json");

  if (i >= argc) return usage();
  if (fake && use_fake(fake) != 0) return 1;
  struct target t;
  if (parse_target(argv[i++], &t) != 0) return 1;
  int rc = connect_target(&t);
  forget(&t);
  if (rc != 0) return 1;
  if (strcmp(cmd, "session") == 0) {
    printf("%s\n", vhsmb1c_session_json());
  } else if (strcmp(cmd, "shares") == 0) {
    rc = print_shares();
  } else if (strcmp(cmd, "ls") == 0) {
    rc = print_listing(t.path);
  } else if (strcmp(cmd, "cat") == 0) {
    long long off = i < argc ? atoll(argv[i++]) : 0;
    long long len = i < argc ? atoll(argv[i++]) : -1;
    rc = off < 0 ? usage() : copy_file(t.path, off, len);
  } else {
    rc = usage();
  }
  vhsmb1c_disconnect();
  return rc;
}
