// bench_reconnect: what a dropped connection costs a reader. It reaches a
// server through bench_delay_proxy (one-way delay DELAY_MS), opens FILE on
// SHARE with reconnects on, and each round times three things: a 60 KiB
// vhsmb1c_sess_read_at on the open handle; the same read right after the
// proxy was stopped (its connections die) and started again on the same
// port, which takes the reconnect (connect, negotiate, logon, tree, reopen
// with the change check) and the read; and a fresh start a host would
// otherwise pay (a new session: connect, logon, open, the read, free).
//
// Usage: bench_reconnect PROXY_BIN TARGET_PORT DELAY_MS USER SHARE FILE ROUNDS
//        (the password from VHSMB1C_PASSWORD). Prints one line:
//        "plain_ms P cut_ms C pause_ms C-P fresh_ms F reconnects N" (medians).
// Public API only.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vhsmb1c.h"

namespace {

/* One READ_ANDX of any server: below the 65280 bytes of a large read. */
constexpr int kChunk = 61440;
constexpr int kAttempts = 3;
constexpr int kTimeoutMs = 10000;

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The proxy, started with its output on a pipe; its listening port is the
// first line it prints. The one running is stopped on every way out.
struct proxy {
  pid_t pid = -1;
  int port = 0;
};
proxy *g_running = nullptr;
void proxy_stop(proxy *p);

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "bench_reconnect: %s\n", why.c_str());
  if (g_running) proxy_stop(g_running);
  exit(1);
}

proxy proxy_start(const char *bin, const char *target, const char *delay, int port) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  const std::string lp = std::to_string(port);
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(bin, bin, "-t", target, "-d", delay, "-l", lp.c_str(), (char *)nullptr);
    _exit(127);
  }
  close(fds[1]);
  char line[32] = {};
  size_t n = 0;
  while (n + 1 < sizeof line) {
    const ssize_t k = read(fds[0], line + n, 1);
    if (k <= 0 || line[n] == '\n') break;
    n++;
  }
  close(fds[0]);
  proxy p;
  p.pid = pid;
  p.port = atoi(line);
  if (p.port <= 0) die("the proxy did not start");
  return p;
}

void proxy_stop(proxy *p) {
  if (p->pid <= 0) return;
  kill(p->pid, SIGTERM);
  int st = 0;
  waitpid(p->pid, &st, 0);
  p->pid = -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

vhsmb1c_sess *session(int port, const char *user, const char *pass) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) die("no session");
  vhsmb1c_sess_set_timeout(s, kTimeoutMs);
  if (vhsmb1c_sess_set_reconnect(s, kAttempts) != 0) die("cannot turn reconnects on");
  if (vhsmb1c_sess_connect(s, "127.0.0.1", port, "", user, pass) != 0)
    die(std::string("connect: ") + vhsmb1c_sess_last_error(s));
  return s;
}

void read_chunk(vhsmb1c_sess *s, int h, long long off, unsigned char *buf) {
  const int n = vhsmb1c_sess_read_at(s, h, off, buf, kChunk);
  if (n != kChunk)
    die("read gave " + std::to_string(n) + ": " + vhsmb1c_sess_last_error(s));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 8) die("usage: PROXY_BIN TARGET_PORT DELAY_MS USER SHARE FILE ROUNDS");
  const char *bin = argv[1], *target = argv[2], *delay = argv[3], *user = argv[4];
  const char *share = argv[5], *file = argv[6];
  const int rounds = atoi(argv[7]);
  const char *pass = getenv("VHSMB1C_PASSWORD");
  if (!pass) die("VHSMB1C_PASSWORD is not set");
  if (rounds < 1 || rounds > 1000) die("ROUNDS is 1 to 1000");
  signal(SIGPIPE, SIG_IGN);

  proxy px = proxy_start(bin, target, delay, 0);
  g_running = &px;
  const int port = px.port;
  vhsmb1c_sess *s = session(port, user, pass);
  const int h = vhsmb1c_sess_open(s, share, file);
  if (h < 0) die(std::string("open: ") + vhsmb1c_sess_last_error(s));
  const long long size = vhsmb1c_sess_size(s, h);
  if (size < 2LL * kChunk) die("the file is smaller than two chunks");
  std::vector<unsigned char> buf(kChunk);
  read_chunk(s, h, 0, buf.data());

  std::vector<double> plain, cut, fresh;
  const long long chunks = size / kChunk;
  for (int r = 0; r < rounds; r++) {
    const long long off = (r * 7919LL % chunks) * kChunk;
    double t = now_ms();
    read_chunk(s, h, off, buf.data());
    plain.push_back(now_ms() - t);

    proxy_stop(&px);
    px = proxy_start(bin, target, delay, port);
    const long long before = vhsmb1c_sess_reconnects(s);
    t = now_ms();
    read_chunk(s, h, (off + kChunk) % (chunks * kChunk), buf.data());
    cut.push_back(now_ms() - t);
    if (vhsmb1c_sess_reconnects(s) != before + 1) die("the read after the cut did not reconnect");

    t = now_ms();
    vhsmb1c_sess *f = session(port, user, pass);
    const int fh = vhsmb1c_sess_open(f, share, file);
    if (fh < 0) die(std::string("fresh open: ") + vhsmb1c_sess_last_error(f));
    read_chunk(f, fh, off, buf.data());
    vhsmb1c_sess_free(f);
    fresh.push_back(now_ms() - t);
  }
  const long long total = vhsmb1c_sess_reconnects(s);
  vhsmb1c_sess_free(s);
  proxy_stop(&px);
  const double p = median(plain), c = median(cut);
  printf("plain_ms %.2f cut_ms %.2f pause_ms %.2f fresh_ms %.2f reconnects %lld\n", p, c, c - p,
         median(fresh), total);
  return 0;
}
