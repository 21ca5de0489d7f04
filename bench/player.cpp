// bench_player: the way a media player reads, on the public C API. A
// demuxer reads a file front to back in small vhsmb1c_sess_read_at calls
// and, on a seek, reads at a new place; this times both with read-ahead off
// and on (vhsmb1c_sess_set_read_ahead). bench/player.sh runs it against a
// private Samba through bench_delay_proxy next to smbclient's get.
//
// Usage (the password from VHSMB1C_PASSWORD; LOCAL is the same file read
// locally, to check every byte):
//   bench_player seq HOST PORT USER SHARE FILE LOCAL CALL_KIB AHEAD BUDGET_S
//     reads FILE from its start in CALL_KIB KiB read_at calls with AHEAD
//     bytes of read-ahead, up to its end or until BUDGET_S seconds have
//     passed; prints "bytes B seconds S" (S from the open to the close); the
//     bytes read must sum to the sum of as many bytes of LOCAL. A LOCAL of
//     "-" drops the bytes unchecked, as smbclient's get to /dev/null does:
//     the timed runs, whose case a checked run has shown right
//   bench_player rand HOST PORT USER SHARE FILE LOCAL COUNT AHEAD
//     COUNT reads of 64 KiB at pseudo-random offsets on two sessions, one
//     with read-ahead off and one with AHEAD bytes, taking turns (which goes
//     first alternates); every read compared with LOCAL; prints
//     "off_median_ms A off_mean_ms B on_median_ms C on_mean_ms D"
// Exits 1 on any failure or difference from LOCAL.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "checksum.h"
#include "vhsmb1c.h"

