// SESSION_SETUP against scripted servers: the extended logon's legs (NTLM
// NEGOTIATE in a NegTokenInit, AUTHENTICATE answering the CHALLENGE, the UID
// of an interim carried on), the six-leg limit, the non-extended logon's
// request, strings that follow Flags2, the proof of a named account with an
// empty password, and the refusals: DOS status, interim without token,
// success-like warnings and replies too short.
#include <gtest/gtest.h>

#include <functional>

#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

using Make = std::function<std::string(const Req &)>;

// Fixture that runs negotiation and the logon against a scripted server on a loopback port. Each
// test builds a list of reply makers, run plays them in order, and the requests the client sent
// are kept in seen_ for the assertions. The session under test is the global g_s, so a test that
// logs on twice has to renew the fixture in between, or state from the first logon would reach the
// second.
class Logon : public SessTest {
 protected:
  // NEGOTIATE answered by neg, then one SESSION_SETUP per entry of legs;
  // do_negotiate and do_session_setup run directly.
  int run(Make neg, std::vector<Make> legs, Identity id = {}) {
    // One test may call run several times, and setups() must then see only the latest exchange.
    seen_.clear();
    std::vector<PeerStep> script = {Accept(), On(&seen_, neg)};
    // The script is strictly ordered: the n-th SESSION_SETUP gets the n-th entry of legs, whatever
    // it contains.
    for (auto &m : legs) script.push_back(On(&seen_, m));
    script.push_back(vhbtest::ReadUntilClose());
    LoopbackPeer peer(script);
    // No socket to listen on is reported as a test failure, and the 1 returned keeps callers that
    // expect 0 from going on.
    if (!peer.listening()) {
      ADD_FAILURE() << peer.why_not();
      return 1;
    }
    // Settings a test makes in g_s before run, such as no_extsec, have to be in place here, since
    // the negotiation below already reads them.
    connect_to(peer.port(), id);
    int rc = vhb_negotiate(&g_s);
    EXPECT_EQ(rc, 0) << vhb_error();
    if (rc == 0) rc = vhb_session_setup(&g_s);
    // The error text is copied before the reset and the checks below, so that tests compare the
    // logon's own message.
    err_ = vhb_error();
    vhb_sess_reset(&g_s);  // the peer's last step waits for the close
    EXPECT_TRUE(peer.wait_done());
    // Nothing beyond the scripted requests reached the server.
    size_t want = 0;
    // Each message travels behind a 4-byte length prefix that Req leaves out, hence 4 + size. A
    // request sent after the last scripted reply would be missing from seen_ but present in the
    // received bytes, and the totals would differ.
    for (const Req &q : seen_.all()) want += 4 + q.m.size();
    EXPECT_EQ(peer.received(0).size(), want);
    return rc;
  }
  // Picks the SESSION_SETUP requests in the order sent, leaving out the NEGOTIATE that seen_ also
  // holds; entry 0 is therefore leg 1.
  std::vector<Req> setups() {
    std::vector<Req> out;
    for (const Req &q : seen_.all())
      if (q.cmd() == VHB_CMD_SESSION_SETUP_ANDX) out.push_back(q);
    return out;
  }
  Seen seen_;
  std::string err_;
};

// This maker and the ones below capture their arguments by value, because the lambda runs later,
// when the peer answers, and the arguments are gone by then.
Make ext_neg(NegOpt o = {}) {
  return [o](const Req &q) { return neg_reply_ext(q, o); };
}
Make nonext_neg(NegOpt o = {}) {
  return [o](const Req &q) { return neg_reply_nonext(q, o); };
}
// An interim reply with the NTLM CHALLENGE; the client has to use its uid in the next leg, so
// tests pass distinct values to see it carried on.
Make challenge(unsigned uid = 0x0800) {
  return [uid](const Req &q) { return ss_challenge(q, uid); };
}
// The final success. Action carries the guest bit, and ext selects the reply form: with a closing
// token for the extended logon, without one for the other.
Make done(unsigned uid = 0x0800, unsigned action = 0, bool ext = true) {
  return [=](const Req &q) {
    return ss_reply(q, 0, uid, action,
                    ext ? std::string("\xa1\x07\x30\x05\xa0\x03\x0a\x01\x00", 9) : "", ext);
  };
}

