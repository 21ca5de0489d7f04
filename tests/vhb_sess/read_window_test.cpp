// vhb_read_span against a scripted loopback server that reads every request
// of the window before it answers (in order, reversed, shuffled), signed and
// unsigned, for MaxMpxCount 0 to 65535: the bytes land at their places,
// straight from the socket; short replies are asked again for the rest at
// the right offset; a reply without data or END_OF_FILE ends the span and
// the count says so; a close, a bad signature or data byte, a MID no read
// has, a duplicate reply, too much data or an error status fails the call
// and breaks the session while replies are outstanding. What the server
// saw is checked too: the depth of the window, every read's offset
// (OffsetHigh above 4 GiB) and count, no byte asked for twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "vhb_sess/window_server.h"

namespace {

using namespace wintest;
using vhbtest::Accept;
using vhbtest::Converse;

constexpr uint64_t K = 4096;  // the read size: MaxBufferSize 4160, no CAP_LARGE_READX
constexpr uint64_t G4 = 1ull << 32;
constexpr unsigned kFirstMid = 100;
constexpr size_t kReplyHead = 60;  // header, 12 words, ByteCount, pad

size_t window_of(unsigned max_mpx) {
  return max_mpx <= 1 ? 1 : std::min<size_t>(max_mpx, 32);
}

class ReadWindow : public SessTest {
 protected:
  // A logged-on session on the peer with the server's MaxMpxCount.
  void start(int port, bool sign, unsigned max_mpx) {
    connect_logged_on(port);
    g_s.max_buffer = (unsigned)K + 64;
    g_s.server_caps = 0;
    g_s.max_mpx = max_mpx;
    g_s.next_mid = kFirstMid;
    g_s.signing_on = sign ? 1 : 0;
    g_s.sign_seq = sign ? 2 : 0;
    if (sign) {
      g_s.extsec = 1;
      memcpy(g_s.session_key, mac_key().data(), 16);
    }
  }
};

struct win_case {
  const char *name;
  bool sign = false;
  unsigned max_mpx = 8;
  uint64_t off = 0;
  size_t len = 0;
  order ord = order::kInOrder;
  std::vector<act> acts = {};
  int close_after = -1;
  unsigned cap = 0;                 // no reply carries more
  uint64_t file_size = UINT64_MAX;  // relative to off
  // What the call gives.
  int rc = 0;
  const char *text = nullptr;  // null: success, the error text untouched
  // The server closed: the text is one of the transport's, since the client
  // may find out while it sends the next read or while it reads a reply.
  bool closed = false;
  size_t got = 0;
  bool broken = false;
  // What the server saw: the reads waiting at once (0: only the window's
  // bound), reads that must be among those sent (offset relative to off,
  // count), and whether the reads are exactly the span cut into read sizes.
  size_t depth = 0;
  std::vector<std::pair<uint64_t, unsigned>> asks = {};
  bool exact = false;
};

const win_case kCases[] = {
    // Orders and depths: every byte in its place.
    {.name = "unsigned, in order, 8 deep", .len = 20 * K, .got = 20 * K, .depth = 8, .exact = true},
    {.name = "signed, reversed, a length not a multiple of the read size",
     .sign = true,
     .len = 20 * K + 123,
     .ord = order::kReverse,
     .got = 20 * K + 123,
     .depth = 8,
     .exact = true},
    {.name = "signed, shuffled, MaxMpxCount 50 keeps 32 in flight",
     .sign = true,
     .max_mpx = 50,
     .len = 70 * K + 1,
     .ord = order::kShuffled,
     .got = 70 * K + 1,
     .depth = 32,
     .exact = true},
    {.name = "shuffled, MaxMpxCount 65535 keeps 32",
     .max_mpx = 65535,
     .len = 40 * K,
     .ord = order::kShuffled,
     .got = 40 * K,
     .depth = 32,
     .exact = true},
    {.name = "signed, MaxMpxCount 2, shuffled",
     .sign = true,
     .max_mpx = 2,
     .len = 9 * K + 9,
     .ord = order::kShuffled,
     .got = 9 * K + 9,
     .depth = 2,
     .exact = true},
    {.name = "signed, MaxMpxCount 1: one read at a time",
     .sign = true,
     .max_mpx = 1,
     .len = 6 * K + 5,
     .got = 6 * K + 5,
     .depth = 1,
     .exact = true},
    {.name = "MaxMpxCount 0 counts as one",
     .max_mpx = 0,
     .len = 3 * K,
     .got = 3 * K,
     .depth = 1,
     .exact = true},
    {.name = "fewer reads than the window",
     .max_mpx = 16,
     .len = 3 * K - 1,
     .ord = order::kReverse,
     .got = 3 * K - 1,
     .depth = 3,
     .exact = true},
    {.name = "one byte", .len = 1, .got = 1, .depth = 1, .exact = true},
    {.name = "signed, shuffled, across 4 GiB",
     .sign = true,
     .off = G4 - 3 * K - 100,
     .len = 10 * K,
     .ord = order::kShuffled,
     .got = 10 * K,
     .depth = 8,
     .exact = true},
    {.name = "MaxMpxCount 1, far above 4 GiB",
     .max_mpx = 1,
     .off = 5 * G4 + 12345,
     .len = 2 * K + 7,
     .got = 2 * K + 7,
     .depth = 1,
     .exact = true},
    // Short replies: the rest is asked for again.
    {.name = "a short reply in the middle",
     .max_mpx = 4,
     .len = 10 * K,
     .acts = {{2 * K, fault::kShort, 1000}},
     .got = 10 * K,
     .depth = 4,
     .asks = {{2 * K + 1000, 3096}}},
    {.name = "signed, reversed: one byte, and the re-ask answered short again",
     .sign = true,
     .max_mpx = 4,
     .len = 10 * K,
     .ord = order::kReverse,
     .acts = {{0, fault::kShort, 1}, {1, fault::kShort, 100}},
     .got = 10 * K,
     .asks = {{1, 4095}, {101, 3995}}},
    {.name = "the last read short",
     .max_mpx = 4,
     .len = 5 * K + 500,
     .acts = {{5 * K, fault::kShort, 100}},
     .got = 5 * K + 500,
     .asks = {{5 * K + 100, 400}}},
    {.name = "signed, shuffled, no reply carries more than 1500 bytes",
     .sign = true,
     .len = 12 * K + 77,
     .ord = order::kShuffled,
     .cap = 1500,
     .got = 12 * K + 77,
     .depth = 8,
     .asks = {{1500, 2596}, {3000, 1096}, {11 * K + 3000, 1096}, {12 * K, 77}}},
    {.name = "MaxMpxCount 1: a short reply",
     .max_mpx = 1,
     .len = 4 * K,
     .acts = {{K, fault::kShort, 10}},
     .got = 4 * K,
     .depth = 1,
     .asks = {{K + 10, 4096}, {4 * K - 4086, 4086}}},
    // The end of the file inside the span.
    {.name = "a reply without data in the middle",
     .max_mpx = 4,
     .len = 12 * K,
     .acts = {{5 * K, fault::kNoData}},
     .got = 5 * K},
    {.name = "signed, shuffled, END_OF_FILE in the middle",
     .sign = true,
     .len = 30 * K,
     .ord = order::kShuffled,
     .acts = {{13 * K, fault::kEof}},
     .got = 13 * K},
    {.name = "END_OF_FILE at the first read",
     .len = 10 * K,
     .ord = order::kReverse,
     .acts = {{0, fault::kEof}},
     .got = 0},
    {.name = "no data for a re-ask",
     .max_mpx = 4,
     .len = 8 * K,
     .acts = {{3 * K, fault::kShort, 1000}, {3 * K + 1000, fault::kNoData}},
     .got = 3 * K + 1000,
     .asks = {{3 * K + 1000, 3096}}},
    {.name = "reversed, the file ends before the span",
     .len = 20 * K,
     .ord = order::kReverse,
     .file_size = 7 * K + 33,
     .got = 7 * K + 33,
     .asks = {{7 * K + 33, 4063}}},
    {.name = "MaxMpxCount 1: END_OF_FILE",
     .max_mpx = 1,
     .len = 5 * K,
     .acts = {{2 * K, fault::kEof}},
     .got = 2 * K,
     .depth = 1},
    // Faults: the call fails, and with replies outstanding the session breaks.
    {.name = "closed after 5 of 12 replies",
     .max_mpx = 4,
     .len = 12 * K,
     .close_after = 5,
     .rc = VHSMB1C_E_NETWORK,
     .closed = true,
     .broken = true},
    {.name = "signed, closed before any reply",
     .sign = true,
     .len = 12 * K,
     .close_after = 0,
     .rc = VHSMB1C_E_NETWORK,
     .closed = true,
     .broken = true},
    {.name = "signed, reversed, a signature wrong in the middle",
     .sign = true,
     .max_mpx = 4,
     .len = 12 * K,
     .ord = order::kReverse,
     .acts = {{5 * K, fault::kBadSig}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "the reply signature does not verify",
     .broken = true},
    {.name = "signed, shuffled, a data byte changed under the signature",
     .sign = true,
     .max_mpx = 4,
     .len = 8 * K,
     .ord = order::kShuffled,
     .acts = {{3 * K, fault::kBadData}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "the reply signature does not verify",
     .broken = true},
    {.name = "signed, the signature of the last reply wrong",
     .sign = true,
     .max_mpx = 4,
     .len = 4 * K,
     .acts = {{3 * K, fault::kBadSig}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "the reply signature does not verify",
     .broken = true},
    {.name = "a MID no read has",
     .max_mpx = 4,
     .len = 8 * K,
     .acts = {{0, fault::kBadMid, 0x1234}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "the reply mid 4660 answers no request in flight",
     .broken = true},
    {.name = "signed, reversed, a MID no read has",
     .sign = true,
     .max_mpx = 4,
     .len = 8 * K,
     .ord = order::kReverse,
     .acts = {{3 * K, fault::kBadMid, 0x1234}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "the reply mid 4660 answers no request in flight",
     .broken = true},
    {.name = "signed, a reply sent twice",
     .sign = true,
     .max_mpx = 4,
     .len = 8 * K,
     .acts = {{0, fault::kDuplicate}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "the reply mid 100 answers no request in flight",
     .broken = true},
    {.name = "more data than asked",
     .max_mpx = 4,
     .len = 8 * K,
     .acts = {{K, fault::kTooMuch}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "READ answered 4097 bytes, 4096 asked",
     .broken = true},
    // Its data must not reach past the read's place, here past the buffer.
    {.name = "reversed, more data than the last read asked",
     .max_mpx = 4,
     .len = 3 * K + 100,
     .ord = order::kReverse,
     .acts = {{3 * K, fault::kTooMuch}},
     .rc = VHSMB1C_E_PROTOCOL,
     .text = "READ answered 101 bytes, 100 asked",
     .broken = true},
    {.name = "signed, an error status in the middle",
     .sign = true,
     .max_mpx = 4,
     .len = 12 * K,
     .acts = {{2 * K, fault::kStatus, 0xC0000022u}},
     .rc = VHSMB1C_E_AUTH,
     .text = "READ: ACCESS_DENIED",
     .broken = true},
    // Nothing outstanding: the stream is in step and the session goes on.
    {.name = "signed, an error status on the last reply",
     .sign = true,
     .max_mpx = 4,
     .len = 4 * K,
     .acts = {{3 * K, fault::kStatus, 0xC0000022u}},
     .rc = VHSMB1C_E_AUTH,
     .text = "READ: ACCESS_DENIED"},
    {.name = "signed, MaxMpxCount 1: an error status",
     .sign = true,
     .max_mpx = 1,
     .len = 4 * K,
     .acts = {{K, fault::kStatus, 0xC0000022u}},
     .rc = VHSMB1C_E_AUTH,
     .text = "READ: ACCESS_DENIED"},
    {.name = "MaxMpxCount 1: closed after 2 replies",
     .max_mpx = 1,
     .len = 4 * K,
     .close_after = 2,
     .rc = VHSMB1C_E_NETWORK,
     .closed = true,
     .broken = true},
};

TEST_F(ReadWindow, EveryCaseOfTheTable) {
  for (const win_case &c : kCases) {
    SCOPED_TRACE(c.name);
    server_opts o;
    o.base = c.off;
    o.ord = c.ord;
    o.sign = c.sign;
    o.window = window_of(c.max_mpx);
    o.acts = c.acts;
    o.close_after = c.close_after;
    o.cap = c.cap;
    o.first_batch = c.depth;
    if (c.file_size != UINT64_MAX) o.file_size = c.off + c.file_size;
    WindowServer srv(o);
    LoopbackPeer peer({Accept(), Converse([&srv](PeerConn &pc) { srv.serve(pc); })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    start(peer.port(), c.sign, c.max_mpx);

    std::vector<unsigned char> buf(c.len + 64, 0xA5);
    size_t got = 12345;
    vhb_set_error("untouched");
    const int rc = vhb_read_span(&g_s, kTid, kFid, (long long)c.off, buf.data(), c.len, &got);
    EXPECT_EQ(rc, c.rc);
    if (c.closed) {
      EXPECT_TRUE(lost_texts().count(vhb_error())) << vhb_error();
    } else {
      EXPECT_STREQ(vhb_error(), c.text ? c.text : "untouched");
    }
    if (c.rc == 0) {
      EXPECT_EQ(got, c.got);
    } else {
      // A failed span claims only the part from its start that completed.
      ASSERT_LE(got, c.len);
      for (size_t i = 0; i < got; i++)
        ASSERT_EQ(buf[i], content(c.off + i)) << "byte " << i << " of the completed part";
    }
    EXPECT_EQ(g_s.broken, c.broken ? 1 : 0);
    if (rc == 0) {
      for (size_t i = 0; i < got; i++)
        ASSERT_EQ(buf[i], content(c.off + i)) << "byte " << i << " of the span";
      EXPECT_EQ(covers_once(srv.delivered(), c.off, got), "");
      // The last reply's data went straight into the buffer: the kept reply
      // ends where that data began.
      if (srv.last_had_data()) {
        EXPECT_EQ(g_s.rep.n, kReplyHead);
      }
    }
    EXPECT_TRUE(std::all_of(buf.begin() + (long)c.len, buf.end(), [](unsigned char b) {
      return b == 0xA5;
    })) << "a byte beyond the span was written";

    // What the server saw.
    const std::vector<read_seen> reads = srv.reads();
    const size_t chunks = (c.len + K - 1) / K;
    EXPECT_LE(reads.size(), 14 * chunks + 32) << "a bounded number of reads";
    EXPECT_LE(srv.max_waiting(), window_of(c.max_mpx));
    if (c.depth) {
      EXPECT_EQ(srv.max_waiting(), c.depth);
    }
    for (const read_seen &r : reads) {
      SCOPED_TRACE(r.arrival);
      EXPECT_GE(r.off, c.off);
      EXPECT_LE(r.off + r.max_count, c.off + c.len);
      EXPECT_GE(r.max_count, 1u);
      EXPECT_LE(r.max_count, K);
      EXPECT_EQ(r.min_count, r.max_count);
      EXPECT_EQ(r.high, (uint32_t)(r.off >> 32));
    }
    if (c.max_mpx <= 1) {
      for (size_t i = 1; i < reads.size(); i++)
        EXPECT_GT(reads[i].off, reads[i - 1].off) << "one read after another, in order";
    }
    std::vector<std::pair<uint64_t, unsigned>> asked;
    for (const read_seen &r : reads) asked.push_back({r.off - c.off, r.max_count});
    std::sort(asked.begin(), asked.end());
    for (const auto &a : c.asks)
      EXPECT_TRUE(std::binary_search(asked.begin(), asked.end(), a))
          << "no read of " << a.second << " bytes at " << a.first;
    if (c.exact) {
      std::vector<std::pair<uint64_t, unsigned>> want;
      for (uint64_t p = 0; p < c.len; p += K) want.push_back({p, (unsigned)std::min(K, c.len - p)});
      EXPECT_EQ(asked, want);
    }
    EXPECT_TRUE(srv.errors().empty()) << srv.errors()[0];

    // A broken session refuses the next call without sending; otherwise the
    // stream is in step and the next span reads.
    const long long frames = g_s.frames_sent;
    std::vector<unsigned char> more(2 * K + 5, 0);
    size_t more_got = 777;
    const int rc2 =
        vhb_read_span(&g_s, kTid, kFid, (long long)c.off, more.data(), more.size(), &more_got);
    if (c.broken) {
      EXPECT_EQ(rc2, VHSMB1C_E_NOSESSION);
      EXPECT_STREQ(vhb_error(), "the connection to the server was lost; connect again");
      EXPECT_EQ(more_got, 0u);
      EXPECT_EQ(g_s.frames_sent, frames);
    } else {
      ASSERT_EQ(rc2, 0) << vhb_error();
      ASSERT_EQ(more_got, more.size());
      for (size_t i = 0; i < more.size(); i++) ASSERT_EQ(more[i], content(c.off + i)) << i;
      EXPECT_TRUE(srv.errors().empty()) << srv.errors()[0];
    }
    vhb_sess_reset(&g_s);
  }
}

// Nothing to read or no buffer: nothing is asked.
TEST_F(ReadWindow, NothingToReadSendsNothing) {
  server_opts o;
  o.window = 8;
  WindowServer srv(o);
  LoopbackPeer peer({Accept(), Converse([&srv](PeerConn &pc) { srv.serve(pc); })});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  start(peer.port(), false, 8);
  unsigned char b[4];
  size_t got = 9;
  EXPECT_EQ(vhb_read_span(&g_s, kTid, kFid, 0, b, 0, &got), 0);
  EXPECT_EQ(got, 0u);
  got = 9;
  EXPECT_EQ(vhb_read_span(&g_s, kTid, kFid, 0, nullptr, 4, &got), 0);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(g_s.frames_sent, 0);
  EXPECT_EQ(srv.requests(), 0u);
}

// Each reply of a window has the session's time-out from the moment its read
// became the oldest one in flight: a server that takes a while over every
// read, the whole window far longer than the time-out, is waited for; one
// reply later than the time-out fails the span with the time-out's words.
TEST_F(ReadWindow, EachReplyHasTheTimeOutFromWhenItsReadBecameTheOldest) {
  constexpr int kTimeoutMs = 800;
  const struct {
    const char *name;
    int pace_ms;
    std::vector<act> acts;
    int rc;
    const char *text;
  } cases[] = {
      {"every reply 250 ms after the one before", 250, {}, 0, nullptr},
      {"one reply 2 s late",
       0,
       {{5 * K, fault::kLate, 2000}},
       VHSMB1C_E_NETWORK,
       "no reply within the time-out of 800 ms"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server_opts o;
    o.window = 8;
    o.first_batch = 8;
    o.sign = true;
    o.pace_ms = c.pace_ms;
    o.acts = c.acts;
    WindowServer srv(o);
    LoopbackPeer peer({Accept(), Converse([&srv](PeerConn &pc) { srv.serve(pc); })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    start(peer.port(), true, 8);
    g_s.timeout_ms = kTimeoutMs;
    const size_t len = 8 * K;
    std::vector<unsigned char> buf(len, 0);
    size_t got = 1;
    vhb_set_error("untouched");
    EXPECT_EQ(vhb_read_span(&g_s, kTid, kFid, 0, buf.data(), len, &got), c.rc);
    EXPECT_STREQ(vhb_error(), c.text ? c.text : "untouched");
    if (c.rc == 0) {
      ASSERT_EQ(got, len);
      for (size_t i = 0; i < len; i++) ASSERT_EQ(buf[i], content(i)) << "byte " << i;
    } else {
      // The replies before the late one completed; the late one's range and
      // what follows it did not.
      EXPECT_EQ(got, 5 * K);
      for (size_t i = 0; i < got; i++) ASSERT_EQ(buf[i], content(i)) << "byte " << i;
      EXPECT_EQ(g_s.broken, 1) << "replies were still on their way";
    }
    EXPECT_TRUE(srv.errors().empty()) << srv.errors()[0];
    vhb_sess_reset(&g_s);
  }
}

}  // namespace
