// The fake transport table: what it fills in, which hosts it connects to and
// when, the error texts of a refusal, and the connection of its own that
// its close releases.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_test_util.h"
#include "fake_wire.h"
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/vhb_net.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

using namespace faketest;

namespace {

TEST(FakeTransport, FillsTheTable) {
  int sentinel = 0;
  vhb_io io{&sentinel, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(vhb_fake_link_io(&io), 0);
  EXPECT_NE(io.ctx, nullptr) << "the table owns a context of its own";
  EXPECT_NE(io.ctx, &sentinel);
  ASSERT_NE(io.connect, nullptr);
  ASSERT_NE(io.frame, nullptr);
  ASSERT_NE(io.close, nullptr);
  // Not the socket transport's operations.
  vhb_io sock{};
  ASSERT_EQ(vhb_net_io_socket(&sock), 0);
  EXPECT_NE(io.connect, sock.connect);
  EXPECT_NE(io.frame, sock.frame);
  if (sock.close) sock.close(sock.ctx);
  io.close(io.ctx);

  vhb_set_error("marker");
  EXPECT_EQ(vhb_fake_link_io(nullptr), -1);
  EXPECT_STREQ(vhb_error(), "marker");
}

TEST(FakeTransport, ConnectsOnlyToFakeWhileLoaded) {
  vhb_io io{};
  ASSERT_EQ(vhb_fake_link_io(&io), 0);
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
  io.close(io.ctx);
}

TEST(FakeTransport, NoTreeRefusesFakeAndKeepsTheText) {
  vhb_io io{};
  ASSERT_EQ(vhb_fake_link_io(&io), 0);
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
  io.close(io.ctx);
}

// Each table is a connection of its own on the fake: a second NEGOTIATE
// ends only the table that sends it, a connect starts its table over, and
// no table disturbs the direct entry point's connection. Close releases the
// connection (the leak checker of the sanitizer build sees it) and ignores
// a null context.
TEST(FakeTransport, EachTableIsAConnectionOfItsOwn) {
  ASSERT_EQ(load(R"({"shares":[{"name":"s"}]})"), 0);
  vhb_io a{}, b{};
  ASSERT_EQ(vhb_fake_link_io(&a), 0);
  ASSERT_EQ(vhb_fake_link_io(&b), 0);
  ASSERT_EQ(a.connect(a.ctx, "fake", 445, 1000), 0);
  ASSERT_EQ(b.connect(b.ctx, "fake", 445, 1000), 0);
  const fw::bytes neg = fw::negotiate();
  // Answered, or not answered since the connection negotiated already.
  const auto answers = [&](vhb_io &io) {
    vhb_buf rep{};
    const int rc = vhb_net_frame(&io, neg.data(), neg.size(), &rep, nullptr, 1000);
    const bool ok = rc == 0 && rep.n >= 5 && memcmp(rep.p, "\xffSMB\x72", 5) == 0;
    vhb_buf_free(&rep);
    return ok;
  };
  ASSERT_FALSE(fw::send_new(neg).empty());  // the direct entry point negotiates
  EXPECT_TRUE(answers(a));
  EXPECT_TRUE(answers(b)) << "a's NEGOTIATE is no part of b's connection";
  EXPECT_FALSE(answers(a)) << "a second NEGOTIATE ends a's connection";
  EXPECT_TRUE(answers(a)) << "which then starts over";
  EXPECT_FALSE(answers(b));
  ASSERT_EQ(b.connect(b.ctx, "fake", 445, 1000), 0);
  EXPECT_TRUE(answers(b)) << "a connect starts the table's connection over";
  EXPECT_TRUE(fw::send(neg).empty()) << "the direct connection has negotiated all along";
  a.close(a.ctx);
  b.close(b.ctx);
  b.close(nullptr);
}

// A load ends every connection on the fake: a session's next request on its
// link finds a new connection without a session (not the handle it opened
// in the tree that is gone), and a new logon works in the new tree.
TEST(FakeTransport, ALoadEndsTheLinksConnection) {
  const char *tree = R"({"shares":[{"name":"s","root":[{"name":"a.txt","text":"hello"}]}]})";
  ASSERT_EQ(load(tree), 0);
  vhb_sess *s = static_cast<vhb_sess *>(calloc(1, sizeof(vhb_sess)));
  ASSERT_NE(s, nullptr);
  s->mode = VHB_MODE_FAKE;
  s->fake_link = vhb_fake_link_io;
  snprintf(s->host, sizeof s->host, "fake");
  s->guest = 1;
  s->timeout_ms = 5000;
  const auto open_a = [&](unsigned *tid, unsigned *fid) {
    ASSERT_EQ(vhb_transport_rebuild(s), 0);
    ASSERT_EQ(vhb_sess_ensure(s), 0) << vhb_error();
    ASSERT_EQ(vhb_tree_find_or_connect(s, "s", tid), 0) << vhb_error();
    ASSERT_EQ(vhb_create_file(s, *tid, "a.txt", VHB_OPEN_FILE, fid, nullptr, nullptr, "OPEN"), 0)
        << vhb_error();
  };
  unsigned tid = 0, fid = 0;
  char buf[8] = {};
  open_a(&tid, &fid);
  ASSERT_EQ(vhb_do_read(s, tid, fid, 0, buf, 5), 5) << vhb_error();
  ASSERT_EQ(load(tree), 0);
  EXPECT_LT(vhb_do_read(s, tid, fid, 0, buf, 5), 0);
  EXPECT_EQ(s->last_status, (unsigned)VHB_ST_USER_SESSION_DELETED);
  vhb_sess_reset(s);
  memset(buf, 0, sizeof buf);
  open_a(&tid, &fid);
  EXPECT_EQ(vhb_do_read(s, tid, fid, 0, buf, 5), 5) << vhb_error();
  EXPECT_STREQ(buf, "hello");
  vhb_sess_clear(s);
  free(s);
}

}  // namespace
