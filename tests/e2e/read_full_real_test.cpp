// vhsmb1c_read_full against real servers, byte for byte against the file on
// disk: a private Samba with signing auto and mandatory (a window of reads
// in flight) and impacket's server (MaxMpxCount 1: one read after another).
// A file of random bytes read whole, across its end, at an offset inside,
// for lengths that are not a multiple of the read size, and 0 at, after the
// end and for no length; and a sparse 5 GiB file with known bytes around and
// above 4 GiB and at its end. Each span takes exactly one request per read
// size, and the session stays usable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

constexpr uint64_t kFileSize = 5u * 1024 * 1024 + 1234;
constexpr uint64_t kG4 = 1ull << 32, kSparseSize = 5 * (1ull << 30);

std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(uint8_t)rng();
  return s;
}

// The known pieces of the sparse file (everything else reads as zeros).
std::vector<std::pair<uint64_t, std::string>> sparse_pieces() {
  return {
      {kG4 - 150, random_bytes(300, 1)},
      {kG4 + 3 * 65280 + 7, random_bytes(1000, 2)},
      {kSparseSize - 20, random_bytes(20, 3)},
  };
}

// Writes the sparse file: its size, then the known pieces. False on error.
bool write_sparse(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, (off_t)kSparseSize) == 0;
  for (const auto &p : sparse_pieces())
    ok = ok &&
         pwrite(fd, p.second.data(), p.second.size(), (off_t)p.first) == (ssize_t)p.second.size();
  return close(fd) == 0 && ok;
}

// [off, off+n) of the sparse file as it should read.
std::string sparse_expected(uint64_t off, size_t n) {
  std::string s(n, '\0');
  for (const auto &p : sparse_pieces())
    for (size_t i = 0; i < p.second.size(); i++)
      if (p.first + i >= off && p.first + i < off + n) s[p.first + i - off] = p.second[i];
  return s;
}

struct span {
  const char *name;
  long long off;
  long long len;
};

// Reads each span with vhsmb1c_read_full and compares it with `expect`
// (the bytes of [off, off+n) of the file); every span takes one request per
// read size.
template <typename F>
void read_spans(int h, long long size, const std::vector<span> &spans, F expect) {
  const long long chunk = vhb_read_window_chunk(&g_s);
  for (const span &s : spans) {
    SCOPED_TRACE(s.name);
    const long long want = s.off >= size ? 0 : std::min(s.len, size - s.off);
    std::string buf((size_t)s.len + 16, '#');
    const long long frames = vhsmb1c_frame_count();
    const int n = vhsmb1c_read_full(h, s.off, buf.data(), (int)s.len);
    ASSERT_EQ(n, want) << vhsmb1c_last_error();
    if (n > 0) {
      EXPECT_TRUE(buf.compare(0, (size_t)n, expect((uint64_t)s.off, (size_t)n)) == 0)
          << "the bytes differ from the file on disk";
    }
    EXPECT_EQ(buf.substr((size_t)n), std::string(buf.size() - (size_t)n, '#'));
    EXPECT_EQ(vhsmb1c_frame_count() - frames, (want + chunk - 1) / chunk);
  }
  EXPECT_EQ(g_s.broken, 0);
}

std::vector<span> file_spans(long long size, long long chunk) {
  return {
      {"the whole file", 0, size},
      {"across the end", size - 100000, 300000},
      {"a length not a multiple of the read size", 0, 3 * chunk + 17},
      {"an offset inside", 777777, 1234567},
      {"the last byte", size - 1, 1},
      {"at the end", size, 10},
      {"after the end", size + 12345, 10},
      {"no length", 1000, 0},
  };
}

std::vector<span> sparse_spans(long long chunk) {
  return {
      {"across 4 GiB", (long long)kG4 - 70000, 200000},
      {"above 4 GiB, not a multiple of the read size", (long long)kG4 + 2 * chunk + 3,
       2 * chunk + 1111},
      {"across the end above 4 GiB", (long long)kSparseSize - 100, 1000},
      {"at the end above 4 GiB", (long long)kSparseSize, 10},
  };
}

// Both files on a connected server, through share `share`.
void read_both(const std::string &share, const std::string &disk) {
  const long long chunk = vhb_read_window_chunk(&g_s);
  const int h = vhsmb1c_open(share.c_str(), "random.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_size(h), (long long)kFileSize);
  read_spans(h, (long long)kFileSize, file_spans((long long)kFileSize, chunk),
             [&](uint64_t off, size_t n) { return disk.substr((size_t)off, n); });

  const int big = vhsmb1c_open(share.c_str(), "sparse.bin");
  ASSERT_GT(big, 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_size(big), (long long)kSparseSize);
  read_spans(big, (long long)kSparseSize, sparse_spans(chunk), sparse_expected);

  // The session goes on: a single read after the spans.
  char b[16];
  ASSERT_EQ(vhsmb1c_read_at(h, 5, b, sizeof b), (int)sizeof b) << vhsmb1c_last_error();
  EXPECT_EQ(std::string(b, sizeof b), disk.substr(5, sizeof b));
  vhsmb1c_close(big);
  vhsmb1c_close(h);
}

class ReadFullReal : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

class SambaReadFull : public ReadFullReal, public ::testing::WithParamInterface<const char *> {};

TEST_P(SambaReadFull, SpansReadLikeTheFilesOnDisk) {
  vhbtest::samba_server smb(vhbtest::one_share(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::string dir = smb.share_path("media");
  const std::string disk = random_bytes(kFileSize, 20240701);
  ASSERT_TRUE(vhbtest::write_file(dir + "/random.bin", disk));
  ASSERT_TRUE(write_sparse(dir + "/sparse.bin"));
  ASSERT_TRUE(vhbtest::connect_default(smb));
  EXPECT_EQ(g_s.signing_on, std::string(GetParam()) == "mandatory" ? 1 : 0);
  // Samba keeps several requests in flight: the spans go through the window.
  EXPECT_GT(g_s.max_mpx, 1u);
  ASSERT_NE(g_s.io.send, nullptr);
  read_both("media", disk);
  vhsmb1c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaReadFull, ::testing::Values("auto", "mandatory"));

TEST_F(ReadFullReal, ImpacketOneReadAfterAnother) {
  vhbtest::impacket_server imp;
  VHB_REQUIRE_PEER(imp);
  const std::string disk = random_bytes(kFileSize, 20240702);
  ASSERT_TRUE(vhbtest::write_file(imp.share_path() + "/random.bin", disk));
  ASSERT_TRUE(write_sparse(imp.share_path() + "/sparse.bin"));
  const auto &o = imp.options();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << imp.read_log();
  EXPECT_EQ(g_s.max_mpx, 1u) << "impacket announces MaxMpxCount 1";
  read_both("SHARE", disk);
  vhsmb1c_disconnect();
}

}  // namespace
