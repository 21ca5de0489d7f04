// The "drop_after" switch over each way a client reaches the fake: the fake
// link, the canned fake record through the tunnel, TCP to the listener. The
// Nth frame after the switch is set, of any connection, is not answered and
// its connection ends; the switch then stays off, so a new connection is
// served in full.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_listener.h"
#include "vhb_fake/vhb_fake.h"
#include "vhsmb1c.h"

namespace {

const char *kTree = R"({"users": [{"name": "u", "pass": "pw"}],
  "shares": [{"name": "s", "root": [{"name": "f.txt", "text": "0123456789abcdef"}]}]})";

enum via { LINK, TUNNEL, TCP };

struct way {
  via v;
  const char *name;
  const char *dropped;  // the error text of the frame the switch drops
};
const way kWays[] = {
    {LINK, "link", "the fake server closed the connection"},
    {TUNNEL, "tunnel", "transport failure"},
    {TCP, "tcp", "the server closed the connection"},
};

class FakeDrop : public ::testing::TestWithParam<way> {
 protected:
  void SetUp() override {
    s = vhsmb1c_sess_new();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(vhsmb1c_sess_use_fake(s, kTree), 0) << vhsmb1c_sess_last_error(s);
    if (GetParam().v == TUNNEL) {
      rec = vhsmb1c_io_fake_new();
      ASSERT_NE(rec, nullptr);
      ASSERT_EQ(vhsmb1c_sess_use_io(s, rec), 0);
    }
    if (GetParam().v == TCP) {
      ASSERT_EQ(vhsmb1c_sess_use_sockets(s), 0);
      listener = std::make_unique<vhbtest::FakeListener>();
      ASSERT_TRUE(listener->listening()) << listener->why_not();
    }
  }
  void TearDown() override {
    vhsmb1c_fake_set_fault("drop_after", 0);
    vhsmb1c_sess_free(s);
    listener.reset();
    vhsmb1c_io_fake_free(rec);
  }
  int connect() {
    if (GetParam().v == TCP)
      return vhsmb1c_sess_connect(s, "127.0.0.1", listener->port(), "", "u", "pw");
    return vhsmb1c_sess_connect(s, GetParam().v == LINK ? "fake" : "fake.example", 0, "", "u",
                                "pw");
  }
  // The calls of one visit after the logon, one frame each but the open
  // (TREE_CONNECT, NT_CREATE): the index of the first that fails, or -1;
  // its code in rc.
  int visit(std::string *err, int *rc) {
    const int h = vhsmb1c_sess_open(s, "s", "f.txt");
    *rc = h;
    if (h < 0) {
      *err = vhsmb1c_sess_last_error(s);
      return 0;
    }
    for (int i = 0; i < 2; i++) {
      char b[4] = {};
      const int n = vhsmb1c_sess_read_at(s, h, 4 * i, b, 4);
      *rc = n;
      if (n < 0) {
        *err = vhsmb1c_sess_last_error(s);
        return 1 + i;
      }
      if (std::string(b, 4) != std::string("0123456789abcdef").substr(4 * (size_t)i, 4)) {
        *err = "wrong bytes";
        return 1 + i;
      }
    }
    return -1;
  }
  vhsmb1c_sess *s = nullptr;
  velkanor_io *rec = nullptr;
  std::unique_ptr<vhbtest::FakeListener> listener;
};

TEST_P(FakeDrop, TheNthFrameEndsItsConnectionOnce) {
  // The frame the switch drops (counted from the first after the logon)
  // and the call it belongs to.
  const struct {
    int n;
    int call;
  } cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 2}};
  for (const auto &c : cases) {
    SCOPED_TRACE("drop_after " + std::to_string(c.n));
    ASSERT_EQ(connect(), 0) << vhsmb1c_sess_last_error(s);
    ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", c.n), 0);
    std::string err;
    int rc = 0;
    EXPECT_EQ(visit(&err, &rc), c.call);
    EXPECT_EQ(rc, VHSMB1C_E_NETWORK);
    EXPECT_EQ(err, GetParam().dropped);
    // Counted down: the next connection has a whole visit.
    ASSERT_EQ(connect(), 0) << vhsmb1c_sess_last_error(s);
    EXPECT_EQ(visit(&err, &rc), -1) << err;
  }
}

TEST_P(FakeDrop, ZeroTurnsItOff) {
  ASSERT_EQ(connect(), 0) << vhsmb1c_sess_last_error(s);
  ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", 2), 0);
  ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", 0), 0);
  std::string err;
  int rc = 0;
  EXPECT_EQ(visit(&err, &rc), -1) << err;
  EXPECT_EQ(visit(&err, &rc), -1) << err;
}

INSTANTIATE_TEST_SUITE_P(Ways, FakeDrop, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<way> &i) { return i.param.name; });

// The listener closes the dropped frame's connection; other connections
// are served on.
TEST(FakeDropListener, OnlyTheDroppedFramesConnectionEnds) {
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  vhbtest::FakeListener l;
  ASSERT_TRUE(l.listening()) << l.why_not();
  vhsmb1c_sess *a = vhsmb1c_sess_new(), *b = vhsmb1c_sess_new();
  ASSERT_TRUE(a && b);
  for (vhsmb1c_sess *x : {a, b}) {
    ASSERT_EQ(vhsmb1c_sess_use_sockets(x), 0);
    ASSERT_EQ(vhsmb1c_sess_connect(x, "127.0.0.1", l.port(), "", "u", "pw"), 0)
        << vhsmb1c_sess_last_error(x);
  }
  ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", 3), 0);
  EXPECT_GT(vhsmb1c_sess_open(a, "s", "f.txt"), 0) << vhsmb1c_sess_last_error(a);  // frames 1, 2
  EXPECT_EQ(vhsmb1c_sess_open(b, "s", "f.txt"), VHSMB1C_E_NETWORK);                // frame 3
  EXPECT_STREQ(vhsmb1c_sess_last_error(b), "the server closed the connection");
  EXPECT_GT(vhsmb1c_sess_open(a, "s", "f.txt"), 0) << vhsmb1c_sess_last_error(a);
  vhsmb1c_sess_free(a);
  vhsmb1c_sess_free(b);
  l.stop();
  vhb_fake_load(nullptr);
}

}  // namespace
