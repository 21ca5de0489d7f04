// Session establishment and teardown: vhb_sess_ensure's connect, negotiate
// and logon with exactly one fresh connection for a refused anonymous
// identity (counted by the peer's accepts), nothing sent once logged on,
// the failures' texts, one deadline for each reply of the logon, the reset
// after a failed logon, the drop's TREE_DISCONNECTs and LOGOFF, and the
// transport built for each mode.
#include <gtest/gtest.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

// Adds nothing to SessTest. The tests here all work on the one global session g_s, so a test that
// loops over cases has to bring it back to a known state between them.
class Ensure : public SessTest {};

// The step keeps the Seen pointer and writes to it while the peer runs, which is why each test
// declares its Seen before its LoopbackPeer: the record is then destroyed after the peer.
PeerStep neg(Seen *s) {
  return On(s, [](const Req &q) { return neg_reply_ext(q); });
}
PeerStep chal(Seen *s) {
  return On(s, [](const Req &q) { return ss_challenge(q); });
}
// The answer to the second logon leg that makes vhb_sess_ensure return VHSMB1C_E_AUTH. That
// refusal is what allows a second connection for the anonymous identity.
PeerStep refuse(Seen *s) {
  return On(s, [](const Req &q) { return ss_reply(q, VHB_ST_LOGON_FAILURE, 0, 0, ""); });
}
// The UID 0x0800 given here is the one the drop tests expect on the TREE_DISCONNECT and LOGOFF
// requests. An action of 1 comes back as g_s.guest_session.
PeerStep accept_logon(Seen *s, unsigned action = 0) {
  return On(s, [action](const Req &q) { return ss_reply(q, 0, 0x0800, action, ""); });
}

int count(const std::vector<Req> &reqs, unsigned cmd) {
  int n = 0;
  for (const Req &q : reqs) n += q.cmd() == cmd;
  return n;
}

// The two cases differ in the last reply alone. Either way the peer must see two connections, so a
// second refusal is final and does not start a third attempt.
TEST_F(Ensure, RefusedAnonymousIdentityGetsOneFreshConnection) {
  struct {
    const char *name;
    bool second_accepts;
    int rc;
  } cases[] = {{"second attempt accepted", true, 0},
               {"second attempt refused", false, VHSMB1C_E_AUTH}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // gtest runs SetUp and TearDown once for the whole test, so each case calls them by hand to
    // start from a fresh session. The framework's own calls still come on top, so both must bear
    // being repeated.
    SetUp();
    Seen seen;
    // ReadUntilClose stands before the second Accept, so the refused connection has to be closed
    // by the client before the script moves on to the fresh one.
    std::vector<PeerStep> s = {
        Accept(), neg(&seen), chal(&seen), refuse(&seen), vhbtest::ReadUntilClose(),
        Accept(), neg(&seen), chal(&seen)};
    s.push_back(c.second_accepts ? accept_logon(&seen, 1) : refuse(&seen));
    s.push_back(vhbtest::ReadUntilClose());
    LoopbackPeer peer(s);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    aim(peer.port(), Identity{"", "", ""});
    EXPECT_EQ(vhb_sess_ensure(&g_s), c.rc) << vhb_error();
    if (c.rc == 0) {
      EXPECT_EQ(g_s.authenticated, 1);
      EXPECT_EQ(g_s.guest_session, 1);
    } else {
      // The text is read after the failed session was reset, so the reset must leave the error
      // text alone.
      EXPECT_STREQ(vhb_error(), "SESSION_SETUP: LOGON_FAILURE");
      EXPECT_EQ(g_s.io.connect, nullptr) << "the session was reset";
    }
    // Closes the accepted session's socket. The script's last step reads until that close, and
    // wait_done below depends on it.
    vhb_sess_reset(&g_s);
    ASSERT_TRUE(peer.wait_done());
    EXPECT_TRUE(peer.saw_close(0)) << "the refused connection was closed";
    EXPECT_EQ(peer.accepted(), 2) << "exactly one reconnect";
    EXPECT_EQ(count(seen.all(), VHB_CMD_NEGOTIATE), 2);
    // Two legs for each connection, one answered by the challenge and one by the verdict, so 2 x 2
    // = 4 SESSION_SETUPs against 2 NEGOTIATEs.
    EXPECT_EQ(count(seen.all(), VHB_CMD_SESSION_SETUP_ANDX), 4);
    // gtest evaluates the streamed part only when the check fails, and then the list has a first
    // element to show.
    EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
    TearDown();
  }
}

