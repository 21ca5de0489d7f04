// The fake server behind the library's TCP listener, at the byte level:
// every connection has its own state (UID, challenge, handles, signing,
// logoff), who gets a slot when all are taken, hostile and oversized frames
// ending only their own connection, NBSS session requests and keep-alives,
// the logon bound and idle connections, each round's share of work and
// accepting after serving, a client that stops reading, the bounds of open
// searches, the stop flag, and the arguments refused.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fake_test_util.h"
#include "fake_wire.h"
#include "support/fake_listener.h"
#include "support/loopback_peer.h"
#include "vhb_net/vhb_net.h"
#include "vhb_wire/vhb_wire.h"
#include "vhsmb1c.h"

namespace {

using fw::bytes;
using vhbtest::FakeListener;
using vhbtest::FakeListenerOptions;
using vhbtest::NbssClient;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}],
  "shares": [
    {"name": "Media", "root": [
      {"name": "a.txt", "text": "the file of connection A"},
      {"name": "b.txt", "text": "and B's file"},
      {"name": "big.bin", "size": 100000000},
      {"name": "dir", "children": [{"name": "x"}, {"name": "y"}]}
    ]}
  ]
})";

constexpr uint32_t ST_BAD_HANDLE = 0xC0000008u, ST_DELETED = 0xC0000203u,
                   ST_NO_RESOURCES = 0xC000009Au, ST_BAD_UID = 0x005B0002u;
// An ECHO: answered on any connection still open (a second NEGOTIATE would
// end it).
const bytes kEcho = fw::request(0x2B, {1, 0}, {'x'});
constexpr unsigned kSignatureFlag = 0x0004;

// One client of the listener speaking the fake_wire requests; after its
// logon, h is the header of its requests on tree 1. A logon that asks for
// signing signs the requests after it, numbered from 2.
struct client {
  explicit client(int port, bool ipv6 = false) : c(port, ipv6) {}
  bytes send(const bytes &req) {
    if (!signing) return c.exchange(req);
    bytes m = req;
    EXPECT_EQ(vhb_sign_frame(s.key, sizeof s.key, seq, m.data(), m.size()), 0);
    seq += 2;
    return c.exchange(m);
  }
  bool logon(unsigned flags2 = fw::F2_UNICODE) {
    s = fw::logon("alice", "pw1", false, flags2, [this](const bytes &req) { return send(req); });
    signing = s.ok && (flags2 & 0x0004) != 0;
    h.uid = s.uid;
    h.tid = 1;
    return s.ok && fw::status(send(fw::tree_connect("Media", h))) == 0;
  }
  unsigned open(const std::string &name) {
    const bytes m = send(fw::create(name, false, h));
    return fw::status(m) == 0 ? fw::r16(m, 38) : 0;
  }
  // The data of a READ_ANDX reply, or "" with the status when it failed.
  std::string read(unsigned fid, uint64_t off, unsigned n, uint32_t *st) {
    return read_as(h, fid, off, n, st);
  }
  std::string read_as(const fw::hdr &x, unsigned fid, uint64_t off, unsigned n, uint32_t *st) {
    return data_of(send(fw::read(fid, off, n, x)), st);
  }
  static std::string data_of(const bytes &m, uint32_t *st) {
    *st = fw::status(m);
    const size_t len = fw::r16(m, 43), at = fw::r16(m, 45);
    const bytes d = fw::slice(m, at, len);
    return *st == 0 ? std::string(d.begin(), d.end()) : std::string();
  }
  NbssClient c;
  fw::session s;
  fw::hdr h;
  bool signing = false;
  unsigned seq = 2;
};

// The reply's signature field is all zeros.
bool unsigned_reply(const bytes &m) {
  return fw::slice(m, 14, 8) == bytes(8, 0);
}

const bytes kKeepAlive = {0x85, 0, 0, 0};

