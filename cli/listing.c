/* The listing commands: ls (a folder, the share list at the server's root,
 * or one file's line), stat and shares. Entries print in the server's
 * order, one a line: type, size, modification time in local time, name. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "cli.h"
#include "vhsmb1c.h"

/* shi1_type: the share kind in the low bits, flags in the top two. */
#define SHARE_KIND_MASK 0x0FFFFFFFLL
#define SHARE_SPECIAL 0x80000000LL
#define SHARE_TEMPORARY 0x40000000LL

/* Characters of a UTF-8 text (continuation bytes do not count), for
 * aligning columns of names as they are shown. */
static int text_width(const char *s) {
  int n = 0;
  for (; *s; s++)
    if (((unsigned char)*s & 0xC0) != 0x80) n++;
  return n;
}

/* One decimal below 10 of a unit, as ls -h shows sizes. */
void cli_format_size(char *out, size_t cap, long long v, int human) {
  if (v < 0) {
    snprintf(out, cap, "-");
    return;
  }
  if (!human || v < 1024) {
    snprintf(out, cap, "%lld", v);
    return;
  }
  static const char units[] = "KMGTPE";
  double x = (double)v;
  int u = -1;
  while (x >= 1024 && u < 5) {
    x /= 1024;
    u++;
  }
  snprintf(out, cap, x < 10 ? "%.1f%c" : "%.0f%c", x, units[u]);
}

/* A time in ms since 1970 as local time, "-" when the server gave none. */
static void format_time(char *out, size_t cap, long long ms, const char *fmt) {
  struct tm tm;
  const time_t secs = (time_t)(ms / 1000);
  if (ms < 0 || !localtime_r(&secs, &tm) || strftime(out, cap, fmt, &tm) == 0)
    snprintf(out, cap, "-");
}

static int truncated(const char *what, int bound) {
  fprintf(stderr, "vhsmb1c: the %s stopped at the library's bound of %d; the server has more\n",
          what, bound);
  return EXIT_TRUNCATED;
}

/* The bytes of s escaped as in the library's listing text, without quotes. */
static void print_json_body(const char *s) {
  for (; *s; s++) {
    const unsigned char c = (unsigned char)*s;
    const char *named = c == '"'    ? "\\\""
                        : c == '\\' ? "\\\\"
                        : c == '\t' ? "\\t"
                        : c == '\n' ? "\\n"
                        : c == '\r' ? "\\r"
                        : c == '\b' ? "\\b"
                        : c == '\f' ? "\\f"
                                    : NULL;
    if (named)
      fputs(named, stdout);
    else if (c < 0x20)
      printf("\\u%04x", c);
    else
      putchar(c);
  }
}

/* Text of s as a JSON string. */
static void print_json_string(const char *s) {
  putchar('"');
  print_json_body(s);
  putchar('"');
}

/* Entries asked of the listing cursor at once: what one line batch holds. */
#define LS_BATCH 1024
/* A share name's room, as the library keeps it (80 bytes and the NUL). */
#define LS_SHARE_CAP 82

/* One entry of folder `dir` (share-relative, "" for the root) as an item of
 * the listing text. */
static void print_json_item(const char *dir, const vhsmb1c_entry *e) {
  printf("{\"name\":");
  print_json_string(e->name);
  printf(",\"path\":\"");
  if (dir[0]) {
    print_json_body(dir);
    putchar('/');
  }
  print_json_body(e->name);
  printf("\",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld,\"hidden\":%s}",
         e->folder ? "true" : "false", e->folder ? -1LL : e->size, e->mtime_ms,
         e->hidden ? "true" : "false");
}

/* The folder's entries as they arrive, batch by batch (hidden ones with
 * -a): lines whose size column is as wide as the widest size so far, or
 * the listing text written item by item. Memory stays one batch and the
 * cursor's page. 0, or an exit status after saying why. */
