// A signing session end to end against a scripted server that derives the
// MAC key from the logon it saw and checks every request's signature with
// OpenSSL's MD5: NEGOTIATE and SESSION_SETUP unsigned, requests after logon
// numbered 2, 4, 6..., replies verified with the next number whatever their
// Flags2 says, and a tampered reply refused. Extended and non-extended. The
// reply that completes the logon is verified with 1 before anything of it
// counts (every change of it refused, a guest session refused where it
// would have to sign), and the signing setting decides when a logon asks
// for signing and when it refuses a server.
#include <gtest/gtest.h>

#include <functional>

#include "support/signing.h"
#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

// How the scripted server signs its answer to a command.
enum class Sig { kGood, kGoodNoFlag, kRequestsNumber, kCorrupt, kNone, kBodyChanged, kSambaGuest };

// Server side of the signing session; touched on the peer's thread.
struct SignServer {
  std::mutex mu;
  std::string mac;                  // derived from the logon request
  std::vector<std::string> faults;  // what the server found wrong
  size_t final_n = 0;               // bytes of the reply that completed the logon
  void fault(const std::string &f) {
    std::lock_guard<std::mutex> g(mu);
    faults.push_back(f);
  }
};

const Identity kId{"WORKGROUP", "alice", "secret"};

std::string mac_from_extended(const Req &q) {
  const std::string t3 = find_ntlm(q.bytes());
  const std::string nt = ntlm_field(t3, 20);
  if (nt.size() < 16) return "";
  const std::string v2 = ntlmv2_hash(kId.user, kId.domain, kId.pass);
  return ossl_hmac_md5(v2, nt.substr(0, 16));
}

std::string mac_from_nonextended(const Req &q) {
  const std::string w = q.words(), b = q.bytes();
  const unsigned lm = rd16(w, 14), ntn = rd16(w, 16);
  if (b.size() < lm + ntn || ntn < 16) return "";
  const std::string nt = b.substr(lm, ntn);
  const std::string v2 = ntlmv2_hash(kId.user, kId.domain, kId.pass);
  return ossl_hmac_md5(v2, nt.substr(0, 16)) + nt;
}

std::string sign_as(SignServer *sv, Sig how, uint32_t seq, std::string m) {
  std::string key;
  {
    std::lock_guard<std::mutex> g(sv->mu);
    key = sv->mac;
  }
  switch (how) {
    case Sig::kGood:
      m[10] |= 0x04;
      return ref_signed(key, seq, m);
    case Sig::kGoodNoFlag:
      return ref_signed(key, seq, m);
    case Sig::kRequestsNumber:
      return ref_signed(key, seq - 1, m);
    case Sig::kCorrupt:
      m = ref_signed(key, seq, m);
      m[17] ^= 0x40;
      return m;
    case Sig::kNone:
      return m;
    case Sig::kBodyChanged:
      m = ref_signed(key, seq, m);
      m[m.size() - 1] ^= 1;
      return m;
    case Sig::kSambaGuest:
      // What Samba leaves in the field of a reply it cannot sign.
      m.replace(14, 8, "BSRSPYL ");
      return m;
  }
  return m;
}

// How the scripted server takes the logon and answers it.
struct Logon {
  unsigned secmode = 0x0F;  // user level, challenge/response, signing enabled and required
  unsigned action = 0;      // 1: the guest bit
  Sig final_sig = Sig::kGood;
  // A change of the completing reply after it was signed: its byte flip_at
  // XORed with flip_mask.
  size_t flip_at = std::string::npos;
  uint8_t flip_mask = 0;
  bool signs = true;  // the commands after the logon are signed both ways
  bool asks = false;  // the logon requests are to carry SECURITY_SIGNATURE
};