// ECHO, which is answered with or without a session.
bytes echo(const fw::hdr &h = {}) {
  return fw::request(0x2B, {1, 0}, {'p', 'i', 'n', 'g'}, h);
}

// The SID of a FIND_FIRST2 reply: the first parameter word.
unsigned sid_of(const bytes &ff) {
  return fw::r16(ff, fw::r16(ff, 41));
}

class FakeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(faketest::load(kTree), 0); }
  void TearDown() override {
    srv.reset();
    vhb_fake_search_limits(0, 0);
    vhb_fake_load(nullptr);
  }
  // A listener for this test; false (with the failure recorded) when none.
  bool start(FakeListenerOptions o = {}) {
    srv = std::make_unique<FakeListener>(o);
    EXPECT_TRUE(srv->listening()) << srv->why_not();
    return srv->listening();
  }
  std::unique_ptr<FakeListener> srv;
};

TEST_F(FakeListenerTest, TwoConnectionsKeepTheirOwnState) {
  ASSERT_TRUE(start());
  client a(srv->port()), b(srv->port());
  ASSERT_TRUE(a.logon(fw::F2_UNICODE | kSignatureFlag));
  ASSERT_TRUE(b.logon());
  // Each connection has its own UID and its own random server challenge.
  EXPECT_NE(a.s.uid, b.s.uid);
  EXPECT_NE(a.s.uid, (unsigned)VHB_FAKE_UID);
  EXPECT_NE(memcmp(a.s.challenge, b.s.challenge, 8), 0);
  EXPECT_NE(memcmp(a.s.challenge, g_fake_challenge, 8), 0);

  const unsigned fa = a.open("a.txt"), fb = b.open("b.txt");
  ASSERT_NE(fa, 0u);
  ASSERT_NE(fb, 0u);
  ASSERT_NE(fa, fb);
  uint32_t st = 0;
  EXPECT_EQ(a.read(fa, 0, 100, &st), "the file of connection A");
  EXPECT_EQ(b.read(fb, 0, 100, &st), "and B's file");
  // A handle is known only on the connection that opened it, and a request
  // naming another connection's UID is refused before any handle is looked at.
  fw::hdr b_as_a = b.h;
  b_as_a.uid = a.s.uid;
  const struct {
    const fw::hdr &h;
    uint32_t st;
  } others[] = {{b.h, ST_BAD_HANDLE}, {b_as_a, ST_BAD_UID}};
  for (const auto &o : others) {
    EXPECT_EQ(b.read_as(o.h, fa, 0, 10, &st), "");
    EXPECT_EQ(st, o.st);
    EXPECT_EQ(fw::status(b.send(fw::close(fa, o.h))), o.st);
  }
  // A search runs on the connection that started it.
  ASSERT_EQ(fw::status(a.send(fw::create("dir", true, a.h))), 0u);
  const bytes ff = a.send(fw::find_first("\\dir\\*", 1, a.h));
  ASSERT_EQ(fw::status(ff), 0u);
  const unsigned sid = fw::r16(ff, fw::r16(ff, 41)); /* at ParameterOffset */
  EXPECT_EQ(fw::status(a.send(fw::find_next(sid, 1, a.h))), 0u);
  EXPECT_EQ(fw::status(b.send(fw::find_next(sid, 1, b.h))), ST_BAD_HANDLE);
  // A asked for signing and gets signed replies; B's stay unsigned.
  EXPECT_FALSE(unsigned_reply(a.send(fw::read(fa, 0, 1, a.h))));
  EXPECT_TRUE(unsigned_reply(b.send(fw::read(fb, 0, 1, b.h))));

  // A's logoff ends A's session only.
  ASSERT_EQ(fw::status(a.send(fw::request(0x74, {}, {}, a.h))), 0u);
  EXPECT_EQ(a.read(fa, 0, 1, &st), "");
  EXPECT_EQ(st, ST_DELETED);
  EXPECT_EQ(b.read(fb, 4, 100, &st), "B's file");
}

