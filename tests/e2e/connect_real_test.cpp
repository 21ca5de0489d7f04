// Connecting to real servers through the public interface: named, wrong,
// empty-password and anonymous logons against a private Samba with signing
// auto and mandatory, the signed LOGOFF of a disconnect, the tunnel transport
// over the canned socket record, a Samba without SMB1, and impacket's server
// as a second, independent peer. Then the signing setting: each value with a
// named, an unknown (made guest) and an anonymous identity, where Samba
// itself checks a signing session's requests (it drops the connection on a
// bad signature); changes of the reply that completes the logon and of a
// later reply, refused while the session signs; and impacket, which cannot
// sign.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

#include "support/peers.h"
#include "support/signing.h"
#include "support/tamper_io.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"

namespace {

constexpr unsigned kCmdLogoff = 0x74;
constexpr unsigned kSecUser = 0x01, kSecChallenge = 0x02, kSecSignEnabled = 0x04,
                   kSecSignRequired = 0x08;

rapidjson::Document report() {
  rapidjson::Document d;
  d.Parse(vhsmb1c_session_json());
  EXPECT_FALSE(d.HasParseError());
  EXPECT_TRUE(d.IsObject());
  return d;
}

unsigned hex_of(const rapidjson::Document &d, const char *k) {
  return static_cast<unsigned>(std::stoul(d[k].GetString(), nullptr, 16));
}

vhbtest::samba_options samba_with(const std::string &signing) {
  vhbtest::samba_options o;
  o.signing = signing;
  vhbtest::share media;
  media.name = "media";
  media.guest_ok = true;
  o.shares = {media};
  return o;
}

std::string settings_for(int port, const std::string &user, const std::string &pw) {
  return R"({"RuntimeType":"SMBCIFS","HostName":" 127.0.0.1 ","Port":")" + std::to_string(port) +
         R"(","UserName":")" + user + R"(","Password":")" + pw + R"(","LocalPort":9137})";
}

// Every test starts from the socket transport and the default signing
// setting, and leaves no session and that setting behind.
class RealPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT), 0);
    ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  }
  void TearDown() override {
    vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT);
    vhsmb1c_use_sockets();
  }
};

class SambaSigning : public RealPeer, public ::testing::WithParamInterface<const char *> {};

TEST_P(SambaSigning, NamedLogonThroughBothConnectCalls) {
  const std::string signing = GetParam();
  vhbtest::samba_server smb(samba_with(signing));
  VHB_REQUIRE_PEER(smb);
  const auto &o = smb.options();
  const bool mandatory = signing == "mandatory";

  const long long frames0 = vhsmb1c_frame_count();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  // NEGOTIATE and the two SPNEGO legs.
  EXPECT_EQ(vhsmb1c_frame_count() - frames0, 3);
  {
    const rapidjson::Document d = report();
    EXPECT_STREQ(d["dialect"].GetString(), "NT LM 0.12");
    EXPECT_STREQ(d["dialect_index"].GetString(), "0x0000");
    const unsigned sm = hex_of(d, "security_mode");
    EXPECT_EQ(sm & (kSecUser | kSecChallenge), kSecUser | kSecChallenge);
    EXPECT_TRUE(sm & kSecSignEnabled);
    EXPECT_EQ((sm & kSecSignRequired) != 0, mandatory);
    EXPECT_EQ(d["signing"].GetBool(), mandatory);
    EXPECT_FALSE(d["guest"].GetBool());
    EXPECT_STRNE(d["server_guid"].GetString(), "00000000000000000000000000000000");
    EXPECT_GE(d["max_buffer"].GetUint(), 1024u);
    EXPECT_GE(d["max_mpx"].GetUint(), 1u);
    EXPECT_EQ(d["frames"].GetInt64(), vhsmb1c_frame_count());
  }
  EXPECT_EQ(g_s.extsec, 1);

  // The settings route replaces the session and stores the local port.
  const std::string json = settings_for(smb.port(), o.user, o.password);
  ASSERT_EQ(vhsmb1c_connect_json(json.c_str()), 0) << vhsmb1c_last_error();
  const rapidjson::Document d = report();
  EXPECT_EQ(d["local_port"].GetInt(), 9137);
  EXPECT_EQ(d["signing"].GetBool(), mandatory);
  EXPECT_FALSE(d["guest"].GetBool());
  vhsmb1c_disconnect();
  EXPECT_STREQ(report()["dialect"].GetString(), "none");
}

