// One settings text through the three doors that read it: the library's
// vhsmb1c_connect_json, the content handler and the folder backend. Each
// refuses the same texts with its own configuration code and a text naming
// the key, before anything reaches the server, and takes the same good ones.
#include <string>

#include "adapters_test_util.h"

namespace {

using adtest::error_of;
using adtest::reply;

constexpr unsigned kNegotiate = 0x72;

const vhffa_backend *backend() {
  return static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
}

// alice's settings on the fake transport (which answers the host "fake"),
// the extra keys first: of two equal keys the first counts.
std::string alice(const std::string &extra) {
  return "{" + (extra.empty() ? "" : extra + ",") +
         R"("HostName":"fake","UserName":"alice","Password":"pw1"})";
}

class SettingsDoors : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0) << vhsmb1c_last_error(); }
  void TearDown() override {
    backend()->close(backend()->ctx);
    vhsmb1c_disconnect();
    vhsmb1c_fake_set_fault("no_signing", 0);
    vhsmb1c_set_read_ahead(0);
    vhsmb1c_use_sockets();
  }
};

TEST_F(SettingsDoors, EachRefusesTheSameTextsNamingTheKey) {
  const struct {
    std::string settings;
    const char *key;   // the key the error text names
    const char *text;  // connect_json's whole text
  } cases[] = {
      {alice(R"("UserName":["demo"])"), "UserName", "settings: UserName is not a text"},
      {alice(R"("Password":1234)"), "Password", "settings: Password is not a text"},
      {alice(R"("HostName":true)"), "HostName", "settings: HostName is not a text"},
      {alice(R"("Port":-1)"), "Port", "settings: Port out of range"},
      {alice(R"("Port":70000)"), "Port", "settings: Port out of range"},
      {alice(R"("Port":"70000")"), "Port", "settings: Port out of range"},
      {alice(R"("ServerPort":-1)"), "ServerPort", "settings: ServerPort out of range"},
      {alice(R"("LocalPort":"-5")"), "LocalPort", "settings: LocalPort out of range"},
      {alice(R"("LocalPort":[5])"), "LocalPort", "settings: LocalPort is not a whole number"},
      {alice(R"("Path":"../../..")"), "Path",
       "settings: Path: \"..\" is not a valid name component"},
      {alice(R"("Path":"Media/../Other")"), "Path",
       "settings: Path: \"..\" is not a valid name component"},
      {alice(R"("Path":"./Media")"), "Path", "settings: Path: \".\" is not a valid name component"},
      {alice(R"("FullUrl":"smb://[::1/Media")"), "FullUrl",
       "settings: FullUrl: an unbalanced IPv6 bracket"},
      {alice(R"("FullUrl":"smb1://fake/Media")"), "FullUrl",
       "settings: FullUrl: not an smb URL (the scheme is 'smb1')"},
      {alice(R"("FullUrl":"smb://fake/Media/../x")"), "FullUrl",
       "settings: FullUrl: \"..\" is not a valid name component"},
      {alice(R"("Signing":"Bogus")"), "Signing",
       "settings: Signing is not Default, Supported or Required"},
      {alice(R"("ReadAhead":67108865)"), "ReadAhead", "settings: ReadAhead is not 0 to 67108864"},
      {alice(R"("ReadAhead":"-1")"), "ReadAhead", "settings: ReadAhead is not 0 to 67108864"},
      {alice(R"("ReadAhead":1.5)"), "ReadAhead", "settings: ReadAhead is not a whole number"},
      // Of two equal keys the first counts: the bad port, not the good one.
      {alice(R"("Port":"-1","Port":"445")"), "Port", "settings: Port out of range"},
      {alice(R"("Path":"..","Path":"Media")"), "Path",
       "settings: Path: \"..\" is not a valid name component"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    const long long negotiates = vhsmb1c_fake_calls(kNegotiate);

    EXPECT_EQ(vhsmb1c_connect_json(c.settings.c_str()), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);

    const reply v = adtest::call_validate(nullptr, c.settings);
    EXPECT_EQ(v.rc, VHRCH_E_CONFIG);
    EXPECT_EQ(error_of(v), c.text);
    const reply l = adtest::call_list(nullptr, c.settings, "Media");
    EXPECT_EQ(l.rc, VHRCH_E_CONFIG);
    EXPECT_EQ(error_of(l), c.text);
    const reply s =
        adtest::call_stream(nullptr, c.settings.c_str(), R"({"path":"Media/root.txt"})");
    EXPECT_EQ(s.rc, VHRCH_E_CONFIG);
    EXPECT_EQ(error_of(s), c.text);

    EXPECT_EQ(backend()->open(backend()->ctx, c.settings.c_str()), VHFFA_E_CONFIG);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);

    EXPECT_NE(std::string(c.text).find(c.key), std::string::npos);
    EXPECT_EQ(vhsmb1c_fake_calls(kNegotiate), negotiates) << "nothing reached the server";
  }
}

// The same texts are taken alike: the first of two equal keys counts here
// too, and a port, a local port and a signing setting in range connect.
TEST_F(SettingsDoors, EachTakesTheSameTexts) {
  const std::string cases[] = {
      alice(R"("Port":"445","Port":"-1")"),
      alice(R"("Path":"Media","Path":"..")"),
      alice(R"("Port":139,"LocalPort":"0","Signing":"supported","Path":"/Media/Movies/")"),
      alice(R"("ReadAhead":67108864)"),
      alice(R"("FullUrl":"smb://fake:1139/Media","HostName":"elsewhere")"),
      R"({"FullUrl":"smb://alice:pw1@fake/Media"})",
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(vhsmb1c_connect_json(c.c_str()), 0) << vhsmb1c_last_error();
    vhsmb1c_disconnect();
    const reply v = adtest::call_validate(nullptr, c);
    EXPECT_EQ(v.rc, 0) << v.out;
    EXPECT_EQ(backend()->open(backend()->ctx, c.c_str()), VHFFA_OK) << vhsmb1c_last_error();
    backend()->close(backend()->ctx);
  }
}

// The backend works in the share its Path names, or its FullUrl's path when
// Path is absent or empty; a Path that names no share is refused.
TEST_F(SettingsDoors, TheBackendsShareComesFromPathOrTheUrl) {
  const struct {
    std::string settings;
    const char *share;
  } cases[] = {
      {alice(R"("Path":"/Media/Movies/")"), "Media"},
      {R"({"FullUrl":"smb://alice:pw1@fake/Other/x"})", "Other"},
      {R"({"FullUrl":"smb://alice:pw1@fake/Other","Path":"Media"})", "Media"},
      {R"({"FullUrl":"smb://alice:pw1@fake/Other","Path":""})", "Other"},
      {R"({"FullUrl":"smb://alice:pw1@fake/"})", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    ASSERT_EQ(backend()->open(backend()->ctx, c.settings.c_str()), VHFFA_OK)
        << vhsmb1c_last_error();
    EXPECT_STREQ(adtest::ctx_of(backend())->share, c.share);
    backend()->close(backend()->ctx);
  }
  EXPECT_EQ(backend()->open(backend()->ctx, alice(R"("Path":"\\/")").c_str()), VHFFA_E_CONFIG);
  EXPECT_STREQ(vhsmb1c_last_error(), "the path does not name a share");
}

// "Signing":"Required" is honoured by every door: a server that does not
// sign is refused, by the handler's list as by the backend's open.
TEST_F(SettingsDoors, SigningRequiredRefusesAServerThatDoesNotSign) {
  ASSERT_EQ(vhsmb1c_fake_set_fault("no_signing", 1), 0);
  const std::string plain = alice(""), required = alice(R"("Signing":"Required")");

  EXPECT_EQ(vhsmb1c_connect_json(plain.c_str()), 0) << vhsmb1c_last_error();
  vhsmb1c_disconnect();
  EXPECT_EQ(adtest::call_list(nullptr, plain, "Media").rc, 0);
  EXPECT_EQ(backend()->open(backend()->ctx, plain.c_str()), VHFFA_OK);
  backend()->close(backend()->ctx);

  EXPECT_EQ(vhsmb1c_connect_json(required.c_str()), VHSMB1C_E_UNSUPPORTED);
  const std::string why = vhsmb1c_last_error();
  EXPECT_FALSE(why.empty());
  const reply l = adtest::call_list(nullptr, required, "Media");
  EXPECT_EQ(l.rc, VHRCH_E_NOTSUPPORTED) << l.out;
  EXPECT_EQ(error_of(l), why);
  EXPECT_EQ(adtest::call_validate(nullptr, required).rc, VHRCH_E_NOTSUPPORTED);
  EXPECT_EQ(adtest::call_stream(nullptr, required.c_str(), R"({"path":"Media/root.txt"})").rc,
            VHRCH_E_NOTSUPPORTED);
  EXPECT_EQ(backend()->open(backend()->ctx, required.c_str()), VHFFA_E_UNSUPPORTED);
  EXPECT_EQ(vhsmb1c_last_error(), why);
}

}  // namespace
