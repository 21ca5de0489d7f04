// A connection broken by one failed exchange: time-outs, closes and refused
// replies (another MID or command, PENDING, no SMB1 header, a bad signature)
// make every later exchange fail at once without sending, the drop then
// sends no goodbye, a new connection recovers; an error status breaks nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

// The expected texts quote this number as "300 ms" and late() sleeps for twice as long, so a
// change here must be carried into those texts.
constexpr int kShortMs = 300;  // the time-out the failing exchanges run into
const char *const kLost = "the connection to the server was lost; connect again";

class Broken : public SessTest {};

// Drops the reply, so a test sees just the return code and vhb_error(). The scripted peer answers
// by its current step, whatever file id w holds.
int close_req() {
  static const unsigned char w[6] = {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  vhb_reply r{};
  return frame(VHB_CMD_CLOSE, w, sizeof w, nullptr, 0, 1, 1, &r);
}

// Bytes the peer should have read for the requests it saw.
size_t wire_bytes(const std::vector<Req> &reqs) {
  size_t n = 0;
  // The 4 is the length prefix in front of each message on the TCP stream, which q.m does not
  // hold: requests of 41 and 45 bytes count as 94.
  for (const Req &q : reqs) n += 4 + q.m.size();
  return n;
}

// neg, chal and logon, in this order, answer the three requests of vhb_sess_ensure, so the fourth
// entry in Seen is the first request after the logon.
PeerStep neg(Seen *s) {
  return On(s, [](const Req &q) { return neg_reply_ext(q); });
}
PeerStep chal(Seen *s) {
  return On(s, [](const Req &q) { return ss_challenge(q); });
}
PeerStep logon(Seen *s) {
  return On(s, [](const Req &q) { return ss_reply(q, 0, 0x0800, 0, ""); });
}
PeerStep ok(Seen *s) {
  return On(s, [](const Req &q) { return reply(q, 0, "", ""); });
}
// Answers only after the client gave up waiting: the late reply.
PeerStep late(Seen *s) {
  return On(s, [](const Req &q) {
    // The peer sleeps 600 ms against a client limit of 300 ms, so the client has given up before
    // this reply is written.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortMs));
    return reply(q, 0, "", "");
  });
}

struct BreakCase {
  const char *name;
  std::vector<PeerStep> answer;  // what the peer does with the one request
  bool signing;                  // the session signs (the replies here never do)
  int code;
  const char *text;  // the first failure's own words
};

// Each case runs one CLOSE that fails with its own code and text, a pause, then three more tries
// that must be refused with VHSMB1C_E_NOSESSION. The counters and the bytes the peer received then
// prove that one request left the client.
TEST_F(Broken, OneFailedExchangeEndsTheConnection) {
  Seen seen;
  auto with = [&](RepOpt o, uint32_t st = 0) {
    // The inner lambda copies o and st because it runs in the peer after with() has returned;
    // references to the parameters would dangle.
    return On(&seen, [o, st](const Req &q) { return reply(q, st, "", "", o); });
  };
  // The first request of a new connection has MID 1, so a reply with MID 9 cannot match it. The
  // reply without an SMB1 header is 4 + 60 = 64 bytes long, the length its text quotes.
  const BreakCase cases[] = {
      {"time-out, the reply comes late",
       {late(&seen)},
       false,
       VHSMB1C_E_NETWORK,
       "no reply within the time-out of 300 ms"},
      {"closed before the reply",
       {On(&seen, [](const Req &) { return std::string(); }), vhbtest::CloseNow()},
       false,
       VHSMB1C_E_NETWORK,
       "the server closed the connection"},
      {"reply with another MID",
       {with(RepOpt{.mid = 9})},
       false,
       VHSMB1C_E_PROTOCOL,
       "the reply mid 9 answers another request (1)"},
      {"reply to another command",
       {with(RepOpt{.cmd = 0x2E})},
       false,
       VHSMB1C_E_PROTOCOL,
       "the reply command 2e does not answer 04"},
      {"PENDING interim",
       {with(RepOpt{}, VHB_ST_PENDING)},
       false,
       VHSMB1C_E_PROTOCOL,
       "SMB1 has no async interim (PENDING status on the reply)"},
      {"not an SMB1 header",
       {On(&seen, [](const Req &) { return std::string("\xfeSMB", 4) + std::string(60, '\0'); })},
       false,
       VHSMB1C_E_PROTOCOL,
       "the reply is not an SMB1 header (64 bytes)"},
      {"unsigned reply on a signing session",
       {with(RepOpt{})},
       true,
       VHSMB1C_E_PROTOCOL,
       "the reply signature does not verify"},
  };
  for (const BreakCase &c : cases) {
    SCOPED_TRACE(c.name);
    // gtest already ran SetUp before the body and runs TearDown after it; the extra pair gives
    // each case its own start. An ASSERT that returns early skips the TearDown below, but not
    // gtest's own.
    SetUp();
    seen.clear();
    std::vector<PeerStep> script = {Accept()};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    // The peer has to keep reading after the failure: a further request would then show up in
    // received(0), though not in seen.
    if (script.back().kind != PeerStep::kClose) script.push_back(vhbtest::ReadUntilClose());
    LoopbackPeer peer(script);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    g_s.timeout_ms = kShortMs;
    if (c.signing) {
      // No logon took place; the fields are set by hand to put the session into its signing state
      // before the unsigned reply arrives.
      g_s.authenticated = 1;
      g_s.signing_on = 1;
      g_s.extsec = 1;
      g_s.sign_seq = 2;
      memset(g_s.session_key, 0x5A, sizeof g_s.session_key);
    }
    EXPECT_EQ(close_req(), c.code);
    EXPECT_STREQ(vhb_error(), c.text) << "the first failure says what happened";
    EXPECT_EQ(g_s.broken, 1);
    // Taken after the first failure, to show that the refused attempts use up no frame, MID or
    // signing number.
    const long long frames = g_s.frames_sent, mid = g_s.next_mid;
    const unsigned seq = g_s.sign_seq;

    // The late reply (where there is one) has arrived by now; it must not
    // answer anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortMs));
    // Twice, because a refusal must not clear the mark and let the next request through.
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(close_req(), VHSMB1C_E_NOSESSION);
      EXPECT_STREQ(vhb_error(), kLost);
    }
    EXPECT_EQ(cmd_ok(VHB_CMD_CLOSE, nullptr, 0, nullptr, 0, 1, 1, "CLOSE"), VHSMB1C_E_NOSESSION);
    EXPECT_EQ(g_s.frames_sent, frames) << "nothing more was sent";
    EXPECT_EQ(g_s.next_mid, mid);
    EXPECT_EQ(g_s.sign_seq, seq);
    // Comes before wait_done(): the peer's last step waits for the client to close, which the
    // reset does.
    vhb_sess_reset(&g_s);
    EXPECT_EQ(g_s.broken, 0) << "a reset clears the mark";
    ASSERT_TRUE(peer.wait_done());
    EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
    ASSERT_EQ(seen.all().size(), 1u);
    EXPECT_EQ(peer.received(0).size(), wire_bytes(seen.all())) << "one request on the wire";
    TearDown();
  }
}