TEST_P(SambaSigning, WrongPasswordIsAnAuthError) {
  vhbtest::samba_server smb(samba_with(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const long long frames0 = vhsmb1c_frame_count();
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(), "wrong"),
            VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhsmb1c_last_error(), "SESSION_SETUP: LOGON_FAILURE");
  EXPECT_EQ(vhsmb1c_last_code(), VHSMB1C_E_AUTH);
  EXPECT_EQ(vhsmb1c_last_status(), 0xC000006Du);
  // A named identity is not retried.
  EXPECT_EQ(vhsmb1c_frame_count() - frames0, 3);
  EXPECT_EQ(g_s.authenticated, 0);

  const std::string json = settings_for(smb.port(), smb.options().user, "wrong");
  EXPECT_EQ(vhsmb1c_connect_json(json.c_str()), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhsmb1c_last_error(), "SESSION_SETUP: LOGON_FAILURE");
}

TEST_P(SambaSigning, AnonymousAndUnknownUsersLogOnAsGuest) {
  vhbtest::samba_server smb(samba_with(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const bool mandatory = std::string(GetParam()) == "mandatory";
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), nullptr, nullptr, nullptr), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  {
    const rapidjson::Document d = report();
    EXPECT_TRUE(d["guest"].GetBool());
    EXPECT_FALSE(d["signing"].GetBool());  // a guest session cannot sign
  }
  // "map to guest = Bad User": the server itself says guest for a name it
  // does not know. Where it requires signing, such a session, which cannot
  // sign, is refused rather than continued unsigned.
  const int rc = vhsmb1c_connect("127.0.0.1", smb.port(), "", "nobody-here", "x");
  EXPECT_EQ(g_s.guest, 0);
  if (mandatory) {
    EXPECT_EQ(rc, VHSMB1C_E_AUTH);
    EXPECT_STREQ(vhsmb1c_last_error(),
                 "SESSION_SETUP: the server made the named logon a guest session, which cannot "
                 "sign, though it requires signing");
    EXPECT_EQ(g_s.authenticated, 0);
  } else {
    ASSERT_EQ(rc, 0) << vhsmb1c_last_error();
    EXPECT_TRUE(report()["guest"].GetBool());
  }
  vhsmb1c_disconnect();
}

// An account whose password is empty ("null passwords = yes" lets Samba
// accept it) logs on as itself with a real NTLMv2 proof, not as a guest, and
// any other password is refused.
TEST_P(SambaSigning, AccountWithAnEmptyPasswordLogsOnAsItself) {
  vhbtest::samba_options o = samba_with(GetParam());
  o.password = "";
  o.extra_global = {"null passwords = yes"};
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), ""), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  EXPECT_EQ(g_s.guest, 0);
  EXPECT_FALSE(report()["guest"].GetBool());
  EXPECT_EQ(report()["signing"].GetBool(), std::string(GetParam()) == "mandatory");
  EXPECT_GE(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), "x"), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhsmb1c_last_error(), "SESSION_SETUP: LOGON_FAILURE");
  vhsmb1c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaSigning, ::testing::Values("auto", "mandatory"));

// With mandatory signing, Samba drops the connection on a request whose
// signature it does not accept, and the library keeps a reply only after
// its signature verified: a LOGOFF reply in the reply copy shows both ends.
// A Samba with SMB1 switched off answers the NEGOTIATE that offers only
// "NT LM 0.12" with DialectIndex 0xFFFF: the client says so, named and
// anonymous alike, and keeps no session.
TEST_F(RealPeer, ASambaWithoutSmb1IsUnsupported) {
  vhbtest::samba_options o = samba_with("auto");
  o.min_protocol = "SMB2_02";
  o.max_protocol = "SMB3";
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  for (const char *user : {o.user.c_str(), ""}) {
    SCOPED_TRACE(user);
    const long long frames0 = vhsmb1c_frame_count();
    EXPECT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", user, user[0] ? o.password.c_str() : ""),
              VHSMB1C_E_UNSUPPORTED);
    EXPECT_STREQ(vhsmb1c_last_error(), "NEGOTIATE: the server does not offer SMB1 (NT LM 0.12)");
    EXPECT_EQ(vhsmb1c_frame_count() - frames0, 1) << "the NEGOTIATE alone";
    EXPECT_EQ(g_s.authenticated, 0);
    EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
  }
}

