/* The transfers: cat copies a byte range to standard output; get copies a
 * file (or with -r a folder tree) to a local file, resumes a partial one
 * with --continue, and shows its progress while standard error is a
 * terminal. Whatever arrived before an interruption or a lost connection
 * stays written, so that --continue completes it. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "vhsmb1c.h"

volatile sig_atomic_t cli_interrupted;

/* Bytes one vhsmb1c_read_full call asks for: each call drains its window of
 * reads once, so large calls keep the window full; they shrink on a slow
 * link so that the progress line and an interruption are not kept waiting. */
enum { CHUNK_MAX = 16 * 1024 * 1024, CHUNK_MIN = 256 * 1024 };
/* Folder levels get -r descends at most. */
enum { TREE_DEPTH_MAX = 64 };

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The progress of one file: a line redrawn at most four times a second on
 * a terminal, else one summary line at the end. */
struct progress {
  const char *name;
  long long done, total, first;
  double t0, drawn;
  int tty;
};

static void progress_line(struct progress *p, int last) {
  const double t = now_s();
  if (p->tty && !last && t - p->drawn < 0.25) return;
  p->drawn = t;
  const double secs = t - p->t0;
  const double rate = secs > 0 ? (double)(p->done - p->first) / secs : 0;
  char done[32], total[32], speed[32];
  cli_format_size(done, sizeof done, p->done, 1);
  cli_format_size(total, sizeof total, p->total, 1);
  cli_format_size(speed, sizeof speed, (long long)rate, 1);
  if (p->tty) {
    const int pct = p->total > 0 ? (int)(p->done * 100 / p->total) : 100;
    char left[32] = "";
    if (rate > 0 && !last) {
      const long long s = (long long)((double)(p->total - p->done) / rate);
      snprintf(left, sizeof left, "  %lld:%02lld left", s / 60, s % 60);
    }
    fprintf(stderr, "\r%-.40s  %s / %s  %3d%%  %s/s%s\033[K", p->name, done, total, pct, speed,
            left);
    if (last) fprintf(stderr, "\n");
  } else if (last) {
    fprintf(stderr, "vhsmb1c: got %s: %lld bytes in %.1f s (%s/s)\n", p->name, p->done - p->first,
            secs, speed);
  }
}

/* Writes all n bytes to fd. 0 or -1 with errno set. */
static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static char *g_chunk;

/* Copies bytes [off, off+len) of handle h to fd, or to the end of the file
 * when it comes first, moving p->done along. 0 or an exit status after
 * saying why; `dest` names the destination in the texts. */