// An error status is a proper answer. The CLOSE fails with the mapped code and text, and the same
// connection must then carry a second CLOSE to success.
TEST_F(Broken, ErrorStatusesAreOrdinaryFailures) {
  // The flags2 value tells how to read the status: 0xC801 has the NT status bit 0x4000, 0x0001 has
  // not. So 0x00020001 splits into class 1 (low byte) and code 2 (high half).
  struct {
    uint32_t status;
    unsigned flags2;
    int code;
    const char *text;
  } cases[] = {
      {0xC0000034u, 0xC801, VHSMB1C_E_NOTFOUND, "CLOSE: OBJECT_NAME_NOT_FOUND"},
      {0xC0000022u, 0xC801, VHSMB1C_E_AUTH, "CLOSE: ACCESS_DENIED"},
      {0x00020001u, 0x0001, VHSMB1C_E_NOTFOUND, "CLOSE: ERRbadfile"},  // ERRDOS/ERRbadfile
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    Seen seen;
    LoopbackPeer peer(
        {Accept(),
         On(&seen,
            [&](const Req &q) { return reply(q, c.status, "", "", RepOpt{.flags2 = c.flags2}); }),
         ok(&seen), vhbtest::ReadUntilClose()});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    connect_to(peer.port());
    EXPECT_EQ(cmd_ok(VHB_CMD_CLOSE, nullptr, 0, nullptr, 0, 1, 1, "CLOSE"), c.code);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(g_s.broken, 0);
    EXPECT_EQ(cmd_ok(VHB_CMD_CLOSE, nullptr, 0, nullptr, 0, 1, 1, "CLOSE"), 0) << vhb_error();
    vhb_sess_reset(&g_s);
    ASSERT_TRUE(peer.wait_done());
    EXPECT_EQ(seen.all().size(), 2u) << "the second request went out";
  }
}

