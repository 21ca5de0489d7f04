// A handle's read-ahead (vhb_ahead_read) against the scripted window server:
// sequential calls of 1 byte, 31 KiB, 32 KiB and 1 MiB, seeks backwards,
// forwards inside what is buffered, past it and to the last byte, a bad
// signature, an error status, a short reply and END_OF_FILE in the middle
// of what is read ahead, and the connection closed with reads in flight.
// Every byte handed out is checked against the file; a failure is the call
// that needs those bytes; nothing at or past the size is asked for; with
// the setting 0 every call is exactly one READ_ANDX for its length.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "vhb_sess/window_server.h"

namespace {

using namespace wintest;
using vhbtest::Accept;
using vhbtest::Converse;

constexpr uint64_t K = 4096;  // the read size: MaxBufferSize 4160, no CAP_LARGE_READX
constexpr uint64_t kSize = 300000;
constexpr long long kNext = -1;  // a step that goes on where the last one ended
constexpr int kAny = -1000;      // any count from 1 to the length, every byte checked

struct step {
  long long off;
  int len;
  int want = kAny;  // the count, kAny, or a negative code
  const char *text = nullptr;
};

// n calls of len bytes, each going on from the last.
std::vector<step> seq(long long off, int len, int n) {
  std::vector<step> v;
  v.push_back({off, len});
  for (int i = 1; i < n; i++) v.push_back({kNext, len});
  return v;
}
std::vector<step> cat(std::vector<std::vector<step>> parts) {
  std::vector<step> v;
  for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

struct ra_case {
  const char *name;
  int ahead = 32768;
  bool sign = false;
  unsigned max_mpx = 8;
  std::vector<step> steps;
  std::vector<act> acts = {};
  int close_after = -1;
  unsigned cap = 0;  // no reply carries more (0: no limit)
  bool broken = false;
  bool whole = false;  // the steps read the file to its end: reads near size / read size
};

const ra_case kCases[] = {
    {.name = "1-byte calls", .steps = seq(0, 1, 9000)},
    {.name = "31 KiB calls to the end", .steps = seq(0, 31744, 11), .whole = true},
    {.name = "32 KiB calls to the end, signed",
     .sign = true,
     .steps = seq(0, 32768, 11),
     .whole = true},
    {.name = "every reply shorter than asked", .steps = seq(0, 32768, 40), .cap = 3000},
    {.name = "signed, every reply shorter than asked, 1-byte calls",
     .sign = true,
     .steps = seq(0, 1, 12000),
     .cap = 4000},
    {.name = "1 MiB calls with 256 KiB ahead", .ahead = 262144, .steps = seq(0, 1 << 20, 12)},
    {.name = "MaxMpxCount 2", .max_mpx = 2, .steps = seq(1000, 8192, 12)},
    {.name = "a seek backwards",
     .steps = cat({seq(0, 8192, 4), seq(8192, 8192, 3), seq(100, 5000, 2)})},
    {.name = "a seek forwards inside what is read ahead",
     .steps = cat({seq(0, 4096, 3), seq(20000, 4096, 4)})},
    {.name = "a seek past what is read ahead",
     .steps = cat({seq(0, 8192, 3), seq(200000, 8192, 3), seq(1000, 100, 1)})},
    {.name = "to the last byte",
     .steps = cat({seq(0, 8192, 2), {{(long long)kSize - 1, 100, 1}}, seq(kSize - 5000, 4096, 3)})},
    {.name = "a bad signature in the middle",
     .sign = true,
     .steps = cat({seq(0, 4096, 4),
                   {{kNext, 4096, VHSMB1C_E_PROTOCOL, "the reply signature does not verify"},
                    {kNext, 4096, VHSMB1C_E_NOSESSION,
                     "the connection to the server was lost; connect again"}}}),
     .acts = {{4 * K, fault::kBadSig}},
     .broken = true},
    {.name = "an error status in the middle, then asked again",
     .sign = true,
     .steps = cat({seq(0, 4096, 5),
                   {{kNext, 4096, VHSMB1C_E_AUTH, "READ: ACCESS_DENIED"}},
                   seq(5 * 4096, 4096, 6)}),
     .acts = {{5 * K, fault::kStatus, 0xC0000022u}}},
    {.name = "a short reply in the middle",
     .steps = seq(0, 3000, 40),
     .acts = {{3 * K, fault::kShort, 1000}, {9 * K, fault::kShort, 1}}},
    {.name = "END_OF_FILE in the middle",
     .steps = cat({seq(0, 4096, 6), {{kNext, 4096, 0}}}),
     .acts = {{6 * K, fault::kEof}}},
    {.name = "a reply without data in the middle",
     .steps = cat({seq(0, 6000, 2), {{kNext, 4096, 4096}, {kNext, 4096, 2192}, {kNext, 4096, 0}}}),
     .acts = {{4 * K, fault::kNoData}}},
    {.name = "closed with reads in flight",
     .steps = cat({seq(0, 4096, 3),
                   {{kNext, 65536, VHSMB1C_E_NETWORK},
                    {kNext, 4096, VHSMB1C_E_NOSESSION,
                     "the connection to the server was lost; connect again"}}}),
     .close_after = 3,
     .broken = true},
};

class ReadAhead : public SessTest {
 protected:
  void start(int port, const ra_case &c) {
    connect_logged_on(port);
    g_s.max_buffer = (unsigned)K + 64;
    g_s.server_caps = 0;
    g_s.max_mpx = c.max_mpx;
    g_s.next_mid = 100;
    g_s.signing_on = c.sign ? 1 : 0;
    g_s.sign_seq = c.sign ? 2 : 0;
    g_s.read_ahead = c.ahead;
    if (c.sign) {
      g_s.extsec = 1;
      memcpy(g_s.session_key, mac_key().data(), 16);
    }
    vhb_handle_slot &h = g_s.handles[0];
    h.used = 1;
    h.fid = kFid;
    h.tid = kTid;
    h.size = (long long)kSize;
  }
};

// The read_at of the exported layer: the length cut to the size.
int read_at(long long off, unsigned char *buf, int len) {
  if (off >= (long long)kSize) return 0;
  const long long left = (long long)kSize - off;
  return vhb_ahead_read(&g_s, &g_s.handles[0], off, buf, left < len ? (int)left : len);
}

TEST_F(ReadAhead, EveryCaseOfTheTable) {
  for (const bool on : {true, false}) {
    for (const ra_case &c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (on ? "" : ", read-ahead off"));
      server_opts o;
      o.sign = c.sign;
      o.window = on ? c.max_mpx : 1;
      o.acts = c.acts;
      o.close_after = c.close_after;
      o.cap = c.cap;
      o.file_size = kSize;
      WindowServer srv(o);
      LoopbackPeer peer({Accept(), Converse([&srv](PeerConn &pc) { srv.serve(pc); })});
      ASSERT_TRUE(peer.listening()) << peer.why_not();
      ra_case cc = c;
      if (!on) cc.ahead = 0;
      start(peer.port(), cc);

      long long at = 0;
      size_t handed = 0;
      std::vector<std::pair<long long, int>> calls;  // what each call asked the engine for
      // Without read-ahead every call waits out the server's gathering of a
      // window; the first calls of each case show the requests.
      const size_t n_steps = on ? c.steps.size() : std::min<size_t>(c.steps.size(), 12);
      for (size_t i = 0; i < n_steps; i++) {
        const step &st = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const long long off = st.off == kNext ? at : st.off;
        std::vector<unsigned char> buf((size_t)st.len + 16, 0xA5);
        const int n = read_at(off, buf.data(), st.len);
        if (off < (long long)kSize)
          calls.push_back({off, (int)std::min<long long>(st.len, (long long)kSize - off)});
        const bool fails = st.want < 0 && st.want != kAny;
        // Read-ahead off: faults land on the read that asks for them, so only
        // the byte checks and the failure codes of the table hold.
        if (on || !c.acts.size()) {
          if (st.want == kAny) {
            ASSERT_GE(n, off < (long long)kSize ? 1 : 0) << vhb_error();
          } else {
            ASSERT_EQ(n, st.want) << vhb_error();
          }
          if (fails && st.text) {
            EXPECT_STREQ(vhb_error(), st.text);
          } else if (fails) {
            EXPECT_TRUE(lost_texts().count(vhb_error())) << vhb_error();
          }
        }
        if (n < 0) {
          if (!on) break;
          continue;
        }
        ASSERT_LE(n, st.len);
        for (int j = 0; j < n; j++)
          ASSERT_EQ(buf[(size_t)j], content((uint64_t)off + (uint64_t)j)) << "byte " << j;
        for (size_t j = (size_t)n; j < buf.size(); j++)
          ASSERT_EQ(buf[j], 0xA5) << "a byte beyond the count was written";
        at = off + n;
        handed += (size_t)n;
      }
      if (on || c.close_after < 0) {
        EXPECT_EQ(g_s.broken, c.broken ? 1 : 0);
      }

      const std::vector<read_seen> reads = srv.reads();
      for (const read_seen &r : reads) {
        EXPECT_LT(r.off, kSize) << "a read at or past the size";
        EXPECT_LE(r.off + r.max_count, kSize) << "a read past the size";
        EXPECT_LE(r.max_count, K);
        EXPECT_LE(r.waiting, c.max_mpx);
      }
      if (!on && c.acts.empty() && c.close_after < 0) {
        // One READ_ANDX per call, for its length up to the read size.
        ASSERT_EQ(reads.size(), calls.size());
        for (size_t i = 0; i < reads.size(); i++) {
          EXPECT_EQ(reads[i].off, (uint64_t)calls[i].first) << i;
          EXPECT_EQ(reads[i].max_count, (unsigned)std::min<long long>(calls[i].second, K)) << i;
        }
      }
      if (on && c.whole) {
        EXPECT_EQ(at, (long long)kSize);
        // A reply shorter than its read leaves one more read for the rest.
        EXPECT_LE(reads.size(), (kSize / K + 2) * (c.cap ? 2 : 1))
            << "reads of the read size, not of the call's";
      }
      // Reading on never fetches a byte twice: what arrived behind a short
      // reply is kept while its rest is asked again.
      const bool one_run =
          std::all_of(c.steps.begin() + 1, c.steps.end(),
                      [](const step &x) { return x.off == kNext && x.want == kAny; }) &&
          std::all_of(c.acts.begin(), c.acts.end(),
                      [](const act &a) { return a.f == fault::kShort; });
      if (on && one_run && c.close_after < 0 && at > 0) {
        const uint64_t first = (uint64_t)c.steps[0].off;
        EXPECT_EQ(covers_once(srv.delivered(), first, (uint64_t)at - first), "");
      }
      if (on && c.max_mpx > 1 && handed > 4 * K && c.close_after < 0) {
        EXPECT_GE(srv.max_waiting(), 2u) << "reads were in flight together";
      }
      EXPECT_TRUE(srv.errors().empty()) << srv.errors()[0];

      // What is left in flight is collected before another request goes
      // out: a plain read of the first bytes, then the memory goes.
      if (!g_s.broken) {
        unsigned char b[100];
        ASSERT_EQ(vhb_do_read(&g_s, kTid, kFid, 0, b, 100), 100) << vhb_error();
        for (int j = 0; j < 100; j++) ASSERT_EQ(b[j], content((uint64_t)j));
        EXPECT_TRUE(srv.errors().empty()) << srv.errors()[0];
      }
      vhb_ahead_drop(&g_s, &g_s.handles[0]);
      EXPECT_EQ(g_s.handles[0].ahead, nullptr);
      vhb_sess_reset(&g_s);
    }
  }
}

// Two handles read in turn: each keeps its own read-ahead, and a read of one
// first collects what the other has in flight.
TEST_F(ReadAhead, TwoHandlesInterleaved) {
  server_opts o;
  o.window = 8;
  o.file_size = kSize;
  WindowServer srv(o);
  LoopbackPeer peer({Accept(), Converse([&srv](PeerConn &pc) { srv.serve(pc); })});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  ra_case c{.name = "two", .steps = {}};
  start(peer.port(), c);
  g_s.handles[1] = g_s.handles[0];
  long long at[2] = {0, 150000};
  for (int i = 0; i < 40; i++) {
    vhb_handle_slot *h = &g_s.handles[i % 2];
    unsigned char buf[5000];
    const int n = vhb_ahead_read(&g_s, h, at[i % 2], buf, (int)sizeof buf);
    ASSERT_GT(n, 0) << vhb_error();
    for (int j = 0; j < n; j++) ASSERT_EQ(buf[j], content((uint64_t)at[i % 2] + (uint64_t)j));
    at[i % 2] += n;
  }
  // The first read of each is a plain one of the read size.
  EXPECT_EQ(at[0], (long long)K + 19 * 5000);
  EXPECT_EQ(at[1], 150000 + (long long)K + 19 * 5000);
  EXPECT_NE(g_s.handles[0].ahead, nullptr);
  EXPECT_NE(g_s.handles[1].ahead, nullptr);
  EXPECT_TRUE(srv.errors().empty()) << srv.errors()[0];
  // The reset frees both buffers (ASan would report them otherwise).
  vhb_sess_reset(&g_s);
  EXPECT_EQ(g_s.handles[0].ahead, nullptr);
}

}  // namespace
