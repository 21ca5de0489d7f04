// Connecting to real servers through the public interface: named, wrong,
// empty-password and anonymous logons against a private Samba with signing
// auto and mandatory, the signed LOGOFF of a disconnect, the tunnel transport
// over the canned socket record, a Samba without SMB1, and impacket's server
// as a second, independent peer.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>

#include "support/peers.h"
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

// Every test starts from the socket transport and leaves no session behind.
class RealPeer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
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
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), nullptr, nullptr, nullptr), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  {
    const rapidjson::Document d = report();
    EXPECT_TRUE(d["guest"].GetBool());
    EXPECT_FALSE(d["signing"].GetBool());  // a guest session cannot sign
  }
  // "map to guest = Bad User": the server itself says guest for a name it
  // does not know.
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", "nobody-here", "x"), 0)
      << vhsmb1c_last_error();
  EXPECT_EQ(g_s.guest, 0);
  EXPECT_TRUE(report()["guest"].GetBool());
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

// A host record that carries every post through the canned socket record and,
// once armed, flips one byte of the reply's signature on the way back.
struct corrupting_io {
  velkanor_io rec;
  bool armed = false;
  int corrupted = 0;
};

int corrupt_post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                 long *code, char **oe) {
  corrupting_io *c = static_cast<corrupting_io *>(ctx);
  const velkanor_io *inner = vhsmb1c_io_socket();
  const int rc = inner->http_post(inner->ctx, url, body, ct, ob, code, oe);
  if (rc != 0 || !c->armed || !*ob) return rc;
  vhb_buf reply = {};
  if (vhb_b64dec(*ob, &reply) == 0 && reply.n >= 32) {
    reply.p[14] ^= 0x01;  // first byte of the 8-byte signature field
    char *again = vhb_b64enc(reply.p, reply.n);
    if (again) {
      inner->free_buf(inner->ctx, *ob);
      *ob = again;
      c->corrupted++;
    }
  }
  vhb_buf_free(&reply);
  return rc;
}

void corrupt_free(void *, void *p) {
  free(p);
}

TEST_F(RealPeer, ACorruptedReplySignatureIsRefused) {
  vhbtest::samba_server smb(samba_with("mandatory"));
  VHB_REQUIRE_PEER(smb);
  corrupting_io io;
  io.rec = {&io, nullptr, corrupt_post, corrupt_free};
  ASSERT_EQ(vhsmb1c_use_io(&io.rec), 0);
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", smb.options().user.c_str(),
                            smb.options().password.c_str()),
            0)
      << vhsmb1c_last_error();
  ASSERT_EQ(g_s.signing_on, 1);
  // Untouched, a signed command works.
  EXPECT_GT(vhsmb1c_shares(), 0) << vhsmb1c_last_error();
  io.armed = true;
  EXPECT_EQ(vhsmb1c_list("media", ""), VHSMB1C_E_PROTOCOL);
  EXPECT_NE(std::string(vhsmb1c_last_error()).find("the reply signature does not verify"),
            std::string::npos)
      << vhsmb1c_last_error();
  EXPECT_GE(io.corrupted, 1);
  io.armed = false;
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

  // It checks the NTLMv2 proof inside NTLMSSP.
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), "wrong"), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhsmb1c_last_error(), "SESSION_SETUP: LOGON_FAILURE");

  const std::string json = settings_for(imp.port(), o.user, o.password);
  ASSERT_EQ(vhsmb1c_connect_json(json.c_str()), 0) << vhsmb1c_last_error();
  EXPECT_EQ(report()["local_port"].GetInt(), 9137);
  vhsmb1c_disconnect();
}

}  // namespace
