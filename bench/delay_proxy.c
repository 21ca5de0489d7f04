/* bench_delay_proxy: a loopback TCP relay that adds a fixed one-way delay.
 * It listens on 127.0.0.1, connects every accepted client to 127.0.0.1:TARGET
 * and forwards each direction through a bounded ring buffer: every chunk read
 * is stamped and written on only once it is DELAY ms old, in order. A full
 * ring stops the reads on that side, so back-pressure reaches the sender
 * through TCP instead of the proxy growing. One thread, one ppoll loop.
 *
 * Usage: bench_delay_proxy -t TARGET_PORT [-d DELAY_MS] [-l LISTEN_PORT] [-b BUFFER_KIB]
 * Prints the listening port on a line of its own once it accepts; stops on
 * SIGTERM or SIGINT. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
  MAX_CONNS = 64,
  MAX_MARKS = 65536,       /* stamped chunks waiting per direction */
  MAX_READ = 256 * 1024,   /* one read: small enough to keep stamps fine */
  READS_PER_TURN = 64,     /* reads per direction before others get a turn */
  DEFAULT_BUF_KIB = 16384, /* per direction: above bandwidth x delay here */
};

struct mark {
  uint64_t end; /* stream position just past the chunk */
  int64_t due;  /* when it may be written on (monotonic ns) */
};

/* One direction: bytes read from `from` wait in the ring until due, then go to
 * `to`. Positions count bytes since the connection began. */
struct dir {
  int from, to;
  unsigned char *ring;
  size_t cap;
  uint64_t in, out, ready; /* read so far, written so far, due so far */
  struct mark *marks;
  size_t first, count;
  int eof;         /* `from` has sent its FIN */
  int64_t eof_due; /* when the FIN may be passed on */
  int shut;        /* FIN passed on */
};

struct conn {
  int fd[2]; /* client, server */
  struct dir d[2];
  int dead;
};

static volatile sig_atomic_t g_stop;
static int64_t g_delay_ns;
static size_t g_cap;

static void on_signal(int sig) {
  (void)sig;
  g_stop = 1;
}

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void die(const char *what) {
  fprintf(stderr, "bench_delay_proxy: %s: %s\n", what, strerror(errno));
  exit(1);
}

static long parse_num(const char *s, long lo, long hi, const char *what) {
  char *end = NULL;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno || !end || *end || end == s || v < lo || v > hi) {
    fprintf(stderr, "bench_delay_proxy: bad %s '%s'\n", what, s);
    exit(2);
  }
  return v;
}

static void set_nodelay_nonblock(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons((uint16_t)port);
  return a;
}

static int dir_init(struct dir *d, int from, int to) {
  memset(d, 0, sizeof *d);
  d->from = from;
  d->to = to;
  d->cap = g_cap;
  d->ring = malloc(g_cap);
  d->marks = malloc(sizeof *d->marks * MAX_MARKS);
  return d->ring && d->marks ? 0 : -1;
}

static void conn_free(struct conn *c) {
  close(c->fd[0]);
  close(c->fd[1]);
  for (int i = 0; i < 2; i++) {
    free(c->d[i].ring);
    free(c->d[i].marks);
  }
}

static int can_read(const struct dir *d) {
  return !d->eof && d->in - d->out < d->cap && d->count < MAX_MARKS;
}

/* Writes every due byte `to` takes now and passes a due FIN on. -1: the
 * connection failed. */
