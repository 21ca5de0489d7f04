// The request/reply exchange against a scripted loopback server: the request
// layout, MID choice and wrap-around, replies that answer another request or
// command, PENDING, short and foreign replies, limits, the trace of a bad
// header, and the status helpers built on the exchange.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

class Exchange : public SessTest {};

// The parameter block is three little-endian words: 0x1234, then 0xFFFF twice. Most tests here use
// this request where its content does not matter, only the reply to it.
int close_req(unsigned tid, vhb_reply *r) {
  static const unsigned char w[6] = {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  return frame(VHB_CMD_CLOSE, w, sizeof w, nullptr, 0, tid, 1, r);
}

// The reply's UID 0x4001 differs from the request's 0x0800, so the check on r.uid proves that the
// view is read from the reply and not from the session.
TEST_F(Exchange, BuildsTheRequestAndKeepsTheReply) {
  Seen seen;
  LoopbackPeer peer({Accept(), On(&seen, [](const Req &q) {
                       return reply(q, 0, le16(0xBEEF), "xyz", RepOpt{.uid = 0x4001});
                     })});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  connect_to(peer.port());
  g_s.uid = 0x0800;
  g_s.flags2 = 0x4801;
  vhb_reply r{};
  const unsigned char w[4] = {1, 2, 3, 4};
  const unsigned char b[3] = {'a', 'b', 'c'};
  ASSERT_EQ(frame(0x75, w, 4, b, 3, 9, 1, &r), 0) << vhb_error();
  ASSERT_TRUE(peer.wait_done());
  ASSERT_EQ(seen.all().size(), 1u);
  const Req q = seen.all()[0];
  // Header 32, WordCount 1, two words 4, ByteCount 2 and three data bytes: 42 in all.
  EXPECT_EQ(q.m.size(), 32u + 1 + 4 + 2 + 3);
  EXPECT_EQ(q.cmd(), 0x75u);
  EXPECT_EQ((uint8_t)q.m[9], 0x18);
  EXPECT_EQ(q.flags2(), 0x4801u);
  EXPECT_EQ(q.tid(), 9u);
  EXPECT_EQ(q.uid(), 0x0800u);
  EXPECT_EQ(q.mid(), 1u) << "the first request after a reset carries MID 1";
  // The eight signature bytes are in the header even when signing is off, and then stay zero.
  EXPECT_EQ(q.sig(), std::string(8, '\0')) << "unsigned before logon";
  EXPECT_EQ(q.wc(), 2u);
  EXPECT_EQ(q.words(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(q.bc(), 3u);
  EXPECT_EQ(q.bytes(), "abc");
  EXPECT_EQ(r.uid, 0x4001u);
  EXPECT_EQ(r.mid, 1u);
  EXPECT_EQ(g_s.rep.n, 32u + 1 + 2 + 2 + 3);
  // The reply is not copied for the caller. r points into g_s.rep and is good only as long as that
  // buffer keeps this reply.
  EXPECT_EQ(r.msg.p, (const uint8_t *)g_s.rep.p) << "the view is of the kept reply";
  EXPECT_EQ(r.msg.n, g_s.rep.n);
  EXPECT_EQ(r.wc, 1u);
  EXPECT_EQ(r.bc, 3u);
  // The words start at offset 33, right behind the 32-byte header and the WordCount byte.
  EXPECT_EQ(rd16(std::string((char *)((const unsigned char *)g_s.rep.p), g_s.rep.n), 33), 0xBEEFu);
  EXPECT_EQ(g_s.frames_sent, 1);
  EXPECT_EQ(g_s.signs_sent, 0);
}

TEST_F(Exchange, MidSkipsZeroAndWraps) {
  Seen seen;
  auto echo = [](const Req &q) { return reply(q, 0, "", ""); };
  LoopbackPeer peer({Accept(), On(&seen, echo), On(&seen, echo), On(&seen, echo)});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  connect_to(peer.port());
  // next_mid is the number the next request takes, so the first one goes out with 65535. The step
  // after it would give 0 in 16 bits, which is skipped.
  g_s.next_mid = 65535;
  vhb_reply r{};
  for (int i = 0; i < 3; i++) ASSERT_EQ(close_req(1, &r), 0) << i << ": " << vhb_error();
  ASSERT_TRUE(peer.wait_done());
  auto reqs = seen.all();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].mid(), 65535u);
  EXPECT_EQ(reqs[1].mid(), 1u) << "after 65535 comes 1, never 0";
  EXPECT_EQ(reqs[2].mid(), 2u);
}

struct BadReply {
  const char *name;
  RepOpt opt;
  uint32_t status;
  int code;
  const char *text;
  // Stands last and has a default, so the rows that send a CLOSE can leave it out.
  unsigned cmd = VHB_CMD_CLOSE;  // the request's command
};

// Each reply is a well-formed header with one thing wrong. The request carries MID 1, being the
// first after a reset, which is why the first text names (1).
TEST_F(Exchange, RefusesRepliesThatDoNotAnswerThisRequest) {
  const BadReply cases[] = {
      {"mid one off", RepOpt{.mid = 2}, 0, VHSMB1C_E_PROTOCOL,
       "the reply mid 2 answers another request (1)"},
      {"other command", RepOpt{.cmd = 0x73}, 0, VHSMB1C_E_PROTOCOL,
       "the reply command 73 does not answer 04"},
      {"pending", RepOpt{}, VHB_ST_PENDING, VHSMB1C_E_PROTOCOL,
       "SMB1 has no async interim (PENDING status on the reply)"},
      // An AndX reply names the request's command in its header too.
      {"AndX reply with another command byte", RepOpt{.cmd = 0x00}, 0, VHSMB1C_E_PROTOCOL,
       "the reply command 00 does not answer 2e", VHB_CMD_READ_ANDX},
      {"AndX reply naming another AndX command", RepOpt{.cmd = VHB_CMD_NT_CREATE_ANDX}, 0,
       VHSMB1C_E_PROTOCOL, "the reply command a2 does not answer 73", VHB_CMD_SESSION_SETUP_ANDX},
  };
  for (const BadReply &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer({Accept(), vhbtest::Respond([&](const std::string &m) {
                         return reply(Req{m}, c.status, "", "", c.opt);
                       })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    // Makes the session look as if it had accepted an earlier reply, with a marker value in
    // rep_flags2 that a refused reply must not overwrite.
    g_s.rep_kept = 1;
    g_s.rep_flags2 = 0x1234;
    vhb_reply r{};
    static const unsigned char w[6] = {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(frame(c.cmd, w, sizeof w, nullptr, 0, 1, 1, &r), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(g_s.rep_flags2, 0x1234u) << "a refused reply does not become the last accepted one";
    EXPECT_EQ(r.msg.p, nullptr) << "none of its bytes are handed out";
    // Even a caller that ignores the error gets no words: the cursor is either marked bad or
    // empty.
    EXPECT_TRUE(r.words.bad || r.words.n == 0);
    EXPECT_TRUE(peer.wait_done());
    // Brings the MID count back to its start, so the next case's request is number 1 again.
    vhb_sess_reset(&g_s);
  }
}

// The counterpart of the refusals above. Flags2 0x0001 lacks the 0x4000 bit that marks NT status
// codes, so the number that means PENDING there is only a DOS error here and is let through.
TEST_F(Exchange, AcceptsWhatTheRulesAllow) {
  struct {
    const char *name;
    unsigned cmd;
    RepOpt opt;
    uint32_t status;
  } cases[] = {
      {"AndX reply with its command byte", VHB_CMD_READ_ANDX, RepOpt{.cmd = VHB_CMD_READ_ANDX}, 0},
      {"PENDING value without NT_STATUS is a DOS code", VHB_CMD_CLOSE, RepOpt{.flags2 = 0x0001},
       VHB_ST_PENDING},
      {"a bare 32-byte header", VHB_CMD_CLOSE, RepOpt{.wc = 0, .no_byte_count = true}, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer({Accept(), vhbtest::Respond([&](const std::string &m) {
                         std::string s = reply(Req{m}, c.status, "", "", c.opt);
                         // Cuts off even the WordCount byte. The exchange accepts a bare header; a
                         // caller that needs words finds the lack through vhb_reply_words, which
                         // refuses 32 bytes.
                         if (c.opt.no_byte_count) s.resize(32);
                         return s;
                       })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    vhb_reply r{};
    EXPECT_EQ(frame(c.cmd, nullptr, 0, nullptr, 0, 0, 0, &r), 0) << vhb_error();
    // A status other than 0 is no failure of the exchange itself. It is handed on in r.status, and
    // cmd_ok or the caller judges it.
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(peer.wait_done());
    vhb_sess_reset(&g_s);
  }
}

// The cases stand on both sides of the 32-byte header size. One byte less is turned down by the
// transport, so its text is not fixed here; from 32 bytes on the exchange checks the id itself.
TEST_F(Exchange, RefusesShortAndForeignReplies) {
  struct {
    const char *name;
    std::string bytes;
    const char *text;  // null: the transport's own words
  } cases[] = {
      {"31 bytes", std::string("\xffSMB", 4) + std::string(27, '\0'), nullptr},
      {"32 bytes, SMB2 id", std::string("\xfeSMB", 4) + std::string(28, '\0'),
       "the reply is not an SMB1 header (32 bytes)"},
      {"40 bytes, no id", std::string(40, 'x'), "the reply is not an SMB1 header (40 bytes)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer({Accept(), vhbtest::Respond([&](const std::string &) { return c.bytes; })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    vhb_reply r{};
    EXPECT_EQ(close_req(1, &r), VHSMB1C_E_PROTOCOL);
    if (c.text) {
      EXPECT_STREQ(vhb_error(), c.text);
    }
    EXPECT_TRUE(peer.wait_done());
    vhb_sess_reset(&g_s);
  }
}

TEST_F(Exchange, TracesTheFirstBytesOfABadHeader) {
  const std::string bad = std::string("\xfeSMB", 4) + std::string(60, '\x01');
  // The run with tracing comes first. Both runs share one process, so the second stays silent only
  // if the variable is looked up anew and not remembered.
  for (bool on : {true, false}) {
    LoopbackPeer peer({Accept(), vhbtest::Respond([&](const std::string &) { return bad; })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    if (on)
      setenv("VHSMB1C_TRACE", "1", 1);
    else
      unsetenv("VHSMB1C_TRACE");
    testing::internal::CaptureStderr();
    vhb_reply r{};
    EXPECT_EQ(close_req(1, &r), VHSMB1C_E_PROTOCOL);
    const std::string err = testing::internal::GetCapturedStderr();
    // Cleared at once after the captured call, so that the setting does not reach later tests.
    unsetenv("VHSMB1C_TRACE");
    if (on) {
      std::string want = "[hdr-fail] n=64: fe 53 4d 42";
      // Only the first 40 of the 64 bytes are printed: the four id bytes and 36 of the 60 filler
      // bytes.
      for (int i = 4; i < 40; i++) want += " 01";
      EXPECT_EQ(err, want + "\n");
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(peer.wait_done());
    vhb_sess_reset(&g_s);
  }
}

TEST_F(Exchange, FailsBeforeSendingWithoutTransportOrRoom) {
  vhb_reply r{};
  EXPECT_EQ(close_req(1, &r), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhb_error(), "no transport");

  LoopbackPeer peer({Accept(), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  connect_to(peer.port());
  // As words these are 32767, far more than the one-byte WordCount can hold. The same buffer then
  // serves as 65281 data bytes, which would still fit a 16-bit ByteCount but are refused as well.
  std::string big(65534, '\0');
  EXPECT_EQ(
      frame(VHB_CMD_CLOSE, (const unsigned char *)big.data(), big.size(), nullptr, 0, 0, 0, &r),
      VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhb_error(), "a request does not fit one SMB1 frame");
  EXPECT_EQ(frame(VHB_CMD_CLOSE, nullptr, 0, (const unsigned char *)big.data(), 65281, 0, 0, &r),
            VHSMB1C_E_LIMIT);
  // Both size checks come before a MID is taken, so a refused request leaves no gap in the
  // numbers.
  EXPECT_EQ(g_s.next_mid, 0) << "a refused request takes no MID";
  EXPECT_EQ(g_s.frames_sent, 0);
  vhb_sess_reset(&g_s);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.received(0), "") << "nothing was sent";
}

// Each wait of a call is the time-out or what is left of the call's
// deadline, whichever is shorter; nothing is left once it has passed.
TEST_F(Exchange, TheDeadlineCutsEachWait) {
  struct {
    int timeout, deadline;
    long long from;  // ms after the call began
    int wait;
  } cases[] = {
      {300, 0, 0, 300},     {300, 0, 100000, 300}, {300, 700, 0, 300},
      {300, 700, 500, 200}, {300, 700, 699, 1},    {300, 700, 700, 0},
      {300, 700, 5000, 0},  {300, 100, 0, 100},    {30000, 86400000, 1, 30000},
  };
  for (const auto &c : cases) {
    g_s.timeout_ms = c.timeout;
    g_s.deadline_ms = c.deadline;
    g_s.call_start_ms = 1000000;
    EXPECT_EQ(vhb_call_wait(&g_s, 1000000 + c.from), c.wait)
        << c.timeout << " " << c.deadline << " " << c.from;
  }
  // A call whose time is up sends nothing and keeps the stream as it is.
  LoopbackPeer peer({Accept(), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  connect_to(peer.port());
  g_s.timeout_ms = 3000;
  g_s.deadline_ms = 50;
  // Sets the start of the call back by the full 50 ms, so the deadline has passed already when the
  // request is made.
  g_s.call_start_ms = vhb_now_ms() - 50;
  vhb_reply r{};
  EXPECT_EQ(close_req(1, &r), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "the call did not finish within its deadline of 50 ms");
  // Only a request whose reply is still due would leave the stream out of step. This one was never
  // sent, so the connection stays usable.
  EXPECT_EQ(g_s.broken, 0) << "nothing was in flight";
  EXPECT_EQ(g_s.frames_sent, 0);
  // Starts the call's clock afresh, and the next line takes the deadline away. g_s is shared, and
  // a spent deadline left in it would fail the requests of later tests.
  vhb_call_begin(&g_s);
  g_s.deadline_ms = 0;
  vhb_sess_reset(&g_s);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.received(0), "") << "nothing was sent";
}

// Bit 0x4000 of the reply's Flags2 decides how the status is read. Without it 0x00020001 is a DOS
// error with class 1 in the low byte and code 2 in the upper half, hence ERRbadfile.
TEST_F(Exchange, CmdOkJudgesTheStatus) {
  struct {
    uint32_t status;
    unsigned flags2;
    int code;
    const char *text;
  } cases[] = {
      {0, 0xC801, 0, nullptr},
      {0xC0000008u, 0xC801, VHSMB1C_E_NOSESSION, "CLOSE: INVALID_HANDLE"},
      // Counts as success in the tables, but is not the success CLOSE needs.
      {VHB_ST_BUFFER_OVERFLOW, 0xC801, VHSMB1C_E_PROTOCOL, "CLOSE: BUFFER_OVERFLOW"},
      {0x00020001u, 0x0001, VHSMB1C_E_NOTFOUND, "CLOSE: ERRbadfile"},  // ERRDOS/ERRbadfile
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackPeer peer({Accept(), vhbtest::Respond([&](const std::string &m) {
                         return reply(Req{m}, c.status, "", "", RepOpt{.flags2 = c.flags2});
                       })});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    // Marker values: the success case must leave 0x77 standing, and the failures must replace it.
    g_s.last_status = 0x77;
    g_s.last_code = 0;
    EXPECT_EQ(cmd_ok(VHB_CMD_CLOSE, nullptr, 0, nullptr, 0, 1, 1, "CLOSE"), c.code);
    if (c.text) {
      EXPECT_STREQ(vhb_error(), c.text);
      EXPECT_EQ(g_s.last_status, c.status);
      EXPECT_EQ(g_s.last_status_is_nt, (c.flags2 & 0x4000) ? 1 : 0);
      // last_code is what the status table says, which can differ from the code returned.
      // BUFFER_OVERFLOW is a success there, yet cmd_ok reports it as VHSMB1C_E_PROTOCOL.
      EXPECT_EQ(g_s.last_code, vhb_status_code(c.status, (c.flags2 & 0x4000) != 0));
    } else {
      EXPECT_EQ(g_s.last_status, 0x77u) << "a success leaves the remembered status";
    }
    EXPECT_TRUE(peer.wait_done());
    vhb_sess_reset(&g_s);
  }
}

// A null reply stands for success: NT status 0 with code 0. The three fields start with other
// values, so each store can be seen.
TEST(RememberStatus, NullStoresSuccess) {
  g_s.last_status = 5;
  g_s.last_status_is_nt = 0;
  g_s.last_code = -3;
  vhb_remember_status(&g_s, nullptr);
  EXPECT_EQ(g_s.last_status, 0u);
  EXPECT_EQ(g_s.last_status_is_nt, 1);
  EXPECT_EQ(g_s.last_code, 0);
}

TEST(ReplyWords, NamesTheCommandAndWhatIsMissing) {
  // Header, WordCount 2, two words, ByteCount 0; then cut or with fewer words.
  const std::string hdr = std::string("\xffSMB", 4) + std::string(28, '\0');
  // 39 bytes in all. Cut to 36, the WordCount still promises two words, but only 3 of the 6 bytes
  // for the words and ByteCount are left.
  const std::string whole = hdr + std::string("\x02\x01\x00\x02\x00\x00\x00", 7);
  struct {
    std::string m;
    unsigned min_wc;
    int say_expected;
    int want;
    const char *text;
  } cases[] = {
      {whole, 2, 0, 0, ""},
      {hdr, 0, 0, VHSMB1C_E_PROTOCOL, "READ reply too short (32 bytes)"},
      {whole.substr(0, 36), 2, 0, VHSMB1C_E_PROTOCOL, "READ reply too short (36 bytes)"},
      {whole, 3, 0, VHSMB1C_E_PROTOCOL, "READ reply WordCount 2"},
      {whole, 34, 1, VHSMB1C_E_PROTOCOL, "READ reply WordCount 2 (34 expected)"},
  };
  for (auto &c : cases) {
    vhb_reply r{};
    // Taking the view succeeds even for the cut messages. That words are missing comes out only in
    // vhb_reply_words, which can name the command in its text.
    ASSERT_EQ(vhb_reply_view((const uint8_t *)c.m.data(), c.m.size(), &r), 0);
    // Empties the error text first, so that the good case also proves that a success writes none.
    vhb_set_error("%s", "");
    EXPECT_EQ(vhb_reply_words(&r, c.min_wc, "READ", c.say_expected), c.want) << c.text;
    EXPECT_STREQ(vhb_error(), c.text);
  }
}

}  // namespace
