// Soak: many cycles of connect, share list, folder listing, a whole-file
// read and disconnect through one transport (the in-process fake, the host
// tunnel over the library's socket record, or TCP sockets), each cycle's
// results checked against the first. Prints the process's open descriptors
// and resident memory after the first cycle and after the last, so a leak
// of either shows; built with AddressSanitizer, LeakSanitizer reports any
// leaked block at exit. bench/soak.sh runs it against a private Samba.
//
// Usage: bench_soak CYCLES fake
//        bench_soak CYCLES tunnel|socket HOST PORT USER PASSWORD SHARE FOLDER FILE
// (FOLDER is listed, FILE read; both are paths below SHARE.)
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vhsmb1c.h"

namespace {

const char *const kFakeTree = R"({
  "users": [{"name": "soak", "pass": "soak-pw"}],
  "shares": [
    {"name": "Media", "root": [
      {"name": "Movies", "children": [
        {"name": "film.mkv", "size": 3000000},
        {"name": "many", "generate": 1500, "prefix": "clip-"}
      ]}
    ]},
    {"name": "Other", "root": []}
  ]
})";

struct target {
  std::string mode, host, user, pass, share, folder, file;
  int port = 0;
};

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (const dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the descriptor of the listing itself
}

long rss_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (strncmp(line, "VmRSS:", 6) == 0) kib = strtol(line + 6, nullptr, 10);
  fclose(f);
  return kib;
}

// FNV-1a of a buffer, to compare each cycle's read with the first.
unsigned long long fnv(const std::vector<char> &b, size_t n) {
  unsigned long long h = 1469598103934665603ull;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(b[i])) * 1099511628211ull;
  return h;
}

struct result {
  int shares = 0, entries = 0;
  long long size = 0;
  unsigned long long sum = 0;
};

bool fail(int cycle, const char *what, int rc) {
  fprintf(stderr, "cycle %d: %s failed (%d): %s\n", cycle, what, rc, vhsmb1c_last_error());
  vhsmb1c_disconnect();
  return false;
}

bool cycle(const target &t, int n, std::vector<char> *buf, result *r) {
  const int rc = t.mode == "fake"
                     ? vhsmb1c_connect("fake", 0, "", t.user.c_str(), t.pass.c_str())
                     : vhsmb1c_connect(t.host.c_str(), t.port, "", t.user.c_str(), t.pass.c_str());
  if (rc != 0) return fail(n, "connect", rc);
  r->shares = vhsmb1c_shares();
  if (r->shares < 0) return fail(n, "shares", r->shares);
  r->entries = vhsmb1c_list(t.share.c_str(), t.folder.c_str());
  if (r->entries < 0) return fail(n, "list", r->entries);
  const int h = vhsmb1c_open(t.share.c_str(), t.file.c_str());
  if (h < 0) return fail(n, "open", h);
  r->size = vhsmb1c_size(h);
  if (r->size < 0 || r->size > 256 << 20) return fail(n, "size", static_cast<int>(r->size));
  buf->resize(static_cast<size_t>(r->size));
  const int got = vhsmb1c_read_full(h, 0, buf->data(), static_cast<int>(r->size));
  if (got != r->size) return fail(n, "read_full", got);
  r->sum = fnv(*buf, static_cast<size_t>(got));
  vhsmb1c_close(h);
  vhsmb1c_disconnect();
  return true;
}

void figures(const char *when, int cycles) {
  printf("%s (%d cycles): %d open descriptors, %ld KiB resident\n", when, cycles, open_fds(),
         rss_kib());
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || atoi(argv[1]) < 1) {
    fprintf(stderr,
            "usage: %s CYCLES fake\n"
            "       %s CYCLES tunnel|socket HOST PORT USER PASSWORD SHARE FOLDER FILE\n",
            argv[0], argv[0]);
    return 2;
  }
  const int cycles = atoi(argv[1]);
  target t;
  t.mode = argv[2];
  if (t.mode == "fake") {
    t.user = "soak";
    t.pass = "soak-pw";
    t.share = "Media";
    t.folder = "Movies/many";
    t.file = "Movies/film.mkv";
    if (vhsmb1c_use_fake(kFakeTree) != 0) {
      fprintf(stderr, "fake tree refused: %s\n", vhsmb1c_last_error());
      return 1;
    }
  } else if ((t.mode == "tunnel" || t.mode == "socket") && argc == 10) {
    t.host = argv[3];
    t.port = atoi(argv[4]);
    t.user = argv[5];
    t.pass = argv[6];
    t.share = argv[7];
    t.folder = argv[8];
    t.file = argv[9];
    const int rc = t.mode == "tunnel" ? vhsmb1c_use_io(vhsmb1c_io_socket()) : vhsmb1c_use_sockets();
    if (rc != 0) {
      fprintf(stderr, "transport refused: %s\n", vhsmb1c_last_error());
      return 1;
    }
  } else {
    fprintf(stderr, "%s: unknown mode or wrong number of arguments\n", argv[0]);
    return 2;
  }
  std::vector<char> buf;
  result first, r;
  figures("before the first cycle", 0);
  const auto t0 = std::chrono::steady_clock::now();
  if (!cycle(t, 1, &buf, &first)) return 1;
  figures("after the first cycle", 1);
  for (int n = 2; n <= cycles; n++) {
    if (!cycle(t, n, &buf, &r)) return 1;
    if (r.shares != first.shares || r.entries != first.entries || r.size != first.size ||
        r.sum != first.sum) {
      fprintf(stderr, "cycle %d: results differ from the first cycle's\n", n);
      return 1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  figures("after the last cycle", cycles);
  printf(
      "%s: %d cycles in %.1f s (%.1f ms a cycle): %d shares, %d entries, %lld bytes read "
      "each\n",
      t.mode.c_str(), cycles, s, 1000.0 * s / cycles, first.shares, first.entries, first.size);
  return 0;
}
