// The logon without extended security against private Sambas: one with
// "raw NTLMv2 auth = yes" and signing auto takes named and anonymous logons
// (a listing, a byte-exact read) and refuses a wrong password; the same
// with signing mandatory, which Samba does not sign in that form, refuses
// a named logon that must sign with the explained text and signs it with
// extended security; Samba's default refuses the form with the explained
// text and INVALID_PARAMETER.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/peers.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

constexpr size_t kSize = 300000;  // several reads at Samba's MaxBufferSize
constexpr const char *kBadPassword = "not-the-password";
constexpr const char *kRefusedText =
    "SESSION_SETUP: INVALID_PARAMETER: the server refused a logon without extended security "
    "(ExtendedSecurity is off)";
constexpr const char *kWrongPasswordText =
    "SESSION_SETUP: LOGON_FAILURE: a wrong password, or the server refused a logon without "
    "extended security (ExtendedSecurity is off)";
constexpr const char *kUnsignedText =
    "the reply signature does not verify (Samba signs no logon without extended security; "
    "ExtendedSecurity is off)";

// A Samba with one share "media" that guests may read too, holding a
// pattern file and a folder.
struct media_samba {
  explicit media_samba(bool raw, const char *signing)
      : smb([&] {
          vhbtest::samba_options o;
          o.raw_ntlmv2 = raw;
          o.signing = signing;
          o.shares = {{"media", "", true, true, {}}};
          return o;
        }()) {
    if (!smb.running()) return;
    const std::string root = smb.share_path("media");
    ok = vhbtest::write_pattern_file(root + "/r.bin", kSize, 41) &&
         vhbtest::make_dirs(root + "/Films") && vhbtest::write_file(root + "/Films/a.txt", "a\n");
  }
  vhbtest::samba_server smb;
  bool ok = false;
};

struct logon {
  const char *what;
  bool extsec;     // the session's setting
  bool anonymous;  // else the account, with the right password unless wrong
  bool wrong;
  int sign_mode;
  int rc;
  const char *text;  // the refusal's text
  bool signs;        // a session that is up signs
};

std::string user_of(const vhbtest::samba_server &smb, const logon &l) {
  return l.anonymous ? "" : smb.options().user;
}
std::string pass_of(const vhbtest::samba_server &smb, const logon &l) {
  return l.anonymous ? "" : l.wrong ? kBadPassword : smb.options().password;
}

// Each row on a session of its own: the result and its text, and for a
// session that is up the form it took, its signing, a listing and the
// whole pattern file byte for byte.
void run_rows(const media_samba &m, const std::vector<logon> &rows) {
  const std::string disk = vhbtest::read_file(m.smb.share_path("media") + "/r.bin");
  ASSERT_EQ(disk.size(), kSize);
  for (const logon &l : rows) {
    SCOPED_TRACE(l.what);
    vhsmb1c_sess *s = vhsmb1c_sess_new();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(vhsmb1c_sess_set_extended_security(s, l.extsec ? 1 : 0), 0);
    ASSERT_EQ(vhsmb1c_sess_set_signing(s, l.sign_mode), 0);
    const int rc = vhsmb1c_sess_connect(s, "127.0.0.1", m.smb.port(), "", user_of(m.smb, l).c_str(),
                                        pass_of(m.smb, l).c_str());
    EXPECT_EQ(rc, l.rc) << vhsmb1c_sess_last_error(s) << "\n" << m.smb.read_log();
    if (l.rc != 0) {
      EXPECT_STREQ(vhsmb1c_sess_last_error(s), l.text);
      vhsmb1c_sess_free(s);
      continue;
    }
    if (rc != 0) {
      vhsmb1c_sess_free(s);
      continue;
    }
    EXPECT_EQ(s->s->extsec, l.extsec ? 1 : 0);
    EXPECT_EQ(s->s->guest_session, l.anonymous ? 1 : 0);
    EXPECT_EQ(s->s->signing_on, l.signs ? 1 : 0);
    const std::string report = vhsmb1c_sess_session_json(s);
    EXPECT_NE(report.find(l.signs ? "\"signing\":true" : "\"signing\":false"), std::string::npos)
        << report;
    EXPECT_EQ(vhsmb1c_sess_list(s, "media", ""), 2) << vhsmb1c_sess_last_error(s);
    const std::string listing = vhsmb1c_sess_list_json(s);
    EXPECT_NE(listing.find("\"name\":\"r.bin\""), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"name\":\"Films\""), std::string::npos) << listing;
    const int h = vhsmb1c_sess_open(s, "media", "r.bin");
    ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
    std::vector<char> b(kSize);
    EXPECT_EQ(vhsmb1c_sess_read_full(s, h, 0, b.data(), (int)kSize), (int)kSize)
        << vhsmb1c_sess_last_error(s);
    EXPECT_TRUE(std::string(b.data(), kSize) == disk) << "the bytes differ";
    vhsmb1c_sess_close(s, h);
    vhsmb1c_sess_free(s);
  }
}

