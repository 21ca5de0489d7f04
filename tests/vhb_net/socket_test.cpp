// The TCP socket transport against real loopback sockets: argument checks,
// refused and never-answered connects, IPv6-only addresses, reconnecting,
// the receive contract (time-out, close, zero wait) and the clocks.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "net_test_util.h"
#include "support/loopback_peer.h"

using namespace nettest;
using namespace vhbtest;

namespace {

TEST(SocketTransport, BuildRejectsNullRecord) {
  EXPECT_EQ(vhb_net_io_socket(nullptr), -1);
}

TEST(SocketTransport, BuildInstallsIdleContext) {
  vhb_io io;
  memset(&io, 0x5a, sizeof io);
  ASSERT_EQ(vhb_net_io_socket(&io), 0);
  ASSERT_NE(io.ctx, nullptr);
  EXPECT_EQ(static_cast<vhb_sock *>(io.ctx)->s, -1);
  EXPECT_EQ(io.connect, vhb_sock_connect);
  ASSERT_NE(io.frame, nullptr);
  ASSERT_NE(io.close, nullptr);
  io.close(io.ctx);
}

// The ports sit just outside the accepted range of 1 to 65535, plus 1 << 20 (1048576), whose low
// 16 bits are zero and would pass for port 0 if cut to 16 bits. Null and empty hosts come with a
// valid port, so only the host can cause the refusal.
TEST(SocketTransport, RefusesBadHostOrPortBeforeResolving) {
  struct c {
    const char *host;
    int port;
  } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 65536},  {"127.0.0.1", -1}, {nullptr, 445},
               {"", 445},        {"127.0.0.1", 1 << 20}};
  for (const c &k : cases) {
    SockIo s;
    // Overwriting the error text keeps the message of the previous case from satisfying the
    // comparison below.
    vhb_set_error("untouched");
    EXPECT_EQ(s.connect(k.host, k.port), -1) << k.port;
    EXPECT_STREQ(vhb_error(), "bad host or port") << (k.host ? k.host : "(null)") << ":" << k.port;
    EXPECT_EQ(s.ctx()->s, -1);
  }
}

// Something may or may not be listening on the highest port, so success and every error other than
// the range error are accepted.
TEST(SocketTransport, Port65535PassesTheRangeCheck) {
  SockIo s;
  vhb_set_error("untouched");
  int r = s.connect("127.0.0.1", 65535, 300);
  EXPECT_TRUE(r == 0 || strcmp(vhb_error(), "bad host or port") != 0) << vhb_error();
}

TEST(SocketTransport, ClosedPortIsRefused) {
  RefusingPort rp;
  ASSERT_GT(rp.port(), 0);
  SockIo s;
  EXPECT_EQ(s.connect("127.0.0.1", rp.port()), -1);
  std::string e = vhb_error();
  // rfind(text, 0) == 0 tests for a prefix; whatever follows the opening parenthesis is left
  // unchecked.
  EXPECT_TRUE(e.rfind("connection refused (", 0) == 0 || e.rfind("connect failed (", 0) == 0) << e;
  EXPECT_EQ(s.ctx()->s, -1);
}

TEST(SocketTransport, ConnectThatNeverCompletesTimesOut) {
  StalledListener sl;
  if (!sl.ok()) GTEST_SKIP() << sl.why_not();
  SockIo s;
  // The 300 passed here is the number that must appear in the error text.
  EXPECT_EQ(s.connect("127.0.0.1", sl.port(), 300), -1);
  EXPECT_STREQ(vhb_error(), "no reply within the time-out of 300 ms");
  EXPECT_EQ(s.ctx()->s, -1);
}

TEST(SocketTransport, ReachesAnIpv6OnlyAddress) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine cannot listen on ::1";
  PeerOptions o;
  o.ipv6 = true;
  LoopbackPeer peer({Accept(), Expect(3), Send("ok!"), Hold()}, o);
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  SockIo s;
  ASSERT_EQ(s.connect("::1", peer.port()), 0) << vhb_error();
  EXPECT_STREQ(s.ctx()->host, "::1");
  EXPECT_EQ(s.ctx()->port, peer.port());
  EXPECT_EQ(vhb_sock_write(s.ctx(), u8("abc"), 3), 0);
  unsigned char b[8];
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 2000), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(b), 3), "ok!");
  EXPECT_EQ(peer.accepted(), 1);
}