TEST_F(RealPeer, MandatorySigningLogoffIsAccepted) {
  vhbtest::samba_server smb(samba_with("mandatory"));
  VHB_REQUIRE_PEER(smb);
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(),
                            smb.options().password.c_str()),
            0)
      << vhsmb1c_last_error();
  ASSERT_EQ(g_s.signing_on, 1);
  const long long signs0 = g_s.signs_sent;
  const unsigned seq0 = g_s.sign_seq;
  EXPECT_EQ(seq0, 2u);  // the logon pair took 0 and 1
  vhsmb1c_disconnect();
  EXPECT_EQ(g_s.signs_sent, signs0 + 1);
  EXPECT_EQ(g_s.sign_seq, seq0 + 2);
  ASSERT_GE(g_s.rep.n, 32u);
  EXPECT_EQ(((const unsigned char *)g_s.rep.p)[4], kCmdLogoff);
  EXPECT_EQ(((const unsigned char *)g_s.rep.p)[5] | ((const unsigned char *)g_s.rep.p)[6] |
                ((const unsigned char *)g_s.rep.p)[7] | ((const unsigned char *)g_s.rep.p)[8],
            0)
      << "LOGOFF status";
  EXPECT_EQ(vhsmb1c_last_code(), 0);
  // Samba is still there for the next logon.
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(),
                            smb.options().password.c_str()),
            0)
      << vhsmb1c_last_error();
  vhsmb1c_disconnect();
}

TEST_F(RealPeer, TunnelOverTheCannedSocketRecord) {
  vhbtest::samba_server smb(samba_with("mandatory"));
  VHB_REQUIRE_PEER(smb);
  ASSERT_EQ(vhsmb1c_use_io(vhsmb1c_io_socket()), 0);
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(),
                            smb.options().password.c_str()),
            0)
      << vhsmb1c_last_error();
  const rapidjson::Document d = report();
  EXPECT_STREQ(d["dialect"].GetString(), "NT LM 0.12");
  EXPECT_TRUE(d["signing"].GetBool());
  EXPECT_FALSE(d["guest"].GetBool());
  vhsmb1c_disconnect();
  EXPECT_EQ(((const unsigned char *)g_s.rep.p)[4], kCmdLogoff);
  // A wrong password fails the same way through the tunnel.
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(), "wrong"),
            VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhsmb1c_last_error(), "SESSION_SETUP: LOGON_FAILURE");
}

TEST_F(RealPeer, ACorruptedReplySignatureIsRefused) {
  vhbtest::samba_server smb(samba_with("mandatory"));
  VHB_REQUIRE_PEER(smb);
  // Flips the first byte of the signature field of the replies it is armed for.
  vhbtest::tamper_io io(vhsmb1c_io_socket());
  ASSERT_EQ(vhsmb1c_use_io(&io.rec), 0);
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(),
                            smb.options().password.c_str()),
            0)
      << vhsmb1c_last_error();
  ASSERT_EQ(g_s.signing_on, 1);
  // Untouched, a signed command works.
  EXPECT_GT(vhsmb1c_shares(), 0) << vhsmb1c_last_error();
  io.arm(-1);
  EXPECT_EQ(vhsmb1c_list("media", ""), VHSMB1C_E_PROTOCOL);
  EXPECT_NE(std::string(vhsmb1c_last_error()).find("the reply signature does not verify"),
            std::string::npos)
      << vhsmb1c_last_error();
  EXPECT_GE(io.changed, 1);
  io.disarm();
  vhsmb1c_use_sockets();
}

