// Read-ahead and large single reads against a private Samba, signing auto
// and mandatory: 32 KiB sequential read_at calls with 8 MiB of read-ahead
// read the file byte for byte in about size / read size requests (not one
// per call), and with read-ahead off a 64 KiB read_at anywhere in the file
// is one READ_ANDX that brings all 64 KiB.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

constexpr long long kSize = 6 * 1048576 + 12345;
constexpr int kCall = 32768;

class ReadAheadReal : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override {
    vhsmb1c_disconnect();
    vhsmb1c_set_read_ahead(0);
  }
};

TEST_P(ReadAheadReal, SequentialSmallReadsAndOneRequestPerRandomRead) {
  vhbtest::samba_options o;
  o.signing = GetParam();
  vhbtest::share media;
  media.name = "media";
  o.shares = {media};
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  const std::string path = smb.share_path("media") + "/r.bin";
  ASSERT_TRUE(vhbtest::write_pattern_file(path, (size_t)kSize, 23));
  const std::string disk = vhbtest::read_file(path);
  ASSERT_EQ((long long)disk.size(), kSize);
  ASSERT_EQ(vhsmb1c_set_read_ahead(8 << 20), 0);
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  int h = vhsmb1c_open("media", "r.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();

  std::vector<unsigned char> b(kCall);
  long long frames = vhsmb1c_frame_count();
  long long at = 0;
  while (at < kSize) {
    const int n = vhsmb1c_read_at(h, at, b.data(), kCall);
    ASSERT_GT(n, 0) << at << ": " << vhsmb1c_last_error();
    ASSERT_EQ(memcmp(b.data(), disk.data() + at, (size_t)n), 0) << "at " << at;
    at += n;
  }
  const long long reads = vhsmb1c_frame_count() - frames;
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
    frames = vhsmb1c_frame_count();
    ASSERT_EQ(vhsmb1c_read_at(h, off, big.data(), 65536), 65536) << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_frame_count() - frames, 1);
    EXPECT_EQ(memcmp(big.data(), disk.data() + off, big.size()), 0);
  }
  vhsmb1c_close(h);
}

INSTANTIATE_TEST_SUITE_P(Samba, ReadAheadReal, ::testing::Values("auto", "mandatory"));

}  // namespace