// URLs keep the brackets of an IPv6 literal in the host ("[::1]").
TEST(SocketTransport, ReachesABracketedIpv6Literal) {
  if (!have_ipv6_loopback()) GTEST_SKIP() << "this machine cannot listen on ::1";
  PeerOptions o;
  o.ipv6 = true;
  LoopbackPeer peer({Accept(), Expect(3), Send("ok!"), Hold()}, o);
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  SockIo s;
  ASSERT_EQ(s.connect("[::1]", peer.port()), 0) << vhb_error();
  EXPECT_EQ(vhb_sock_write(s.ctx(), u8("abc"), 3), 0);
  unsigned char b[8];
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 2000), 3);
  SockIo t;
  EXPECT_EQ(t.connect("[]", peer.port()), -1) << "empty brackets name nothing";
}

// Peer a finishes only once its connection closes. Waiting for it while s is still alive shows
// that the second connect closed the first socket, not the destructor of s.
TEST(SocketTransport, ReconnectClosesThePreviousSocket) {
  LoopbackPeer a({Accept(), ReadUntilClose()});
  LoopbackPeer b({Accept(), Hold()});
  ASSERT_TRUE(a.listening() && b.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", a.port()), 0) << vhb_error();
  ASSERT_EQ(s.connect("localhost", b.port()), 0) << vhb_error();
  EXPECT_EQ(s.ctx()->port, b.port());
  EXPECT_STREQ(s.ctx()->host, "localhost");
  ASSERT_TRUE(a.wait_done());
  EXPECT_TRUE(a.saw_close(0));
  EXPECT_TRUE(a.errors().empty());
}

TEST(SocketTransport, IdleContextFailsReadAndWrite) {
  SockIo s;
  unsigned char b[4] = {1, 2, 3, 4};
  EXPECT_EQ(vhb_sock_write(s.ctx(), b, 4), -1);
  EXPECT_EQ(vhb_sock_write(s.ctx(), b, 0), -1);
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, 4, 0), -1);
}

TEST(SocketTransport, ReadWithZeroWaitTimesOutOrReturnsWaitingData) {
  LoopbackPeer peer({Accept(), Expect(1), Send("xyz"), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  unsigned char b[16];
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 0), -2);
  ASSERT_EQ(vhb_sock_write(s.ctx(), u8("!"), 1), 0);
  pollfd p{s.ctx()->s, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 0), 3);
}

TEST(SocketTransport, ReadReportsAClosedPeerAsZero) {
  LoopbackPeer peer({Accept(), Send("ab"), CloseNow()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  unsigned char b[16];
  ASSERT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 2000), 2);
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 2000), 0);
}

TEST(SocketTransport, ReadTimesOutOnASilentPeer) {
  LoopbackPeer peer({Accept(), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  unsigned char b[16];
  EXPECT_EQ(vhb_sock_read(s.ctx(), b, sizeof b, 200), -2);
}

TEST(SocketTransport, ZeroByteWriteSendsNothing) {
  LoopbackPeer peer({Accept(), ReadUntilClose()});
  ASSERT_TRUE(peer.listening());
  {
    SockIo s;
    ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
    EXPECT_EQ(vhb_sock_write(s.ctx(), u8("abc"), 0), 0);
  }
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  EXPECT_EQ(peer.received(0), "");
}

TEST(Clocks, MonotonicMillisecondsAdvanceAndUnixSecondsMatchTime) {
  long long a = vhb_now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  long long b = vhb_now_ms();
  EXPECT_GE(b - a, 30);
  timespec t;
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &t), 0);
  long long c = vhb_now_ms();
  // The kernel clock was read first, so its value in whole milliseconds may not exceed the later
  // library reading; 12 s and 345678901 ns, for example, become 12345.
  EXPECT_LE(t.tv_sec * 1000LL + t.tv_nsec / 1000000, c);
  long long before = (long long)time(nullptr);
  long long u = vhb_unix_now();
  long long after = (long long)time(nullptr);
  // Two time() readings bracket the library's, so a second that ticks over in between does not
  // fail the test.
  EXPECT_LE(before, u);
  EXPECT_LE(u, after);
}

}  // namespace