// The same refusal as above with aim's default identity. The script has a single Accept, and
// accepted() staying at 1 shows that no second connection was tried.
TEST_F(Ensure, RefusedNamedIdentityIsNotRetried) {
  Seen seen;
  LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), refuse(&seen), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhb_error(), "SESSION_SETUP: LOGON_FAILURE");
  EXPECT_EQ(g_s.io.connect, nullptr);
  EXPECT_EQ(g_s.authenticated, 0);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  EXPECT_EQ(peer.accepted(), 1);
}

// The first leg is answered with MORE_PROCESSING but not with the message ss_challenge would
// build. This ends as a protocol failure, not a refusal, so being anonymous does not by itself
// earn a retry.
TEST_F(Ensure, AnonymousProtocolFailureIsNotRetried) {
  Seen seen;
  LoopbackPeer peer(
      {Accept(), neg(&seen),
       On(&seen, [](const Req &q) { return ss_reply(q, VHB_ST_MORE_PROCESSING, 1, 0, ""); }),
       vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port(), Identity{"", "", ""});
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_PROTOCOL);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(Ensure, LoggedOnSessionSendsNothing) {
  Seen seen;
  LoopbackPeer peer(
      {Accept(), neg(&seen), chal(&seen), accept_logon(&seen), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  EXPECT_EQ(g_s.connected, 1);
  EXPECT_EQ(g_s.negotiated, 1);
  EXPECT_EQ(g_s.authenticated, 1);
  const long long sent = g_s.frames_sent;
  // One NEGOTIATE and two SESSION_SETUP legs. The two further calls of vhb_sess_ensure below must
  // leave this count as it is.
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(vhb_sess_ensure(&g_s), 0);
  EXPECT_EQ(vhb_sess_ensure(&g_s), 0);
  EXPECT_EQ(g_s.frames_sent, sent);
  // A reset closes the connection without a LOGOFF, unlike vhb_sess_drop, so the byte count below
  // covers the logon requests and nothing else.
  vhb_sess_reset(&g_s);
  ASSERT_TRUE(peer.wait_done());
  size_t want = 0;
  // q.m is the bare message. On the wire each one follows a 4-byte length header, which has to be
  // added to match the raw bytes received.
  for (const Req &q : seen.all()) want += 4 + q.m.size();
  EXPECT_EQ(peer.received(0).size(), want) << "no bytes after the logon";
}

// Every exchange of the logon has one deadline for its whole reply: a reply
// dripped in small pieces, or held back behind keep-alives, fails once the
// time-out has passed, however short each wait between the pieces.
TEST_F(Ensure, EachExchangeOfTheLogonHasOneDeadline) {
  // Sleeps 100 ms before each piece. The 104-byte frame in tens makes 11 pieces and about 1100 ms,
  // and the 32 bytes of keep-alives in fours make 8 pieces and about 800 ms. No single wait
  // reaches the 300 ms time-out, but the sum does.
  auto drip = [](const std::string &bytes, size_t n) {
    std::vector<PeerStep> v;
    for (size_t i = 0; i < bytes.size(); i += n) {
      v.push_back(vhbtest::Sleep(100));
      v.push_back(vhbtest::Send(bytes.substr(i, n)));
    }
    return v;
  };
  // The explicit length 4 is needed because the string holds zero bytes, at which a plain C string
  // would end.
  std::string keepalives;
  for (int i = 0; i < 8; i++) keepalives += std::string("\x85\0\0\0", 4);
  // The length byte 0x64 is 100, the size of the filler behind it. The filler is not a valid
  // reply, but no case delivers the whole frame in time, so its content is not judged.
  const std::string frame = std::string("\0\0\0\x64", 4) + std::string(100, 'x');
  struct {
    const char *name;
    bool after_negotiate;  // the NEGOTIATE is answered, the first logon leg is not
    std::vector<PeerStep> answer;
    const char *text;
  } cases[] = {
      {"the NEGOTIATE reply dripped", false, drip(frame, 10),
       "no reply within the time-out of 300 ms"},
      {"keep-alives before the challenge", true, drip(keepalives, 4),
       "no reply within the time-out of 300 ms"},
      {"the challenge cut by a close",
       true,
       {vhbtest::Send(frame.substr(0, 50)), vhbtest::CloseNow()},
       "the server closed the connection"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Seen seen;
    std::vector<PeerStep> s = {Accept()};
    if (c.after_negotiate) s.push_back(neg(&seen));
    // Records the request but supplies no reply of its own. The bytes the client gets come from
    // the steps in c.answer that follow.
    s.push_back(On(&seen, [](const Req &) { return std::string(); }));
    s.insert(s.end(), c.answer.begin(), c.answer.end());
    // Keeps the connection open after the last dripped piece, so those cases can fail by the
    // time-out alone and not by a close.
    s.push_back(vhbtest::Hold());
    LoopbackPeer peer(s);
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    aim(peer.port());
    // Lies between one 100 ms pause and the 800 or 1100 ms of a whole dripped reply. A time-out
    // restarted at each piece would let the drip go on past it, and the checks below would fail.
    g_s.timeout_ms = 300;
    EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_NETWORK);
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(g_s.authenticated, 0);
    EXPECT_EQ(g_s.io.connect, nullptr) << "the session was reset";
    // The exchange that timed out is the last one: NEGOTIATE alone, or NEGOTIATE and the first
    // logon leg. Nothing is sent again.
    EXPECT_EQ(seen.all().size(), c.after_negotiate ? 2u : 1u);
    TearDown();
  }
}

// No aim here, so no transport is installed and the call fails before it tries to connect.
TEST_F(Ensure, WithoutTransportNothingIsSent) {
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhb_error(), "not connected");
  EXPECT_EQ(g_s.frames_sent, 0);
}

TEST_F(Ensure, ConnectFailureKeepsTheTransport) {
  vhbtest::RefusingPort port;
  ASSERT_GT(port.port(), 0);
  aim(port.port());
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_NETWORK);
  // The part in parentheses is the reason for the failure. Its wording is not fixed here, so only
  // the text up to the opening bracket and the closing one are compared.
  const std::string want = "cannot connect to 127.0.0.1:" + std::to_string(port.port()) + " (";
  EXPECT_EQ(std::string(vhb_error()).substr(0, want.size()), want) << vhb_error();
  EXPECT_EQ(std::string(vhb_error()).back(), ')');
  // Failures after the connection is up reset the session and clear io. A failed connect leaves
  // the transport in place with connected at 0.
  EXPECT_NE(g_s.io.connect, nullptr) << "installed, unconnected";
  EXPECT_EQ(g_s.connected, 0);
}

// ACCESS_DENIED on the NEGOTIATE gives the same VHSMB1C_E_AUTH as a refused logon. The retry
// therefore cannot hang on the code alone: it belongs to the logon stage, and here one connection
// is all.
TEST_F(Ensure, NegotiateFailureResetsEvenForAnonymous) {
  Seen seen;
  LoopbackPeer peer({Accept(),
                     On(&seen, [](const Req &q) { return reply(q, 0xC0000022u, "", ""); }),
                     vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port(), Identity{"", "", ""});
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhb_error(), "NEGOTIATE: ACCESS_DENIED");
  EXPECT_EQ(g_s.io.connect, nullptr);
  EXPECT_EQ(g_s.connected, 0);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(Ensure, DropDisconnectsTreesInSlotOrderThenLogsOff) {
  Seen seen;
  auto ok = [](const Req &q) { return reply(q, 0, "", ""); };
  LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), accept_logon(&seen), On(&seen, ok),
                     On(&seen, ok), On(&seen, ok), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  // The trees are written straight into the table without a TREE_CONNECT, leaving gaps in slots 0,
  // 2 and 3. The drop has to walk all slots and skip the unused ones.
  g_s.trees[1] = {0x0011, "b", 1};
  g_s.trees[4] = {0x0044, "e", 1};
  // An open handle gets no CLOSE of its own: the peer sees 3 logon requests, 2 TREE_DISCONNECTs
  // and 1 LOGOFF, six in all. The slot is just cleared.
  g_s.handles[3].used = 1;
  g_s.n_trees = 2;
  vhb_sess_drop(&g_s);
  EXPECT_EQ(g_s.io.connect, nullptr);
  EXPECT_EQ(g_s.authenticated, 0);
  EXPECT_EQ(g_s.trees[1].used + g_s.trees[4].used + g_s.handles[3].used, 0);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  auto reqs = seen.all();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].cmd(), (unsigned)VHB_CMD_TREE_DISCONNECT);
  EXPECT_EQ(reqs[3].tid(), 0x0011u);
  EXPECT_EQ(reqs[3].uid(), 0x0800u) << "under the UID of the logon";
  EXPECT_EQ(reqs[4].cmd(), (unsigned)VHB_CMD_TREE_DISCONNECT);
  EXPECT_EQ(reqs[4].tid(), 0x0044u);
  EXPECT_EQ(reqs[4].uid(), 0x0800u);
  EXPECT_EQ(reqs[5].cmd(), (unsigned)VHB_CMD_LOGOFF_ANDX) << "the logoff comes last";
  EXPECT_EQ(reqs[5].tid(), 0u);
  EXPECT_EQ(reqs[5].uid(), 0x0800u);
  EXPECT_EQ(reqs[5].words(), std::string("\xFF\x00\x00\x00", 4)) << "the AndX words, no chain";
  EXPECT_EQ(reqs[5].bc(), 0u);
}

