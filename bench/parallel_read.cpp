// Parallel sessions: one thread per file, each with a session of its own
// (vhsmb1c_sess_new), connecting to the same server and reading its file
// whole with vhsmb1c_sess_read_full in large calls. Every byte read goes
// into a checksum that must equal the one of the file written, so a run
// that returns wrong or misplaced data fails. bench/parallel.sh runs it
// against a private Samba next to as many smbclient processes.
//
// Usage: bench_parallel_read sum FILE...
//          prints the checksum of each local FILE, one a line
//        bench_parallel_read read HOST PORT USER SHARE CALL_MIB FILE=SUM...
//          one session per FILE (a path below SHARE), the password from
//          VHSMB1C_PASSWORD; prints the bytes read and the seconds from the
//          first connect to the last disconnect; exits 1 on any failure or
//          checksum mismatch
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "checksum.h"
#include "vhsmb1c.h"

namespace {

constexpr long kMaxCallMib = 1024;  // read_full takes an int length
using vhb_bench::checksum;

int sum_files(int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    uint64_t sum = 0;
    if (!vhb_bench::file_checksum(argv[i], -1, &sum)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    printf("%016" PRIx64 "\n", sum);
  }
  return 0;
}

struct job {
  std::string file;
  uint64_t want = 0;
  long long bytes = 0;
  std::string error;  // empty when the file was read whole and matched
};

struct server {
  const char *host, *user, *pass, *share;
  int port;
  size_t call;
};

void read_one(const server &srv, job &j) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) {
    j.error = "no session object";
    return;
  }
  auto failed = [&](const char *what, long long rc) {
    j.error =
        std::string(what) + " failed (" + std::to_string(rc) + "): " + vhsmb1c_sess_last_error(s);
  };
  int rc = vhsmb1c_sess_connect(s, srv.host, srv.port, "", srv.user, srv.pass);
  int h = rc < 0 ? rc : vhsmb1c_sess_open(s, srv.share, j.file.c_str());
  if (rc < 0) {
    failed("connect", rc);
  } else if (h < 0) {
    failed("open", h);
  } else {
    std::vector<unsigned char> buf(srv.call);
    checksum c;
    long long size = vhsmb1c_sess_size(s, h);
    long long off = 0;
    while (off < size) {
      int n = vhsmb1c_sess_read_full(s, h, off, buf.data(), static_cast<int>(srv.call));
      if (n <= 0) {
        failed("read", n);
        break;
      }
      c.add(buf.data(), static_cast<size_t>(n));
      off += n;
    }
    j.bytes = off;
    vhsmb1c_sess_close(s, h);
    if (j.error.empty() && c.value() != j.want) j.error = "checksum differs from the file written";
  }
  vhsmb1c_sess_free(s);  // disconnects (logoff, tree disconnect)
}

int read_files(int argc, char **argv) {
  if (argc < 6) return 2;
  const char *pass = getenv("VHSMB1C_PASSWORD");
  long mib = strtol(argv[4], nullptr, 10);
  if (mib < 1 || mib > kMaxCallMib) {
    fprintf(stderr, "CALL_MIB must be 1..%ld\n", kMaxCallMib);
    return 2;
  }
  server srv{argv[0], argv[2],       pass ? pass : "",
             argv[3], atoi(argv[1]), static_cast<size_t>(mib) << 20};
  if (mib == kMaxCallMib) srv.call -= 1;
  std::vector<job> jobs(static_cast<size_t>(argc - 5));
  for (size_t i = 0; i < jobs.size(); i++) {
    const char *arg = argv[5 + i];
    const char *eq = strrchr(arg, '=');
    if (!eq) {
      fprintf(stderr, "'%s' is not FILE=SUM\n", arg);
      return 2;
    }
    jobs[i].file.assign(arg, eq);
    jobs[i].want = strtoull(eq + 1, nullptr, 16);
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  threads.reserve(jobs.size());
  for (job &j : jobs) threads.emplace_back(read_one, std::cref(srv), std::ref(j));
  for (std::thread &t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long long total = 0;
  int bad = 0;
  for (const job &j : jobs) {
    total += j.bytes;
    if (!j.error.empty()) {
      fprintf(stderr, "%s: %s\n", j.file.c_str(), j.error.c_str());
      bad++;
    }
  }
  printf("%lld bytes in %.6f s\n", total, secs);
  return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rc = 2;
  if (argc >= 2 && strcmp(argv[1], "sum") == 0) rc = sum_files(argc - 2, argv + 2);
  if (argc >= 2 && strcmp(argv[1], "read") == 0) rc = read_files(argc - 2, argv + 2);
  if (rc == 2)
    fprintf(stderr,
            "usage: bench_parallel_read sum FILE...\n"
            "       bench_parallel_read read HOST PORT USER SHARE CALL_MIB FILE=SUM...\n");
  return rc;
}
