// Read-ahead and large single reads against a private Samba, signing auto
// and mandatory: 32 KiB sequential read_at calls with 8 MiB of read-ahead
// read a file byte for byte in about size / read size requests (not one
// per call): a 6 MiB file, a 48 MiB one whole, and of a sparse 5 GiB file
// a stretch across 4 GiB and its last MiB up to the end, with known bytes
// there (64-bit offsets, nothing asked past the end). With read-ahead off a
// 64 KiB read_at anywhere in the file is one READ_ANDX that brings all
// 64 KiB. The two large files are made once, for both servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

constexpr long long kSize = 6 * 1048576 + 12345;
constexpr int kCall = 32768;
constexpr int kAhead = 8 << 20;

constexpr long long kMiB = 1048576;
constexpr long long kBigSize = 48 * kMiB + 4321;
constexpr uint32_t kBigSeed = 48;
constexpr long long kG4 = 1LL << 32, kSparseSize = 5LL << 30;
constexpr uint32_t kSparseSeed = 5;
// The stretches of the sparse file that hold pattern bytes (everything
// else is a hole): the one read across 4 GiB and the last 2 MiB.
constexpr long long kAcrossAt = kG4 - 3 * kMiB - 12345, kAcrossLen = 6 * kMiB + 777;
constexpr long long kTailLen = 2 * kMiB;

bool write_stretch(int fd, long long off, long long len, uint32_t seed) {
  const std::string b = vhbtest::pattern_bytes((uint64_t)off, (size_t)len, seed);
  return pwrite(fd, b.data(), b.size(), (off_t)off) == (ssize_t)b.size();
}

class ReadAheadReal : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override {
    vhsmb1c_disconnect();
    vhsmb1c_set_read_ahead(0);
  }
};

