// Direct delivery on the stream transport against a scripted loopback peer:
// the placement sees the reply's first bytes, and when it names a data block
// the kept reply ends where the block begins and the block is read straight
// into the caller's buffer, whatever pieces it arrives in; a refused or
// impossible placement keeps the reply whole; short replies, a block that
// begins after the first bytes, and failures inside the block.
#include <cstring>
#include <vector>

#include "net_test_util.h"
#include "support/loopback_peer.h"

using namespace nettest;
using namespace vhbtest;

namespace {

constexpr int kLong = 3000;
constexpr int kShort = 300;
constexpr size_t kCap = 4096;

// A READ_ANDX-shaped reply: header, 12 words, ByteCount, pad bytes, data.
std::string read_reply_msg(const std::string &data, size_t pad, uint8_t seed = 3) {
  std::string m = smb_msg(32, 0x2e, seed);
  m += '\x0c';
  std::string w(24, '\0');
  const size_t doff = 32 + 1 + 24 + 2 + pad;
  w[10] = (char)(uint8_t)data.size();
  w[11] = (char)(uint8_t)(data.size() >> 8);
  w[12] = (char)(uint8_t)doff;
  w[13] = (char)(uint8_t)(doff >> 8);
  m += w;
  const size_t bc = pad + data.size();
  m += (char)(uint8_t)bc;
  m += (char)(uint8_t)(bc >> 8);
  return m + std::string(pad, '\0') + data;
}

std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = (char)(uint8_t)(i * 13 + seed);
  return s;
}

// What the placement was given and what it answers; used on the test thread.
struct Placement {
  int answer = 0;
  size_t at = 0;
  int calls = 0;
  std::string head;
  size_t total = 0;
  size_t cap = 0;
};
Placement g_place;

int scripted_place(vhb_sink *sink, const unsigned char *head, size_t head_n, size_t total,
                   size_t *at) {
  const size_t cap = sink->cap;
  g_place.calls++;
  g_place.head.assign(reinterpret_cast<const char *>(head), head_n);
  g_place.total = total;
  g_place.cap = cap;
  if (g_place.answer == 0) *at = g_place.at;
  return g_place.answer;
}

// The steps that send s in pieces of `piece` bytes, each after a short pause.
std::vector<PeerStep> in_pieces(const std::string &s, size_t piece) {
  std::vector<PeerStep> v;
  for (size_t i = 0; i < s.size(); i += piece) {
    v.push_back(Send(s.substr(i, piece)));
    v.push_back(Sleep(1));
  }
  return v;
}

struct sink_case {
  const char *name;
  std::string msg;  // the bare reply
  int answer;       // the placement's answer
  size_t at;        // ... and its offset
  size_t piece;     // 0: the reply in one send
  int want;
  const char *want_error;  // null: success
  size_t want_at;          // 0: the reply stays whole (or the exchange fails)
};

TEST(SinkDelivery, ReplyDataGoesStraightToTheCallersBuffer) {
  const std::string data1000 = pattern(1000, 1), data3 = pattern(3, 2), data4096 = pattern(4096, 3);
  const std::string big = read_reply_msg(data1000, 1);    // data at 60
  const std::string small = read_reply_msg(data3, 0);     // 62 bytes, data at 59
  const std::string late = read_reply_msg(data1000, 41);  // data at 100, after the head
  const std::string full = read_reply_msg(data4096, 1);   // exactly the buffer
  const std::string over = read_reply_msg(pattern(4097, 4), 1);
  const std::string mid = read_reply_msg(pattern(200, 5), 1);  // sent byte by byte
  const sink_case cases[] = {
      {"data after the words", big, 0, 60, 0, 0, nullptr, 60},
      {"every byte in its own piece", mid, 0, 60, 1, 0, nullptr, 60},
      {"pieces of seven bytes", big, 0, 60, 7, 0, nullptr, 60},
      {"a reply shorter than the head", small, 0, 59, 0, 0, nullptr, 59},
      {"a short reply in pieces", small, 0, 59, 1, 0, nullptr, 59},
      {"data beginning after the head", late, 0, 100, 0, 0, nullptr, 100},
      {"data beginning after the head, in pieces", late, 0, 100, 9, 0, nullptr, 100},
      {"a block that fills the buffer", full, 0, 60, 0, 0, nullptr, 60},
      {"the placement refuses", big, -1, 0, 0, 0, nullptr, 0},
      {"a refusal in pieces", mid, -1, 0, 1, 0, nullptr, 0},
      {"a block larger than the buffer", over, 0, 60, 0, 0, nullptr, 0},
      {"a block of no bytes", big, 0, big.size(), 0, 0, nullptr, 0},
      {"a block past the end", big, 0, big.size() + 5, 0, 0, nullptr, 0},
  };
  const std::string req = smb_msg(59, 0x2e, 9);
  for (const sink_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> script = {Accept(), Expect(4 + req.size())};
    if (c.piece) {
      const std::vector<PeerStep> p = in_pieces(nbss(c.msg), c.piece);
      script.insert(script.end(), p.begin(), p.end());
    } else {
      script.push_back(Send(nbss(c.msg)));
    }
    script.push_back(Hold());
    LoopbackPeer peer(script);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    SockIo s;
    ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();

    g_place = Placement{};
    g_place.answer = c.answer;
    g_place.at = c.at;
    std::vector<unsigned char> out(kCap + 16, '#');
    vhb_sink sink{};
    sink.buf = out.data();
    sink.cap = kCap;
    sink.place = scripted_place;
    Buf rep;
    ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, &sink, kLong), c.want)
        << vhb_error();

    // The placement saw the reply's first bytes once.
    const size_t head = c.msg.size() < VHB_SINK_HEAD ? c.msg.size() : (size_t)VHB_SINK_HEAD;
    EXPECT_EQ(g_place.calls, 1);
    EXPECT_EQ(g_place.head, c.msg.substr(0, head));
    EXPECT_EQ(g_place.total, c.msg.size());
    EXPECT_EQ(g_place.cap, kCap);
    const std::string got(reinterpret_cast<const char *>(out.data()), out.size());
    if (c.want_at) {
      // The kept reply ends where the data begins: the block never passed
      // through it.
      EXPECT_EQ(rep.b.n, c.want_at);
      EXPECT_EQ(buf_str(rep.b), c.msg.substr(0, c.want_at));
      EXPECT_EQ(rep.b.p[rep.b.n], '\0');
      EXPECT_EQ(sink.at, c.want_at);
      ASSERT_EQ(sink.got, c.msg.size() - c.want_at);
      EXPECT_EQ(got.substr(0, sink.got), c.msg.substr(c.want_at));
      EXPECT_EQ(got.substr(sink.got), std::string(out.size() - sink.got, '#'));
    } else {
      EXPECT_EQ(buf_str(rep.b), c.msg);
      EXPECT_EQ(sink.got, 0u);
      EXPECT_EQ(sink.at, 0u);
      EXPECT_EQ(got, std::string(out.size(), '#')) << "nothing goes to a refused sink";
    }
    EXPECT_EQ(peer.received(0), nbss(req));
    EXPECT_TRUE(peer.errors().empty());
  }
}