// Logon (two legs extended, one non-extended), then one command per entry
// of cmds, each checked and answered as that entry says.
std::vector<PeerStep> script(SignServer *sv, Seen *seen, bool ext, std::vector<Sig> cmds,
                             Logon lg = {}) {
  // Requests before the logon and of an unsigned session carry a zero
  // signature field; in the logon the flag says whether it asks for signing.
  auto unsigned_req = [sv](const Req &q) {
    if (q.sig() != std::string(8, '\0')) sv->fault("signed " + std::to_string(q.cmd()));
  };
  auto logon_req = [sv, unsigned_req, lg](const Req &q) {
    unsigned_req(q);
    if (((q.flags2() & 0x0004) != 0) != lg.asks)
      sv->fault(lg.asks ? "the logon does not ask for signing" : "the logon asks for signing");
  };
  std::vector<PeerStep> s = {Accept()};
  s.push_back(On(seen, [=](const Req &q) {
    unsigned_req(q);
    if (q.flags2() & 0x0004) sv->fault("NEGOTIATE asks for signing");
    NegOpt o;
    o.secmode = lg.secmode;
    return ext ? neg_reply_ext(q, o) : neg_reply_nonext(q, o);
  }));
  if (ext)
    s.push_back(On(seen, [=](const Req &q) {
      logon_req(q);
      return ss_challenge(q, 0x0900);
    }));
  s.push_back(On(seen, [=](const Req &q) {
    logon_req(q);
    {
      std::lock_guard<std::mutex> g(sv->mu);
      sv->mac = ext ? mac_from_extended(q) : mac_from_nonextended(q);
    }
    // Servers sign the reply that completes the logon with number 1.
    std::string m = sign_as(sv, lg.final_sig, 1, ss_reply(q, 0, 0x0900, lg.action, "", ext));
    if (lg.flip_at < m.size()) m[lg.flip_at] = (char)((uint8_t)m[lg.flip_at] ^ lg.flip_mask);
    std::lock_guard<std::mutex> g(sv->mu);
    sv->final_n = m.size();
    return m;
  }));
  uint32_t seq = 2;
  for (Sig how : cmds) {
    s.push_back(On(seen, [=](const Req &q) {
      std::string key;
      {
        std::lock_guard<std::mutex> g(sv->mu);
        key = sv->mac;
      }
      if (!lg.signs) {
        unsigned_req(q);
        if (q.flags2() & 0x0004) sv->fault("SECURITY_SIGNATURE on an unsigned session");
        return reply(q, 0, "", "");
      }
      if (!(q.flags2() & 0x0004)) sv->fault("SECURITY_SIGNATURE missing");
      if (q.sig() != ref_sig(key, seq, q.m))
        sv->fault("request signature wrong for seq " + std::to_string(seq));
      return sign_as(sv, how, seq + 1, reply(q, 0, "", ""));
    }));
    seq += 2;
  }
  s.push_back(vhbtest::ReadUntilClose());
  return s;
}

class Signing : public SessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Signing, RequestsCarryTheStandardSignature) {
  const bool ext = GetParam();
  SignServer sv;
  Seen seen;
  LoopbackPeer peer(script(&sv, &seen, ext, {Sig::kGood, Sig::kGoodNoFlag, Sig::kGood}));
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port(), kId);
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  EXPECT_EQ(g_s.signing_on, 1);
  EXPECT_EQ(g_s.extsec, ext ? 1 : 0);
  EXPECT_EQ(cmd_ok(VHB_CMD_TREE_DISCONNECT, nullptr, 0, nullptr, 0, 5, 1, "TREE_DISCONNECT"), 0)
      << vhb_error();
  EXPECT_EQ(cmd_ok(VHB_CMD_CLOSE, nullptr, 0, nullptr, 0, 5, 1, "CLOSE"), 0) << vhb_error();
  EXPECT_EQ(cmd_ok(VHB_CMD_LOGOFF_ANDX, nullptr, 0, nullptr, 0, 0, 1, "LOGOFF"), 0) << vhb_error();
  EXPECT_EQ(g_s.signs_sent, 3);
  EXPECT_EQ(g_s.sign_seq, 8u);
  vhb_sess_reset(&g_s);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
  std::lock_guard<std::mutex> g(sv.mu);
  EXPECT_EQ(sv.mac.size(), ext ? 16u : 16u + 52u);
  EXPECT_TRUE(sv.faults.empty()) << sv.faults[0];
}

TEST_P(Signing, TamperedRepliesAreRefused) {
  const bool ext = GetParam();
  struct {
    Sig how;
    bool ok;
  } cases[] = {{Sig::kGood, true},     {Sig::kGoodNoFlag, true},
               {Sig::kCorrupt, false}, {Sig::kRequestsNumber, false},
               {Sig::kNone, false},    {Sig::kBodyChanged, false}};
  for (auto &c : cases) {
    SCOPED_TRACE((int)c.how);
    SetUp();
    SignServer sv;
    Seen seen;
    LoopbackPeer peer(script(&sv, &seen, ext, {c.how}));
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    aim(peer.port(), kId);
    ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
    const unsigned kept_flags2 = g_s.rep_flags2;
    vhb_reply r{};
    const int rc = frame(VHB_CMD_TREE_DISCONNECT, nullptr, 0, nullptr, 0, 5, 1, &r);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << vhb_error();
    } else {
      EXPECT_EQ(rc, VHSMB1C_E_PROTOCOL);
      EXPECT_STREQ(vhb_error(), "the reply signature does not verify");
      EXPECT_EQ(g_s.rep_flags2, kept_flags2) << "nothing of the reply is kept";
      EXPECT_EQ(r.msg.p, nullptr) << "nothing of the reply is handed out";
      EXPECT_EQ(r.mid, 0u) << "nothing of the reply is decoded";
    }
    vhb_sess_reset(&g_s);
    EXPECT_TRUE(peer.wait_done());
    std::lock_guard<std::mutex> g(sv.mu);
    EXPECT_TRUE(sv.faults.empty()) << sv.faults[0];
    TearDown();
  }
}