// When every slot is taken, a new connection takes the slot of the
// longest-idle connection without a session (closed for it); when every
// one has a session, the new one is accepted and closed at once. L: a
// logged-on client, N: one that only negotiated.
TEST_F(FakeListenerTest, WhoGetsTheSlotWhenAllAreTaken) {
  const struct {
    const char *what;
    const char *present;
    int closed;  // index into present, or -1: the new connection
  } cases[] = {
      {"every slot logged on", "LL", -1},
      {"one slot without a logon", "LN", 1},
      {"two without a logon: the longest idle goes", "NLN", 0},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    const int n = (int)strlen(k.present);
    ASSERT_TRUE(start({false, n, 60000}));
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < n; i++) {
      cs.push_back(std::make_unique<client>(srv->port()));
      if (k.present[i] == 'L')
        ASSERT_TRUE(cs.back()->logon());
      else
        ASSERT_EQ(fw::wc(cs.back()->c.exchange(fw::negotiate())), 17u);
    }
    NbssClient newcomer(srv->port());
    ASSERT_TRUE(newcomer.connected());
    if (k.closed < 0) {
      EXPECT_TRUE(newcomer.closed_within());
    } else {
      EXPECT_TRUE(cs[(size_t)k.closed]->c.closed_within());
      EXPECT_EQ(fw::wc(newcomer.exchange(fw::negotiate())), 17u);
    }
    for (int i = 0; i < n; i++) {
      if (i == k.closed) continue;
      EXPECT_EQ(fw::status(cs[(size_t)i]->send(echo(cs[(size_t)i]->h))), 0u) << i;
    }
    srv.reset();
  }
  // Once a logged-on client goes, another takes its place (as soon as the
  // listener has seen the close; bounded).
  ASSERT_TRUE(start({false, 2, 60000}));
  auto a = std::make_unique<client>(srv->port());
  client b(srv->port());
  ASSERT_TRUE(a->logon());
  ASSERT_TRUE(b.logon());
  a.reset();
  bool served = false;
  for (int k = 0; k < 100 && !served; k++) {
    NbssClient d(srv->port());
    served = fw::wc(d.exchange(fw::negotiate(), 2000)) == 17;
    if (!served) usleep(20000);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(fw::status(b.send(echo(b.h))), 0u);
}

// A client that closes and one that arrives in the same round: the closed
// one's slot is freed before the new one is accepted, so it is served.
TEST_F(FakeListenerTest, AcceptsAfterClosingWhatEnded) {
  FakeListenerOptions o;
  o.max_conns = 1;
  o.holdable = true;
  ASSERT_TRUE(start(o));
  client x(srv->port());
  ASSERT_TRUE(x.logon());
  ASSERT_TRUE(srv->hold());
  ASSERT_TRUE(x.c.shutdown_send());
  ASSERT_TRUE(x.c.delivered());
  NbssClient y(srv->port());
  ASSERT_TRUE(y.connected());
  srv->release();
  EXPECT_EQ(fw::wc(y.exchange(fw::negotiate())), 17u);
}

