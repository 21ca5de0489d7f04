/* The transfers: cat copies a byte range to standard output; get copies a
 * file (or with -r a folder tree) to a local file, resumes a partial one
 * with --continue, and shows its progress while standard error is a
 * terminal. Whatever arrived before an interruption or a lost connection
 * stays written, so that --continue completes it. With -r -j N the tool's
 * session walks the tree in the main thread and queues the files; N lanes,
 * threads each with a session of its own, copy them. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "vhsmb1c.h"

volatile sig_atomic_t cli_interrupted;
/* The same for the lanes, which must not read cli_interrupted. */
static atomic_int g_stop;

int cli_stop_requested(void) {
  return atomic_load(&g_stop);
}

/* A copy streams: the session reads ahead READ_AHEAD bytes of the file, or
 * of a shorter range (READ_ANDX requests in flight while the tool writes
 * what arrived), and each vhsmb1c_read_at call takes up to CALL_MAX of it,
 * fewer down to CALL_MIN on a slow link so that the progress line and an
 * interruption are not kept waiting. Both bound the tool's memory, not the
 * file's size. */
enum { READ_AHEAD = 3840 * 1024, CALL_MAX = 128 * 1024, CALL_MIN = 16 * 1024 };
/* Folder levels get -r descends at most. */
enum { TREE_DEPTH_MAX = 64 };
/* How often a waiting thread looks at the interruption, and how often the
 * summed progress line is redrawn, in ms. */
enum { WAIT_SLICE_MS = 200, PROGRESS_MS = 250 };

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The terminal's width when neither COLUMNS nor the terminal tells it, and
 * the widest COLUMNS taken; a progress line fills one column less than the
 * width, so that the cursor never wraps to a new line. */
enum { TERM_COLS_DEFAULT = 80, TERM_COLS_MAX = 1024, PROGRESS_LINE_CAP = 4 * TERM_COLS_MAX };
/* Columns below which a file's progress line writes its numbers closer
 * together, to keep that much room for the name. */
enum { PROGRESS_NAME_MIN = 16 };
/* Bytes of the numbers after the name: four sizes of 32 and the counts. */
enum { PROGRESS_TAIL_CAP = 256 };

/* The columns standard error's terminal has: COLUMNS when it holds a
 * number, else the terminal's window size, else TERM_COLS_DEFAULT. Read at
 * each redraw, so a resized window is followed. */
static int term_cols(void) {
  const char *env = getenv("COLUMNS");
  if (env && *env) {
    char *end = NULL;
    const long v = strtol(env, &end, 10);
    if (!*end && v > 0) return v < TERM_COLS_MAX ? (int)v : TERM_COLS_MAX;
  }
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col < TERM_COLS_MAX ? ws.ws_col : TERM_COLS_MAX;
  return TERM_COLS_DEFAULT;
}

/* Columns the UTF-8 character that starts at s takes, counted high:
 * two from U+1100 on (where the wide scripts begin), one below, none for a
 * continuation byte. */
static int char_cols(const unsigned char *s) {
  if (s[0] < 0x80) return 1;
  if (s[0] < 0xC0) return 0;
  if (s[0] < 0xE0) return 1;
  if (s[0] < 0xF0) return (((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6)) >= 0x1100 ? 2 : 1;
  return 2;
}

static int text_cols(const char *s) {
  int n = 0;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++) n += char_cols(p);
  return n;
}

/* The progress line `name` followed by `tail` in at most cols - 1 columns:
 * a name too long keeps its end after "...", a tail too long is cut. */