using vhbtest::kGuestWhereAsked;
using vhbtest::kGuestWhereRequired;
// Offset of the low byte of Action in a SESSION_SETUP reply: after the
// WordCount and the AndX head.
constexpr size_t kActionAt = 37;

TEST_P(Signing, EveryChangeOfTheReplyThatCompletesTheLogonIsRefused) {
  const bool ext = GetParam();
  const size_t legs = ext ? 3 : 2;  // NEGOTIATE and the SESSION_SETUP legs
  size_t n = 0;
  {
    SignServer sv;
    Seen seen;
    LoopbackPeer peer(script(&sv, &seen, ext, {}));
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    aim(peer.port(), kId);
    ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
    EXPECT_EQ(g_s.signing_on, 1);
    vhb_sess_reset(&g_s);
    ASSERT_TRUE(peer.wait_done());
    std::lock_guard<std::mutex> g(sv.mu);
    EXPECT_TRUE(sv.faults.empty()) << sv.faults[0];
    n = sv.final_n;
  }
  ASSERT_GT(n, kActionAt);
  for (size_t at = 0; at < n; at++)
    for (uint8_t mask : {0x01, 0x80}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(mask));
      TearDown();
      SetUp();
      SignServer sv;
      Seen seen;
      Logon lg;
      lg.flip_at = at;
      lg.flip_mask = mask;
      LoopbackPeer peer(script(&sv, &seen, ext, {}, lg));
      ASSERT_TRUE(peer.listening()) << peer.why_not();
      aim(peer.port(), kId);
      const int rc = vhb_sess_ensure(&g_s);
      EXPECT_LT(rc, 0);
      EXPECT_EQ(g_s.authenticated, 0);
      if (at >= 14 && at < 22) {
        EXPECT_EQ(rc, VHSMB1C_E_PROTOCOL);
        EXPECT_STREQ(vhb_error(), "the reply signature does not verify");
      }
      if (at == kActionAt && mask == 0x01) {
        EXPECT_EQ(rc, VHSMB1C_E_AUTH);
        EXPECT_STREQ(vhb_error(), kGuestWhereRequired);
      }
      vhb_sess_reset(&g_s);
      ASSERT_TRUE(peer.wait_done());
      EXPECT_EQ(seen.all().size(), legs) << "a refused logon sends nothing more";
    }
}

