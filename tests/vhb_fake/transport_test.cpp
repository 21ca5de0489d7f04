// The fake transport table: what it fills in, which hosts it connects to and
// when, the error texts of a refusal, and its inert close.
#include <cstring>
#include <string>

#include "fake_test_util.h"
#include "fake_wire.h"
#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"

using namespace faketest;

namespace {

TEST(FakeTransport, FillsTheTable) {
  int sentinel = 0;
  vhb_io io{&sentinel, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(vhb_net_io_fake(&io), 0);
  EXPECT_EQ(io.ctx, nullptr);
  ASSERT_NE(io.connect, nullptr);
  ASSERT_NE(io.frame, nullptr);
  ASSERT_NE(io.close, nullptr);
  // Not the socket transport's operations.
  vhb_io sock{};
  ASSERT_EQ(vhb_net_io_socket(&sock), 0);
  EXPECT_NE(io.connect, sock.connect);
  EXPECT_NE(io.frame, sock.frame);
  if (sock.close) sock.close(sock.ctx);

  vhb_set_error("marker");
  EXPECT_EQ(vhb_net_io_fake(nullptr), -1);
  EXPECT_STREQ(vhb_error(), "marker");
}

TEST(FakeTransport, ConnectsOnlyToFakeWhileLoaded) {
  vhb_io io{};
  ASSERT_EQ(vhb_net_io_fake(&io), 0);
  ASSERT_EQ(load(R"({"shares":[{"name":"s"}]})"), 0);
  const std::string long_host(300, 'h');
  struct {
    const char *host;
    int want;
    std::string text;
  } cases[] = {
      {"fake", 0, "marker"},
      {"FAKE", 0, "marker"},
      {"FaKe", 0, "marker"},
      {"fake2", -1, "no fake server for fake2"},
      {"fak", -1, "no fake server for fak"},
      {" fake", -1, "no fake server for  fake"},
      {"127.0.0.1", -1, "no fake server for 127.0.0.1"},
      {"", -1, "no fake server for "},
      {nullptr, -1, "no fake server for "},
      {long_host.c_str(), -1, "no fake server for " + std::string(200, 'h')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    vhb_set_error("marker");
    EXPECT_EQ(io.connect(io.ctx, c.host, 445, 1000), c.want);
    EXPECT_EQ(vhb_error(), c.text);
  }
  // Port and time-out play no part.
  EXPECT_EQ(io.connect(io.ctx, "fake", 0, 0), 0);
  EXPECT_EQ(io.connect(io.ctx, "fake", -1, -1), 0);
}

TEST(FakeTransport, NoTreeRefusesFakeAndKeepsTheText) {
  vhb_io io{};
  ASSERT_EQ(vhb_net_io_fake(&io), 0);
  ASSERT_EQ(load("not json"), -1);
  vhb_set_error("earlier reason");
  EXPECT_EQ(io.connect(io.ctx, "fake", 445, 1000), -1);
  EXPECT_STREQ(vhb_error(), "earlier reason");
  // Another host is worded as usual even without a tree.
  EXPECT_EQ(io.connect(io.ctx, "other", 445, 1000), -1);
  EXPECT_STREQ(vhb_error(), "no fake server for other");
  // Loading a tree makes the same table usable.
  ASSERT_EQ(load(R"({"shares":[]})"), 0);
  EXPECT_EQ(io.connect(io.ctx, "fake", 445, 1000), 0);
}

// Closing holds nothing to let go: the same table answers frames afterwards.
TEST(FakeTransport, CloseIsInert) {
  vhb_io io{};
  ASSERT_EQ(vhb_net_io_fake(&io), 0);
  ASSERT_EQ(load(R"({"shares":[{"name":"s"}]})"), 0);
  io.close(io.ctx);
  io.close(nullptr);
  const fw::bytes req = fw::negotiate();
  vhb_buf rep{};
  EXPECT_EQ(vhb_net_frame(&io, req.data(), req.size(), &rep, nullptr, 1000), 0) << vhb_error();
  ASSERT_GE(rep.n, 5u);
  EXPECT_EQ(memcmp(rep.p, "\xffSMB\x72", 5), 0);
  vhb_buf_free(&rep);
}

}  // namespace