TEST(SinkDelivery, FailuresInsideTheBlockLeaveNothingDelivered) {
  const std::string msg = read_reply_msg(pattern(1000, 5), 1);
  const struct {
    const char *name;
    std::vector<PeerStep> reply;
    int timeout_ms;
    const char *want_error;
  } cases[] = {
      {"close inside the block",
       {Send(nbss(msg).substr(0, 4 + 500)), CloseNow()},
       kLong,
       "the server closed the connection"},
      {"stall inside the block",
       {Send(nbss(msg).substr(0, 4 + 500)), Hold()},
       kShort,
       "no reply within the time-out of 300 ms"},
      {"close inside the head",
       {Send(nbss(msg).substr(0, 4 + 40)), CloseNow()},
       kLong,
       "the server closed the connection"},
  };
  const std::string req = smb_msg(59, 0x2e, 9);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> script = {Accept(), Expect(4 + req.size())};
    script.insert(script.end(), c.reply.begin(), c.reply.end());
    LoopbackPeer peer(script);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    SockIo s;
    ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
    g_place = Placement{};
    g_place.at = 60;
    std::vector<unsigned char> out(kCap);
    vhb_sink sink{};
    sink.buf = out.data();
    sink.cap = kCap;
    sink.place = scripted_place;
    Buf rep;
    EXPECT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, &sink, c.timeout_ms),
              VHSMB1C_E_NETWORK);
    EXPECT_STREQ(vhb_error(), c.want_error);
    EXPECT_EQ(rep.b.n, 0u);
    EXPECT_EQ(sink.got, 0u);
    EXPECT_EQ(sink.at, 0u);
  }
}

// The same sink over two exchanges: the second reply, which the placement
// refuses, comes whole and the first delivery is forgotten; a sink without a
// placement is never consulted.
TEST(SinkDelivery, EachExchangeStartsWithAnEmptySink) {
  const std::string a = read_reply_msg(pattern(700, 6), 1), b = read_reply_msg(pattern(9, 7), 1),
                    c = read_reply_msg(pattern(20, 8), 1);
  const std::string req = smb_msg(59, 0x2e, 9);
  LoopbackPeer peer({Accept(), Expect(4 + req.size()), Send(nbss(a)), Expect(4 + req.size()),
                     Send(nbss(b)), Expect(4 + req.size()), Send(nbss(c)), Hold()});
  ASSERT_TRUE(peer.listening());
  SockIo s;
  ASSERT_EQ(s.connect("127.0.0.1", peer.port()), 0) << vhb_error();
  std::vector<unsigned char> out(kCap);
  vhb_sink sink{};
  sink.buf = out.data();
  sink.cap = kCap;
  sink.place = scripted_place;
  Buf rep;
  g_place = Placement{};
  g_place.at = 60;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, &sink, kLong), 0) << vhb_error();
  EXPECT_EQ(sink.got, 700u);
  EXPECT_EQ(rep.b.n, 60u);
  g_place.answer = -1;
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, &sink, kLong), 0) << vhb_error();
  EXPECT_EQ(sink.got, 0u);
  EXPECT_EQ(sink.at, 0u);
  EXPECT_EQ(buf_str(rep.b), b);
  sink.place = nullptr;
  g_place = Placement{};
  ASSERT_EQ(vhb_net_frame(&s.io, u8(req), req.size(), &rep.b, &sink, kLong), 0) << vhb_error();
  EXPECT_EQ(g_place.calls, 0);
  EXPECT_EQ(sink.got, 0u);
  EXPECT_EQ(buf_str(rep.b), c);
}

}  // namespace