TEST_F(RealPeer, ImpacketExtendedLogon) {
  vhbtest::impacket_server imp;
  VHB_REQUIRE_PEER(imp);
  const auto &o = imp.options();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << imp.read_log();
  EXPECT_EQ(g_s.extsec, 1);
  const rapidjson::Document d = report();
  EXPECT_STREQ(d["dialect"].GetString(), "NT LM 0.12");
  EXPECT_FALSE(d["signing"].GetBool());
  EXPECT_FALSE(d["guest"].GetBool());
  EXPECT_EQ(d["max_mpx"].GetUint(), 1u);
  EXPECT_EQ(d["max_buffer"].GetUint(), 64000u);
  vhsmb1c_disconnect();
  // It takes the logoff with its AndX words and answers status 0 with no
  // words.
  const std::string logoff((const char *)g_s.rep.p, g_s.rep.n);
  ASSERT_EQ(logoff.size(), 35u);
  EXPECT_EQ((unsigned char)logoff[4], kCmdLogoff);
  EXPECT_EQ(logoff.substr(5, 4), std::string(4, '\0')) << "LOGOFF status";
  EXPECT_EQ(logoff.substr(32), std::string(3, '\0'));

  // It checks the NTLMv2 proof inside NTLMSSP.
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), "wrong"), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhsmb1c_last_error(), "SESSION_SETUP: LOGON_FAILURE");

  const std::string json = settings_for(imp.port(), o.user, o.password);
  ASSERT_EQ(vhsmb1c_connect_json(json.c_str()), 0) << vhsmb1c_last_error();
  EXPECT_EQ(report()["local_port"].GetInt(), 9137);
  vhsmb1c_disconnect();
}

class SambaSettings : public RealPeer, public ::testing::WithParamInterface<const char *> {};

enum class Who { kNamed, kUnknown, kAnonymous };

// What one connect ends with: its code and text, and whether it signs.
struct Outcome {
  int rc;
  const char *why;
  bool signs;
};

