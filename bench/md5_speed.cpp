// MD5 throughput: the library's vhb_md5 next to libcrypto's MD5() over the
// same random 4 KiB, 64 KiB and 1 MiB buffers, and the whole signing check
// (vhb_sign_check) over a signed 64 KiB message. The two digests run in
// alternation, several rounds each, and the medians are printed, so a burst
// of load from other processes on the machine skews single rounds only.
// Usage: bench_md5_speed [ROUNDS] [MIB_PER_ROUND]
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_wire/vhb_wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

volatile uint8_t g_sink;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// MB/s (10^6 bytes per second) of `reps` calls of f over n bytes.
template <typename F>
double rate(F f, size_t n, size_t reps) {
  const auto t0 = clock_type::now();
  for (size_t i = 0; i < reps; i++) f();
  const double s = std::chrono::duration<double>(clock_type::now() - t0).count();
  return (double)n * (double)reps / s / 1e6;
}

void lib_md5(const uint8_t *p, size_t n) {
  uint8_t o[16];
  vhb_md5(p, n, o);
  g_sink = g_sink + o[0];
}

void ossl_md5(const uint8_t *p, size_t n) {
  uint8_t o[16];
  MD5(p, n, o);
  g_sink = g_sink + o[0];
}

struct result {
  double lib, ossl, ratio;
};

// Alternates the two functions `rounds` times (the one that goes first
// alternates too); medians of each and of the per-round ratios.
template <typename A, typename B>
result interleave(A a, B b, size_t n, size_t reps, int rounds) {
  std::vector<double> ra, rb, rr;
  a(), b();  // warm caches and the CPU clock
  for (int i = 0; i < rounds; i++) {
    double x, y;
    if (i % 2) {
      y = rate(b, n, reps);
      x = rate(a, n, reps);
    } else {
      x = rate(a, n, reps);
      y = rate(b, n, reps);
    }
    ra.push_back(x), rb.push_back(y), rr.push_back(x / y);
  }
  return {median(ra), median(rb), median(rr)};
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 11;
  const size_t mib = argc > 2 ? (size_t)std::max(1, atoi(argv[2])) : 128;
  const size_t per_round = mib << 20;

  std::mt19937_64 r(0x6d6435);
  std::vector<uint8_t> data(1u << 20);
  for (auto &x : data) x = (uint8_t)r();

  printf("MD5, %d interleaved rounds of %zu MiB each, medians (MB/s = 10^6 bytes/s)\n", rounds,
         mib);
  printf("%10s %12s %12s %12s\n", "size", "vhb_md5", "libcrypto", "vhb/libcrypto");
  const size_t sizes[] = {4096, 65536, 1u << 20};
  for (size_t n : sizes) {
    uint8_t x[16], y[16];
    vhb_md5(data.data(), n, x);
    MD5(data.data(), n, y);
    if (memcmp(x, y, 16) != 0) {
      fprintf(stderr, "digests differ over %zu bytes\n", n);
      return 1;
    }
    const uint8_t *p = data.data();
    const result res =
        interleave([=] { lib_md5(p, n); }, [=] { ossl_md5(p, n); }, n, per_round / n, rounds);
    printf("%10zu %12.0f %12.0f %12.3f\n", n, res.lib, res.ossl, res.ratio);
  }

  // A signed 64 KiB message checked as a reply is: the 16-byte MAC key, then
  // header and body in three pieces around the signature field.
  const size_t n = 65536;
  std::vector<uint8_t> frame(data.begin(), data.begin() + n);
  memcpy(frame.data(), VHB_SMB_MAGIC, sizeof VHB_SMB_MAGIC);
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (vhb_sign_frame(key, sizeof key, 7, frame.data(), n) != 0 ||
      vhb_sign_check(key, sizeof key, 7, frame.data(), n) != 1) {
    fprintf(stderr, "signing round trip failed\n");
    return 1;
  }
  const uint8_t *f = frame.data();
  const result res =
      interleave([=] { g_sink = g_sink + (uint8_t)vhb_sign_check(key, sizeof key, 7, f, n); },
                 [=] { ossl_md5(f, n); }, n, per_round / n, rounds);
  printf("vhb_sign_check, 64 KiB message: %.0f MB/s (libcrypto MD5 alone %.0f MB/s, ratio %.3f)\n",
         res.lib, res.ossl, res.ratio);
  return 0;
}