// A connection without a completed logon is closed once the logon bound
// has passed, whatever it sends; keep-alives are no activity for the idle
// time-out either; a logged-on connection is not held to the logon bound.
TEST_F(FakeListenerTest, LogonBoundAndKeepAlives) {
  const struct {
    const char *what;
    int logon_ms, idle_ms;
    bool logs_on, echoes, closed;
  } cases[] = {
      {"keep-alives without a logon", 200, 60000, false, false, true},
      {"echoes without a logon", 200, 60000, false, true, true},
      {"keep-alives after a logon", 60000, 300, true, false, true},
      {"keep-alives after a logon, short logon bound", 200, 60000, true, false, false},
  };
  constexpr int kStepMs = 50;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    FakeListenerOptions o;
    o.idle_ms = k.idle_ms;
    o.logon_ms = k.logon_ms;
    ASSERT_TRUE(start(o));
    client c(srv->port());
    if (k.logs_on)
      ASSERT_TRUE(c.logon());
    else
      ASSERT_EQ(fw::wc(c.c.exchange(fw::negotiate())), 17u);
    // Closing cases: up to 100 steps (20 times the bound); the others run
    // 20 steps, five times the logon bound.
    const int steps = k.closed ? 100 : 20;
    bool closed = false;
    for (int i = 0; i < steps && !closed; i++) {
      (void)(k.echoes ? c.c.send_msg(echo()) : c.c.send_raw(kKeepAlive));
      unsigned type = 1;
      bytes m;
      int got = c.c.next_frame(&type, &m, kStepMs);
      if (got > 0) {
        EXPECT_TRUE(k.echoes) << "a keep-alive got an answer";
        EXPECT_EQ(fw::status(m), 0u);
        got = c.c.next_frame(&type, &m, kStepMs);
      }
      closed = got < 0;
    }
    EXPECT_EQ(closed, k.closed);
    if (!k.closed) {
      uint32_t st = 1;
      EXPECT_EQ(c.read(c.open("a.txt"), 0, 8, &st), "the file");
    }
    srv.reset();
  }
}

// One client's burst waits in the listener while another's single request
// arrives; both are there when the round starts. The other is answered
// after at most a round's share of the burst (the SIDs, drawn from one
// counter, tell the order the listener took them in), and the whole burst
// is answered after it, in order.
TEST_F(FakeListenerTest, EachConnectionGetsItsShareOfARound) {
  FakeListenerOptions o;
  o.holdable = true;
  ASSERT_TRUE(start(o));
  client burst(srv->port()), other(srv->port());
  ASSERT_TRUE(burst.logon());
  ASSERT_TRUE(other.logon());
  constexpr unsigned kBurst = 300;
  ASSERT_TRUE(srv->hold());
  for (unsigned i = 0; i < kBurst; i++) {
    fw::hdr h = burst.h;
    h.mid = 100 + i;
    // The whole folder in one page: each search ends with its reply.
    ASSERT_TRUE(burst.c.send_msg(fw::find_first("\\dir\\*", 0, h))) << i;
  }
  ASSERT_TRUE(other.c.send_msg(fw::find_first("\\dir\\*", 0, other.h)));
  ASSERT_TRUE(burst.c.delivered());
  ASSERT_TRUE(other.c.delivered());
  srv->release();

  unsigned type = 1;
  bytes m;
  ASSERT_TRUE(other.c.read_frame(&type, &m));
  ASSERT_EQ(fw::status(m), 0u);
  const unsigned other_sid = sid_of(m);
  unsigned before = 0;
  for (unsigned i = 0; i < kBurst; i++) {
    ASSERT_TRUE(burst.c.read_frame(&type, &m)) << i;
    ASSERT_EQ(fw::r16(m, 30), 100 + i);
    ASSERT_EQ(fw::status(m), 0u) << i;
    if ((int16_t)(uint16_t)(sid_of(m) - other_sid) < 0) before++;
  }
  EXPECT_LE(before, 2u * VHB_SERVE_FRAMES_PER_ROUND) << "of " << kBurst;
}