static int copy_range(int h, long long off, long long len, int fd, const char *dest,
                      struct progress *p) {
  if (!g_chunk && !(g_chunk = malloc(CHUNK_MAX))) {
    fprintf(stderr, "vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  int chunk = CHUNK_MAX / 4;
  while (len > 0) {
    if (cli_interrupted) return EXIT_INTERRUPTED;
    const int want = len > chunk ? chunk : (int)len;
    const double t = now_s();
    const int got = vhsmb1c_read_full(h, off, g_chunk, want);
    if (got < 0) return cli_interrupted ? EXIT_INTERRUPTED : cli_fail("read", got, p->name);
    if (got == 0) break;
    if (write_all(fd, g_chunk, (size_t)got) != 0) {
      fprintf(stderr, "vhsmb1c: cannot write %s: %s\n", dest, strerror(errno));
      return EXIT_FAIL;
    }
    off += got;
    len -= got;
    if (p) {
      p->done += got;
      progress_line(p, 0);
    }
    /* Aim at a quarter of a second a call. */
    const double took = now_s() - t;
    if (took < 0.1 && chunk < CHUNK_MAX)
      chunk *= 2;
    else if (took > 0.5 && chunk > CHUNK_MIN)
      chunk /= 2;
  }
  return 0;
}

/* The share-relative path of the object at share/rest as the texts show it. */
static void label_of(char *out, size_t cap, const char *share, const char *rest) {
  snprintf(out, cap, rest[0] ? "%s/%s" : "%s", share, rest);
}

int cli_cat(const struct target *t, const struct options *o) {
  const int h = vhsmb1c_open(t->share, t->rest);
  if (h < 0) return cli_fail("open", h, t->path);
  long long size = vhsmb1c_size(h);
  long long off = o->off, len = o->len;
  /* The copy ends at the size recorded at open (no sum that can overflow). */
  if (off >= size)
    len = 0;
  else if (len < 0 || len > size - off)
    len = size - off;
  struct progress p = {t->path, 0, len, 0, now_s(), 0, 0};
  const int rc = copy_range(h, off, len, STDOUT_FILENO, "standard output", &p);
  vhsmb1c_close(h);
  return rc;
}

static void on_signal(int sig) {
  cli_interrupted = sig;
}

/* SIGINT and SIGTERM end a get between two reads (and serve's loop); a
 * second one ends the tool at once. */
void cli_catch_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
}

/* Copies the file share/rest to dest ("-" is standard output), resuming
 * from dest's size with --continue. 0 or an exit status. */
static int get_file(const char *share, const char *rest, const char *dest,
                    const struct options *o) {
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, share, rest);
  const int h = vhsmb1c_open(share, rest);
  if (h < 0) return cli_fail("get", h, label);
  const long long size = vhsmb1c_size(h);
  const int to_stdout = strcmp(dest, "-") == 0;
  long long off = 0;
  int fd = STDOUT_FILENO;
  if (!to_stdout) {
    fd = open(dest, O_WRONLY | O_CREAT | (o->resume ? 0 : O_TRUNC), 0666);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      fprintf(stderr, "vhsmb1c: cannot write %s: %s\n", dest, strerror(errno));
      if (fd >= 0) close(fd);
      vhsmb1c_close(h);
      return EXIT_FAIL;
    }
    if (o->resume) off = st.st_size;
    if (off > size) {
      fprintf(stderr,
              "vhsmb1c: %s has %lld bytes, more than the %lld of %s: it is not a part of that "
              "file, so it is left as it is\n",
              dest, off, size, label);
      close(fd);
      vhsmb1c_close(h);
      return EXIT_FAIL;
    }
    if (lseek(fd, off, SEEK_SET) < 0) {
      fprintf(stderr, "vhsmb1c: cannot seek in %s: %s\n", dest, strerror(errno));
      close(fd);
      vhsmb1c_close(h);
      return EXIT_FAIL;
    }
  }
  struct progress p = {label, off, size, off, now_s(), 0, isatty(STDERR_FILENO)};
  int rc = copy_range(h, off, size - off, fd, to_stdout ? "standard output" : dest, &p);
  vhsmb1c_close(h);
  if (!to_stdout && close(fd) != 0 && rc == 0) {
    fprintf(stderr, "vhsmb1c: cannot write %s: %s\n", dest, strerror(errno));
    rc = EXIT_FAIL;
  }
  if (rc == 0) {
    progress_line(&p, 1);
  } else {
    if (p.tty) fprintf(stderr, "\n");
    if (rc == EXIT_INTERRUPTED) fprintf(stderr, "vhsmb1c: interrupted\n");
    if (!to_stdout)
      fprintf(stderr,
              "vhsmb1c: %s has %lld of %lld bytes; vhsmb1c get --continue with the same URL "
              "and destination completes it\n",
              dest, p.done, size);
  }
  return rc;
}

/* A name from the server that can stand as one local file name: not empty,
 * not "." or "..", no separator of either kind. */
static int safe_local_name(const char *name) {
  return name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/') &&
         !strchr(name, '\\');
}

struct kept_entry {
  char *name;
  int folder;
};

static int get_tree(const char *share, const char *rest, const char *dest, const struct options *o,
                    int depth);

/* The entries of the listing just made (hidden ones with -a), copied out:
 * the next listing replaces them. Null with *n -1 without memory. */
static struct kept_entry *keep_entries(const struct options *o, int *n) {
  const int all = vhsmb1c_entry_count();
  struct kept_entry *v = calloc((size_t)(all > 0 ? all : 1), sizeof *v);
  *n = v ? 0 : -1;
  for (int i = 0; v && i < all; i++) {
    vhsmb1c_entry e;
    if (vhsmb1c_entry_get(i, &e) != 0 || (e.hidden && !o->all)) continue;
    v[*n].folder = e.folder;
    if (!(v[*n].name = strdup(e.name))) {
      *n = -1;
      break;
    }
    (*n)++;
  }
  return v;
}

