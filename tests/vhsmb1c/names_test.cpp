// Names that are not UTF-8 (bytes such as "\xff\xfe", overlong forms,
// surrogates, a sequence cut short) through the exported calls: listings,
// opens, the path split, URLs and the identity of a connect are refused
// with VHSMB1C_E_ARG and a text that says why, before anything is sent, in
// a UTF-16 session and in an 8-bit one alike; the fake server answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

// The fake server's whole content: one account, u with password p, which SetUp logs on with, and
// one share, Media, holding the file a.txt and the empty directory d. The listing count of 2 and
// the three-byte read below depend on it.
const char *const kTree = R"({"users":[{"name":"u","pass":"p"}],"shares":[
  {"name":"Media","root":[{"name":"a.txt","text":"abc"},{"name":"d","children":[]}]}]})";
const char *const kNotUtf8 = "name is not valid UTF-8";

// Each entry breaks UTF-8 in its own way: \xc0\xaf is an overlong slash, \xc0\x80 an overlong NUL,
// \xed\xa0\x80 the surrogate U+D800, \xf4\x90\x80\x80 is U+110000, one past the last code point,
// and \xe6\x97 lacks its third byte. In the second entry the literal is split before b, which
// would otherwise be read as another hex digit of \xaf. No entry holds a zero byte, so c_str()
// passes each one whole.
const std::vector<std::string> &bad_names() {
  static const std::vector<std::string> v = {
      "\xff\xfe",
      "a\xc0\xaf"
      "b",
      "\xc0\x80",
      "x\xed\xa0\x80",
      "\xf4\x90\x80\x80",
      "d/\xe6\x97",
      "\x80",
  };
  return v;
}

class Names : public ::testing::Test {
 protected:
  // The fake has to be in place before the connect, which would otherwise look for a real host.
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
  }
  void TearDown() override {
    vhsmb1c_disconnect();
    vhsmb1c_use_sockets();
  }
};

TEST_F(Names, ListingsAndOpensRefuseThemBeforeSending) {
  for (const bool unicode : {true, false}) {
    SCOPED_TRACE(unicode ? "UTF-16 session" : "8-bit session");
    // Switches the session SetUp opened to 8-bit strings; the second pass does not log on again.
    if (!unicode) g_s.flags2 &= ~(unsigned)VHB_FLAGS2_UNICODE;
    ASSERT_EQ(vhsmb1c_list("Media", ""), 2) << vhsmb1c_last_error();
    for (const std::string &n : bad_names()) {
      SCOPED_TRACE(n);
      // Taken anew for each name, after the good listing, so the comparison at the end covers just
      // the refused calls.
      const long long frames = vhsmb1c_frame_count();
      // Puts the bad bytes once behind a good share and once in front: "\x80" gives "Media/\x80"
      // and "\x80/x".
      const std::string in_share = "Media/" + n, as_share = n + "/x";
      EXPECT_EQ(vhsmb1c_list("Media", n.c_str()), VHSMB1C_E_ARG);
      EXPECT_STREQ(vhsmb1c_last_error(), kNotUtf8);
      EXPECT_EQ(vhsmb1c_list(in_share.c_str(), ""), VHSMB1C_E_ARG);
      EXPECT_STREQ(vhsmb1c_last_error(), kNotUtf8);
      EXPECT_EQ(vhsmb1c_list(as_share.c_str(), ""), VHSMB1C_E_ARG);
      EXPECT_STREQ(vhsmb1c_last_error(), kNotUtf8);
      EXPECT_EQ(vhsmb1c_open("Media", n.c_str()), VHSMB1C_E_ARG);
      EXPECT_STREQ(vhsmb1c_last_error(), kNotUtf8);
      EXPECT_EQ(vhsmb1c_open(as_share.c_str(), "a.txt"), VHSMB1C_E_ARG);
      EXPECT_STREQ(vhsmb1c_last_error(), kNotUtf8);
      // Both buffers are far longer than these names, so a refusal here comes from the bytes and
      // not from a lack of room.
      char share[82], sub[1026];
      EXPECT_EQ(vhsmb1c_split_path(as_share.c_str(), share, sizeof share, sub, sizeof sub),
                VHSMB1C_E_ARG);
      EXPECT_EQ(vhsmb1c_frame_count(), frames) << "nothing is sent for a refused name";
    }
    // The session goes on.
    const int h = vhsmb1c_open("Media", "a.txt");
    ASSERT_GT(h, 0) << vhsmb1c_last_error();
    char buf[4] = {};
    EXPECT_EQ(vhsmb1c_read_at(h, 0, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    vhsmb1c_close(h);
  }
}

// The check applies to the decoded bytes: %ff%fe is plain ASCII in the URL and fails only once
// unescaped, while %c3%a9 decodes to a valid two-byte character and passes.
TEST_F(Names, AUrlWhoseEscapesAreNotUtf8IsRefused) {
  char host[64], user[64], pass[64], dom[64], path[256];
  int port = 0;
  EXPECT_EQ(vhsmb1c_url_parse("smb://h/Media/%ff%fe", host, sizeof host, &port, user, sizeof user,
                              pass, sizeof pass, dom, sizeof dom, path, sizeof path),
            VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), kNotUtf8);
  EXPECT_EQ(vhsmb1c_url_parse("smb://h/Media/caf%c3%a9", host, sizeof host, &port, user,
                              sizeof user, pass, sizeof pass, dom, sizeof dom, path, sizeof path),
            0);
  EXPECT_STREQ(path, "Media/caf\xc3\xa9");
}

TEST_F(Names, AConnectWhoseIdentityIsNotUtf8IsRefusedBeforeConnecting) {
  const std::string bad = "x\xc0\xaf";
  const struct {
    const char *host, *domain, *user, *pass, *text;
  } cases[] = {
      {bad.c_str(), "", "u", "p", "the host name is not valid UTF-8"},
      {"fake", bad.c_str(), "u", "p", "the domain is not valid UTF-8"},
      {"fake", "", bad.c_str(), "p", "the user name is not valid UTF-8"},
      {"fake", "", "u", bad.c_str(), "the password is not valid UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // A connect that got as far as talking to the fake would raise this count.
    const long long negotiates = vhsmb1c_fake_calls(0x72);
    EXPECT_EQ(vhsmb1c_connect(c.host, 0, c.domain, c.user, c.pass), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    EXPECT_EQ(vhsmb1c_fake_calls(0x72), negotiates) << "no connection was tried";
    // SetUp had logged on, so a connect refused for its arguments still leaves no session behind,
    // unlike a settings error in vhsmb1c_connect_json.
    EXPECT_EQ(g_s.authenticated, 0);
  }
  EXPECT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
}

}  // namespace
