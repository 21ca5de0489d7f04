// The byte-stream frame exchange over a real socket against a scripted
// loopback peer: replies split into pieces, the size limits on both sides,
// zero-length frames, keep-alives skipped up to their bound (also one that
// arrived while idle), other frame types, early closes and resets, stalls,
// replies dripped past the time-out, and a peer that never reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "net_test_util.h"
#include "support/loopback_peer.h"

using namespace nettest;
using namespace vhbtest;

namespace {

// Each test calls vhb_net_frame and judges it by its result code, the text in vhb_error() and the
// reply buffer, often also by the bytes the peer recorded. The large table shares one opening,
// Accept and Expect, to which a row's reply steps are added; the other tests write out their own
// scripts. A peer has to be listening before SockIo connects to it. Many scripts end in Hold,
// which keeps the connection open, so that a failure there comes from the client's own check or
// time-out and not from a close.
constexpr int kLong = 3000;  // waits that should never run out
// The value also appears as "300 ms" in the error texts the table expects, so the two must change
// together.
constexpr int kShort = 300;  // waits that are meant to run out

// One row of the table. The exchange runs under timeout_ms and must return want; want_reply is
// compared only when want_error is null, so failing rows leave it empty.
struct reply_case {
  const char *name;
  std::vector<PeerStep> reply;  // what the peer does after reading the request
  int timeout_ms;
  int want;
  const char *want_error;  // null: success
  std::string want_reply;
};

// Gives a braced list of steps the same type that drip() returns, so a row can use either.
std::vector<PeerStep> steps(std::initializer_list<PeerStep> l) {
  return l;
}

// The bytes in pieces of n, each after a pause of ms.
std::vector<PeerStep> drip(const std::string &bytes, size_t n, int ms) {
  std::vector<PeerStep> v;
  // The last piece may be short, as substr stops at the end: 104 bytes in pieces of 10 make ten
  // full pieces and one of 4. In the rows using this, each pause is 100 or 150 ms, below the 300
  // ms time-out, so a limit restarted at every read would not run out during the pauses; only one
  // deadline for the whole reply does.
  for (size_t i = 0; i < bytes.size(); i += n) {
    v.push_back(Sleep(ms));
    v.push_back(Send(bytes.substr(i, n)));
  }
  v.push_back(Hold());
  return v;
}

std::string keepalives(int n) {
  std::string s;
  // Each keep-alive is a bare 4-byte header of type 0x85 with length 0, which is why a drip in
  // pieces of 4 sends one at a time.
  for (int i = 0; i < n; i++) s += hdr(0x85, 0);
  return s;
}

TEST(StreamExchange, RepliesAsRealPeersSendThem) {
  const std::string body100 = smb_msg(100, 0x72, 9);
  // Header and body are kept apart so that rows can cut the stream inside either of them.
  const std::string h100 = hdr(0, 100);
  const std::string m32 = smb_msg(32, 0x2e, 3);
  const std::string m40 = smb_msg(40, 0x2e, 4);
  const std::string ka = hdr(0x85, 0);
  const reply_case cases[] = {
      {"header and body in pieces with pauses",
       steps({Send(h100.substr(0, 1)), Sleep(40), Send(h100.substr(1, 2)), Sleep(40),
              Send(h100.substr(3)), Sleep(40), Send(body100.substr(0, 10)), Sleep(40),
              Send(body100.substr(10, 45)), Sleep(40), Send(body100.substr(55)), Hold()}),
       kLong, 0, nullptr, body100},
      {"32-byte frame", steps({Send(nbss(m32)), Hold()}), kLong, 0, nullptr, m32},
      {"31-byte frame", steps({Send(hdr(0, 31) + std::string(31, 'x')), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS frame shorter than an SMB1 header", ""},
      {"1-byte frame", steps({Send(hdr(0, 1) + "x"), Hold()}), kLong, VHSMB1C_E_PROTOCOL,
       "NBSS frame shorter than an SMB1 header", ""},
      {"one zero-length frame is skipped",
       steps({Send(hdr(0, 0)), Sleep(30), Send(nbss(m40)), Hold()}), kLong, 0, nullptr, m40},
      {"two zero-length frames", steps({Send(hdr(0, 0) + hdr(0, 0) + nbss(m40)), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS frame shorter than an SMB1 header", ""},
      {"zero-length then a short frame",
       steps({Send(hdr(0, 0) + hdr(0, 31) + std::string(31, 'x')), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS frame shorter than an SMB1 header", ""},
      {"one keep-alive is skipped", steps({Send(ka + nbss(m40)), Hold()}), kLong, 0, nullptr, m40},
      {"keep-alive in pieces with pauses",
       steps({Send(ka.substr(0, 1)), Sleep(40), Send(ka.substr(1, 2)), Sleep(40),
              Send(ka.substr(3)), Sleep(40), Send(nbss(m40)), Hold()}),
       kLong, 0, nullptr, m40},
      {"keep-alives around a zero-length frame",
       steps({Send(ka + hdr(0, 0) + ka + ka), Sleep(30), Send(nbss(m40)), Hold()}), kLong, 0,
       nullptr, m40},
      {"as many keep-alives as allowed",
       steps({Send(keepalives(VHB_NBSS_MAX_KEEPALIVES) + nbss(m40)), Hold()}), kLong, 0, nullptr,
       m40},
      {"one keep-alive too many",
       steps({Send(keepalives(VHB_NBSS_MAX_KEEPALIVES + 1) + nbss(m40)), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS type byte 85", ""},
      {"keep-alive with a length", steps({Send(hdr(0x85, 4) + "abcd" + nbss(m40)), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS type byte 85", ""},
      {"keep-alive then silence", steps({Send(ka), Hold()}), kShort, VHSMB1C_E_NETWORK,
       "no reply within the time-out of 300 ms", ""},
      {"keep-alive then a short frame",
       steps({Send(ka + hdr(0, 31) + std::string(31, 'x')), Hold()}), kLong, VHSMB1C_E_PROTOCOL,
       "NBSS frame shorter than an SMB1 header", ""},
      {"positive session response", steps({Send(hdr(0x82, 0) + nbss(m40)), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS type byte 82", ""},
      {"retarget response after a keep-alive", steps({Send(ka + hdr(0x84, 6) + "abcdef"), Hold()}),
       kLong, VHSMB1C_E_PROTOCOL, "NBSS type byte 84", ""},
      {"unknown type carrying an SMB message", steps({Send(hdr(0x01, 40) + m40), Hold()}), kLong,
       VHSMB1C_E_PROTOCOL, "NBSS type byte 01", ""},
      {"close before the header", steps({CloseNow()}), kLong, VHSMB1C_E_NETWORK,
       "the server closed the connection", ""},
      {"close inside the header", steps({Send(h100.substr(0, 3)), CloseNow()}), kLong,
       VHSMB1C_E_NETWORK, "the server closed the connection", ""},
      {"stall inside the header", steps({Send(h100.substr(0, 2)), Hold()}), kShort,
       VHSMB1C_E_NETWORK, "no reply within the time-out of 300 ms", ""},
      {"silence", steps({Hold()}), kShort, VHSMB1C_E_NETWORK,
       "no reply within the time-out of 300 ms", ""},
      {"header then close", steps({Send(h100), CloseNow()}), kLong, VHSMB1C_E_NETWORK,
       "the server closed the connection", ""},
      {"half a body then close", steps({Send(h100 + body100.substr(0, 50)), CloseNow()}), kLong,
       VHSMB1C_E_NETWORK, "the server closed the connection", ""},
      {"half a body then a stall", steps({Send(h100 + body100.substr(0, 50)), Hold()}), kShort,
       VHSMB1C_E_NETWORK, "no reply within the time-out of 300 ms", ""},
      {"reset before the header", steps({ResetNow()}), kLong, VHSMB1C_E_NETWORK,
       "the server closed the connection", ""},
      {"half a body then a reset", steps({Send(h100 + body100.substr(0, 50)), ResetNow()}), kLong,
       VHSMB1C_E_NETWORK, "the server closed the connection", ""},
      // One deadline for the whole reply: no piece, however prompt after the
      // one before, buys more time.
      {"a header dripped past the time-out", drip(h100 + body100, 1, 150), kShort,
       VHSMB1C_E_NETWORK, "no reply within the time-out of 300 ms", ""},
      {"a body dripped past the time-out", drip(h100 + body100, 10, 100), kShort, VHSMB1C_E_NETWORK,
       "no reply within the time-out of 300 ms", ""},
      {"keep-alives dripped past the time-out", drip(keepalives(10) + nbss(m40), 4, 100), kShort,
       VHSMB1C_E_NETWORK, "no reply within the time-out of 300 ms", ""},
  };
  const std::string req = smb_msg(60, 0x72, 1);
  for (const reply_case &c : cases) {
    SCOPED_TRACE(c.name);
    // The reply steps start only after the whole request has been read. A close or reset therefore
    // meets the client while it waits for the reply; during the write it could give "write failed"
    // instead.
    std::vector<PeerStep> script = {Accept(), Expect(4 + req.size())};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    // Every row gets a new peer and connection, because a failed exchange may leave unread bytes
    // that would disturb the next row.
    LoopbackPeer peer(script);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    SockIo s;
    ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
    Buf rep;
    int r = vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, c.timeout_ms);
    EXPECT_EQ(r, c.want) << vhb_error();
    if (c.want_error) {
      EXPECT_STREQ(vhb_error(), c.want_error);
    } else {
      EXPECT_EQ(buf_str(rep.b), c.want_reply);
      ASSERT_NE(rep.b.p, nullptr);
      // The reply is followed by a NUL that is not counted in n, so the capacity must be at least
      // n + 1.
      EXPECT_EQ(rep.b.p[rep.b.n], '\0');
      EXPECT_GT(rep.b.cap, rep.b.n);
    }
    // The request must arrive whole and with its header in failing rows too, which ties the
    // failure to the reply.
    EXPECT_EQ(peer.received(0), nbss(req));
    EXPECT_TRUE(peer.errors().empty());
  }
}

// Keep-alives the server sent while the client was idle wait in the socket
// until the next request, which goes out (as one exchange or as a send of a
// window) and gets its reply: one keep-alive, and the 24 Samba's default
// "keepalive = 300" sends in two idle hours, more than a reply may bring.
TEST(StreamExchange, KeepAlivesSentWhileIdleAreSkippedByTheNextRequest) {
  const std::string a = smb_msg(48, 0x2e, 1), b = smb_msg(52, 0x2e, 2);
  const std::string req = smb_msg(32);
  for (const int idle : {1, 24}) {
    for (const bool window : {false, true}) {
      SCOPED_TRACE(std::to_string(idle) + (window ? " keep-alives, a send" : " keep-alives"));
      LoopbackPeer peer({Accept(), Expect(36), Send(nbss(a) + keepalives(idle)), Sleep(50),
                         Send(hdr(0x85, 0)), Expect(36), Send(nbss(b)), Hold()});
      ASSERT_TRUE(peer.listening());
      SockIo s;
      ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
      Buf rep;
      ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), 0)
          << vhb_error();
      EXPECT_EQ(buf_str(rep.b), a);
      // Idle until the keep-alives wait in the socket (bounded).
      std::string waiting(4 * (size_t)idle + 4, '\0');
      for (int i = 0; i < 200; i++) {
        const ssize_t k = recv(s.ctx()->s, waiting.data(), waiting.size(), MSG_PEEK | MSG_DONTWAIT);
        if (k >= 4 * idle + 4) break;
        usleep(10000);
      }
      if (window) {
        ASSERT_EQ(vhb_net_send(&s.io, u8(req), req.size()), 0) << vhb_error();
        ASSERT_EQ(vhb_net_frame(&s.io, nullptr, 0, &rep.b, nullptr, kLong), 0) << vhb_error();
      } else {
        ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), 0)
            << vhb_error();
      }
      EXPECT_EQ(buf_str(rep.b), b);
      EXPECT_EQ(peer.received(0), nbss(req) + nbss(req));
    }
  }
}

TEST(StreamExchange, ReadsAReplyOfTheLargestSize) {
  // The limit applies to the message alone: with its header this frame takes VHB_NBSS_MAX + 4
  // bytes on the wire.
  const std::string big = smb_msg(VHB_NBSS_MAX, 0x2e, 5);
  const std::string req = smb_msg(40);
  LoopbackPeer peer({Accept(), Expect(44), Send(nbss(big)), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), 0) << vhb_error();
  // The sizes must match before memcmp runs, or it could read past the end of the reply.
  ASSERT_EQ(rep.b.n, big.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of data.
  EXPECT_TRUE(memcmp(rep.b.p, big.data(), big.size()) == 0);
}

TEST(StreamExchange, RefusesAnOversizedReplyBeforeReadingItsBody) {
  const std::string req = smb_msg(40);
  const std::string first = "FIRST-BODY-BYTES";
  LoopbackPeer peer({Accept(), Expect(44), Send(hdr(0, VHB_NBSS_MAX + 1) + first), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  Buf rep;
  EXPECT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhb_error(), "the peer announced a 4194305-byte frame");
  // The body is still unread on the connection.
  unsigned char b[64];
  std::string got;
  while (got.size() < first.size()) {
    int k = vhb_sock_read(s.ctx(), b, sizeof b, kLong);
    ASSERT_GT(k, 0);
    got.append(reinterpret_cast<char *>(b), (size_t)k);
  }
  EXPECT_EQ(got, first);
}

TEST(StreamExchange, RequestOverTheLimitSendsNothing) {
  LoopbackPeer peer({Accept(), ReadUntilClose()});
  ASSERT_TRUE(peer.listening());
  {
    const std::string req = smb_msg(VHB_NBSS_MAX + 1);
    // Declared in the inner block so that the connection is closed when the block ends. The peer's
    // ReadUntilClose finishes only then, and wait_done() below depends on it.
    SockIo s;
    ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
    Buf rep;
    EXPECT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kShort), VHSMB1C_E_LIMIT);
    EXPECT_STREQ(vhb_error(), "frame larger than 4194304 bytes");
  }
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  // Not even the 4 header bytes may go out, since the peer would then wait for a body that never
  // comes.
  EXPECT_EQ(peer.received(0).size(), 0u);
}

TEST(StreamExchange, RequestOfTheLargestSizeIsSentWhole) {
  const std::string req = smb_msg(VHB_NBSS_MAX, 0x25, 6);
  const std::string m = smb_msg(36);
  // The peer's Expect and the exchange both get 20000 in place of kLong, to leave time for a
  // transfer of 4 MiB.
  LoopbackPeer peer({Accept(), Expect(4 + req.size(), 20000), Send(nbss(m))});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, 20000), 0) << vhb_error();
  EXPECT_EQ(buf_str(rep.b), m);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.received(0) == nbss(req));
}

TEST(StreamExchange, EmptyRequestWritesNothingAndTakesTheNextFrame) {
  const std::string m = smb_msg(50, 0x2e, 8);
  // There is no Expect before the Send, because an empty request puts nothing on the wire for the
  // peer to wait for.
  LoopbackPeer peer({Accept(), Send(nbss(m)), ReadUntilClose()});
  ASSERT_TRUE(peer.listening());
  {
    SockIo s;
    ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
    Buf rep;
    // A null request is valid only with length 0; RejectsMissingArguments shows that null with
    // length 5 is refused.
    ASSERT_EQ(vhb_net_frame(&s.io, nullptr, 0, &rep.b, nullptr, kLong), 0) << vhb_error();
    EXPECT_EQ(buf_str(rep.b), m);
  }
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  EXPECT_EQ(peer.received(0), "");
}

TEST(StreamExchange, WriteFailsWhenThePeerNeverReads) {
  PeerOptions o;
  // The small receive buffer here and the small send buffer set below keep the kernel from taking
  // in the whole 4 MiB request. With enough buffer space the write would succeed and the test
  // would see a reply time-out instead.
  o.rcvbuf = 4096;
  LoopbackPeer peer({Accept(), Hold()}, o);
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  int small = 4096;
  ASSERT_EQ(setsockopt(s.ctx()->s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string req = smb_msg(VHB_NBSS_MAX);
  Buf rep;
  EXPECT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kShort), VHSMB1C_E_NETWORK);
  // The text separates a stalled write from a missing reply, as both return VHSMB1C_E_NETWORK.
  EXPECT_STREQ(vhb_error(), "write failed");
}

TEST(StreamExchange, ReusesTheReplyBufferAndEmptiesIt) {
  const std::string a = smb_msg(3000, 0x2e, 1), b = smb_msg(33, 0x2e, 2);
  // b is much shorter than a, so bytes left from the first reply would show up if the length were
  // not reset between exchanges.
  LoopbackPeer peer(
      {Accept(), Expect(36), Send(nbss(a)), Expect(36), Send(nbss(b)), Expect(36), CloseNow()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  const std::string req = smb_msg(32);
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), 0) << vhb_error();
  EXPECT_EQ(buf_str(rep.b), a);
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), 0) << vhb_error();
  EXPECT_EQ(buf_str(rep.b), b);
  EXPECT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kLong), VHSMB1C_E_NETWORK);
  // A failed exchange also empties the buffer, so a caller cannot take the previous reply for a
  // new one.
  EXPECT_EQ(rep.b.n, 0u);
}

TEST(StreamExchange, RejectsMissingArguments) {
  // Left unconnected on purpose: the argument errors below must be found before the transport is
  // used, or the result would be a network error.
  SockIo s;
  Buf rep;
  EXPECT_EQ(vhb_net_frame(nullptr, u8("x"), 1, &rep.b, nullptr, kShort), VHSMB1C_E_ARG);
  EXPECT_EQ(vhb_net_frame(&s.io, nullptr, 5, &rep.b, nullptr, kShort), VHSMB1C_E_ARG);
  EXPECT_EQ(vhb_net_frame(&s.io, u8("x"), 1, nullptr, nullptr, kShort), VHSMB1C_E_ARG);
  // A zeroed vhb_io is a valid pointer without any functions behind it, so it counts as a network
  // error and not as a bad argument.
  vhb_io none{};
  EXPECT_EQ(vhb_net_frame(&none, u8("x"), 1, &rep.b, nullptr, kShort), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "no transport installed");
}

TEST(StreamExchange, UnconnectedSocketFailsTheWrite) {
  // connect() is not called. The exchange does not connect by itself, so the failure appears at
  // its first step, the write.
  SockIo s;
  const std::string req = smb_msg(40);
  Buf rep;
  EXPECT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, nullptr, kShort), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "write failed");
}

}  // namespace