// Frames a client may not send: each ends its own connection at once,
// with no answer, while another connection's session goes on.
TEST_F(FakeListenerTest, HostileFrameEndsOnlyItsConnection) {
  ASSERT_TRUE(start());
  client a(srv->port());
  ASSERT_TRUE(a.logon());
  const unsigned fa = a.open("a.txt");
  ASSERT_NE(fa, 0u);
  bytes smb2 = fw::negotiate();
  smb2[0] = 0xFE;
  const struct {
    const char *what;
    bytes raw;
  } cases[] = {
      {"text", {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'}},
      {"an SMB2 header",
       [&] {
         bytes f = {0, 0, 0, (uint8_t)smb2.size()};
         f.insert(f.end(), smb2.begin(), smb2.end());
         return f;
       }()},
      {"an SMB1 header cut short", {0, 0, 0, 8, 0xFF, 'S', 'M', 'B', 0x72, 0, 0, 0}},
      {"an empty session message", {0, 0, 0, 0}},
      {"NBSS type 0x83 (a server's)", {0x83, 0, 0, 1, 0x80}},
      {"NBSS type 0x42", {0x42, 0, 0, 0}},
      {"a frame one past the limit", {0, 0x01, 0x00, 0x00}},
      {"the largest length", {0, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    vhb_fake_fault("reset_counts", 0);
    NbssClient h(srv->port());
    ASSERT_TRUE(h.send_raw(k.raw));
    EXPECT_TRUE(h.closed_within());
    uint32_t st = 1;
    EXPECT_EQ(a.read(fa, 4, 4, &st), "file");
    EXPECT_EQ(vhb_fake_count(0x72), 0);
  }
}

// The size limit is the MaxBufferSize the fake announces: a request of
// that size is answered, one byte more ends the connection before its body
// is read.
TEST_F(FakeListenerTest, OversizedFrameEndsItsConnection) {
  ASSERT_TRUE(start());
  bytes big = fw::negotiate();
  big.resize(VHB_FAKE_MAX_REQUEST, 0);
  NbssClient ok(srv->port());
  EXPECT_EQ(fw::wc(ok.exchange(big)), 17u);
  NbssClient over(srv->port());
  big.push_back(0);
  const bytes head = {0, (uint8_t)(big.size() >> 16), (uint8_t)(big.size() >> 8),
                      (uint8_t)big.size()};
  ASSERT_TRUE(over.send_raw(head));
  EXPECT_TRUE(over.closed_within());
  EXPECT_EQ(fw::status(ok.exchange(kEcho)), 0u);
}

TEST_F(FakeListenerTest, SessionRequestAndKeepAlives) {
  ASSERT_TRUE(start());
  NbssClient c(srv->port());
  // A session request names the called and the calling name (34 bytes
  // each, encoded); any names are taken.
  bytes req = {0x81, 0, 0, 68};
  req.insert(req.end(), 68, 0x41);
  ASSERT_TRUE(c.send_raw(req));
  unsigned type = 0;
  bytes body;
  ASSERT_TRUE(c.read_frame(&type, &body));
  EXPECT_EQ(type, 0x82u);
  EXPECT_TRUE(body.empty());
  // Keep-alives get no answer: the next frame is NEGOTIATE's reply.
  ASSERT_TRUE(c.send_raw({0x85, 0, 0, 0, 0x85, 0, 0, 0}));
  const bytes ng = c.exchange(fw::negotiate());
  EXPECT_EQ(fw::status(ng), 0u);
  EXPECT_EQ(fw::wc(ng), 17u);
}

TEST_F(FakeListenerTest, IdleConnectionsEnd) {
  ASSERT_TRUE(start({false, 16, 300}));
  NbssClient quiet(srv->port()), talked(srv->port());
  ASSERT_EQ(fw::wc(talked.exchange(fw::negotiate())), 17u);
  EXPECT_TRUE(quiet.closed_within(10000));
  EXPECT_TRUE(talked.closed_within(10000));
  // The listener goes on taking connections.
  NbssClient later(srv->port());
  EXPECT_EQ(fw::wc(later.exchange(fw::negotiate())), 17u);
}

// A client that sends many reads and reads none of the replies fills only
// its own buffers: another is served meanwhile, and the replies wait in
// order, whole, until the slow one reads them.
TEST_F(FakeListenerTest, SlowReaderDoesNotStallOthers) {
  ASSERT_TRUE(start());
  client slow(srv->port());
  ASSERT_TRUE(slow.logon());
  const unsigned fid = slow.open("big.bin");
  ASSERT_NE(fid, 0u);
  constexpr unsigned kReads = 300, kLen = 60000;
  for (unsigned i = 0; i < kReads; i++) {
    fw::hdr h = slow.h;
    h.mid = 100 + i;
    ASSERT_TRUE(slow.c.send_msg(fw::read(fid, (uint64_t)i * kLen, kLen, h))) << i;
  }
  client other(srv->port());
  ASSERT_TRUE(other.logon());
  uint32_t st = 1;
  EXPECT_EQ(other.read(other.open("b.txt"), 0, 100, &st), "and B's file");

  const vhb_fnode *big = vhb_fake_resolve(g_fake.sh[0].root, "big.bin");
  ASSERT_NE(big, nullptr);
  for (unsigned i = 0; i < kReads; i++) {
    unsigned type = 1;
    bytes m;
    ASSERT_TRUE(slow.c.read_frame(&type, &m, 10000)) << i;
    ASSERT_EQ(fw::r16(m, 30), 100 + i);
    const std::string d = client::data_of(m, &st);
    ASSERT_EQ(d.size(), kLen) << i;
    for (unsigned k = 0; k < kLen; k += 997)
      ASSERT_EQ((uint8_t)d[k], vhb_fake_file_byte(big, (uint64_t)i * kLen + k)) << i << " " << k;
  }
}

// Open searches are bounded per connection and in the process: past
// either FIND_FIRST2 answers INSUFFICIENT_RESOURCES; a search closed, a
// connection closed or a load gives the room back.
TEST_F(FakeListenerTest, OpenSearchesAreBounded) {
  constexpr int kTotal = 40;
  vhb_fake_search_limits(0, kTotal);
  ASSERT_TRUE(start());
  // Each of these searches stays open: one entry per page.
  auto open_search = [](client &c, unsigned *sid) {
    const bytes m = c.send(fw::find_first("\\dir\\*", 1, c.h));
    if (fw::status(m) == 0) *sid = sid_of(m);
    return fw::status(m);
  };
  auto a = std::make_unique<client>(srv->port());
  ASSERT_TRUE(a->logon());
  std::vector<unsigned> sids;
  uint32_t st = 0;
  for (int k = 0; k < VHB_FAKE_MAX_HANDLES && st == 0; k++) {
    unsigned sid = 0;
    st = open_search(*a, &sid);
    if (st == 0) sids.push_back(sid);
  }
  EXPECT_EQ(st, ST_NO_RESOURCES);
  EXPECT_EQ(sids.size(), (size_t)VHB_FAKE_SEARCHES_PER_CONN);
  EXPECT_NE(a->open("a.txt"), 0u) << "files still open past the search bound";
  ASSERT_EQ(fw::status(a->send(fw::find_close(sids.back(), a->h))), 0u);
  unsigned sid = 0;
  EXPECT_EQ(open_search(*a, &sid), 0u);
  EXPECT_EQ(fw::status(a->send(fw::find_next(sid, 1, a->h))), 0u);

  // The process bound: a second connection gets what is left of it.
  client b(srv->port());
  ASSERT_TRUE(b.logon());
  const int left = kTotal - VHB_FAKE_SEARCHES_PER_CONN;
  for (int k = 0; k < left; k++) ASSERT_EQ(open_search(b, &sid), 0u) << k;
  EXPECT_EQ(open_search(b, &sid), ST_NO_RESOURCES);
  ASSERT_EQ(fw::status(a->send(fw::find_close(sids.front(), a->h))), 0u);
  EXPECT_EQ(open_search(b, &sid), 0u);
  EXPECT_EQ(open_search(b, &sid), ST_NO_RESOURCES);
  // A's connection ends and its searches go with it (once the listener has
  // seen the close; bounded).
  a.reset();
  st = ST_NO_RESOURCES;
  for (int k = 0; k < 100 && st == ST_NO_RESOURCES; k++) {
    st = open_search(b, &sid);
    if (st == ST_NO_RESOURCES) usleep(20000);
  }
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(srv->stop(), 0);
  EXPECT_EQ(vhb_fake_searches_open(), 0) << "every connection's searches end with it";

  // The in-process connection's searches count too, and a load ends them.
  const fw::session s = fw::logon("alice", "pw1");
  ASSERT_TRUE(s.ok);
  fw::hdr h;
  h.uid = s.uid;
  h.tid = 1;
  ASSERT_EQ(fw::status(fw::send(fw::tree_connect("Media", h))), 0u);
  ASSERT_EQ(fw::status(fw::send(fw::find_first("\\dir\\*", 1, h))), 0u);
  EXPECT_EQ(vhb_fake_searches_open(), 1);
  ASSERT_EQ(faketest::load(kTree), 0);
  EXPECT_EQ(vhb_fake_searches_open(), 0);
}

TEST_F(FakeListenerTest, StopClosesEveryConnection) {
  ASSERT_TRUE(start());
  client a(srv->port());
  ASSERT_TRUE(a.logon());
  // Accepted (it has an answer) but without a session.
  NbssClient other(srv->port());
  ASSERT_EQ(fw::wc(other.exchange(fw::negotiate())), 17u);
  EXPECT_EQ(srv->stop(), 0);
  EXPECT_TRUE(a.c.closed_within());
  EXPECT_TRUE(other.closed_within());
}

TEST_F(FakeListenerTest, ListensOnIpv6) {
  if (!vhbtest::have_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
  ASSERT_TRUE(start({true, 16, 60000}));
  client a(srv->port(), true);
  ASSERT_TRUE(a.logon());
  uint32_t st = 1;
  EXPECT_EQ(a.read(a.open("a.txt"), 0, 8, &st), "the file");
}

TEST_F(FakeListenerTest, RefusedArguments) {
  int port = 0;
  std::string why;
  const int lfd = vhbtest::listen_loopback(false, 4, &port, &why);
  ASSERT_GE(lfd, 0) << why;
  const int plain = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  volatile sig_atomic_t stop = 0;
  const struct {
    int fd, max_conns, idle_ms;
    volatile sig_atomic_t *stop;
    bool unload;
    int code;
    const char *text;
  } cases[] = {
      {lfd, 0, 1000, &stop, false, VHSMB1C_E_ARG, "bad connection limit 0 (1 to 1024)"},
      {lfd, 1025, 1000, &stop, false, VHSMB1C_E_ARG, "bad connection limit 1025 (1 to 1024)"},
      {lfd, 16, 0, &stop, false, VHSMB1C_E_ARG, "bad idle time-out 0 ms"},
      {lfd, 16, 1000, nullptr, false, VHSMB1C_E_ARG, "no stop flag"},
      {plain, 16, 1000, &stop, false, VHSMB1C_E_ARG, "not a listening socket"},
      {-1, 16, 1000, &stop, false, VHSMB1C_E_ARG, "not a listening socket"},
      {lfd, 16, 1000, &stop, true, VHSMB1C_E_ARG, "no fake tree loaded"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.text);
    if (k.unload) vhb_fake_load(nullptr);
    EXPECT_EQ(vhb_fake_serve(k.fd, k.max_conns, k.idle_ms, nullptr, k.stop), k.code);
    EXPECT_STREQ(vhb_error(), k.text);
  }
  // A flag already set returns at once, with the socket's flags as they were.
  ASSERT_EQ(faketest::load(kTree), 0);
  const int flags = fcntl(lfd, F_GETFL);
  stop = 1;
  EXPECT_EQ(vhb_fake_serve(lfd, 16, 1000, nullptr, &stop), 0);
  EXPECT_EQ(fcntl(lfd, F_GETFL), flags);
  close(plain);
  close(lfd);
}

}  // namespace