TEST_P(SambaSettings, EachSettingWithEachIdentity) {
  vhbtest::samba_server smb(samba_with(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const bool mandatory = std::string(GetParam()) == "mandatory";
  const Outcome ok_signed{0, nullptr, true}, ok_unsigned{0, nullptr, false};
  const Outcome guest_refused{
      VHSMB1C_E_AUTH, mandatory ? vhbtest::kGuestWhereRequired : vhbtest::kGuestWhereAsked, false};
  const Outcome anonymous_refused{VHSMB1C_E_AUTH, vhbtest::kAnonymousCannotSign, false};
  struct {
    int mode;
    Who who;
    Outcome on_auto, on_mandatory;
  } const cases[] = {
      {VHSMB1C_SIGNING_DEFAULT, Who::kNamed, ok_unsigned, ok_signed},
      {VHSMB1C_SIGNING_DEFAULT, Who::kUnknown, ok_unsigned, guest_refused},
      {VHSMB1C_SIGNING_DEFAULT, Who::kAnonymous, ok_unsigned, ok_unsigned},
      {VHSMB1C_SIGNING_SUPPORTED, Who::kNamed, ok_signed, ok_signed},
      {VHSMB1C_SIGNING_SUPPORTED, Who::kUnknown, guest_refused, guest_refused},
      {VHSMB1C_SIGNING_SUPPORTED, Who::kAnonymous, ok_unsigned, ok_unsigned},
      {VHSMB1C_SIGNING_REQUIRED, Who::kNamed, ok_signed, ok_signed},
      {VHSMB1C_SIGNING_REQUIRED, Who::kUnknown, guest_refused, guest_refused},
      {VHSMB1C_SIGNING_REQUIRED, Who::kAnonymous, anonymous_refused, anonymous_refused},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string((int)c.who));
    const Outcome &want = mandatory ? c.on_mandatory : c.on_auto;
    ASSERT_EQ(vhsmb1c_set_signing(c.mode), 0);
    const std::string user = c.who == Who::kNamed     ? smb.options().user
                             : c.who == Who::kUnknown ? "nobody-here"
                                                      : "";
    const std::string pass = c.who == Who::kNamed     ? smb.options().password
                             : c.who == Who::kUnknown ? "x"
                                                      : "";
    const int rc = vhsmb1c_connect("127.0.0.1", smb.port(), "", user.c_str(), pass.c_str());
    if (want.rc != 0) {
      EXPECT_EQ(rc, want.rc);
      EXPECT_STREQ(vhsmb1c_last_error(), want.why);
      EXPECT_EQ(g_s.authenticated, 0);
      continue;
    }
    ASSERT_EQ(rc, 0) << vhsmb1c_last_error() << "\n" << smb.read_log();
    EXPECT_EQ(report()["signing"].GetBool(), want.signs);
    EXPECT_EQ(report()["guest"].GetBool(), c.who != Who::kNamed);
    // Samba checks every signed request of a signing session.
    const long long frames0 = vhsmb1c_frame_count(), signs0 = g_s.signs_sent;
    EXPECT_GE(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
    EXPECT_GE(vhsmb1c_list("media", ""), 0) << vhsmb1c_last_error();
    const long long frames = vhsmb1c_frame_count() - frames0;
    EXPECT_GE(frames, 4);
    EXPECT_EQ(g_s.signs_sent - signs0, want.signs ? frames : 0);
    vhsmb1c_disconnect();
  }
}

// Samba auto signs once the logon asks for it, Samba mandatory always: in
// both cases every sampled change of the reply that completes the logon is
// refused, an untouched logon still works, and a later reply with a changed
// signature byte fails its command.
TEST_P(SambaSettings, ChangedRepliesOfASigningSessionAreRefused) {
  vhbtest::samba_server smb(samba_with(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const bool mandatory = std::string(GetParam()) == "mandatory";
  ASSERT_EQ(vhsmb1c_set_signing(mandatory ? VHSMB1C_SIGNING_DEFAULT : VHSMB1C_SIGNING_SUPPORTED),
            0);
  vhbtest::tamper_io io(vhsmb1c_io_socket());
  ASSERT_EQ(vhsmb1c_use_io(&io.rec), 0);
  const char *user = smb.options().user.c_str(), *pass = smb.options().password.c_str();
  struct {
    size_t at;
    uint8_t mask;
    int rc;  // 0: any failure
    const char *why;
  } const cases[] = {
      {14, 0x01, VHSMB1C_E_PROTOCOL, vhbtest::kBadSignature},  // the signature field
      {17, 0x80, VHSMB1C_E_PROTOCOL, vhbtest::kBadSignature},
      {21, 0x01, VHSMB1C_E_PROTOCOL, vhbtest::kBadSignature},
      {37, 0x01, VHSMB1C_E_AUTH,  // the guest bit of Action
       mandatory ? vhbtest::kGuestWhereRequired : vhbtest::kGuestWhereAsked},
      {4, 0x01, 0, nullptr},   // the command
      {9, 0x08, 0, nullptr},   // Flags
      {28, 0x01, 0, nullptr},  // the UID
      {33, 0x01, 0, nullptr},  // AndXCommand
      {41, 0x01, 0, nullptr},  // ByteCount
      {44, 0x01, 0, nullptr},  // the security blob
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("byte " + std::to_string(c.at));
    // NEGOTIATE and the first logon leg go by; the second leg's reply changes.
    io.at = c.at;
    io.mask = c.mask;
    io.changed = 0;
    io.arm(1, 2);
    const int rc = vhsmb1c_connect("127.0.0.1", smb.port(), "", user, pass);
    EXPECT_EQ(io.changed, 1);
    EXPECT_LT(rc, 0);
    if (c.rc != 0) {
      EXPECT_EQ(rc, c.rc);
      EXPECT_STREQ(vhsmb1c_last_error(), c.why);
    }
    EXPECT_EQ(g_s.authenticated, 0);
  }
  io.disarm();
  io.at = 14;
  io.mask = 0x01;
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", user, pass), 0) << vhsmb1c_last_error();
  EXPECT_TRUE(report()["signing"].GetBool());
  EXPECT_GE(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
  io.arm(1);
  EXPECT_EQ(vhsmb1c_list("media", ""), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhsmb1c_last_error(), vhbtest::kBadSignature);
}

INSTANTIATE_TEST_SUITE_P(Samba, SambaSettings, ::testing::Values("auto", "mandatory"));

// impacket announces no signing (SecurityMode 0x03).
TEST_F(RealPeer, ImpacketCannotSign) {
  vhbtest::impacket_server imp;
  VHB_REQUIRE_PEER(imp);
  const char *user = imp.options().user.c_str(), *pass = imp.options().password.c_str();
  for (int mode : {VHSMB1C_SIGNING_DEFAULT, VHSMB1C_SIGNING_SUPPORTED}) {
    ASSERT_EQ(vhsmb1c_set_signing(mode), 0);
    ASSERT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", user, pass), 0)
        << vhsmb1c_last_error() << "\n"
        << imp.read_log();
    EXPECT_FALSE(report()["signing"].GetBool());
    EXPECT_GE(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
    vhsmb1c_disconnect();
  }
  ASSERT_EQ(vhsmb1c_set_signing(VHSMB1C_SIGNING_REQUIRED), 0);
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", user, pass), VHSMB1C_E_UNSUPPORTED);
  EXPECT_STREQ(vhsmb1c_last_error(),
               "the server cannot sign (SecurityMode 0x03), and signing is required");
}

}  // namespace