static int print_stream(vhsmb1c_sess *s, int c, const struct target *t, const struct options *o,
                        const char *dir) {
  static vhsmb1c_entry batch[LS_BATCH];
  int width = 1, items = 0;
  char size[32], when[32];
  if (o->json) printf("{\"items\":[");
  for (;;) {
    const int n = vhsmb1c_sess_list_next(s, c, batch, LS_BATCH);
    if (n < 0) {
      if (o->json) printf("]}\n");
      fflush(stdout);
      return cli_fail(s, "ls", n, t->path);
    }
    if (n == 0) break;
    for (int i = 0; !o->json && i < n; i++) {
      if (batch[i].hidden && !o->all) continue;
      cli_format_size(size, sizeof size, batch[i].folder ? -1 : batch[i].size, o->human);
      const int w = (int)strlen(size);
      if (w > width) width = w;
    }
    for (int i = 0; i < n; i++) {
      const vhsmb1c_entry *e = &batch[i];
      if (e->hidden && !o->all) continue;
      if (o->json) {
        if (items++) putchar(',');
        print_json_item(dir, e);
        continue;
      }
      cli_format_size(size, sizeof size, e->folder ? -1 : e->size, o->human);
      format_time(when, sizeof when, e->mtime_ms, "%Y-%m-%d %H:%M");
      printf("%c %*s  %-16s  %s\n", e->folder ? 'd' : '-', width, size, when, cli_shown(e->name));
    }
    fflush(stdout);
  }
  if (o->json) printf("]}\n");
  return 0;
}

/* ls at the server's root: the shares, as folders. */
static int ls_shares(vhsmb1c_sess *s, const struct options *o) {
  const int n = vhsmb1c_sess_shares(s);
  if (n < 0) return cli_fail(s, "shares", n, "");
  if (o->json) printf("{\"items\":[");
  for (int i = 0; i < n; i++) {
    const char *name = vhsmb1c_sess_share_name(s, i);
    if (o->json) {
      printf("%s{\"name\":", i ? "," : "");
      print_json_string(name);
      printf(",\"path\":");
      print_json_string(name);
      printf(",\"folder\":true,\"size\":-1,\"mtime_ms\":-1,\"hidden\":false}");
    } else {
      printf("d %*s  %-16s  %s\n", 1, "-", "-", cli_shown(name));
    }
  }
  if (o->json) printf("]}\n");
  return vhsmb1c_sess_shares_truncated(s) ? truncated("share list", 256) : 0;
}

/* The kept entry of the last listing named `name` (exactly, else ignoring
 * ASCII case as the server does), or -1. */
static int find_entry(vhsmb1c_sess *s, const char *name, vhsmb1c_entry *out) {
  const int n = vhsmb1c_sess_entry_count(s);
  int loose = -1;
  for (int i = 0; i < n; i++) {
    if (vhsmb1c_sess_entry_get(s, i, out) != 0) continue;
    if (strcmp(out->name, name) == 0) return i;
    if (loose < 0 && strcasecmp(out->name, name) == 0) loose = i;
  }
  if (loose >= 0) vhsmb1c_sess_entry_get(s, loose, out);
  return loose;
}

/* Lists the folder holding `rest` (share-relative, not the root) and finds
 * its entry. 0, or an exit status after saying why. */
static int lookup(vhsmb1c_sess *s, const struct target *t, const char *what, vhsmb1c_entry *e) {
  char parent[PATH_CAP];
  snprintf(parent, sizeof parent, "%s", t->rest);
  char *slash = strrchr(parent, '/');
  const char *name = t->rest;
  if (slash) {
    name = t->rest + (slash - parent) + 1;
    *slash = '\0';
  } else {
    parent[0] = '\0';
  }
  const int rc = vhsmb1c_sess_list(s, t->share, parent);
  if (rc < 0) return cli_fail(s, what, rc, t->path);
  if (find_entry(s, name, e) < 0) {
    fprintf(stderr, "vhsmb1c: %s: '%s' was not found on %s\n", what, cli_shown(t->path),
            cli_shown(t->host));
    return EXIT_FAIL;
  }
  return 0;
}

/* ls of a file: its own line, as from its folder's listing. */
static int ls_file(vhsmb1c_sess *s, const struct target *t, const struct options *o) {
  vhsmb1c_entry e;
  const int bad = lookup(s, t, "ls", &e);
  if (bad) return bad;
  if (o->json) {
    printf("{\"items\":[{\"name\":");
    print_json_string(e.name);
    printf(",\"path\":");
    print_json_string(t->rest);
    printf(",\"folder\":%s,\"size\":%lld,\"mtime_ms\":%lld,\"hidden\":%s}]}\n",
           e.folder ? "true" : "false", e.size, e.mtime_ms, e.hidden ? "true" : "false");
    return 0;
  }
  char size[32], when[32];
  cli_format_size(size, sizeof size, e.folder ? -1 : e.size, o->human);
  format_time(when, sizeof when, e.mtime_ms, "%Y-%m-%d %H:%M");
  printf("%c %s  %-16s  %s\n", e.folder ? 'd' : '-', size, when, cli_shown(e.name));
  return 0;
}

