// The checksum the benchmark programs put every byte they read through, and
// the same sum of a local file, so a run that returns wrong or misplaced
// data fails. Header-only; shared by bench_parallel_read and bench_player.
#ifndef VHSMB1C_BENCH_CHECKSUM_H
#define VHSMB1C_BENCH_CHECKSUM_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vhb_bench {

// Fletcher-style sums over 64-bit words in four lanes (a += w; b += a), so
// a word in the wrong place changes b; cheap enough to stay far below the
// transfer's cost. Bytes are fed in any chunking: a partial block waits in
// `pending` for the next chunk or the end.
class checksum {
 public:
  void add(const unsigned char *p, size_t n) {
    total_ += n;
    if (npending_) {
      size_t take = kBlock - npending_ < n ? kBlock - npending_ : n;
      memcpy(pending_ + npending_, p, take);
      npending_ += take;
      p += take;
      n -= take;
      if (npending_ < kBlock) return;
      blocks(pending_, 1);
      npending_ = 0;
    }
    blocks(p, n / kBlock);
    p += n / kBlock * kBlock;
    n %= kBlock;
    memcpy(pending_, p, n);
    npending_ = n;
  }

  uint64_t value() const {
    uint64_t a[kLanes], b[kLanes];
    memcpy(a, a_, sizeof a);
    memcpy(b, b_, sizeof b);
    for (size_t i = 0; i < npending_; i++) {
      a[i % kLanes] += uint64_t{pending_[i]} + 1;
      b[i % kLanes] += a[i % kLanes];
    }
    uint64_t h = total_ * 0x9E3779B97F4A7C15ull;
    for (size_t l = 0; l < kLanes; l++) h = (h ^ a[l]) * 0x100000001B3ull ^ b[l];
    return h;
  }

 private:
  static constexpr size_t kLanes = 4;
  static constexpr size_t kBlock = kLanes * sizeof(uint64_t);

  void blocks(const unsigned char *p, size_t count) {
    uint64_t a[kLanes], b[kLanes];
    memcpy(a, a_, sizeof a);
    memcpy(b, b_, sizeof b);
    for (size_t k = 0; k < count; k++, p += kBlock) {
      uint64_t w[kLanes];
      memcpy(w, p, sizeof w);
      for (size_t l = 0; l < kLanes; l++) {
        a[l] += w[l];
        b[l] += a[l];
      }
    }
    memcpy(a_, a, sizeof a);
    memcpy(b_, b, sizeof b);
  }

  uint64_t a_[kLanes] = {}, b_[kLanes] = {};
  unsigned char pending_[kBlock] = {};
  size_t npending_ = 0;
  uint64_t total_ = 0;
};

// Sums the first `limit` bytes of the local file `path` (all of it for a
// negative limit) into `out`; false when it cannot be read that far.
inline bool file_checksum(const char *path, long long limit, uint64_t *out) {
  constexpr size_t kChunk = size_t{8} << 20;
  std::vector<unsigned char> buf(kChunk);
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  checksum c;
  long long left = limit;
  while (limit < 0 || left > 0) {
    size_t want = kChunk;
    if (limit >= 0 && static_cast<unsigned long long>(left) < want)
      want = static_cast<size_t>(left);
    size_t n = fread(buf.data(), 1, want, f);
    if (n == 0) break;
    c.add(buf.data(), n);
    left -= static_cast<long long>(n);
  }
  bool bad = ferror(f) != 0 || (limit >= 0 && left > 0);
  fclose(f);
  if (bad) return false;
  *out = c.value();
  return true;
}

}  // namespace vhb_bench

#endif
