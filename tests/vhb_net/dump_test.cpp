// The one dump writer: each request and each valid reply is appended with
// its NBSS header, once, whatever the transport (the stream, the tunnel over
// either canned record, the fake link); a reply whose data went to the sink
// is dumped whole; the files are created owner-only, a failed reply is not
// dumped, and an unusable path is skipped silently.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "net_test_util.h"
#include "support/loopback_peer.h"
#include "vhb_fake/vhb_fake.h"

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

// A READ_ANDX-shaped reply of n data bytes at offset 60 and a placement
// that sends them to the sink.
std::string read_reply_msg(size_t n) {
  std::string m = smb_msg(60 + n, 0x2e, 6);
  m[32] = 12;
  m[33 + 10] = (char)(uint8_t)n;
  m[33 + 11] = (char)(uint8_t)(n >> 8);
  m[33 + 12] = 60;
  m[33 + 13] = 0;
  return m;
}
int place_at_60(vhb_sink *, const unsigned char *, size_t, size_t, size_t *at) {
  *at = 60;
  return 0;
}

TEST_F(DumpFiles, AReplyWhoseDataWentToTheSinkIsDumpedWhole) {
  const std::string q = smb_msg(59, 0x2e, 1), r = read_reply_msg(3000);
  LoopbackPeer peer({Accept(), Expect(4 + q.size()), Send(nbss(r)), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  std::string out(4000, '\0');
  vhb_sink sink{};
  sink.buf = reinterpret_cast<unsigned char *>(out.data());
  sink.cap = out.size();
  sink.place = place_at_60;
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(q), q.size(), &rep.b, &sink, 3000), 0) << vhb_error();
  ASSERT_EQ(sink.got, 3000u);
  EXPECT_EQ(rep.b.n, 60u);
  EXPECT_EQ(out.substr(0, 3000), r.substr(60));
  EXPECT_EQ(slurp(rep_path_), nbss(r));
  EXPECT_EQ(slurp(req_path_), nbss(q));
}

// Minimal requests the fake answers: NEGOTIATE (which makes the canned
// socket record connect) and TREE_DISCONNECT (which it sends on the same
// connection).
std::string request_msg(uint8_t cmd, uint8_t mid, const std::string &bytes) {
  std::string m = smb_msg(32, cmd, 0);
  for (size_t i = 5; i < 32; i++) m[i] = 0;
  m[9] = 0x18;
  m[30] = (char)mid;
  m += '\0';
  m += (char)(uint8_t)bytes.size();
  m += '\0';
  return m + bytes;
}

// Whatever carries the frames, the writer sees each request and each reply
// once: the tunnel over the canned socket record runs the stream path
// without dumps of its own, and the fake link and the canned fake record
// write none either.
TEST_F(DumpFiles, EveryTransportDumpsEachFrameOnce) {
  ASSERT_EQ(vhb_fake_load(R"({"shares":[{"name":"s"}]})"), 0);
  enum Kind { kStream, kTunnelSocket, kFakeLink, kTunnelFake };
  const struct {
    const char *name;
    Kind kind;
  } cases[] = {{"stream", kStream},
               {"tunnel over the canned socket record", kTunnelSocket},
               {"fake link", kFakeLink},
               {"tunnel over the canned fake record", kTunnelFake}};
  const char dialect[] = "\x02NT LM 0.12";
  const std::string q1 = request_msg(0x72, 1, std::string(dialect, sizeof dialect)),
                    q2 = request_msg(0x71, 2, "");
  const std::string r1 = smb_msg(36, 0x72, 4), r2 = smb_msg(300, 0x71, 5);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(req_path_.c_str());
    unlink(rep_path_.c_str());
    LoopbackPeer peer({Accept(), Expect(4 + q1.size()), Send(nbss(r1)), Expect(4 + q2.size()),
                       Send(nbss(r2)), Hold()});
    ASSERT_TRUE(peer.listening());
    vhb_io io{};
    const char *host = "127.0.0.1";
    switch (c.kind) {
      case kStream:
        ASSERT_EQ(vhb_net_io_socket(&io), 0);
        break;
      case kTunnelSocket:
        ASSERT_EQ(vhb_net_io_from_velkanor(&io, vhb_canned_socket()), 0);
        break;
      case kFakeLink:
        ASSERT_EQ(vhb_fake_link_io(&io), 0);
        host = "fake";
        break;
      case kTunnelFake:
        ASSERT_EQ(vhb_net_io_from_velkanor(&io, vhb_fake_canned()), 0);
        break;
    }
    ASSERT_EQ(io.connect(io.ctx, host, peer.port(), 3000), 0) << vhb_error();
    Buf a, b;
    EXPECT_EQ(vhb_net_frame(&io, u8(q1), q1.size(), &a.b, nullptr, 3000), 0) << vhb_error();
    EXPECT_EQ(vhb_net_frame(&io, u8(q2), q2.size(), &b.b, nullptr, 3000), 0) << vhb_error();
    io.close(io.ctx);
    const bool over_tcp = c.kind == kStream || c.kind == kTunnelSocket;
    if (over_tcp) {
      EXPECT_EQ(buf_str(a.b), r1);
      EXPECT_EQ(buf_str(b.b), r2);
    } else {
      ASSERT_GE(a.b.n, 32u);
      ASSERT_GE(b.b.n, 32u);
      EXPECT_EQ(a.b.p[4], 0x72);
      EXPECT_EQ(b.b.p[4], 0x71);
    }
    EXPECT_EQ(slurp(req_path_), nbss(q1) + nbss(q2));
    EXPECT_EQ(slurp(rep_path_), nbss(buf_str(a.b)) + nbss(buf_str(b.b)));
  }
  vhb_fake_load(nullptr);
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