int cli_ls(vhsmb1c_sess *s, const struct target *t, const struct options *o) {
  if (!t->share[0]) return ls_shares(s, o);
  /* Below the share's root the path may name a file, which some servers
   * (impacket) answer a search of by closing the connection: its kind is
   * asked first. A path the query cannot judge is left to the listing. */
  if (t->rest[0]) {
    vhsmb1c_entry e;
    if (vhsmb1c_sess_stat(s, t->share, t->rest, &e) == 0 && !e.folder) return ls_file(s, t, o);
  }
  const int rc = vhsmb1c_sess_list_begin(s, t->share, t->rest);
  if (rc < 0) {
    if (cli_status_is(s, "NOT_A_DIRECTORY") && t->rest[0]) return ls_file(s, t, o);
    return cli_fail(s, "ls", rc, t->path);
  }
  /* The items' paths: the folder as the library normalises it. */
  char share[LS_SHARE_CAP], dir[PATH_CAP];
  char joined[sizeof t->share + sizeof t->rest + 2];
  snprintf(joined, sizeof joined, "%s/%s", t->share, t->rest);
  if (vhsmb1c_split_path(joined, share, sizeof share, dir, sizeof dir) != 0) dir[0] = '\0';
  const int status = print_stream(s, rc, t, o, dir);
  vhsmb1c_sess_list_end(s, rc);
  return status;
}

int cli_stat(vhsmb1c_sess *s, const struct target *t) {
  if (!t->share[0]) {
    fprintf(stderr, "vhsmb1c: stat: the URL names no share (ls lists the shares)\n");
    return EXIT_USAGE;
  }
  if (!t->rest[0]) {
    /* A share root is a folder without a parent entry to read. */
    const int rc = vhsmb1c_sess_list(s, t->share, "");
    if (rc < 0) return cli_fail(s, "stat", rc, t->path);
    printf("name:     %s\ntype:     share\nentries:  %d\n", cli_shown(t->share), rc);
    return 0;
  }
  vhsmb1c_entry e;
  const int rc = vhsmb1c_sess_stat(s, t->share, t->rest, &e);
  if (rc == VHSMB1C_E_NOTFOUND) {
    fprintf(stderr, "vhsmb1c: stat: '%s' was not found on %s\n", cli_shown(t->path),
            cli_shown(t->host));
    return EXIT_FAIL;
  }
  if (rc < 0) return cli_fail(s, "stat", rc, t->path);
  char exact[32], human[32], when[64];
  format_time(when, sizeof when, e.mtime_ms, "%Y-%m-%d %H:%M:%S %z");
  printf("name:     %s\npath:     %s\ntype:     %s\n", cli_shown(e.name), cli_shown(t->path),
         e.folder ? "folder" : "file");
  if (!e.folder) {
    cli_format_size(exact, sizeof exact, e.size, 0);
    cli_format_size(human, sizeof human, e.size, 1);
    if (strcmp(exact, human) != 0)
      printf("size:     %s (%s)\n", exact, human);
    else
      printf("size:     %s\n", exact);
  }
  printf("modified: %s\n", when);
  return 0;
}

int cli_shares(vhsmb1c_sess *s) {
  const int n = vhsmb1c_sess_shares(s);
  if (n < 0) return cli_fail(s, "shares", n, "");
  int width = 1;
  for (int i = 0; i < n; i++) {
    const int w = text_width(cli_shown(vhsmb1c_sess_share_name(s, i)));
    if (w > width) width = w;
  }
  for (int i = 0; i < n; i++) {
    const char *name = cli_shown(vhsmb1c_sess_share_name(s, i));
    const long long type = vhsmb1c_sess_share_type(s, i);
    const char *kind = (type & SHARE_KIND_MASK) == 0 ? "Disk" : "Other";
    const char *flag = (type & SHARE_SPECIAL)     ? " (special)"
                       : (type & SHARE_TEMPORARY) ? " (temporary)"
                                                  : "";
    const char *comment = vhsmb1c_sess_share_comment(s, i);
    char typed[32];
    snprintf(typed, sizeof typed, "%s%s", kind, flag);
    printf("%s%*s  %-4s", name, width - text_width(name), "", typed);
    if (comment[0]) printf("  %s", cli_shown(comment));
    printf("\n");
  }
  return vhsmb1c_sess_shares_truncated(s) ? truncated("share list", 256) : 0;
}
