// The signing setting end to end on the fake server, reached through the
// host tunnel with a record that keeps every request and can change a reply:
// each setting against a fake that requires, offers or lacks signing, with
// and without extended security on either side; which requests go out signed; replies with
// a changed signature byte refused exactly while the session signs; the
// anonymous logon; and how the exported call and the "Signing" settings key
// last.
#include <gtest/gtest.h>

#include <string>

#include "support/signing.h"
#include "support/tamper_io.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

using vhbtest::report_flag;

constexpr int kCmdNegotiate = 0x72, kCmdSessionSetup = 0x73;

const char *kTree = R"({
  "users": [{"name": "root", "pass": "pw1"}],
  "guest": true,
  "shares": [
    {"name": "Media", "root": [
      {"name": "Movies", "children": [{"name": "a.mkv", "size": 1234}, {"name": "b.txt", "text": "hi"}]}
    ]},
    {"name": "Other", "root": []}
  ]
})";

// What the fake announces in NEGOTIATE.
enum class Server { kRequires, kOffers, kLacks };

class SigningSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT), 0);
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0);
    ASSERT_EQ(vhsmb1c_use_io(&io_.rec), 0);
  }
  void TearDown() override {
    vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT);
    vhsmb1c_set_extended_security(1);
    vhsmb1c_use_sockets();
  }
  // A fresh fake (switches and counters cleared) that announces `server`.
  void serve(Server server, bool extsec) {
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0);
    ASSERT_EQ(vhsmb1c_use_io(&io_.rec), 0);
    ASSERT_EQ(vhsmb1c_fake_set_fault("sign_required", server == Server::kRequires), 0);
    ASSERT_EQ(vhsmb1c_fake_set_fault("no_signing", server == Server::kLacks), 0);
    ASSERT_EQ(vhsmb1c_fake_set_fault("no_extsec", !extsec), 0);
    io_.requests.clear();
    io_.disarm();
  }
  vhbtest::tamper_io io_{vhsmb1c_io_fake()};
};

TEST_F(SigningSetting, EachSettingAgainstEachServer) {
  struct {
    Server server;
    int mode;
    int rc;
    bool signs;
  } const cases[] = {
      {Server::kRequires, VHSMB1C_SIGNING_DEFAULT, 0, true},
      {Server::kRequires, VHSMB1C_SIGNING_SUPPORTED, 0, true},
      {Server::kRequires, VHSMB1C_SIGNING_REQUIRED, 0, true},
      {Server::kOffers, VHSMB1C_SIGNING_DEFAULT, 0, false},
      {Server::kOffers, VHSMB1C_SIGNING_SUPPORTED, 0, true},
      {Server::kOffers, VHSMB1C_SIGNING_REQUIRED, 0, true},
      {Server::kLacks, VHSMB1C_SIGNING_DEFAULT, 0, false},
      {Server::kLacks, VHSMB1C_SIGNING_SUPPORTED, 0, false},
      {Server::kLacks, VHSMB1C_SIGNING_REQUIRED, VHSMB1C_E_UNSUPPORTED, false},
  };
  // The fake with and without extended security, the client's logon-form
  // setting on and off: the logon is extended only where both allow it.
  struct form {
    bool server_extsec, client_extsec;
  } const forms[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const form &f : forms)
    for (const auto &c : cases) {
      const bool extsec = f.server_extsec && f.client_extsec;
      SCOPED_TRACE(std::to_string((int)c.server) + "/" + std::to_string(c.mode) +
                   (f.server_extsec ? " server extended" : " server non-extended") +
                   (f.client_extsec ? ", client extended" : ", client non-extended"));
      serve(c.server, f.server_extsec);
      ASSERT_EQ(vhsmb1c_set_signing(c.mode), 0);
      ASSERT_EQ(vhsmb1c_set_extended_security(f.client_extsec), 0);
      const int rc = vhsmb1c_connect("fake", 0, "", "root", "pw1");
      if (c.rc != 0) {
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(vhsmb1c_last_error(),
                     "the server cannot sign (SecurityMode 0x03), and signing is required");
        EXPECT_EQ(vhsmb1c_fake_calls(kCmdSessionSetup), 0) << "no logon is sent";
        continue;
      }
      ASSERT_EQ(rc, 0) << vhsmb1c_last_error();
      EXPECT_EQ(report_flag("signing"), c.signs);
      EXPECT_FALSE(report_flag("guest"));
      EXPECT_EQ(g_s.extsec, extsec ? 1 : 0);
      // FLAGS2_EXTENDED_SECURITY goes out as the setting says, from the
      // NEGOTIATE on; the logon's word count follows the form taken.
      for (const std::string &q : io_.requests) {
        EXPECT_EQ((vhbtest::msg_flags2(q) & 0x0800) != 0, f.client_extsec);
        if (vhbtest::msg_cmd(q) == kCmdSessionSetup) {
          EXPECT_EQ((unsigned char)q[32], extsec ? 12u : 13u);
        }
      }
      // The logon asks for signing where the setting does and the server
      // can; NEGOTIATE never does.
      const bool asks = c.mode != VHSMB1C_SIGNING_DEFAULT && c.server != Server::kLacks;
      for (const std::string &q : io_.requests) {
        const unsigned cmd = vhbtest::msg_cmd(q);
        ASSERT_TRUE(cmd == kCmdNegotiate || cmd == kCmdSessionSetup) << cmd;
        EXPECT_EQ((vhbtest::msg_flags2(q) & 0x0004) != 0, asks && cmd == kCmdSessionSetup);
        EXPECT_FALSE(vhbtest::msg_signed(q));
      }
      // Every request after the logon is signed, or none is; a signing
      // session verified each of these replies.
      const size_t n0 = io_.requests.size();
      EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
      EXPECT_EQ(vhsmb1c_list("Media", "Movies"), 2) << vhsmb1c_last_error();
      const size_t sent = io_.requests.size() - n0;
      EXPECT_GE(sent, 6u);
      EXPECT_EQ(vhbtest::signed_count(io_.requests, n0), c.signs ? sent : 0u);
      // One byte of the next reply's signature field changed.
      io_.arm(1);
      const int listed = vhsmb1c_list("Media", "");
      EXPECT_GT(io_.changed, 0);
      io_.changed = 0;
      if (c.signs) {
        EXPECT_EQ(listed, VHSMB1C_E_PROTOCOL);
        EXPECT_STREQ(vhsmb1c_last_error(), vhbtest::kBadSignature);
      } else {
        EXPECT_EQ(listed, 1) << vhsmb1c_last_error();
      }
      vhsmb1c_disconnect();
    }
}