constexpr int kDefault = VHSMB1C_SIGNING_DEFAULT, kSupported = VHSMB1C_SIGNING_SUPPORTED;

TEST(NonExtendedReal, SambaWithRawNtlmv2TakesTheLogon) {
  media_samba m(true, "auto");
  VHB_REQUIRE_PEER(m.smb);
  ASSERT_TRUE(m.ok);
  run_rows(m, {
                  {"named", false, false, false, kDefault, 0, nullptr, false},
                  {"anonymous", false, true, false, kDefault, 0, nullptr, false},
                  {"wrong password", false, false, true, kDefault, VHSMB1C_E_AUTH,
                   kWrongPasswordText, false},
                  // Signing offered and asked for: Samba leaves the reply
                  // unsigned, which is no end of signing.
                  {"named, signing asked", false, false, false, kSupported, VHSMB1C_E_PROTOCOL,
                   kUnsignedText, false},
                  {"named, extended", true, false, false, kSupported, 0, nullptr, true},
              });

  // The settings key does the same through connect_json.
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  const std::string json = "{\"HostName\":\"127.0.0.1\",\"Port\":" + std::to_string(m.smb.port()) +
                           ",\"UserName\":\"" + m.smb.options().user + "\",\"Password\":\"" +
                           m.smb.options().password + "\",\"ExtendedSecurity\":false}";
  ASSERT_EQ(vhsmb1c_sess_connect_json(s, json.c_str()), 0) << vhsmb1c_sess_last_error(s);
  EXPECT_EQ(s->s->extsec, 0);
  EXPECT_EQ(vhsmb1c_sess_list(s, "media", "Films"), 1) << vhsmb1c_sess_last_error(s);
  vhsmb1c_sess_free(s);
}

TEST(NonExtendedReal, SambaWithMandatorySigningSignsOnlyTheExtendedLogon) {
  media_samba m(true, "mandatory");
  VHB_REQUIRE_PEER(m.smb);
  ASSERT_TRUE(m.ok);
  run_rows(m,
           {
               {"named", false, false, false, kDefault, VHSMB1C_E_PROTOCOL, kUnsignedText, false},
               {"anonymous", false, true, false, kDefault, 0, nullptr, false},
               {"wrong password", false, false, true, kDefault, VHSMB1C_E_AUTH, kWrongPasswordText,
                false},
               {"named, extended", true, false, false, kDefault, 0, nullptr, true},
           });
}

TEST(NonExtendedReal, SambaByDefaultRefusesTheForm) {
  media_samba m(false, "auto");
  VHB_REQUIRE_PEER(m.smb);
  ASSERT_TRUE(m.ok);
  run_rows(
      m, {
             {"named", false, false, false, kDefault, VHSMB1C_E_AUTH, kRefusedText, false},
             // Refused before the password is looked at.
             {"wrong password", false, false, true, kDefault, VHSMB1C_E_AUTH, kRefusedText, false},
             // No NTLMv2 response, nothing to refuse.
             {"anonymous", false, true, false, kDefault, 0, nullptr, false},
             {"named, extended", true, false, false, kDefault, 0, nullptr, false},
         });
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vhsmb1c_sess_set_extended_security(s, 0), 0);
  EXPECT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", m.smb.port(), "", m.smb.options().user.c_str(),
                                 m.smb.options().password.c_str()),
            VHSMB1C_E_AUTH);
  EXPECT_EQ(vhsmb1c_sess_last_status(s), 0xC000000Du) << "INVALID_PARAMETER";
  vhsmb1c_sess_free(s);
}

}  // namespace