TEST_F(Logon, ExtendedTakesTwoLegs) {
  // The trace goes to stderr, so the variable is set and the capture started before the logon.
  // Both are undone before the first assertion that can leave the test, or later tests would run
  // with tracing on.
  setenv("VHSMB1C_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  const int rc = run(ext_neg(), {challenge(0x0801), done(0x0801)});
  const std::string trace = testing::internal::GetCapturedStderr();
  unsetenv("VHSMB1C_TRACE");
  ASSERT_EQ(rc, 0) << err_;
  auto ss = setups();
  ASSERT_EQ(ss.size(), 2u);

  // Leg 1: NTLM NEGOTIATE in a NegTokenInit, UID 0, 12 words.
  EXPECT_EQ(ss[0].uid(), 0u);
  EXPECT_EQ(ss[0].wc(), 12u);
  // 0xC801 is UNICODE 0x8000, NT status 0x4000, extended security 0x0800 and long names 0x0001;
  // other tests here expect the same value less one of these bits.
  EXPECT_EQ(ss[0].flags2(), 0xC801u);
  EXPECT_EQ(ss[0].sig(), std::string(8, '\0'));
  const std::string w0 = ss[0].words();
  EXPECT_EQ(w0.substr(0, 4), std::string("\xff\x00\x00\x00", 4));
  // The words at 4, 6 and 8 are MaxBufferSize, MaxMpxCount and VcNumber. In this 12-word form the
  // blob length is at 14 and the capabilities at 20; the 13-word form has the latter at 22.
  EXPECT_EQ(rd16(w0, 4), 0x4104u);
  EXPECT_EQ(rd16(w0, 6), 2u);
  EXPECT_EQ(rd16(w0, 8), 1u);
  // EXTENDED_SECURITY, LARGE_READX, NT_FIND, STATUS32, NT_SMBS, UNICODE; not
  // DFS (0x1000), which would ask the server for DFS path names.
  EXPECT_EQ(rd32(w0, 20), 0x80004254u);
  EXPECT_EQ(rd32(ss[1].words(), 20), 0x80004254u);
  // The blob length splits the byte area: the token fills the first blob0 bytes, and the native
  // names come after it.
  const unsigned blob0 = rd16(w0, 14);
  const std::string b0 = ss[0].bytes();
  ASSERT_GE(b0.size(), blob0);
  EXPECT_EQ((uint8_t)b0[0], 0x60) << "a GSS-API InitialContextToken";
  const std::string t1 = find_ntlm(b0.substr(0, blob0));
  // 32 bytes are the fixed part of a NEGOTIATE message alone, with no domain or workstation text
  // behind it.
  ASSERT_EQ(t1.size(), 32u);
  EXPECT_EQ(rd32(t1, 8), 1u);
  // The native names follow as UTF-16, starting at an even offset of the message.
  const size_t names = ss[0].bytes_off() + blob0;
  const size_t at = ss[0].m.find(utf16("VELKANORHAVEN"), names);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(at % 2, 0u);
  // At most one pad byte may stand between the blob and the names, just enough to reach an even
  // offset.
  EXPECT_LE(at - names, 1u);
  EXPECT_EQ(ss[0].m.substr(at), utf16("VELKANORHAVEN") + std::string(2, '\0') + utf16("vhsmb1c") +
                                    std::string(2, '\0'));

  // Leg 2: the interim's UID, an AUTHENTICATE for the identity.
  EXPECT_EQ(ss[1].uid(), 0x0801u) << "the UID of the interim reply is carried into the next leg";
  const std::string t3 = find_ntlm(ss[1].bytes());
  // The fixed fields must be there before ntlm_field follows the length and offset pairs at 20 (NT
  // response), 28 (domain) and 36 (user).
  ASSERT_GE(t3.size(), 64u);
  EXPECT_EQ(rd32(t3, 8), 3u);
  EXPECT_EQ(ntlm_field(t3, 28), utf16("WORKGROUP"));
  EXPECT_EQ(ntlm_field(t3, 36), utf16("alice"));
  // An NTLMv2 response is a 16-byte proof followed by its blob, so a length of 16 or less would
  // mean that the blob is missing.
  EXPECT_GT(ntlm_field(t3, 20).size(), 16u) << "an NTLMv2 response";

  // The trace prints the UID in decimal: 2049 is 0x0801, the one the challenge gave.
  EXPECT_NE(trace.find("[ss1] wc=4 uid_read=2049\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("[ss] uid=2049 guest=0 extsec=1 legs=2 signing=0\n"), std::string::npos)
      << trace;
}

TEST_F(Logon, SessionStateAfterSuccess) {
  // Done without run, which resets the session before it returns; here the state is read while the
  // session still stands. The script has no closing step for the same reason: wait_done must
  // finish with the connection open.
  std::vector<PeerStep> script = {Accept(), On(&seen_, ext_neg()), On(&seen_, challenge(0x0900)),
                                  On(&seen_, done(0x0900, 1))};
  LoopbackPeer peer(script);
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  connect_to(peer.port());
  ASSERT_EQ(vhb_negotiate(&g_s), 0) << vhb_error();
  ASSERT_EQ(vhb_session_setup(&g_s), 0) << vhb_error();
  EXPECT_EQ(g_s.authenticated, 1);
  EXPECT_EQ(g_s.uid, 0x0900u);
  EXPECT_EQ(g_s.guest_session, 1) << "Action bit 0";
  EXPECT_EQ(g_s.sign_seq, 2u);
  EXPECT_NE(std::string((char *)g_s.session_key, 16), std::string(16, '\0'));
  EXPECT_TRUE(peer.wait_done());
}

TEST_F(Logon, EndlessChallengesStopAfterSixLegs) {
  // Six challenges are scripted, so the sixth request is still answered and the client itself has
  // to give up. A seventh would be caught by run's byte count.
  std::vector<Make> legs(6, challenge());
  EXPECT_EQ(run(ext_neg(), legs), VHSMB1C_E_PROTOCOL);
  EXPECT_EQ(err_, "the server pings more than 4 SPNEGO interims");
  EXPECT_EQ(setups().size(), 6u) << "six requests in all, no seventh";
}

TEST_F(Logon, RefusedLogons) {
  struct {
    const char *name;
    std::vector<Make> legs;
    int code;
    const char *text;
    bool ext = true;
  } cases[] = {
      {"interim without a token",
       {[](const Req &q) { return ss_reply(q, VHB_ST_MORE_PROCESSING, 0x800, 0, ""); }},
       VHSMB1C_E_PROTOCOL,
       "MORE_PROCESSING_REQUIRED carried no token"},
      {"interim whose token lies outside the reply",
       {[](const Req &q) {
         std::string s = ss_challenge(q);
         // The words start at byte 33, so 39 is the low byte of the fourth word, at offset 6.
         s[39] = (char)0xF0;  // SecurityBlobLength beyond ByteCount
         return s;
       }},
       VHSMB1C_E_PROTOCOL,
       "MORE_PROCESSING_REQUIRED carried no token"},
      {"interim with WordCount 3",
       {[](const Req &q) {
         // The bytes hold a good token, but three words leave no room for the fourth, its length,
         // so the token cannot be located.
         return reply(q, VHB_ST_MORE_PROCESSING, std::string("\xff\0\0\0\0\0", 6),
                      neg_token_resp(type2()));
       }},
       VHSMB1C_E_PROTOCOL,
       "MORE_PROCESSING_REQUIRED carried no token"},
      {"a token that is no SPNEGO",
       {[](const Req &q) {
         // The words and the length are right here, so the reply passes the token check and fails
         // only when the SPNEGO layer reads it.
         return ss_reply(q, VHB_ST_MORE_PROCESSING, 0x800, 0,
                         std::string("\x30\x06", 2) + "abcdef");
       }},
       VHSMB1C_E_PROTOCOL,
       "leg 1 token is not a negTokenResp we can read"},
      {"a CHALLENGE that does not parse",
       {[](const Req &q) {
         std::string t = type2();
         // The type follows the 8-byte signature. The SPNEGO wrapper around it stays intact, so
         // the error has to come from the NTLM parser.
         t[8] = 9;  // MessageType
         return ss_reply(q, VHB_ST_MORE_PROCESSING, 0x800, 0, neg_token_resp(t));
       }},
       VHSMB1C_E_PROTOCOL,
       "malformed NTLM type-2 CHALLENGE (leg 1)"},
      {"DOS status",
       {[](const Req &q) { return ss_reply(q, 0x00000501u, 0, 0, "", true, 0x0801); }},
       VHSMB1C_E_PROTOCOL,
       "SESSION_SETUP answered a DOS error (no NT status)"},
      {"DOS success",
       {[](const Req &q) { return ss_reply(q, 0, 0x800, 0, "", true, 0x0801); }},
       VHSMB1C_E_PROTOCOL,
       "SESSION_SETUP answered a DOS error (no NT status)"},
      {"wrong password",
       {challenge(), [](const Req &q) { return ss_reply(q, VHB_ST_LOGON_FAILURE, 0, 0, ""); }},
       VHSMB1C_E_AUTH,
       "SESSION_SETUP: LOGON_FAILURE"},
      {"BUFFER_OVERFLOW is no logon",
       {challenge(),
        [](const Req &q) { return ss_reply(q, VHB_ST_BUFFER_OVERFLOW, 0x800, 0, ""); }},
       VHSMB1C_E_PROTOCOL,
       "SESSION_SETUP: BUFFER_OVERFLOW"},
      {"success without words",
       {challenge(), [](const Req &q) { return reply(q, 0, "", "", RepOpt{.uid = 0x800}); }},
       VHSMB1C_E_PROTOCOL,
       "SESSION_SETUP reply too short (35 bytes)"},
      {"success with ByteCount over the frame",
       {challenge(),
        [](const Req &q) {
          std::string s = ss_reply(q, 0, 0x800, 0, "");
          s[41] = (char)0xFF;
          return s;
        }},
       VHSMB1C_E_PROTOCOL,
       "SESSION_SETUP reply too short (53 bytes)"},
  };
  // A row with one leg fails on the interim itself; the rows that start with challenge() fail on
  // the answer to the AUTHENTICATE.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already called SetUp once and will call TearDown after the body, so both run once
    // more than there are rows and have to bear being repeated.
    SetUp();
    g_s.last_status = 0;
    EXPECT_EQ(run(ext_neg(), c.legs), c.code);
    EXPECT_EQ(err_, c.text);
    // No refused logon may leave a session key behind, not even one that got as far as computing a
    // response.
    EXPECT_EQ(std::string((char *)g_s.session_key, 16), std::string(16, '\0'));
    TearDown();
  }
}

TEST_F(Logon, RefusalIsRemembered) {
  const Make refuse = [](const Req &q) { return ss_reply(q, VHB_ST_LOGON_FAILURE, 0x0777, 0, ""); };
  EXPECT_EQ(run(ext_neg(), {challenge(0x0555), refuse}), VHSMB1C_E_AUTH);
  // run has reset the session by now, so these three fields must outlive vhb_sess_reset; callers
  // can still ask why the logon failed after the connection is gone.
  EXPECT_EQ(g_s.last_status, VHB_ST_LOGON_FAILURE);
  EXPECT_EQ(g_s.last_status_is_nt, 1);
  EXPECT_EQ(g_s.last_code, VHSMB1C_E_AUTH);
}

TEST_F(Logon, NonExtendedSendsTheResponsesInOneLeg) {
  struct {
    const char *name;
    uint32_t caps;
    bool unicode;
  } cases[] = {{"unicode server", 0x0000E3FDu, true}, {"8-bit server", 0x0000C3F8u, false}};
  // The rows differ in the server's UNICODE capability, bit 0x0004: 0xE3FD has it and 0xC3F8 does
  // not. It decides the Flags2 bit and the encoding of the names.
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    NegOpt o;
    o.caps = c.caps;
    ASSERT_EQ(run(nonext_neg(o), {done(0x0802, 0, false)}), 0) << err_;
    auto ss = setups();
    ASSERT_EQ(ss.size(), 1u);
    const Req &q = ss[0];
    EXPECT_EQ(q.flags2(), c.unicode ? 0xC801u : 0x4801u);
    EXPECT_EQ(q.wc(), 13u);
    const std::string w = q.words();
    EXPECT_EQ(rd16(w, 14), 24u) << "LMv2";
    EXPECT_EQ(rd16(w, 16), 52u) << "NTLMv2 with an empty AV list";
    // Only the two large read and write bits are taken from the server. Both rows offer 0xC000, so
    // both expect 0xC044; the UNICODE bit 0x04 is announced even to the 8-bit server.
    EXPECT_EQ(rd32(w, 22), 0x44u | (c.caps & 0xC000u));
    const std::string b = q.bytes();
    // 76 is 24 bytes of LMv2 plus 52 of NTLMv2; the names start right behind them.
    ASSERT_GE(b.size(), 76u);
    // The LMv2 response ends with the client challenge; the NT response
    // carries it in its blob.
    EXPECT_EQ(b.substr(16, 8), std::string("\xaa\xbb\xcc\xdd\xee\xff\x11\x22", 8));
    // The NT response starts at 24. Its proof takes 16 bytes and the blob's header and timestamp
    // another 16, which puts the client challenge at 56.
    EXPECT_EQ(b.substr(24 + 32, 8), std::string("\xaa\xbb\xcc\xdd\xee\xff\x11\x22", 8));
    std::string names;
    if (c.unicode) {
      const size_t at = q.bytes_off() + 76 + 1;  // 61 + 76 is odd: one pad byte
      ASSERT_EQ(at % 2, 0u);
      EXPECT_EQ(q.m[at - 1], '\0');
      names = q.m.substr(at);
      const std::string z(2, '\0');
      EXPECT_EQ(names, utf16("alice") + z + utf16("WORKGROUP") + z + utf16("VELKANORHAVEN") + z +
                           utf16("vhsmb1c") + z);
    } else {
      // 8-bit strings need no alignment, so there is no pad byte and the names follow at 76
      // directly.
      names = b.substr(76);
      EXPECT_EQ(names, std::string("alice\0WORKGROUP\0VELKANORHAVEN\0vhsmb1c\0", 38));
    }
    TearDown();
  }
}

TEST_F(Logon, NonExtendedRefusesAnInterim) {
  // The interim is a valid one that the extended path would accept; this form has a single leg and
  // nothing to answer a challenge with.
  const Make interim = [](const Req &q) { return ss_challenge(q); };
  EXPECT_EQ(run(nonext_neg(), {interim}), VHSMB1C_E_PROTOCOL);
  EXPECT_EQ(err_, "MORE_PROCESSING_REQUIRED on the non-extended leg");
}

// The setting off: NEGOTIATE and the logon go without
// FLAGS2_EXTENDED_SECURITY, the logon in one 13-word leg, and the refusals a
// server that takes no such logon gives name the setting; with the setting
// on (a server that offers no extended security) they read as before.
TEST_F(Logon, TheSettingOffTakesTheNonExtendedFormAndNamesItInRefusals) {
  const auto answer = [](uint32_t st) {
    return [st](const Req &q) { return ss_reply(q, st, st ? 0 : 0x0802, 0, "", false); };
  };
  // The same status gives different results with the setting on and off: INVALID_PARAMETER is an
  // authentication error when off, since it can mean the logon form was refused, and a protocol
  // error when on.
  const struct {
    const char *name;
    bool off;
    uint32_t status;
    int code;
    const char *text;
  } cases[] = {
      {"taken", true, 0, 0, ""},
      {"Samba's default", true, VHB_ST_INVALID_PARAMETER, VHSMB1C_E_AUTH,
       "SESSION_SETUP: INVALID_PARAMETER: the server refused a logon without extended security "
       "(ExtendedSecurity is off)"},
      {"a logon failure", true, VHB_ST_LOGON_FAILURE, VHSMB1C_E_AUTH,
       "SESSION_SETUP: LOGON_FAILURE: a wrong password, or the server refused a logon without "
       "extended security (ExtendedSecurity is off)"},
      {"another refusal", true, VHB_ST_ACCESS_DENIED, VHSMB1C_E_AUTH,
       "SESSION_SETUP: ACCESS_DENIED"},
      {"setting on", false, VHB_ST_INVALID_PARAMETER, VHSMB1C_E_PROTOCOL,
       "SESSION_SETUP: INVALID_PARAMETER"},
      {"setting on, a logon failure", false, VHB_ST_LOGON_FAILURE, VHSMB1C_E_AUTH,
       "SESSION_SETUP: LOGON_FAILURE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    g_s.no_extsec = c.off ? 1 : 0;
    const int rc = run(nonext_neg(), {answer(c.status)});
    EXPECT_EQ(rc, c.code);
    if (c.code != 0) {
      EXPECT_EQ(err_, c.text);
    }
    // One NEGOTIATE and one SESSION_SETUP: a refusal must not lead to a second try in the other
    // form.
    ASSERT_EQ(seen_.all().size(), 2u);
    // With the setting on, the extended security bit stays in Flags2 (0xC801) even though the
    // server chose the non-extended form; only the setting clears it (0xC001).
    for (const Req &q : seen_.all()) EXPECT_EQ(q.flags2(), c.off ? 0xC001u : 0xC801u) << q.cmd();
    EXPECT_EQ(setups()[0].wc(), 13u);
    TearDown();
  }
}

// A server that answers extended security though the NEGOTIATE did not ask
// for it is refused before any logon.
TEST_F(Logon, TheSettingOffRefusesAnExtendedAnswer) {
  Seen seen;
  // run expects the negotiation to succeed, so this test scripts its own peer. The closing step
  // shows that no SESSION_SETUP is answered.
  LoopbackPeer peer({Accept(), On(&seen, ext_neg()), vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  connect_to(peer.port());
  g_s.no_extsec = 1;
  EXPECT_EQ(vhb_negotiate(&g_s), VHSMB1C_E_UNSUPPORTED);
  EXPECT_STREQ(vhb_error(),
               "NEGOTIATE: the server answered with extended security though it was not asked "
               "for, and ExtendedSecurity is off");
  EXPECT_EQ(g_s.negotiated, 0);
  vhb_sess_reset(&g_s);
  EXPECT_TRUE(peer.wait_done());
  ASSERT_EQ(seen.all().size(), 1u);
  EXPECT_EQ(seen.all()[0].flags2() & VHB_FLAGS2_EXTSEC, 0u);
}

TEST_F(Logon, AnonymousIdentitySendsNoSecrets) {
  // An empty user together with an empty password makes the logon anonymous; the domain is still
  // given, to see that it is not sent in the AUTHENTICATE.
  const Identity anon{"WORKGROUP", "", ""};
  {
    ASSERT_EQ(run(nonext_neg(), {done(0x0803, 1, false)}, anon), 0) << err_;
    auto ss = setups();
    ASSERT_EQ(ss.size(), 1u);
    // Both response lengths, LM at 14 and NT at 16, are zero: nothing is derived from the empty
    // password.
    EXPECT_EQ(rd16(ss[0].words(), 14), 0u);
    EXPECT_EQ(rd16(ss[0].words(), 16), 0u);
  }
  // The second logon needs a new session, so the fixture is renewed between the two halves.
  TearDown();
  SetUp();
  {
    ASSERT_EQ(run(ext_neg(), {challenge(), done(0x0804, 1)}, anon), 0) << err_;
    auto ss = setups();
    ASSERT_EQ(ss.size(), 2u);
    const std::string t3 = find_ntlm(ss[1].bytes());
    EXPECT_EQ(ntlm_field(t3, 20), "") << "no NT response";
    EXPECT_EQ(ntlm_field(t3, 28), "") << "no domain";
    EXPECT_EQ(ntlm_field(t3, 36), "") << "no user";
  }
}

// A named account with an empty password is no anonymous logon: both paths
// send a real NTLMv2 proof from the empty password's hash.
TEST_F(Logon, NamedIdentityWithAnEmptyPasswordProvesIt) {
  const Identity id{"WORKGROUP", "bob", ""};
  // The proofs are computed over the server's challenge, so the verifier needs the very value the
  // scripted replies carry.
  const std::string chal = fixed_challenge();
  const uint8_t *sc = reinterpret_cast<const uint8_t *>(chal.data());
  uint8_t key[16];
  {
    ASSERT_EQ(run(nonext_neg(), {done(0x0805, 0, false)}, id), 0) << err_;
    auto ss = setups();
    ASSERT_EQ(ss.size(), 1u);
    const std::string w = ss[0].words();
    ASSERT_EQ(rd16(w, 14), 24u);
    ASSERT_EQ(rd16(w, 16), 52u);
    // The NT response of 52 bytes follows the 24 bytes of LMv2.
    const std::string nt = ss[0].bytes().substr(24, 52);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(nt.data());
    EXPECT_EQ(vhb_ntlm_verify_v2("bob", "WORKGROUP", "", sc, p, nt.size(), key), 0);
    // The wrong password must give 1; without this check a verifier that accepts everything would
    // pass too.
    EXPECT_EQ(vhb_ntlm_verify_v2("bob", "WORKGROUP", "secret", sc, p, nt.size(), key), 1);
  }
  TearDown();
  SetUp();
  {
    ASSERT_EQ(run(ext_neg(), {challenge(), done(0x0806)}, id), 0) << err_;
    auto ss = setups();
    ASSERT_EQ(ss.size(), 2u);
    const std::string t3 = find_ntlm(ss[1].bytes());
    EXPECT_EQ(ntlm_field(t3, 36), utf16("bob"));
    const uint8_t *m = reinterpret_cast<const uint8_t *>(t3.data());
    // The same pair of checks on the AUTHENTICATE message, where the verifier finds the NT
    // response and the domain in the message itself.
    EXPECT_EQ(vhb_ntlm_verify_type3(m, t3.size(), sc, "bob", "", key), 0);
    EXPECT_EQ(vhb_ntlm_verify_type3(m, t3.size(), sc, "bob", "secret", key), 1);
  }
}

}  // namespace