TEST_F(SigningSetting, AnonymousLogons) {
  for (bool client_extsec : {true, false})
    for (Server server : {Server::kRequires, Server::kOffers})
      for (int mode :
           {VHSMB1C_SIGNING_DEFAULT, VHSMB1C_SIGNING_SUPPORTED, VHSMB1C_SIGNING_REQUIRED}) {
        SCOPED_TRACE(std::to_string((int)server) + "/" + std::to_string(mode) +
                     (client_extsec ? " extended" : " non-extended"));
        serve(server, true);
        ASSERT_EQ(vhsmb1c_set_signing(mode), 0);
        ASSERT_EQ(vhsmb1c_set_extended_security(client_extsec), 0);
        const int rc = vhsmb1c_connect("fake", 0, "", "", "");
        if (mode == VHSMB1C_SIGNING_REQUIRED) {
          EXPECT_EQ(rc, VHSMB1C_E_AUTH);
          EXPECT_STREQ(vhsmb1c_last_error(), vhbtest::kAnonymousCannotSign);
          EXPECT_EQ(vhsmb1c_fake_calls(kCmdNegotiate), 0) << "refused before connecting";
          continue;
        }
        ASSERT_EQ(rc, 0) << vhsmb1c_last_error();
        EXPECT_EQ(g_s.extsec, client_extsec ? 1 : 0);
        EXPECT_TRUE(report_flag("guest"));
        EXPECT_FALSE(report_flag("signing"));
        for (const std::string &q : io_.requests) EXPECT_EQ(vhbtest::msg_flags2(q) & 0x0004, 0u);
        const size_t n0 = io_.requests.size();
        EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
        EXPECT_EQ(vhbtest::signed_count(io_.requests, n0), 0u);
        vhsmb1c_disconnect();
      }
}

TEST_F(SigningSetting, TheCallLastsAndTheSettingsKeyOverridesItForOneConnect) {
  EXPECT_EQ(vhsmb1c_set_signing(3), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "unknown signing setting 3");
  EXPECT_EQ(vhsmb1c_set_signing(-1), VHSMB1C_E_ARG);
  serve(Server::kOffers, true);
  // Refused values left the default in place.
  ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "root", "pw1"), 0) << vhsmb1c_last_error();
  EXPECT_FALSE(report_flag("signing"));

  // Set while a session is open: that session stays as it is.
  ASSERT_EQ(vhsmb1c_set_signing(VHSMB1C_SIGNING_SUPPORTED), 0);
  EXPECT_FALSE(report_flag("signing"));
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();
  // The next connects use it, across disconnects.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "root", "pw1"), 0) << vhsmb1c_last_error();
    EXPECT_TRUE(report_flag("signing"));
    vhsmb1c_disconnect();
  }
  // The settings key counts for its own connect only.
  const std::string base = R"({"HostName":"fake","UserName":"root","Password":"pw1")";
  ASSERT_EQ(vhsmb1c_connect_json((base + R"(,"Signing":"Default"})").c_str()), 0)
      << vhsmb1c_last_error();
  EXPECT_FALSE(report_flag("signing"));
  ASSERT_EQ(vhsmb1c_connect_json((base + "}").c_str()), 0) << vhsmb1c_last_error();
  EXPECT_TRUE(report_flag("signing"));
  // A bad value neither drops the session nor connects.
  EXPECT_EQ(vhsmb1c_connect_json((base + R"(,"Signing":"Sometimes"})").c_str()), VHSMB1C_E_ARG);
  EXPECT_TRUE(report_flag("signing"));
  EXPECT_EQ(vhsmb1c_shares(), 2) << vhsmb1c_last_error();

  serve(Server::kLacks, true);
  EXPECT_EQ(vhsmb1c_connect_json((base + R"(,"Signing":"required"})").c_str()),
            VHSMB1C_E_UNSUPPORTED);
  ASSERT_EQ(vhsmb1c_connect_json((base + R"(,"Signing":1})").c_str()), 0) << vhsmb1c_last_error();
  EXPECT_FALSE(report_flag("signing"));
  vhsmb1c_disconnect();
}

}  // namespace