// WordCount counts 2-byte words, so the first case's 2 bytes make 1 word where an AndX block needs
// 2. The second has both words, but its first byte names a further command instead of 0xFF.
TEST_F(Ensure, DropRecordsALogoffReplyOfTheWrongShapeAndGoesOn) {
  // Half an AndX block, then one that chains another command: each is
  // named, and the session goes either way.
  const struct {
    std::string words;
    const char *text;
  } cases[] = {
      {std::string("\xFF\x00", 2), "LOGOFF reply WordCount 1 (2 expected)"},
      {std::string("\x75\x00\x00\x00", 4), "LOGOFF reply chains command 0x75"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Seen seen;
    const std::string words = c.words;
    LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), accept_logon(&seen),
                       On(&seen, [words](const Req &q) { return reply(q, 0, words, ""); }),
                       vhbtest::ReadUntilClose()});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    aim(peer.port());
    ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
    vhb_sess_drop(&g_s);
    // The error text is how a failed logoff shows here. It must outlive the teardown that
    // vhb_sess_drop still completes.
    EXPECT_STREQ(vhb_error(), c.text);
    EXPECT_EQ(g_s.io.connect, nullptr);
    EXPECT_EQ(g_s.authenticated, 0);
    ASSERT_TRUE(peer.wait_done());
    EXPECT_EQ(seen.all().back().cmd(), (unsigned)VHB_CMD_LOGOFF_ANDX);
  }
}