static int dir_write(struct dir *d, int64_t now) {
  while (d->count && d->marks[d->first].due <= now) {
    d->ready = d->marks[d->first].end;
    d->first = (d->first + 1) % MAX_MARKS;
    d->count--;
  }
  while (d->out < d->ready) {
    const size_t at = (size_t)(d->out % d->cap);
    size_t len = (size_t)(d->ready - d->out);
    if (len > d->cap - at) len = d->cap - at;
    const ssize_t n = send(d->to, d->ring + at, len, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    d->out += (uint64_t)n;
  }
  if (d->eof && !d->shut && d->out == d->in && d->eof_due <= now) {
    shutdown(d->to, SHUT_WR);
    d->shut = 1;
  }
  return 0;
}

/* Reads what `from` has, as far as the ring and the turn allow. -1: the
 * connection failed. */
static int dir_read(struct dir *d) {
  for (int turn = 0; turn < READS_PER_TURN && can_read(d); turn++) {
    const size_t at = (size_t)(d->in % d->cap);
    size_t room = d->cap - (size_t)(d->in - d->out);
    if (room > d->cap - at) room = d->cap - at;
    if (room > MAX_READ) room = MAX_READ;
    const ssize_t n = read(d->from, d->ring + at, room);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    const int64_t due = now_ns() + g_delay_ns;
    if (n == 0) {
      d->eof = 1;
      d->eof_due = due;
      return 0;
    }
    d->in += (uint64_t)n;
    if (g_delay_ns == 0) {
      /* Passed on at once, before the next read, as a direct path would. */
      d->ready = d->in;
      if (dir_write(d, due) != 0) return -1;
    } else {
      struct mark *m = &d->marks[(d->first + d->count) % MAX_MARKS];
      m->end = d->in;
      m->due = due;
      d->count++;
    }
  }
  return 0;
}

/* Earliest moment a direction has something to do without new input. */
static int64_t dir_next(const struct dir *d, int64_t next) {
  if (d->count && d->marks[d->first].due < next) next = d->marks[d->first].due;
  if (d->eof && !d->shut && d->out == d->in && d->eof_due < next) next = d->eof_due;
  return next;
}

static void accept_one(int lfd, int target, struct conn *conns, int *n) {
  const int cfd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
  if (cfd < 0) return;
  if (*n >= MAX_CONNS) {
    close(cfd);
    return;
  }
  const int sfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = loopback(target);
  if (sfd < 0 || connect(sfd, (struct sockaddr *)&a, sizeof a) != 0) {
    fprintf(stderr, "bench_delay_proxy: connect to 127.0.0.1:%d: %s\n", target, strerror(errno));
    if (sfd >= 0) close(sfd);
    close(cfd);
    return;
  }
  set_nodelay_nonblock(cfd);
  set_nodelay_nonblock(sfd);
  struct conn *c = &conns[*n];
  memset(c, 0, sizeof *c);
  c->fd[0] = cfd;
  c->fd[1] = sfd;
  if (dir_init(&c->d[0], cfd, sfd) != 0 || dir_init(&c->d[1], sfd, cfd) != 0) {
    fprintf(stderr, "bench_delay_proxy: out of memory for a connection\n");
    conn_free(c);
    return;
  }
  (*n)++;
}

int main(int argc, char **argv) {
  int target = 0, listen_port = 0, opt;
  long delay_ms = 0, buf_kib = DEFAULT_BUF_KIB;
  while ((opt = getopt(argc, argv, "t:d:l:b:")) != -1) {
    switch (opt) {
      case 't':
        target = (int)parse_num(optarg, 1, 65535, "target port");
        break;
      case 'd':
        delay_ms = parse_num(optarg, 0, 10000, "delay");
        break;
      case 'l':
        listen_port = (int)parse_num(optarg, 0, 65535, "listening port");
        break;
      case 'b':
        buf_kib = parse_num(optarg, 64, 4L * 1024 * 1024, "buffer size");
        break;
      default:
        target = 0;
        optind = argc;
        break;
    }
  }
  if (!target || optind != argc) {
    fprintf(stderr,
            "usage: bench_delay_proxy -t TARGET_PORT [-d DELAY_MS] [-l LISTEN_PORT] "
            "[-b BUFFER_KIB]\n");
    return 2;
  }
  g_delay_ns = delay_ms * 1000000;
  g_cap = (size_t)buf_kib * 1024;
  /* Sleeps end when due, not up to the default 50 us later. */
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);

  /* The stop signals stay blocked except inside ppoll, so none is lost
   * between the check of g_stop and the wait. */
  sigset_t block, waitmask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, &waitmask);
  sigdelset(&waitmask, SIGTERM);
  sigdelset(&waitmask, SIGINT);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  signal(SIGPIPE, SIG_IGN);

  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd < 0) die("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(listen_port);
  socklen_t al = sizeof a;
  if (bind(lfd, (struct sockaddr *)&a, sizeof a) != 0) die("bind");
  if (listen(lfd, 16) != 0) die("listen");
  if (getsockname(lfd, (struct sockaddr *)&a, &al) != 0) die("getsockname");
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);

  static struct conn conns[MAX_CONNS];
  static struct pollfd pfd[1 + 2 * MAX_CONNS];
  int n = 0;
  while (!g_stop) {
    const int64_t now = now_ns();
    int64_t next = INT64_MAX;
    for (int i = 0; i < n; i++) {
      struct conn *c = &conns[i];
      for (int k = 0; k < 2 && !c->dead; k++)
        if (dir_write(&c->d[k], now) != 0) c->dead = 1;
      if (c->d[0].shut && c->d[1].shut) c->dead = 1;
      if (c->dead) {
        conn_free(c);
        conns[i--] = conns[--n];
        continue;
      }
      for (int k = 0; k < 2; k++) next = dir_next(&c->d[k], next);
    }

    pfd[0].fd = n < MAX_CONNS ? lfd : -1;
    pfd[0].events = POLLIN;
    for (int i = 0; i < n; i++) {
      const struct conn *c = &conns[i];
      for (int k = 0; k < 2; k++) {
        /* fd[k] is read by d[k] and written by d[1 - k]. A socket of no
         * interest is left out: its POLLHUP would wake the loop at once. */
        const struct dir *rd = &c->d[k], *wr = &c->d[1 - k];
        short ev = 0;
        if (can_read(rd)) ev |= POLLIN;
        if (wr->out < wr->ready) ev |= POLLOUT;
        pfd[1 + 2 * i + k].fd = ev ? c->fd[k] : -1;
        pfd[1 + 2 * i + k].events = ev;
        pfd[1 + 2 * i + k].revents = 0;
      }
    }
    struct timespec ts, *tsp = NULL;
    if (next != INT64_MAX) {
      const int64_t wait = next > now ? next - now : 0;
      ts.tv_sec = wait / 1000000000;
      ts.tv_nsec = wait % 1000000000;
      tsp = &ts;
    }
    if (ppoll(pfd, (nfds_t)(1 + 2 * n), tsp, &waitmask) < 0) {
      if (errno == EINTR) continue;
      die("ppoll");
    }
    for (int i = 0; i < n; i++) {
      struct conn *c = &conns[i];
      for (int k = 0; k < 2 && !c->dead; k++)
        if ((pfd[1 + 2 * i + k].revents & (POLLIN | POLLHUP | POLLERR)) && can_read(&c->d[k]) &&
            dir_read(&c->d[k]) != 0)
          c->dead = 1;
    }
    if (pfd[0].revents & POLLIN) accept_one(lfd, target, conns, &n);
  }
  for (int i = 0; i < n; i++) conn_free(&conns[i]);
  close(lfd);
  return 0;
}