static void fit_line(char *out, size_t cap, const char *name, const char *tail, int cols) {
  const int room = cols - 1 - text_cols(tail);
  const unsigned char *n = (const unsigned char *)name;
  const char *dots = "";
  if (text_cols(name) > room) {
    /* Drop whole characters from the front until "..." and the rest fit. */
    int have = text_cols(name);
    while (*n && have > room - 3) have -= char_cols(n++);
    while ((*n & 0xC0) == 0x80) n++;
    dots = room >= 4 ? "..." : "";
    if (room < 4) n = (const unsigned char *)"";
  }
  snprintf(out, cap, "%s%s%s", dots, (const char *)n, tail);
  /* Whatever still overflows (a tail wider than the terminal) is cut. */
  int used = 0;
  for (unsigned char *p = (unsigned char *)out; *p; p++) {
    const int w = char_cols(p);
    if (used + w > cols - 1) {
      *p = '\0';
      break;
    }
    used += w;
  }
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
    char left[32] = "", tail[PROGRESS_TAIL_CAP], line[PROGRESS_LINE_CAP];
    const long long s = rate > 0 && !last ? (long long)((double)(p->total - p->done) / rate) : -1;
    if (s >= 0) snprintf(left, sizeof left, "  %lld:%02lld left", s / 60, s % 60);
    snprintf(tail, sizeof tail, "  %s / %s  %3d%%  %s/s%s", done, total, pct, speed, left);
    /* A narrow terminal gets the numbers close together, to leave the
     * name some room. */
    const int cols = term_cols();
    if (cols - 1 - text_cols(tail) < PROGRESS_NAME_MIN) {
      if (s >= 0) snprintf(left, sizeof left, " %lld:%02lld", s / 60, s % 60);
      snprintf(tail, sizeof tail, " %s/%s %d%% %s/s%s", done, total, pct, speed, left);
    }
    fit_line(line, sizeof line, cli_shown(p->name), tail, cols);
    cli_say("\r%s\033[K%s", line, last ? "\n" : "");
  } else if (last) {
    cli_say("vhsmb1c: got %s: %lld bytes in %.1f s (%s/s)\n", cli_shown(p->name),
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

/* What a tree copy did: files copied, entries skipped (names that cannot be
 * local names or that the listing could not give) and entries that failed,
 * the bytes written (of partial files too), whether a listing stopped at
 * its bound, and whether the copy's root was a folder (a file is copied as
 * by get, without a summary). */
struct tally {
  long long copied, skipped, failed, bytes;
  int cut, tree;
};

/* A local folder a tree copy writes into, open as fd; held by the walk
 * while it lists it and by each queued file in it, closed by the last. */
struct folder {
  int fd;
  int refs;
};

/* A file the walk queued for the lanes: its share-relative path, its name
 * in its local folder, that name as the texts show it, its listed size. */
struct job {
  struct job *next;
  char *rest, *name, *shown;
  struct folder *dir;
  long long size;
};

/* One get, shared by its threads: everything below `lock` is read and
 * written under it. */
struct copy {
  const struct options *o;
  const char *share;
  int parallel; /* lanes copy the files the walk queues */
  int summed;   /* one progress line for all files (parallel, on a terminal) */
  double t0;
  pthread_mutex_t lock;
  pthread_cond_t wake; /* the queue, the end or the numbers changed */
  struct tally t;
  /* Set when a failure of the library leaves nothing more to copy: a
   * connection is lost (a reply that broke the session makes the next call
   * fail this way) or there is no memory. A tree copy ends then. */
  int lost;
  int ended, end_rc; /* a lane ended the copy, with this status */
  int closed;        /* the walk queued its last file */
  int finished;      /* the lanes are done: the progress line's last redraw */
  struct job *head, *tail;
  int queued;
  long long files_done, files_total, bytes_done, bytes_total;
};

/* One thread's way to the server: its session, its read buffer, the copy,
 * and whether its bytes go to the summed line (a lane) or to a line of
 * each file (the main thread). */
struct lane {
  struct copy *c;
  vhsmb1c_sess *s;
  char *chunk;
  int summed;
  pthread_t th;
};

static void copy_init(struct copy *c, const struct options *o, const char *share) {
  memset(c, 0, sizeof *c);
  c->o = o;
  c->share = share;
  c->t0 = now_s();
  pthread_mutex_init(&c->lock, NULL);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&c->wake, &ca);
  pthread_condattr_destroy(&ca);
}

static void copy_destroy(struct copy *c) {
  pthread_cond_destroy(&c->wake);
  pthread_mutex_destroy(&c->lock);
}

/* Waits on c->wake (c->lock held) for at most ms milliseconds. */
static void copy_wait(struct copy *c, int ms) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_nsec += (long)ms * 1000000L;
  ts.tv_sec += ts.tv_nsec / 1000000000L;
  ts.tv_nsec %= 1000000000L;
  pthread_cond_timedwait(&c->wake, &c->lock, &ts);
}