TEST_P(Signing, TheSettingTheServerAndTheGuestBitDecideTheLogon) {
  const bool ext = GetParam();
  constexpr int kD = VHSMB1C_SIGNING_DEFAULT, kS = VHSMB1C_SIGNING_SUPPORTED,
                kR = VHSMB1C_SIGNING_REQUIRED;
  struct {
    unsigned secmode;  // 0x03 no signing, 0x07 offered, 0x0F required
    int mode;
    unsigned action;  // 1: the server made the named logon a guest one
    Sig final_sig;    // kSambaGuest: as Samba leaves a guest reply
    bool asks, signs;
    const char *why;  // the refusal, or null
  } const cases[] = {
      {0x03, kD, 0, Sig::kNone, false, false, nullptr},
      {0x03, kS, 0, Sig::kNone, false, false, nullptr},
      {0x07, kD, 0, Sig::kNone, false, false, nullptr},
      {0x07, kS, 0, Sig::kGood, true, true, nullptr},
      {0x07, kR, 0, Sig::kGood, true, true, nullptr},
      {0x0F, kD, 0, Sig::kGood, false, true, nullptr},
      {0x0F, kS, 0, Sig::kGood, true, true, nullptr},
      {0x0F, kR, 0, Sig::kGood, true, true, nullptr},
      // A guest session where it would sign, its reply signed or not.
      {0x0F, kD, 1, Sig::kSambaGuest, false, false, kGuestWhereRequired},
      {0x0F, kD, 1, Sig::kGood, false, false, kGuestWhereRequired},
      {0x0F, kS, 1, Sig::kSambaGuest, true, false, kGuestWhereRequired},
      {0x0F, kR, 1, Sig::kGood, true, false, kGuestWhereRequired},
      {0x07, kS, 1, Sig::kSambaGuest, true, false, kGuestWhereAsked},
      {0x07, kR, 1, Sig::kGood, true, false, kGuestWhereAsked},
      // Where nothing signs, a guest session is one.
      {0x07, kD, 1, Sig::kSambaGuest, false, false, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.secmode) + "/" + std::to_string(c.mode) + "/" +
                 std::to_string(c.action));
    TearDown();
    SetUp();
    g_s.sign_mode = c.mode;
    SignServer sv;
    Seen seen;
    Logon lg;
    lg.secmode = c.secmode;
    lg.action = c.action;
    lg.final_sig = c.final_sig;
    lg.asks = c.asks;
    lg.signs = c.signs;
    std::vector<Sig> cmds;
    if (!c.why) cmds.push_back(c.signs ? Sig::kGood : Sig::kNone);
    LoopbackPeer peer(script(&sv, &seen, ext, cmds, lg));
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    aim(peer.port(), kId);
    const int rc = vhb_sess_ensure(&g_s);
    if (c.why) {
      EXPECT_EQ(rc, VHSMB1C_E_AUTH);
      EXPECT_STREQ(vhb_error(), c.why);
      EXPECT_EQ(g_s.authenticated, 0);
    } else {
      ASSERT_EQ(rc, 0) << vhb_error();
      EXPECT_EQ(g_s.signing_on, c.signs ? 1 : 0);
      EXPECT_EQ(g_s.guest_session, (int)c.action);
      EXPECT_EQ(g_s.flags2 & 0x0004, 0u) << "only the logon asks";
      EXPECT_EQ(cmd_ok(VHB_CMD_TREE_DISCONNECT, nullptr, 0, nullptr, 0, 5, 1, "TREE_DISCONNECT"), 0)
          << vhb_error();
      EXPECT_EQ(g_s.signs_sent, c.signs ? 1 : 0);
    }
    vhb_sess_reset(&g_s);
    ASSERT_TRUE(peer.wait_done());
    EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
    EXPECT_EQ(seen.all().size(), (ext ? 3u : 2u) + cmds.size());
    std::lock_guard<std::mutex> g(sv.mu);
    EXPECT_TRUE(sv.faults.empty()) << sv.faults[0];
  }
}

TEST_P(Signing, RequiredSigningRefusesAServerThatCannotSign) {
  const bool ext = GetParam();
  g_s.sign_mode = VHSMB1C_SIGNING_REQUIRED;
  Seen seen;
  LoopbackPeer peer({Accept(),
                     On(&seen,
                        [ext](const Req &q) {
                          NegOpt o;
                          o.secmode = 0x03;
                          return ext ? neg_reply_ext(q, o) : neg_reply_nonext(q, o);
                        }),
                     vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port(), kId);
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_UNSUPPORTED);
  EXPECT_STREQ(vhb_error(), "the server cannot sign (SecurityMode 0x03), and signing is required");
  EXPECT_EQ(g_s.authenticated, 0);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(seen.all().size(), 1u) << "no logon is sent";
  EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
}

INSTANTIATE_TEST_SUITE_P(Logons, Signing, ::testing::Values(true, false),
                         [](const auto &i) { return i.param ? "Extended" : "NonExtended"; });

class GuestSession : public SessTest {};

TEST_F(GuestSession, DoesNotSign) {
  Seen seen;
  LoopbackPeer peer({Accept(),
                     On(&seen,
                        [](const Req &q) {
                          NegOpt o;
                          o.secmode = 0x0F;
                          return neg_reply_ext(q, o);
                        }),
                     On(&seen, [](const Req &q) { return ss_challenge(q); }),
                     On(&seen, [](const Req &q) { return ss_reply(q, 0, 0x0800, 1, ""); }),
                     On(&seen, [](const Req &q) { return reply(q, 0, "", ""); }),
                     vhbtest::ReadUntilClose()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  aim(peer.port(), Identity{"", "", ""});
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error();
  EXPECT_EQ(g_s.guest_session, 1);
  EXPECT_EQ(g_s.signing_on, 0);
  EXPECT_EQ(cmd_ok(VHB_CMD_TREE_DISCONNECT, nullptr, 0, nullptr, 0, 5, 1, "TREE_DISCONNECT"), 0)
      << vhb_error();
  vhb_sess_reset(&g_s);
  ASSERT_TRUE(peer.wait_done());
  auto reqs = seen.all();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].sig(), std::string(8, '\0'));
  EXPECT_EQ(reqs[3].flags2() & 0x0004, 0u);
  EXPECT_EQ(g_s.signs_sent, 0);
}

}  // namespace