// The two large files, made once in a folder both servers share: big.bin
// (its bytes kept in big_) and sparse.bin.
class ReadAheadLarge : public ReadAheadReal {
 protected:
  void SetUp() override {
    ReadAheadReal::SetUp();
    std::string why;
    dir_ = vhbtest::make_temp_dir("vhb-ahead", &why);
    ASSERT_FALSE(dir_.empty()) << why;
    big_ = vhbtest::pattern_bytes(0, (size_t)kBigSize, kBigSeed);
    ASSERT_TRUE(vhbtest::write_file(dir_ + "/big.bin", big_));
    const int fd =
        open((dir_ + "/sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bool ok = ftruncate(fd, (off_t)kSparseSize) == 0 &&
                    write_stretch(fd, kAcrossAt, kAcrossLen, kSparseSeed) &&
                    write_stretch(fd, kSparseSize - kTailLen, kTailLen, kSparseSeed);
    ASSERT_TRUE(close(fd) == 0 && ok) << "the sparse file could not be written";
  }
  void TearDown() override {
    ReadAheadReal::TearDown();
    vhbtest::remove_tree(dir_);
  }
  void read_both(const char *signing);
  std::string dir_;
  std::string big_;
};

// Reads [from, to) of handle h in calls of kCall bytes (the last one up to
// `to`), each checked against `expect`; the READ_ANDX requests it took.
template <typename F>
long long read_calls(int h, long long from, long long to, F expect) {
  std::vector<unsigned char> b(kCall);
  const long long frames = vhsmb1c_frame_count();
  long long at = from;
  for (int guard = 0; at < to && guard < 1 << 20; guard++) {
    const int want = to - at < kCall ? (int)(to - at) : kCall;
    const int n = vhsmb1c_read_at(h, at, b.data(), want);
    if (n <= 0) {
      ADD_FAILURE() << "read at " << at << ": " << n << " " << vhsmb1c_last_error();
      break;
    }
    if (memcmp(b.data(), expect(at, (size_t)n).data(), (size_t)n) != 0) {
      ADD_FAILURE() << "the bytes at " << at << " differ from the file";
      break;
    }
    at += n;
  }
  EXPECT_EQ(at, to);
  return vhsmb1c_frame_count() - frames;
}

TEST_P(ReadAheadReal, SequentialSmallReadsAndOneRequestPerRandomRead) {
  vhbtest::samba_server smb(vhbtest::one_share(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::string path = smb.share_path("media") + "/r.bin";
  ASSERT_TRUE(vhbtest::write_pattern_file(path, (size_t)kSize, 23));
  const std::string disk = vhbtest::read_file(path);
  ASSERT_EQ((long long)disk.size(), kSize);
  ASSERT_EQ(vhsmb1c_set_read_ahead(kAhead), 0);
  ASSERT_TRUE(vhbtest::connect_default(smb));
  int h = vhsmb1c_open("media", "r.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();

  const long long reads =
      read_calls(h, 0, kSize, [&](long long at, size_t n) { return disk.substr((size_t)at, n); });
  const long long chunk = vhb_read_window_chunk(&g_s);
  EXPECT_LE(reads, kSize / chunk + 3) << "reads of " << chunk << " bytes, not of the call's";
  vhsmb1c_close(h);

  // Read-ahead off: a 64 KiB read is one exchange, wherever it is.
  ASSERT_EQ(vhsmb1c_set_read_ahead(0), 0);
  h = vhsmb1c_open("media", "r.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  std::vector<unsigned char> big(65536);
  for (const long long off : {0LL, 5000000LL, 123457LL, 65536LL, kSize - 65536}) {
    SCOPED_TRACE(off);
    const long long frames = vhsmb1c_frame_count();
    ASSERT_EQ(vhsmb1c_read_at(h, off, big.data(), 65536), 65536) << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_frame_count() - frames, 1);
    EXPECT_EQ(memcmp(big.data(), disk.data() + off, big.size()), 0);
  }
  vhsmb1c_close(h);
}

// The 48 MiB file whole and the sparse 5 GiB file's stretches, in 32 KiB
// calls with 8 MiB ahead. A handle's first call (and the first after a
// jump) is one plain read; then the read-ahead asks reads of the window's
// size, each byte once, up to the setting past the reader and never past
// the end.
void ReadAheadLarge::read_both(const char *signing) {
  vhbtest::samba_server smb(vhbtest::one_share(signing, "media", dir_));
  VHB_REQUIRE_PEER(smb);
  ASSERT_EQ(vhsmb1c_set_read_ahead(kAhead), 0);
  ASSERT_TRUE(vhbtest::connect_default(smb));
  const long long chunk = vhb_read_window_chunk(&g_s);
  const auto reads_of = [&](long long n) { return (n + chunk - 1) / chunk; };

  int h = vhsmb1c_open("media", "big.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_size(h), kBigSize);
  long long reads = read_calls(h, 0, kBigSize,
                               [&](long long at, size_t n) { return big_.substr((size_t)at, n); });
  EXPECT_GE(reads, 1 + reads_of(kBigSize - kCall));
  EXPECT_LE(reads, 3 + reads_of(kBigSize - kCall)) << "reads of " << chunk << " bytes";
  vhsmb1c_close(h);

  h = vhsmb1c_open("media", "sparse.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_size(h), kSparseSize);
  const auto pattern = [](long long at, size_t n) {
    return vhbtest::pattern_bytes((uint64_t)at, n, kSparseSeed);
  };
  {
    SCOPED_TRACE("across 4 GiB");
    reads = read_calls(h, kAcrossAt, kAcrossAt + kAcrossLen, pattern);
    // What the reader took, and at most the setting and one read past it.
    EXPECT_GE(reads, 1 + reads_of(kAcrossLen - kCall));
    EXPECT_LE(reads, 3 + reads_of(kAcrossLen - kCall + kAhead)) << "reads of " << chunk << " bytes";
  }
  {
    SCOPED_TRACE("the last MiB to the end");
    reads = read_calls(h, kSparseSize - kMiB, kSparseSize, pattern);
    EXPECT_GE(reads, 1 + reads_of(kMiB - kCall));
    EXPECT_LE(reads, 2 + reads_of(kMiB - kCall)) << "nothing asked past the end";
    unsigned char b[16];
    const long long frames = vhsmb1c_frame_count();
    EXPECT_EQ(vhsmb1c_read_at(h, kSparseSize, b, sizeof b), 0) << vhsmb1c_last_error();
    EXPECT_LE(vhsmb1c_frame_count() - frames, 1);
  }
  vhsmb1c_close(h);
  EXPECT_EQ(g_s.broken, 0);
  vhsmb1c_disconnect();
}

TEST_F(ReadAheadLarge, SambaSignedAndNotInReadsOfTheWindowsSize) {
  for (const char *signing : {"auto", "mandatory"}) {
    SCOPED_TRACE(signing);
    read_both(signing);
  }
}

INSTANTIATE_TEST_SUITE_P(Samba, ReadAheadReal, ::testing::Values("auto", "mandatory"));

}  // namespace