static void count(struct copy *c, long long *n, long long by) {
  pthread_mutex_lock(&c->lock);
  *n += by;
  pthread_mutex_unlock(&c->lock);
}

static int copy_lost(struct copy *c) {
  pthread_mutex_lock(&c->lock);
  const int lost = c->lost;
  pthread_mutex_unlock(&c->lock);
  return lost;
}

static void set_lost(struct copy *c) {
  pthread_mutex_lock(&c->lock);
  c->lost = 1;
  pthread_mutex_unlock(&c->lock);
}

/* 0, or the status that ended the copy: an interruption, or a lane's. */
static int copy_ended(struct copy *c) {
  if (cli_stop_requested()) return EXIT_INTERRUPTED;
  pthread_mutex_lock(&c->lock);
  const int rc = c->ended ? c->end_rc : 0;
  pthread_mutex_unlock(&c->lock);
  return rc;
}

static int lib_failed(struct lane *l, const char *what, int rc, const char *path) {
  if (rc == VHSMB1C_E_NETWORK || rc == VHSMB1C_E_NOSESSION || rc == VHSMB1C_E_NOMEM) set_lost(l->c);
  if (cli_stop_requested()) return EXIT_INTERRUPTED;
  return cli_fail(l->s, what, rc, path);
}

/* Copies bytes [off, off+len) of handle h to fd, or to the end of the file
 * when it comes first, moving p->done along. 0 or an exit status after
 * saying why; `dest` names the destination in the texts. */