TEST_F(Broken, DropAfterABrokenExchangeSendsNothing) {
  Seen seen;
  LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), logon(&seen),
                     On(&seen, [](const Req &) { return std::string(); }),
                     vhbtest::ReadUntilClose(10000)});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  // Planted without a TREE_CONNECT on the wire, and with slot 1 left free, so the drop has to
  // clear entries on both sides of a gap.
  g_s.trees[0] = {0x0021, "media", 1};
  g_s.trees[2] = {0x0023, "docs", 1};
  g_s.n_trees = 2;
  g_s.timeout_ms = kShortMs;
  EXPECT_EQ(close_req(), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "no reply within the time-out of 300 ms");
  const long long frames = g_s.frames_sent;
  vhb_sess_drop(&g_s);
  EXPECT_STREQ(vhb_error(), "no reply within the time-out of 300 ms") << "the drop adds no failure";
  EXPECT_EQ(g_s.frames_sent, frames);
  EXPECT_EQ(g_s.io.connect, nullptr);
  EXPECT_EQ(g_s.authenticated, 0);
  EXPECT_EQ(g_s.broken, 0);
  EXPECT_EQ(g_s.trees[0].used + g_s.trees[2].used, 0);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  const auto reqs = seen.all();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(peer.received(0).size(), wire_bytes(reqs)) << "no LOGOFF, no TREE_DISCONNECT";
  // An SMB1 message opens with 0xFF "SMB" and the command byte, so these five bytes would be found
  // if a LOGOFF (0x74) or, below, a TREE_DISCONNECT (0x71) had been written.
  EXPECT_EQ(peer.received(0).find(std::string("\xffSMB\x74", 5)), std::string::npos);
  EXPECT_EQ(peer.received(0).find(std::string("\xffSMB\x71", 5)), std::string::npos);
}

// The session still works when the drop starts, so it does begin its goodbyes. The peer reads the
// one for slot 1 and closes; the one for slot 5 and the LOGOFF must then stay unsent.
TEST_F(Broken, DropStopsAtTheFirstGoodbyeThatFails) {
  Seen seen;
  LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), logon(&seen),
                     On(&seen, [](const Req &) { return std::string(); }), vhbtest::CloseNow()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  g_s.trees[1] = {0x0031, "a", 1};
  g_s.trees[5] = {0x0035, "b", 1};
  g_s.n_trees = 2;
  const long long frames = g_s.frames_sent;
  vhb_sess_drop(&g_s);
  EXPECT_STREQ(vhb_error(), "the server closed the connection") << "the failure's own words stay";
  EXPECT_EQ(g_s.frames_sent, frames + 1) << "one TREE_DISCONNECT, then nothing";
  EXPECT_EQ(g_s.io.connect, nullptr);
  EXPECT_EQ(g_s.broken, 0);
  ASSERT_TRUE(peer.wait_done());
  const auto reqs = seen.all();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].cmd(), (unsigned)VHB_CMD_TREE_DISCONNECT);
  EXPECT_EQ(reqs[3].tid(), 0x0031u);
}

TEST_F(Broken, EnsureRefusesABrokenSessionAndAFreshConnectionRecovers) {
  Seen seen;
  // Two connections in one script: the first ends when the client drops it, and the second answers
  // a whole new logon and one CLOSE.
  LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), logon(&seen), late(&seen),
                     vhbtest::ReadUntilClose(), Accept(), neg(&seen), chal(&seen), logon(&seen),
                     ok(&seen), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  g_s.timeout_ms = kShortMs;
  EXPECT_EQ(close_req(), VHSMB1C_E_NETWORK);
  const long long frames = g_s.frames_sent;
  // The logon mark survives the failure, so ensure must look at broken too and not take
  // authenticated = 1 for a usable session.
  EXPECT_EQ(g_s.authenticated, 1);
  // Let the late reply arrive, as it would on a slow server.
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kShortMs));
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_NOSESSION) << "logged on, but not up";
  EXPECT_STREQ(vhb_error(), kLost);
  EXPECT_EQ(g_s.frames_sent, frames);

  // What a new connect does: drop, rebuild the transport, ensure.
  vhb_sess_drop(&g_s);
  g_s.timeout_ms = 3000;
  // The drop leaves io.connect null, so the transport has to be set up again before ensure can
  // connect.
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  EXPECT_EQ(close_req(), 0) << vhb_error();
  vhb_sess_reset(&g_s);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_TRUE(peer.saw_close(0));
  EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
  const auto reqs = seen.all();
  // Each connection saw three logon requests and one CLOSE. The second logon took MIDs 1 to 3,
  // hence 4 for its CLOSE; numbering carried on from the first connection would give 8.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[7].cmd(), (unsigned)VHB_CMD_CLOSE);
  EXPECT_EQ(reqs[7].mid(), 4u) << "the new connection numbers its requests afresh";
}

}  // namespace
