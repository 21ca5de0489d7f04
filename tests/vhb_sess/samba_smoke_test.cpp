// The engine against a private Samba smbd, signing auto and mandatory:
// NEGOTIATE and the extended logon, then signed commands that Samba checks
// (it drops the connection on a bad signature) and whose replies the engine
// verifies; a wrong password; an anonymous identity.
#include <gtest/gtest.h>

#include "support/peers.h"
#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;

class SambaSmoke : public SessTest, public ::testing::WithParamInterface<const char *> {};

// The logoff with its two AndX words, answered with status 0 and the AndX
// words of a reply that chains nothing.
void expect_standard_logoff() {
  ASSERT_EQ(vhb_logoff(&g_s), 0) << vhb_error();
  const std::string rep(g_s.rep.p, g_s.rep.n);
  ASSERT_EQ(rep.size(), 39u);
  EXPECT_EQ((uint8_t)rep[4], (unsigned)VHB_CMD_LOGOFF_ANDX);
  EXPECT_EQ(rep.substr(5, 4), std::string(4, '\0')) << "status 0";
  EXPECT_EQ(rep.substr(32), std::string("\x02\xFF\x00\x00\x00\x00\x00", 7));
}

TEST_P(SambaSmoke, NegotiateLogonAndSignedCommands) {
  const std::string signing = GetParam();
  vhbtest::samba_options o;
  o.signing = signing;
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  connect_to(smb.port(), Identity{"WORKGROUP", o.user.c_str(), o.password.c_str()});

  ASSERT_EQ(vhb_negotiate(&g_s), 0) << vhb_error();
  EXPECT_EQ(g_s.extsec, 1);
  EXPECT_EQ(g_s.flags2, 0xC801u) << "Samba announces UNICODE";
  EXPECT_EQ(g_s.signing_on, signing == "mandatory" ? 1 : 0);
  EXPECT_EQ(g_s.dialect_index, 0);

  ASSERT_EQ(vhb_session_setup(&g_s), 0) << vhb_error() << "\n" << smb.read_log();
  EXPECT_EQ(g_s.authenticated, 1);
  EXPECT_EQ(g_s.guest_session, 0);
  EXPECT_NE(g_s.uid, 0u);
  if (signing == "mandatory") {
    // Samba signs the reply that completes the logon with number 1 (without
    // setting SECURITY_SIGNATURE in it), so the first signed request is 2.
    EXPECT_EQ(vhb_sign_check(g_s.session_key, 16, 1, ((const unsigned char *)g_s.rep.p), g_s.rep.n),
              1);
  }

  // A TREE_DISCONNECT of a tree that does not exist: Samba checks our
  // signature (a bad one drops the connection) and answers, signed, with a
  // DOS error.
  vhb_reply r{};
  ASSERT_EQ(frame(VHB_CMD_TREE_DISCONNECT, nullptr, 0, nullptr, 0, 0x7777, 1, &r), 0)
      << vhb_error();
  EXPECT_NE(r.status, 0u);
  // A tree that exists goes with the tree disconnect of the drop.
  unsigned tid = 0;
  ASSERT_EQ(vhb_tree_find_or_connect(&g_s, "IPC$", &tid), 0) << vhb_error();
  EXPECT_EQ(vhb_tree_disconnect(&g_s, tid), 0) << vhb_error();
  expect_standard_logoff();
  EXPECT_EQ(g_s.signs_sent, signing == "mandatory" ? 4 : 0);
}

TEST_P(SambaSmoke, WrongPasswordIsRefused) {
  vhbtest::samba_options o;
  o.signing = GetParam();
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  aim(smb.port(), Identity{"WORKGROUP", o.user.c_str(), "not-the-password"});
  EXPECT_EQ(vhb_sess_ensure(&g_s), VHSMB1C_E_AUTH);
  EXPECT_STREQ(vhb_error(), "SESSION_SETUP: LOGON_FAILURE");
  EXPECT_EQ(g_s.io.connect, nullptr);
}

TEST_P(SambaSmoke, AnonymousLogsOnAsGuest) {
  vhbtest::samba_options o;
  o.signing = GetParam();
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  aim(smb.port(), Identity{"", "", ""});
  ASSERT_EQ(vhb_sess_ensure(&g_s), 0) << vhb_error() << "\n" << smb.read_log();
  EXPECT_EQ(g_s.guest_session, 1);
  EXPECT_EQ(g_s.signing_on, 0) << "no signing on a guest session";
  expect_standard_logoff();
}

INSTANTIATE_TEST_SUITE_P(Signing, SambaSmoke, ::testing::Values("auto", "mandatory"),
                         [](const auto &i) { return std::string(i.param); });

}  // namespace