namespace {

constexpr long kMaxCallKib = 1024;
constexpr int kRandomRead = 64 * 1024;
constexpr int kMaxCount = 100000;
constexpr int kMaxBudgetS = 3600;
constexpr int kTimeoutMs = 30000;
constexpr uint64_t kSeed = 0x5EEDF00DCAFEull;

[[noreturn]] void die(const std::string &why) {
  fprintf(stderr, "bench_player: %s\n", why.c_str());
  exit(1);
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long parse(const char *arg, long lo, long hi, const char *what) {
  char *end = nullptr;
  long v = strtol(arg, &end, 10);
  if (end == arg || *end || v < lo || v > hi)
    die(std::string(what) + " must be " + std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

struct target {
  const char *host, *user, *share, *file, *local;
  int port;
};

struct handle {
  vhsmb1c_sess *s = nullptr;
  int h = -1;
  long long size = 0;
};

handle connect_session(const target &t, int ahead) {
  handle f;
  f.s = vhsmb1c_sess_new();
  if (!f.s) die("no session object");
  vhsmb1c_sess_set_timeout(f.s, kTimeoutMs);
  if (vhsmb1c_sess_set_read_ahead(f.s, ahead) != 0)
    die(std::string("read-ahead: ") + vhsmb1c_sess_last_error(f.s));
  const char *pass = getenv("VHSMB1C_PASSWORD");
  if (vhsmb1c_sess_connect(f.s, t.host, t.port, "", t.user, pass ? pass : "") != 0)
    die(std::string("connect: ") + vhsmb1c_sess_last_error(f.s));
  return f;
}

void open_handle(const target &t, handle *f) {
  f->h = vhsmb1c_sess_open(f->s, t.share, t.file);
  if (f->h < 0) die(std::string("open: ") + vhsmb1c_sess_last_error(f->s));
  f->size = vhsmb1c_sess_size(f->s, f->h);
}

int sequential(const target &t, long call_kib, int ahead, long budget_s) {
  const int call = static_cast<int>(call_kib * 1024);
  std::vector<unsigned char> buf(static_cast<size_t>(call));
  const bool check = strcmp(t.local, "-") != 0;
  handle f = connect_session(t, ahead);
  vhb_bench::checksum sum;
  const double t0 = now_s();
  open_handle(t, &f);
  long long off = 0;
  while (off < f.size && now_s() - t0 < static_cast<double>(budget_s)) {
    const int n = vhsmb1c_sess_read_at(f.s, f.h, off, buf.data(), call);
    if (n <= 0)
      die("read at " + std::to_string(off) + " gave " + std::to_string(n) + ": " +
          vhsmb1c_sess_last_error(f.s));
    if (check) sum.add(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  vhsmb1c_sess_close(f.s, f.h);
  const double secs = now_s() - t0;
  vhsmb1c_sess_free(f.s);
  uint64_t want = 0;
  if (check && !vhb_bench::file_checksum(t.local, off, &want))
    die(std::string("cannot read ") + t.local);
  if (check && sum.value() != want) die("the bytes read differ from the file");
  printf("bytes %lld seconds %.6f\n", off, secs);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double> &v) {
  double total = 0;
  for (double x : v) total += x;
  return total / static_cast<double>(v.size());
}

// splitmix64: the same offsets on every run.
uint64_t next_random(uint64_t *state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int random_reads(const target &t, long count, int ahead) {
  handle side[2] = {connect_session(t, 0), connect_session(t, ahead)};
  for (handle &f : side) open_handle(t, &f);
  if (side[0].size <= kRandomRead) die("the file is not larger than one read");
  const int fd = open(t.local, O_RDONLY);
  if (fd < 0) die(std::string("cannot open ") + t.local);
  std::vector<unsigned char> got(kRandomRead), want(kRandomRead);
  std::vector<double> ms[2];
  uint64_t state = kSeed;
  const uint64_t span = static_cast<uint64_t>(side[0].size - kRandomRead) + 1;
  for (long i = 0; i < count; i++) {
    const long long off = static_cast<long long>(next_random(&state) % span);
    if (pread(fd, want.data(), kRandomRead, off) != kRandomRead) die("local read failed");
    for (int k = 0; k < 2; k++) {
      const int which = (i % 2) ^ k;
      handle &f = side[which];
      const double t0 = now_s();
      const int n = vhsmb1c_sess_read_at(f.s, f.h, off, got.data(), kRandomRead);
      ms[which].push_back((now_s() - t0) * 1e3);
      if (n != kRandomRead)
        die("read at " + std::to_string(off) + " gave " + std::to_string(n) + ": " +
            vhsmb1c_sess_last_error(f.s));
      if (memcmp(got.data(), want.data(), kRandomRead) != 0)
        die("the bytes read at " + std::to_string(off) + " differ from the file");
    }
  }
  close(fd);
  for (handle &f : side) {
    vhsmb1c_sess_close(f.s, f.h);
    vhsmb1c_sess_free(f.s);
  }
  printf("off_median_ms %.3f off_mean_ms %.3f on_median_ms %.3f on_mean_ms %.3f\n", median(ms[0]),
         mean(ms[0]), median(ms[1]), mean(ms[1]));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const bool seq = argc == 11 && strcmp(argv[1], "seq") == 0;
  const bool rnd = argc == 10 && strcmp(argv[1], "rand") == 0;
  if (!seq && !rnd)
    die("usage: bench_player seq HOST PORT USER SHARE FILE LOCAL CALL_KIB AHEAD BUDGET_S\n"
        "       bench_player rand HOST PORT USER SHARE FILE LOCAL COUNT AHEAD");
  const target t{argv[2], argv[4], argv[5],
                 argv[6], argv[7], static_cast<int>(parse(argv[3], 1, 65535, "PORT"))};
  if (seq)
    return sequential(t, parse(argv[8], 1, kMaxCallKib, "CALL_KIB"),
                      static_cast<int>(parse(argv[9], 0, 1L << 30, "AHEAD")),
                      parse(argv[10], 1, kMaxBudgetS, "BUDGET_S"));
  return random_reads(t, parse(argv[8], 1, kMaxCount, "COUNT"),
                      static_cast<int>(parse(argv[9], 0, 1L << 30, "AHEAD")));
}