static int copy_range(struct lane *l, int h, long long off, long long len, int fd, const char *dest,
                      struct progress *p) {
  if (!l->chunk && !(l->chunk = malloc(CALL_MAX))) {
    set_lost(l->c);
    cli_say("vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  /* A short range is not read ahead much past its end. */
  const int set = vhsmb1c_sess_set_read_ahead(l->s, len < READ_AHEAD ? (int)len : READ_AHEAD);
  if (set != 0) return lib_failed(l, "read", set, p->name);
  int call = CALL_MAX;
  while (len > 0) {
    if (cli_stop_requested()) return EXIT_INTERRUPTED;
    const int want = len > call ? call : (int)len;
    const double t = now_s();
    const int got = vhsmb1c_sess_read_at(l->s, h, off, l->chunk, want);
    if (got < 0) return lib_failed(l, "read", got, p->name);
    if (got == 0) break;
    if (write_all(fd, l->chunk, (size_t)got) != 0) {
      cli_say("vhsmb1c: cannot write %s: %s\n", cli_shown(dest), strerror(errno));
      return EXIT_FAIL;
    }
    off += got;
    len -= got;
    if (p) {
      p->done += got;
      if (l->summed)
        count(l->c, &l->c->bytes_done, got);
      else
        progress_line(p, 0);
    }
    /* A call that waited long for its bytes asks for fewer next time. */
    const double took = now_s() - t;
    if (took > 0.25 && call > CALL_MIN)
      call /= 2;
    else if (took < 0.05 && call < CALL_MAX)
      call *= 2;
  }
  return 0;
}

/* The share-relative path of the object at share/rest as the texts show it. */
static void label_of(char *out, size_t cap, const char *share, const char *rest) {
  snprintf(out, cap, rest[0] ? "%s/%s" : "%s", share, rest);
}

int cli_cat(vhsmb1c_sess *s, const struct target *t, const struct options *o) {
  const int h = vhsmb1c_sess_open(s, t->share, t->rest);
  if (h < 0) return cli_fail(s, "open", h, t->path);
  long long size = vhsmb1c_sess_size(s, h);
  long long off = o->off, len = o->len;
  /* The copy ends at the size recorded at open (no sum that can overflow). */
  if (off >= size)
    len = 0;
  else if (len < 0 || len > size - off)
    len = size - off;
  struct progress p = {t->path, 0, len, 0, now_s(), 0, 0};
  struct copy c;
  copy_init(&c, o, t->share);
  struct lane l = {&c, s, NULL, 0, 0};
  const int rc = copy_range(&l, h, off, len, STDOUT_FILENO, "standard output", &p);
  vhsmb1c_sess_close(s, h);
  free(l.chunk);
  copy_destroy(&c);
  return rc;
}

static void on_signal(int sig) {
  cli_interrupted = sig;
  atomic_store(&g_stop, 1);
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
    cli_say("vhsmb1c: get: refused %s: it is a symbolic link, and a copy never follows one\n",
            cli_shown(at->path));
  else if (seen && !S_ISLNK(st.st_mode) && (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
    cli_say("vhsmb1c: get: refused %s: it is not a %s\n", cli_shown(at->path),
            folder ? "folder" : "regular file");
  else
    cli_say("vhsmb1c: cannot %s %s: %s\n", doing, cli_shown(at->path), strerror(err));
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
static int get_file(struct lane *l, const char *rest, const struct place *at) {
  const struct options *o = l->c->o;
  vhsmb1c_sess *s = l->s;
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, l->c->share, rest);
  const int h = vhsmb1c_sess_open(s, l->c->share, rest);
  if (h < 0) return lib_failed(l, "get", h, label);
  const long long size = vhsmb1c_sess_size(s, h);
  const char *dest = at ? at->path : "standard output";
  long long off = 0;
  int fd = STDOUT_FILENO;
  if (at) {
    fd = open_local_file(at, o->resume);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      vhsmb1c_sess_close(s, h);
      return EXIT_FAIL;
    }
    if (o->resume) off = st.st_size;
    if (off > size) {
      cli_say(
          "vhsmb1c: %s has %lld bytes, more than the %lld of %s: it is not a part of that "
          "file, so it is left as it is\n",
          cli_shown(dest), off, size, cli_shown(label));
      close(fd);
      vhsmb1c_sess_close(s, h);
      return EXIT_FAIL;
    }
    if (lseek(fd, off, SEEK_SET) < 0) {
      cli_say("vhsmb1c: cannot seek in %s: %s\n", cli_shown(dest), strerror(errno));
      close(fd);
      vhsmb1c_sess_close(s, h);
      return EXIT_FAIL;
    }
  }
  /* With a summed line each file's own line stays away from the terminal. */
  const int summed = l->summed;
  struct progress p = {label, off, size, off, now_s(), 0, !summed && isatty(STDERR_FILENO)};
  int rc = copy_range(l, h, off, size - off, fd, dest, &p);
  count(l->c, &l->c->t.bytes, p.done - p.first);
  vhsmb1c_sess_close(s, h);
  if (at && close(fd) != 0 && rc == 0) {
    cli_say("vhsmb1c: cannot write %s: %s\n", cli_shown(dest), strerror(errno));
    rc = EXIT_FAIL;
  }
  if (rc == 0) {
    if (!summed) progress_line(&p, 1);
  } else {
    if (p.tty) cli_say("\n");
    if (rc == EXIT_INTERRUPTED) cli_say("vhsmb1c: interrupted\n");
    if (at)
      cli_say(
          "vhsmb1c: %s has %lld of %lld bytes; vhsmb1c get %s--continue with the same URL "
          "and destination completes it\n",
          cli_shown(dest), p.done, size, o->recursive ? "-r " : "");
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
  long long size;
};

static int get_tree(struct lane *l, const char *rest, const struct place *at, int depth);

/* The entries of the listing just made on s (hidden ones with -a), copied
 * out: the next listing replaces them. Null with *n -1 without memory. */
static struct kept_entry *keep_entries(vhsmb1c_sess *s, const struct options *o, int *n) {
  const int all = vhsmb1c_sess_entry_count(s);
  struct kept_entry *v = calloc((size_t)(all > 0 ? all : 1), sizeof *v);
  *n = v ? 0 : -1;
  for (int i = 0; v && i < all; i++) {
    vhsmb1c_entry e;
    if (vhsmb1c_sess_entry_get(s, i, &e) != 0 || (e.hidden && !o->all)) continue;
    v[*n].folder = e.folder;
    v[*n].size = e.size;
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

static void folder_release(struct copy *c, struct folder *f) {
  pthread_mutex_lock(&c->lock);
  const int last = --f->refs == 0;
  pthread_mutex_unlock(&c->lock);
  if (last) {
    close(f->fd);
    free(f);
  }
}

static void job_free(struct copy *c, struct job *j) {
  if (j->dir) folder_release(c, j->dir);
  free(j->rest);
  free(j->name);
  free(j->shown);
  free(j);
}

/* Queues the file `rest` for the lanes, to be written as `name` in the
 * folder f (shown as `shown`), waiting while the queue is full. 0, or the
 * exit status that ends the whole copy. */
static int queue_file(struct copy *c, const char *rest, struct folder *f, const char *name,
                      const char *shown, long long size) {
  struct job *j = calloc(1, sizeof *j);
  if (!j || !(j->rest = strdup(rest)) || !(j->name = strdup(name)) || !(j->shown = strdup(shown))) {
    if (j) job_free(c, j);
    set_lost(c);
    cli_say("vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  j->size = size;
  int rc = 0;
  pthread_mutex_lock(&c->lock);
  while (c->queued >= JOBS_QUEUE_MAX && !c->ended && !cli_stop_requested())
    copy_wait(c, WAIT_SLICE_MS);
  if (cli_stop_requested()) {
    rc = EXIT_INTERRUPTED;
  } else if (c->ended) {
    rc = c->end_rc;
  } else {
    f->refs++;
    j->dir = f;
    if (c->tail)
      c->tail->next = j;
    else
      c->head = j;
    c->tail = j;
    c->queued++;
    c->files_total++;
    c->bytes_total += size > 0 ? size : 0;
    pthread_cond_broadcast(&c->wake);
  }
  pthread_mutex_unlock(&c->lock);
  if (rc) job_free(c, j);
  return rc;
}

/* A lane: takes queued files until the walk is done and the queue empty,
 * or the copy ended. */
static void *lane_run(void *arg) {
  struct lane *l = arg;
  struct copy *c = l->c;
  pthread_mutex_lock(&c->lock);
  for (;;) {
    while (!c->head && !c->closed && !c->ended && !cli_stop_requested())
      copy_wait(c, WAIT_SLICE_MS);
    if (!c->head || c->ended || cli_stop_requested()) break;
    struct job *j = c->head;
    c->head = j->next;
    if (!c->head) c->tail = NULL;
    c->queued--;
    pthread_cond_broadcast(&c->wake);
    pthread_mutex_unlock(&c->lock);
    const struct place at = {j->dir->fd, j->name, j->shown, 0};
    const int rc = get_file(l, j->rest, &at);
    pthread_mutex_lock(&c->lock);
    c->files_done++;
    if (rc == 0)
      c->t.copied++;
    else
      c->t.failed++;
    if (rc && !c->ended && (rc == EXIT_INTERRUPTED || c->lost)) {
      c->ended = 1;
      c->end_rc = rc;
    }
    pthread_cond_broadcast(&c->wake);
    pthread_mutex_unlock(&c->lock);
    job_free(c, j);
    pthread_mutex_lock(&c->lock);
  }
  pthread_mutex_unlock(&c->lock);
  return NULL;
}

/* The summed progress line of a parallel copy on a terminal, redrawn by
 * its own thread until the lanes are done, then written a last time. */
static void *progress_run(void *arg) {
  struct copy *c = arg;
  pthread_mutex_lock(&c->lock);
  for (int last = 0;; last = c->finished) {
    const long long files = c->files_done, of = c->files_total;
    const long long done = c->bytes_done, total = c->bytes_total;
    pthread_mutex_unlock(&c->lock);
    const double secs = now_s() - c->t0;
    char d[32], t[32], speed[32];
    cli_format_size(d, sizeof d, done, 1);
    cli_format_size(t, sizeof t, total, 1);
    cli_format_size(speed, sizeof speed, secs > 0 ? (long long)((double)done / secs) : 0, 1);
    const int pct = total > 0 ? (int)(done * 100 / total) : last ? 100 : 0;
    if (of == 0) {
      /* Nothing queued yet, or ever: no line (the last call clears one). */
      if (last) cli_say("%s", "");
    } else {
      char tail[PROGRESS_TAIL_CAP], line[PROGRESS_LINE_CAP];
      snprintf(tail, sizeof tail, "%lld/%lld files  %s / %s  %3d%%  %s/s", files, of, d, t, pct,
               speed);
      fit_line(line, sizeof line, "", tail, term_cols());
      if (last)
        cli_say("\r%s\033[K\n", line);
      else
        cli_say_progress("\r%s\033[K", line);
    }
    pthread_mutex_lock(&c->lock);
    if (last) break;
    /* The lanes' wake-ups come more often than a redraw. */
    const double next = now_s() + PROGRESS_MS / 1000.0;
    for (double left; !c->finished && (left = next - now_s()) > 0;)
      copy_wait(c, (int)(left * 1000) + 1);
  }
  pthread_mutex_unlock(&c->lock);
  return NULL;
}

/* Copies the entries of the folder share/rest into the local folder f
 * (shown as `path`), going on past an entry that cannot be copied. 0, or
 * the exit status that ends the whole copy (an interruption, a lost
 * connection). */
static int get_entries(struct lane *l, const char *rest, struct folder *f, const char *path,
                       int depth, struct kept_entry *v, int n) {
  struct copy *c = l->c;
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, c->share, rest);
  for (int i = 0; i < n; i++) {
    const int ended = copy_ended(c);
    if (ended) return ended;
    if (!safe_local_name(v[i].name)) {
      cli_say("vhsmb1c: get: skipped the name '%s' in %s: it cannot be a local name\n",
              cli_shown(v[i].name), cli_shown(label));
      count(c, &c->t.skipped, 1);
      continue;
    }
    char sub[PATH_CAP], local[4096 + PATH_CAP];
    if ((size_t)snprintf(sub, sizeof sub, rest[0] ? "%s/%s" : "%s%s", rest, v[i].name) >=
        sizeof sub) {
      cli_say("vhsmb1c: get: the path of '%s' in %s is too long\n", cli_shown(v[i].name),
              cli_shown(label));
      count(c, &c->t.failed, 1);
      continue;
    }
    /* Only shown: the copy opens each name from its folder. */
    snprintf(local, sizeof local, "%s/%s", path, v[i].name);
    const struct place at = {f->fd, v[i].name, local, 0};
    if (v[i].folder) {
      const int rc = get_tree(l, sub, &at, depth + 1);
      if (rc) return rc;
      continue;
    }
    if (c->parallel) {
      const int rc = queue_file(c, sub, f, v[i].name, local, v[i].size);
      if (rc) return rc;
      continue;
    }
    const int rc = get_file(l, sub, &at);
    if (rc == 0) {
      count(c, &c->t.copied, 1);
      continue;
    }
    count(c, &c->t.failed, 1);
    if (rc == EXIT_INTERRUPTED || copy_lost(c)) return rc;
  }
  return 0;
}

/* Copies the folder share/rest to `at`. A folder below the root that cannot
 * be listed or made counts as failed and the copy goes on. 0, or the exit
 * status that ends the whole copy. */
static int get_tree(struct lane *l, const char *rest, const struct place *at, int depth) {
  struct copy *c = l->c;
  char label[2 * PATH_CAP];
  label_of(label, sizeof label, c->share, rest);
  if (depth > TREE_DEPTH_MAX) {
    cli_say("vhsmb1c: get: %s lies more than %d folders deep\n", cli_shown(label), TREE_DEPTH_MAX);
    count(c, &c->t.failed, 1);
    return 0;
  }
  const int listed = vhsmb1c_sess_list(l->s, c->share, rest);
  if (listed < 0) {
    /* get -r of a file copies the file. */
    if (depth == 0 && cli_status_is(l->s, "NOT_A_DIRECTORY")) return get_file(l, rest, at);
    const int rc = lib_failed(l, "get", listed, label);
    if (depth == 0 || copy_lost(c) || rc == EXIT_INTERRUPTED) return rc;
    count(c, &c->t.failed, 1);
    return 0;
  }
  c->t.tree = 1;
  const int unnamed = vhsmb1c_sess_list_skipped(l->s);
  if (unnamed > 0) {
    if (unnamed == 1)
      cli_say("vhsmb1c: get: 1 entry in %s has a name that cannot be copied\n", cli_shown(label));
    else
      cli_say("vhsmb1c: get: %d entries in %s have names that cannot be copied\n", unnamed,
              cli_shown(label));
    count(c, &c->t.skipped, unnamed);
  }
  if (vhsmb1c_sess_list_truncated(l->s)) {
    cli_say("vhsmb1c: the listing of %s stopped at the library's bound of 50000 entries\n",
            cli_shown(label));
    c->t.cut = 1;
  }
  int n = 0;
  struct kept_entry *v = keep_entries(l->s, c->o, &n);
  struct folder *f = n >= 0 ? malloc(sizeof *f) : NULL;
  if (!f) {
    free_entries(v, n > 0 ? n : 0);
    set_lost(c);
    cli_say("vhsmb1c: out of memory\n");
    return EXIT_FAIL;
  }
  f->fd = open_local_folder(at);
  f->refs = 1;
  int rc = 0;
  if (f->fd < 0) {
    free(f);
    if (depth == 0) rc = EXIT_FAIL;
    count(c, &c->t.failed, 1);
  } else {
    rc = get_entries(l, rest, f, at->path, depth, v, n);
    folder_release(c, f);
  }
  free_entries(v, n);
  return rc;
}

/* The summary of a tree copy and its exit status: the status that ended it,
 * else EXIT_INCOMPLETE when entries were skipped or failed, EXIT_TRUNCATED
 * when a listing stopped at its bound. */
static int tree_done(const struct tally *t, double secs, int rc) {
  if (rc == EXIT_INTERRUPTED) cli_say("vhsmb1c: interrupted\n");
  char speed[32];
  cli_format_size(speed, sizeof speed, secs > 0 ? (long long)((double)t->bytes / secs) : 0, 1);
  cli_say(
      "vhsmb1c: get: copied %lld files, skipped %lld, failed %lld, %lld bytes in %.1f s "
      "(%s/s)%s\n",
      t->copied, t->skipped, t->failed, t->bytes, secs, speed,
      rc                        ? "; the copy ended there"
      : t->skipped || t->failed ? "; the copy is incomplete"
                                : "");
  if (rc) return rc;
  if (t->skipped || t->failed) return EXIT_INCOMPLETE;
  return t->cut ? EXIT_TRUNCATED : 0;
}

/* The walk has ended with rc: the lanes copy what it queued (or stop, when
 * it ended the copy), then the rest of the queue is let go. The status of
 * the whole copy. */
static int lanes_finish(struct copy *c, struct lane *lanes, int started, pthread_t *progress,
                        int rc) {
  pthread_mutex_lock(&c->lock);
  c->closed = 1;
  if (rc && !c->ended) {
    c->ended = 1;
    c->end_rc = rc;
  }
  pthread_cond_broadcast(&c->wake);
  pthread_mutex_unlock(&c->lock);
  for (int k = 0; k < started; k++) pthread_join(lanes[k].th, NULL);
  if (c->summed) {
    pthread_mutex_lock(&c->lock);
    c->finished = 1;
    pthread_cond_broadcast(&c->wake);
    pthread_mutex_unlock(&c->lock);
    pthread_join(*progress, NULL);
  }
  for (int k = 0; k < started; k++) free(lanes[k].chunk);
  if (!rc && c->ended) rc = c->end_rc;
  /* Files left in the queue: an interruption came between two files. */
  if (!rc && c->head) rc = EXIT_INTERRUPTED;
  while (c->head) {
    struct job *j = c->head;
    c->head = j->next;
    job_free(c, j);
  }
  return rc;
}

/* Starts the lanes over the n sessions (and the summed progress line's
 * thread), with SIGINT and SIGTERM blocked in them so that the main thread
 * takes the signal. The number of lanes started; with none the main thread
 * copies alone. */
static int lanes_start(struct copy *c, struct lane *lanes, vhsmb1c_sess *const *s, int n,
                       pthread_t *progress) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  /* Set before any lane starts, read by them. */
  c->parallel = 1;
  c->summed = isatty(STDERR_FILENO) && pthread_create(progress, NULL, progress_run, c) == 0;
  int started = 0;
  for (; started < n; started++) {
    lanes[started] = (struct lane){c, s[started], NULL, c->summed, 0};
    if (pthread_create(&lanes[started].th, NULL, lane_run, &lanes[started]) != 0) break;
  }
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  if (started == 0) {
    /* The main thread copies alone; the progress thread has nothing to sum. */
    lanes_finish(c, lanes, 0, progress, 0);
    c->parallel = c->summed = 0;
  }
  return started;
}

static int by_name(const void *a, const void *b) {
  return strcmp(((const struct kept_entry *)a)->name, ((const struct kept_entry *)b)->name);
}

/* 1 when the folder open as dir holds what an interrupted `get -r URL DIR`
 * left, DIR new then: no entry named `base` (the name a copy into DIR
 * would take), and at least one entry, each a name the tree's root has, a
 * folder for a folder and a regular file for a file no larger than it. (An
 * empty DEST is copied into: a copy cut before its first file left nothing
 * to continue, and advised nothing.) The root is listed on s. */
static int holds_partial_copy(vhsmb1c_sess *s, const struct target *t, int dir, const char *base) {
  struct stat st;
  if (fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return 0;
  if (vhsmb1c_sess_list(s, t->share, t->rest) < 0) return 0;
  const struct options every = {.all = 1};
  int n = 0;
  struct kept_entry *v = keep_entries(s, &every, &n);
  const int d = n >= 0 ? dup(dir) : -1;
  DIR *ds = d >= 0 ? fdopendir(d) : NULL;
  int partial = ds != NULL, seen = 0;
  if (!ds && d >= 0) close(d);
  if (partial) qsort(v, (size_t)n, sizeof *v, by_name);
  for (struct dirent *de; partial && (de = readdir(ds));) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    seen = 1;
    const struct kept_entry key = {de->d_name, 0, 0};
    const struct kept_entry *e = bsearch(&key, v, (size_t)n, sizeof *v, by_name);
    partial = e && fstatat(dir, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              (e->folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && st.st_size <= e->size);
  }
  if (ds) closedir(ds);
  free_entries(v, n > 0 ? n : 0);
  return partial && seen;
}

int cli_get(vhsmb1c_sess *s, vhsmb1c_sess *const *lanes_s, int n, const struct target *t,
            const struct options *o) {
  if (!t->share[0]) {
    fprintf(stderr, "vhsmb1c: get: the URL names no share or file\n");
    return EXIT_USAGE;
  }
  if (!t->rest[0] && !o->recursive) {
    fprintf(stderr, "vhsmb1c: get: %s is a share (get -r copies a folder tree)\n",
            cli_shown(t->share));
    return EXIT_USAGE;
  }
  struct copy c;
  copy_init(&c, o, t->share);
  struct lane main_lane = {&c, s, NULL, 0, 0};
  /* The destination: the object's own name in the current folder, or
   * inside DEST when DEST is a folder, or DEST itself. */
  const char *base = strrchr(t->rest, '/');
  base = base ? base + 1 : t->rest[0] ? t->rest : t->share;
  char shown[4096 + PATH_CAP];
  struct place at = {AT_FDCWD, base, base, 0};
  struct stat st;
  int rc = -1;
  if (o->dest && strcmp(o->dest, "-") == 0) {
    cli_catch_signals();
    rc = get_file(&main_lane, t->rest, NULL);
  } else if (o->dest && stat(o->dest, &st) == 0 && S_ISDIR(st.st_mode)) {
    at.dir = open(o->dest, O_RDONLY | O_DIRECTORY);
    if (at.dir < 0) {
      fprintf(stderr, "vhsmb1c: cannot open the folder %s: %s\n", cli_shown(o->dest),
              strerror(errno));
      rc = EXIT_FAIL;
    }
    snprintf(shown, sizeof shown, "%s/%s", o->dest, base);
    at.path = shown;
    /* The advice after an interrupted get -r into a new DEST is the same
     * command with --continue: it continues DEST itself. */
    if (at.dir >= 0 && o->recursive && o->resume && holds_partial_copy(s, t, at.dir, base)) {
      close(at.dir);
      at = (struct place){AT_FDCWD, o->dest, o->dest, 1};
    }
  } else if (o->dest) {
    at.name = at.path = o->dest;
    at.follow = 1;
  }
  if (rc < 0) {
    cli_catch_signals();
    if (o->recursive) {
      struct lane lanes[JOBS_MAX];
      pthread_t progress;
      const int started = lanes_start(&c, lanes, lanes_s, n < JOBS_MAX ? n : JOBS_MAX, &progress);
      rc = get_tree(&main_lane, t->rest, &at, 0);
      if (c.parallel) rc = lanes_finish(&c, lanes, started, &progress, rc);
      if (c.t.tree) rc = tree_done(&c.t, now_s() - c.t0, rc);
    } else {
      rc = get_file(&main_lane, t->rest, &at);
    }
  }
  if (at.dir != AT_FDCWD && at.dir >= 0) close(at.dir);
  free(main_lane.chunk);
  copy_destroy(&c);
  return rc;
}
