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
    fprintf(stderr, "\r%-.40s  %s / %s  %3d%%  %s/s%s\033[K", cli_shown(p->name), done, total, pct,
            speed, left);
    if (last) fprintf(stderr, "\n");
  } else if (last) {
    fprintf(stderr, "vhsmb1c: got %s: %lld bytes in %.1f s (%s/s)\n", cli_shown(p->name),
            p->done - p->first, secs, speed);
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

/* Set when a failure of the library leaves nothing more to copy: the
 * connection is lost (a reply that broke the session makes the next call
 * fail this way) or there is no memory. A tree copy ends then. */
static int g_lost;

static int lib_failed(const char *what, int rc, const char *path) {
  if (rc == VHSMB1C_E_NETWORK || rc == VHSMB1C_E_NOSESSION || rc == VHSMB1C_E_NOMEM) g_lost = 1;
  if (cli_interrupted) return EXIT_INTERRUPTED;
  return cli_fail(what, rc, path);
}

static char *g_chunk;

/* Copies bytes [off, off+len) of handle h to fd, or to the end of the file
 * when it comes first, moving p->done along. 0 or an exit status after
 * saying why; `dest` names the destination in the texts. */
static int copy_range(int h, long long off, long long len, int fd, const char *dest,
                      struct progress *p) {
  if (!g_chunk && !(g_chunk = malloc(CHUNK_MAX))) {
    g_lost = 1;
    fprintf(stderr, "vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  int chunk = CHUNK_MAX / 4;
  while (len > 0) {
    if (cli_interrupted) return EXIT_INTERRUPTED;
    const int want = len > chunk ? chunk : (int)len;
    const double t = now_s();
    const int got = vhsmb1c_read_full(h, off, g_chunk, want);
    if (got < 0) return lib_failed("read", got, p->name);
    if (got == 0) break;
    if (write_all(fd, g_chunk, (size_t)got) != 0) {
      fprintf(stderr, "vhsmb1c: cannot write %s: %s\n", cli_shown(dest), strerror(errno));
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

/* Where a copy writes: the name `name` in the folder open as `dir`
 * (AT_FDCWD for the current one), shown as `path`. `follow` is 1 only for
 * the DEST the user named, which may be a symbolic link; no name below it
 * is opened through one. */
struct place {
  int dir;
  const char *name;
  const char *path;
  int follow;
};

/* Says why `at` cannot be written (as a folder with `folder`): a symbolic
 * link below DEST, or another kind of object in the place, is refused as
 * such. */
static void local_refused(const struct place *at, const char *doing, int err, int folder) {
  struct stat st;
  const int seen = fstatat(at->dir, at->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (seen && !at->follow && S_ISLNK(st.st_mode))
    fprintf(stderr,
            "vhsmb1c: get: refused %s: it is a symbolic link, and a copy never follows one\n",
            cli_shown(at->path));
  else if (seen && !S_ISLNK(st.st_mode) && (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
    fprintf(stderr, "vhsmb1c: get: refused %s: it is not a %s\n", cli_shown(at->path),
            folder ? "folder" : "regular file");
  else
    fprintf(stderr, "vhsmb1c: cannot %s %s: %s\n", doing, cli_shown(at->path), strerror(err));
}

/* Opens the file at `at` for writing, emptied unless resuming. Below DEST
 * it is never a symbolic link and only a regular file (a FIFO would block
 * the copy; it is opened without waiting to see). fd, or -1 after saying
 * why. */
static int open_local_file(const struct place *at, int resume) {
  const int flags = O_WRONLY | O_CREAT | (resume ? 0 : O_TRUNC);
  const int fd =
      openat(at->dir, at->name, at->follow ? flags : flags | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    local_refused(at, "write", errno, 0);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    local_refused(at, "write", errno, 0);
    close(fd);
    return -1;
  }
  if (!at->follow && !S_ISREG(st.st_mode)) {
    local_refused(at, "write", EINVAL, 0);
    close(fd);
    return -1;
  }
  if (!at->follow && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    local_refused(at, "write", errno, 0);
    close(fd);
    return -1;
  }
  return fd;
}

/* Makes the folder at `at` when it is missing and opens it, below DEST
 * never through a symbolic link. fd, or -1 after saying why. */
static int open_local_folder(const struct place *at) {
  if (mkdirat(at->dir, at->name, 0777) != 0 && errno != EEXIST) {
    local_refused(at, "make the folder", errno, 1);
    return -1;
  }
  const int fd = openat(at->dir, at->name, O_RDONLY | O_DIRECTORY | (at->follow ? 0 : O_NOFOLLOW));
  if (fd < 0) local_refused(at, "open the folder", errno, 1);
  return fd;
}

/* Copies the file share/rest to `at` (null: standard output), resuming
 * from its size with --continue. 0 or an exit status. */
static int get_file(const char *share, const char *rest, const struct place *at,
                    const struct options *o) {
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, share, rest);
  const int h = vhsmb1c_open(share, rest);
  if (h < 0) return lib_failed("get", h, label);
  const long long size = vhsmb1c_size(h);
  const char *dest = at ? at->path : "standard output";
  long long off = 0;
  int fd = STDOUT_FILENO;
  if (at) {
    fd = open_local_file(at, o->resume);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      vhsmb1c_close(h);
      return EXIT_FAIL;
    }
    if (o->resume) off = st.st_size;
    if (off > size) {
      fprintf(stderr,
              "vhsmb1c: %s has %lld bytes, more than the %lld of %s: it is not a part of that "
              "file, so it is left as it is\n",
              cli_shown(dest), off, size, cli_shown(label));
      close(fd);
      vhsmb1c_close(h);
      return EXIT_FAIL;
    }
    if (lseek(fd, off, SEEK_SET) < 0) {
      fprintf(stderr, "vhsmb1c: cannot seek in %s: %s\n", cli_shown(dest), strerror(errno));
      close(fd);
      vhsmb1c_close(h);
      return EXIT_FAIL;
    }
  }
  struct progress p = {label, off, size, off, now_s(), 0, isatty(STDERR_FILENO)};
  int rc = copy_range(h, off, size - off, fd, dest, &p);
  vhsmb1c_close(h);
  if (at && close(fd) != 0 && rc == 0) {
    fprintf(stderr, "vhsmb1c: cannot write %s: %s\n", cli_shown(dest), strerror(errno));
    rc = EXIT_FAIL;
  }
  if (rc == 0) {
    progress_line(&p, 1);
  } else {
    if (p.tty) fprintf(stderr, "\n");
    if (rc == EXIT_INTERRUPTED) fprintf(stderr, "vhsmb1c: interrupted\n");
    if (at)
      fprintf(stderr,
              "vhsmb1c: %s has %lld of %lld bytes; vhsmb1c get --continue with the same URL "
              "and destination completes it\n",
              cli_shown(dest), p.done, size);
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

/* What a tree copy did: files copied, entries skipped (names that cannot be
 * local names or that the listing could not give) and entries that failed,
 * whether a listing stopped at its bound, and whether the copy's root was
 * a folder (a file is copied as by get, without a summary). */
struct tally {
  long long copied, skipped, failed;
  int cut, tree;
};

static int get_tree(const char *share, const char *rest, const struct place *at,
                    const struct options *o, int depth, struct tally *t);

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

/* Copies the entries of the folder share/rest into the local folder open
 * as dir (shown as `path`), going on past an entry that cannot be copied.
 * 0, or the exit status that ends the whole copy (an interruption, a lost
 * connection). */
static int get_entries(const char *share, const char *rest, int dir, const char *path,
                       const struct options *o, int depth, struct kept_entry *v, int n,
                       struct tally *t) {
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, share, rest);
  for (int i = 0; i < n; i++) {
    if (cli_interrupted) return EXIT_INTERRUPTED;
    if (!safe_local_name(v[i].name)) {
      fprintf(stderr, "vhsmb1c: get: skipped the name '%s' in %s: it cannot be a local name\n",
              cli_shown(v[i].name), cli_shown(label));
      t->skipped++;
      continue;
    }
    char sub[PATH_CAP], local[4096 + PATH_CAP];
    if ((size_t)snprintf(sub, sizeof sub, rest[0] ? "%s/%s" : "%s%s", rest, v[i].name) >=
        sizeof sub) {
      fprintf(stderr, "vhsmb1c: get: the path of '%s' in %s is too long\n", cli_shown(v[i].name),
              cli_shown(label));
      t->failed++;
      continue;
    }
    /* Only shown: the copy opens each name from its folder. */
    snprintf(local, sizeof local, "%s/%s", path, v[i].name);
    const struct place at = {dir, v[i].name, local, 0};
    if (v[i].folder) {
      const int rc = get_tree(share, sub, &at, o, depth + 1, t);
      if (rc) return rc;
      continue;
    }
    const int rc = get_file(share, sub, &at, o);
    if (rc == 0) {
      t->copied++;
      continue;
    }
    t->failed++;
    if (rc == EXIT_INTERRUPTED || g_lost) return rc;
  }
  return 0;
}

/* Copies the folder share/rest to `at`. A folder below the root that cannot
 * be listed or made counts as failed and the copy goes on. 0, or the exit
 * status that ends the whole copy. */
static int get_tree(const char *share, const char *rest, const struct place *at,
                    const struct options *o, int depth, struct tally *t) {
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, share, rest);
  if (depth > TREE_DEPTH_MAX) {
    fprintf(stderr, "vhsmb1c: get: %s lies more than %d folders deep\n", cli_shown(label),
            TREE_DEPTH_MAX);
    t->failed++;
    return 0;
  }
  const int listed = vhsmb1c_list(share, rest);
  if (listed < 0) {
    /* get -r of a file copies the file. */
    if (depth == 0 && cli_status_is("NOT_A_DIRECTORY")) return get_file(share, rest, at, o);
    const int rc = lib_failed("get", listed, label);
    if (depth == 0 || g_lost || rc == EXIT_INTERRUPTED) return rc;
    t->failed++;
    return 0;
  }
  t->tree = 1;
  const int unnamed = vhsmb1c_list_skipped();
  if (unnamed > 0) {
    if (unnamed == 1)
      fprintf(stderr, "vhsmb1c: get: 1 entry in %s has a name that cannot be copied\n",
              cli_shown(label));
    else
      fprintf(stderr, "vhsmb1c: get: %d entries in %s have names that cannot be copied\n", unnamed,
              cli_shown(label));
    t->skipped += unnamed;
  }
  if (vhsmb1c_list_truncated()) {
    fprintf(stderr, "vhsmb1c: the listing of %s stopped at the library's bound of 50000 entries\n",
            cli_shown(label));
    t->cut = 1;
  }
  int n = 0;
  struct kept_entry *v = keep_entries(o, &n);
  if (n < 0) {
    free_entries(v, 0);
    fprintf(stderr, "vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  const int dir = open_local_folder(at);
  int rc = 0;
  if (dir < 0) {
    if (depth == 0) rc = EXIT_FAIL;
    t->failed++;
  } else {
    rc = get_entries(share, rest, dir, at->path, o, depth, v, n, t);
    close(dir);
  }
  free_entries(v, n);
  return rc;
}

/* The summary of a tree copy and its exit status: the status that ended it,
 * else EXIT_INCOMPLETE when entries were skipped or failed, EXIT_TRUNCATED
 * when a listing stopped at its bound. */
static int tree_done(const struct tally *t, int rc) {
  if (rc == EXIT_INTERRUPTED) fprintf(stderr, "vhsmb1c: interrupted\n");
  fprintf(stderr, "vhsmb1c: get: copied %lld files, skipped %lld, failed %lld%s\n", t->copied,
          t->skipped, t->failed,
          rc                        ? "; the copy ended there"
          : t->skipped || t->failed ? "; the copy is incomplete"
                                    : "");
  if (rc) return rc;
  if (t->skipped || t->failed) return EXIT_INCOMPLETE;
  return t->cut ? EXIT_TRUNCATED : 0;
}

int cli_get(const struct target *t, const struct options *o) {
  if (!t->share[0]) {
    fprintf(stderr, "vhsmb1c: get: the URL names no share or file\n");
    return EXIT_USAGE;
  }
  if (!t->rest[0] && !o->recursive) {
    fprintf(stderr, "vhsmb1c: get: %s is a share (get -r copies a folder tree)\n",
            cli_shown(t->share));
    return EXIT_USAGE;
  }
  /* The destination: the object's own name in the current folder, or
   * inside DEST when DEST is a folder, or DEST itself. */
  const char *base = strrchr(t->rest, '/');
  base = base ? base + 1 : t->rest[0] ? t->rest : t->share;
  char shown[4096 + PATH_CAP];
  struct place at = {AT_FDCWD, base, base, 0};
  struct stat st;
  if (o->dest && strcmp(o->dest, "-") == 0) {
    cli_catch_signals();
    return get_file(t->share, t->rest, NULL, o);
  }
  if (o->dest && stat(o->dest, &st) == 0 && S_ISDIR(st.st_mode)) {
    at.dir = open(o->dest, O_RDONLY | O_DIRECTORY);
    if (at.dir < 0) {
      fprintf(stderr, "vhsmb1c: cannot open the folder %s: %s\n", cli_shown(o->dest),
              strerror(errno));
      return EXIT_FAIL;
    }
    snprintf(shown, sizeof shown, "%s/%s", o->dest, base);
    at.path = shown;
  } else if (o->dest) {
    at.name = at.path = o->dest;
    at.follow = 1;
  }
  cli_catch_signals();
  int rc;
  if (o->recursive) {
    struct tally tally = {0, 0, 0, 0, 0};
    rc = get_tree(t->share, t->rest, &at, o, 0, &tally);
    if (tally.tree) rc = tree_done(&tally, rc);
  } else {
    rc = get_file(t->share, t->rest, &at, o);
  }
  if (at.dir != AT_FDCWD) close(at.dir);
  return rc;
}
