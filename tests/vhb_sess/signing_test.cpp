// A signing session end to end against a scripted server that derives the
// MAC key from the logon it saw and checks every request's signature with
// OpenSSL's MD5: NEGOTIATE and SESSION_SETUP unsigned, requests after logon
// numbered 2, 4, 6..., replies verified with the next number whatever their
// Flags2 says, and a tampered reply refused. Extended and non-extended.
#include <gtest/gtest.h>

#include <functional>

#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;
using vhbtest::Accept;

// How the scripted server signs its answer to a command.
enum class Sig { kGood, kGoodNoFlag, kRequestsNumber, kCorrupt, kNone, kBodyChanged };

// Server side of the signing session; touched on the peer's thread.
struct SignServer {
  std::mutex mu;
  std::string mac;                  // derived from the logon request
  std::vector<std::string> faults;  // what the server found wrong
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
  }
  return m;
}

// Logon (two legs extended, one non-extended), then one command per entry
// of cmds, each checked and answered as that entry says.
std::vector<PeerStep> script(SignServer *sv, Seen *seen, bool ext, std::vector<Sig> cmds) {
  auto unsigned_req = [sv](const Req &q) {
    if (q.sig() != std::string(8, '\0') || (q.flags2() & 0x0004))
      sv->fault("signed " + std::to_string(q.cmd()));
  };
  std::vector<PeerStep> s = {Accept()};
  s.push_back(On(seen, [=](const Req &q) {
    unsigned_req(q);
    NegOpt o;
    o.secmode = 0x0F;  // user level, challenge/response, signing enabled and required
    return ext ? neg_reply_ext(q, o) : neg_reply_nonext(q, o);
  }));
  if (ext)
    s.push_back(On(seen, [=](const Req &q) {
      unsigned_req(q);
      return ss_challenge(q, 0x0900);
    }));
  s.push_back(On(seen, [=](const Req &q) {
    unsigned_req(q);
    {
      std::lock_guard<std::mutex> g(sv->mu);
      sv->mac = ext ? mac_from_extended(q) : mac_from_nonextended(q);
    }
    // Servers sign the reply that completes the logon with number 1.
    return sign_as(sv, Sig::kGood, 1, ss_reply(q, 0, 0x0900, 0, "", ext));
  }));
  uint32_t seq = 2;
  for (Sig how : cmds) {
    s.push_back(On(seen, [=](const Req &q) {
      std::string key;
      {
        std::lock_guard<std::mutex> g(sv->mu);
        key = sv->mac;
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
