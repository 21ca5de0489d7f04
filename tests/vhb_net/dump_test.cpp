// The dump files of the stream exchange: each request and each valid reply
// is appended with its NBSS header, the files are created owner-only, a
// failed reply is not dumped, and an unusable path is skipped silently.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "net_test_util.h"
#include "support/loopback_peer.h"

using namespace nettest;
using namespace vhbtest;

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class DumpFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vhb-net-dump-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    req_path_ = dir_ + "/req.bin";
    rep_path_ = dir_ + "/rep.bin";
    // With no umask the mode given at creation is what the file gets.
    old_mask_ = umask(0);
    setenv("VHSMB1C_DUMP", req_path_.c_str(), 1);
    setenv("VHSMB1C_DUMPREP", rep_path_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VHSMB1C_DUMP");
    unsetenv("VHSMB1C_DUMPREP");
    umask(old_mask_);
    unlink(req_path_.c_str());
    unlink(rep_path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, req_path_, rep_path_;
  mode_t old_mask_ = 0;
};

TEST_F(DumpFiles, AppendEveryRequestAndValidReplyWithItsHeader) {
  const std::string q1 = smb_msg(40, 0x72, 1), q2 = smb_msg(300, 0x73, 2),
                    q3 = smb_msg(33, 0x74, 3);
  const std::string r1 = smb_msg(36, 0x72, 4), r2 = smb_msg(70000, 0x73, 5);
  LoopbackPeer peer({Accept(), Expect(4 + q1.size()), Send(nbss(r1)), Expect(4 + q2.size()),
                     Send(nbss(r2)), Expect(4 + q3.size()), Send(hdr(0, 10)), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(q1), q1.size(), &rep.b, nullptr, 3000), 0) << vhb_error();
  EXPECT_EQ(slurp(req_path_).size(), 4 + q1.size());
  ASSERT_EQ(vhb_net_frame(&s.io, u8(q2), q2.size(), &rep.b, nullptr, 3000), 0) << vhb_error();
  EXPECT_EQ(vhb_net_frame(&s.io, u8(q3), q3.size(), &rep.b, nullptr, 3000), VHSMB1C_E_PROTOCOL);

  const std::string dq = slurp(req_path_);
  EXPECT_EQ(dq.size(), 12 + q1.size() + q2.size() + q3.size());
  EXPECT_EQ(dq, nbss(q1) + nbss(q2) + nbss(q3));
  // 300 = 0x00012c: the length is big-endian in bytes 1 to 3.
  EXPECT_EQ((unsigned char)dq[4 + q1.size() + 2], 0x01);
  EXPECT_EQ((unsigned char)dq[4 + q1.size() + 3], 0x2c);
  // The refused third reply is not in the reply dump.
  EXPECT_EQ(slurp(rep_path_), nbss(r1) + nbss(r2));

  for (const std::string &p : {req_path_, rep_path_}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

TEST_F(DumpFiles, UnusablePathIsSkipped) {
  setenv("VHSMB1C_DUMP", dir_.c_str(), 1);  // a directory cannot be opened for writing
  setenv("VHSMB1C_DUMPREP", (dir_ + "/missing/rep.bin").c_str(), 1);
  const std::string q = smb_msg(40), r = smb_msg(40, 0x2e, 7);
  LoopbackPeer peer({Accept(), Expect(44), Send(nbss(r)), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(q), q.size(), &rep.b, nullptr, 3000), 0) << vhb_error();
  EXPECT_EQ(buf_str(rep.b), r);
}

}  // namespace