TEST_F(Ensure, DropRecordsARefusedLogoffAndGoesOn) {
  Seen seen;
  LoopbackPeer peer({Accept(), neg(&seen), chal(&seen), accept_logon(&seen),
                     On(&seen, [](const Req &q) { return reply(q, 0xC0000203u, "", ""); }),
                     vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port());
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  vhb_sess_drop(&g_s);
  EXPECT_STREQ(vhb_error(), "LOGOFF: USER_SESSION_DELETED");
  // The status of the refused LOGOFF is still there after the teardown, so the session's reset
  // must not clear last_status.
  EXPECT_EQ(g_s.last_status, 0xC0000203u);
  EXPECT_EQ(g_s.io.connect, nullptr);
  ASSERT_TRUE(peer.wait_done());
}

// No server is needed: the fields are set by hand to values that tell kept from cleared. What
// belongs to one logon (UID, MID, key, challenge, listing) goes, while the negotiated values and
// running counters stay.
TEST_F(Ensure, ResetKeepsServerFieldsAndCounters) {
  g_s.flags2 = 0x4801;
  g_s.signing_on = 1;
  g_s.sign_seq = 12;
  g_s.frames_sent = 9;
  g_s.max_buffer = 4096;
  g_s.n_shares = 3;
  g_s.uid = 5;
  g_s.next_mid = 77;
  g_s.authenticated = 1;
  memset(g_s.session_key, 0x33, 16);
  g_s.have_challenge = 1;
  // Builds a listing of one entry and hands it to the session, so that the reset has item and name
  // buffers to drop. The test frees none of them itself.
  vhb_listing_draft q{};
  vhb_listing_feed("a", 1, 0, 0, 0x80, &q);
  q.list.made = 1;
  vhb_listing_set(&g_s, &q.list);
  g_s.list.json = static_cast<char *>(malloc(8));
  vhb_sess_reset(&g_s);
  EXPECT_EQ(g_s.flags2, 0x4801u);
  EXPECT_EQ(g_s.signing_on, 1);
  EXPECT_EQ(g_s.sign_seq, 12u);
  EXPECT_EQ(g_s.frames_sent, 9);
  EXPECT_EQ(g_s.max_buffer, 4096u);
  EXPECT_EQ(g_s.n_shares, 3);
  EXPECT_EQ(g_s.uid, 0u);
  // Zero means that no MID was used yet; the next request then carries MID 1.
  EXPECT_EQ(g_s.next_mid, 0);
  EXPECT_EQ(g_s.authenticated, 0);
  EXPECT_EQ(g_s.have_challenge, 0);
  EXPECT_EQ(g_s.list.json, nullptr);
  EXPECT_EQ(g_s.list.items.p, nullptr) << "the listing's records go too";
  EXPECT_EQ(g_s.list.names.p, nullptr);
  EXPECT_EQ(g_s.list.made, 0);
  EXPECT_EQ(std::string((char *)g_s.session_key, 16), std::string(16, '\0'));
}

// An io table without callbacks is refused with VHSMB1C_E_ARG and nothing is installed, while a
// mode number outside the named ones still yields a working transport.
TEST_F(Ensure, RebuildInstallsTheModesTransport) {
  static const velkanor_io none{};
  struct {
    int mode;
    const velkanor_io *io;
    int rc;
    bool installed;
  } cases[] = {
      {VHB_MODE_SOCK, nullptr, 0, true},
      {7, nullptr, 0, true},  // unknown modes get sockets
      {VHB_MODE_IO, &none, VHSMB1C_E_ARG, false},
      {VHB_MODE_IO, vhb_canned_socket(), 0, true},
      {VHB_MODE_FAKE, nullptr, 0, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.mode);
    g_s.mode = c.mode;
    g_s.fake_link = vhb_fake_link_io;
    g_s.host_io = c.io;
    EXPECT_EQ(vhb_transport_rebuild(&g_s), c.rc);
    EXPECT_EQ(g_s.io.connect != nullptr, c.installed);
    // Called with the first transport still in place, so it must give the same result when there
    // is something to replace.
    EXPECT_EQ(vhb_transport_rebuild(&g_s), c.rc) << "a second build replaces the first";
    vhb_sess_reset(&g_s);
  }
  // g_s outlives this test, so the mode and the host's table are put back for the tests that
  // follow.
  g_s.mode = VHB_MODE_SOCK;
  g_s.host_io = nullptr;
}

}  // namespace