static void free_entries(struct kept_entry *v, int n) {
  for (int i = 0; v && i < n; i++) free(v[i].name);
  free(v);
}

/* Copies the entries of the folder share/rest into the local folder dest,
 * stopping at the first failure. */
static int get_entries(const char *share, const char *rest, const char *dest,
                       const struct options *o, int depth, struct kept_entry *v, int n) {
  int rc = 0;
  for (int i = 0; i < n && rc == 0; i++) {
    if (cli_interrupted) return EXIT_INTERRUPTED;
    if (!safe_local_name(v[i].name)) {
      fprintf(stderr, "vhsmb1c: get: skipped the name '%s' in %s/%s: it cannot be a local name\n",
              v[i].name, share, rest);
      continue;
    }
    char sub[PATH_CAP], local[4096];
    if ((size_t)snprintf(sub, sizeof sub, rest[0] ? "%s/%s" : "%s%s", rest, v[i].name) >=
            sizeof sub ||
        (size_t)snprintf(local, sizeof local, "%s/%s", dest, v[i].name) >= sizeof local) {
      fprintf(stderr, "vhsmb1c: get: the path of '%s' is too long\n", v[i].name);
      return EXIT_FAIL;
    }
    rc = v[i].folder ? get_tree(share, sub, local, o, depth + 1) : get_file(share, sub, local, o);
  }
  return rc;
}

static int get_tree(const char *share, const char *rest, const char *dest, const struct options *o,
                    int depth) {
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, share, rest);
  if (depth > TREE_DEPTH_MAX) {
    fprintf(stderr, "vhsmb1c: get: %s lies more than %d folders deep\n", label, TREE_DEPTH_MAX);
    return EXIT_FAIL;
  }
  const int listed = vhsmb1c_list(share, rest);
  if (listed < 0) {
    /* get -r of a file copies the file. */
    if (depth == 0 && cli_status_is("NOT_A_DIRECTORY")) return get_file(share, rest, dest, o);
    return cli_fail("get", listed, label);
  }
  const int cut = vhsmb1c_list_truncated();
  int n = 0;
  struct kept_entry *v = keep_entries(o, &n);
  if (n < 0) {
    free_entries(v, 0);
    fprintf(stderr, "vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  int rc = 0;
  if (mkdir(dest, 0777) != 0 && errno != EEXIST) {
    fprintf(stderr, "vhsmb1c: cannot make the folder %s: %s\n", dest, strerror(errno));
    rc = EXIT_FAIL;
  }
  if (rc == 0) rc = get_entries(share, rest, dest, o, depth, v, n);
  free_entries(v, n);
  if (rc == 0 && cut) {
    fprintf(stderr, "vhsmb1c: the listing of %s stopped at the library's bound of 50000 entries\n",
            label);
    rc = EXIT_TRUNCATED;
  }
  return rc;
}

int cli_get(const struct target *t, const struct options *o) {
  if (!t->share[0]) {
    fprintf(stderr, "vhsmb1c: get: the URL names no share or file\n");
    return EXIT_USAGE;
  }
  if (!t->rest[0] && !o->recursive) {
    fprintf(stderr, "vhsmb1c: get: %s is a share (get -r copies a folder tree)\n", t->share);
    return EXIT_USAGE;
  }
  /* The destination: the object's own name in the current folder, or
   * inside DEST when DEST is a folder. */
  const char *base = strrchr(t->rest, '/');
  base = base ? base + 1 : t->rest[0] ? t->rest : t->share;
  char dest[4096];
  struct stat st;
  if (!o->dest)
    snprintf(dest, sizeof dest, "%s", base);
  else if (strcmp(o->dest, "-") != 0 && stat(o->dest, &st) == 0 && S_ISDIR(st.st_mode))
    snprintf(dest, sizeof dest, "%s/%s", o->dest, base);
  else
    snprintf(dest, sizeof dest, "%s", o->dest);
  cli_catch_signals();
  return o->recursive ? get_tree(t->share, t->rest, dest, o, 0)
                      : get_file(t->share, t->rest, dest, o);
}
