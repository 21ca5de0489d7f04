// File reads from a private Samba, signing auto and mandatory, with the data
// delivered straight into the caller's buffer: the bytes match the file on
// disk, the session's kept reply ends where each reply's data began (the
// data never passed through it), and the reply dump still holds every reply
// whole, its tail the data the caller got.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/peers.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

constexpr uint64_t kSize = 300000;
constexpr int kAsk = 70000;  // more than one READ_ANDX carries

// The last message of an NBSS-framed dump file, or "" when there is none.
std::string last_dumped(const std::string &path) {
  const std::string d = vhbtest::read_file(path);
  std::string last;
  for (size_t at = 0; at + 4 <= d.size();) {
    const size_t n =
        ((size_t)(uint8_t)d[at + 1] << 16) | ((size_t)(uint8_t)d[at + 2] << 8) | (uint8_t)d[at + 3];
    if (n > d.size() - at - 4) return "";
    last = d.substr(at + 4, n);
    at += 4 + n;
  }
  return last;
}

class DirectRead : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_sockets(), 0);
    char tmpl[] = "/tmp/vhb-direct-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    unsetenv("VHSMB1C_DUMPREP");
    unlink((dir_ + "/rep").c_str());
    rmdir(dir_.c_str());
    vhsmb1c_use_sockets();
  }
  std::string dir_;
};

TEST_P(DirectRead, FileDataGoesStraightIntoTheCallersBuffer) {
  vhbtest::samba_server smb(vhbtest::one_share(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::string path = smb.share_path("media") + "/d.bin";
  ASSERT_TRUE(vhbtest::write_pattern_file(path, kSize, 11));
  const std::string disk = vhbtest::read_file(path);
  ASSERT_EQ(disk.size(), kSize);
  ASSERT_TRUE(vhbtest::connect_default(smb));
  EXPECT_EQ(g_s.signing_on, std::string(GetParam()) == "mandatory" ? 1 : 0);
  const int h = vhsmb1c_open("media", "d.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();

  const std::string dump = dir_ + "/rep";
  setenv("VHSMB1C_DUMPREP", dump.c_str(), 1);
  std::string buf((size_t)kAsk, '#');
  for (long long off : {0LL, 65280LL, 123457LL, (long long)kSize - 1000}) {
    SCOPED_TRACE(off);
    const int n = vhsmb1c_read_at(h, off, buf.data(), kAsk);
    ASSERT_GT(n, 0) << vhsmb1c_last_error();
    EXPECT_EQ(0, disk.compare((size_t)off, (size_t)n, buf.data(), (size_t)n));
    // Only the READ_ANDX header, words, ByteCount and pad stayed in the kept
    // reply.
    EXPECT_LE(g_s.rep.n, (size_t)VHB_SINK_HEAD);
    EXPECT_GE(g_s.rep.n, (size_t)(VHB_HDR_WORDS + 24));
    const std::string whole = last_dumped(dump);
    ASSERT_EQ(whole.size(), g_s.rep.n + (size_t)n);
    EXPECT_EQ(whole.substr(0, g_s.rep.n), std::string(g_s.rep.p, g_s.rep.n));
    EXPECT_EQ(whole.substr(g_s.rep.n), disk.substr((size_t)off, (size_t)n));
  }
  vhsmb1c_close(h);
  vhsmb1c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(Samba, DirectRead, ::testing::Values("auto", "mandatory"));

}  // namespace
