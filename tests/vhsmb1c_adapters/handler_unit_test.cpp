// Content-handler pieces that need no server: the table, the result-code
// mappings of both adapters, the output rule, the error reply, download, the
// settings checks that fail before any connect, the identifier generator and
// reading locators back.
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adapters_test_util.h"

namespace {

using adtest::error_of;
using adtest::reply;

// Both accessors must hand out one and the same table: the last check compares addresses, so an
// equal copy would fail it. The callbacks are only tested for presence here, because calling them
// needs settings and a buffer.
TEST(HandlerTable, FieldsAndBothAccessors) {
  const vhrch_handler *h = vhrch_get();
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->runtime_type, "SMBCIFS");
  EXPECT_EQ(h->caps, 0x23u);
  EXPECT_NE(h->validate, nullptr);
  EXPECT_NE(h->list, nullptr);
  EXPECT_NE(h->stream_url, nullptr);
  EXPECT_NE(h->download, nullptr);
  EXPECT_EQ(vhsmb1c_vhrch_handler(), static_cast<const void *>(h));
}

TEST(HandlerCodes, ToVhrchMapsEveryLibraryCode) {
  struct {
    int lib, want;
  } const cases[] = {
      {VHSMB1C_E_NETWORK, VHRCH_E_NETWORK},
      {VHSMB1C_E_PROTOCOL, VHRCH_E_PROTOCOL},
      {VHSMB1C_E_AUTH, VHRCH_E_AUTH},
      {VHSMB1C_E_NOTFOUND, VHRCH_E_NOTFOUND},
      {VHSMB1C_E_NOSESSION, VHRCH_E_CONFIG},
      {VHSMB1C_E_ARG, VHRCH_E_CONFIG},
      {VHSMB1C_E_LIMIT, VHRCH_E_PROTOCOL},
      {VHSMB1C_E_UNSUPPORTED, VHRCH_E_NOTSUPPORTED},
      {VHSMB1C_E_BUFFER, VHRCH_E_CONFIG},
      {VHSMB1C_E_EOF, VHRCH_E_CONFIG},
      {VHSMB1C_E_NOMEM, VHRCH_E_PROTOCOL},
      {0, VHRCH_E_CONFIG},
      {1, VHRCH_E_CONFIG},
      {-12, VHRCH_E_CONFIG},
      {INT_MIN, VHRCH_E_CONFIG},
      {INT_MAX, VHRCH_E_CONFIG},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vhb_rch_to_vhrch(c.lib), c.want) << "library code " << c.lib;
}

TEST(BackendCodes, ToVhffaMapsEveryLibraryCode) {
  struct {
    int lib, want;
  } const cases[] = {
      {0, VHFFA_OK},
      {VHSMB1C_E_NETWORK, VHFFA_E_IO},
      {VHSMB1C_E_PROTOCOL, VHFFA_E_IO},
      {VHSMB1C_E_AUTH, VHFFA_E_AUTH},
      {VHSMB1C_E_NOTFOUND, VHFFA_E_NOTFOUND},
      {VHSMB1C_E_NOSESSION, VHFFA_E_NOSESSION},
      {VHSMB1C_E_ARG, VHFFA_E_ARG},
      {VHSMB1C_E_LIMIT, VHFFA_E_ARG},
      {VHSMB1C_E_UNSUPPORTED, VHFFA_E_UNSUPPORTED},
      {VHSMB1C_E_BUFFER, VHFFA_E_IO},
      {VHSMB1C_E_EOF, VHFFA_E_IO},
      {VHSMB1C_E_NOMEM, VHFFA_E_NOMEM},
      {1, VHFFA_E_IO},
      {-12, VHFFA_E_IO},
      {INT_MIN, VHFFA_E_IO},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vhb_ffa_to_vhffa(c.lib), c.want) << "library code " << c.lib;
}

// The output rule: copied whole with its NUL, or not at all.
TEST(OutputRule, FitsExactlyOrLeavesTheBufferAlone) {
  const std::string s = R"({"a":1})";
  const int need = static_cast<int>(s.size()) + 1;
  for (int cap : {need - 1, need, need + 5}) {
    std::vector<char> buf(need + 8, '#');
    const int rc = vhb_rch_put_out(s.c_str(), buf.data(), cap);
    if (cap >= need) {
      EXPECT_EQ(rc, 0) << cap;
      EXPECT_STREQ(buf.data(), s.c_str());
      EXPECT_EQ(buf[need], '#') << "wrote past the NUL";
    } else {
      EXPECT_EQ(rc, VHRCH_E_BUFFER) << cap;
      EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(need + 8, '#'));
    }
  }
  char one = '#';
  EXPECT_EQ(vhb_rch_put_out("", &one, 1), 0);
  EXPECT_EQ(one, '\0');
  EXPECT_EQ(vhb_rch_put_out("x", nullptr, 10), VHRCH_E_BUFFER);
  one = '#';
  EXPECT_EQ(vhb_rch_put_out("", &one, 0), VHRCH_E_BUFFER);
  EXPECT_EQ(vhb_rch_put_out("", &one, -1), VHRCH_E_BUFFER);
  EXPECT_EQ(one, '#');
}

TEST(ErrorReply, EscapesTheTextAndNamesANullOne) {
  char buf[128];
  EXPECT_EQ(vhb_rch_put_err(-4, "say \"no\"\\\n", buf, sizeof buf), -4);
  EXPECT_STREQ(buf, R"({"error":"say \"no\"\\\n"})");
  EXPECT_EQ(vhb_rch_put_err(VHRCH_E_CONFIG, nullptr, buf, sizeof buf), VHRCH_E_CONFIG);
  EXPECT_STREQ(buf, R"({"error":"error"})");
  // One byte too small: the failure's code stays, the buffer is untouched.
  const size_t need = strlen(R"({"error":"error"})") + 1;
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(vhb_rch_put_err(VHRCH_E_AUTH, nullptr, buf, static_cast<int>(need - 1)), VHRCH_E_AUTH);
  EXPECT_EQ(buf[0], '#');
}

TEST(Download, AlwaysRefusedWithItsText) {
  const char *text = "SMBCIFS has no download capability (the legacy DownloadAsync returned null)";
  char buf[256];
  // The refusal does not depend on the arguments: null ones here and filled-in ones below give the
  // same code.
  EXPECT_EQ(vhrch_get()->download(nullptr, nullptr, nullptr, buf, sizeof buf),
            VHRCH_E_NOTSUPPORTED);
  EXPECT_EQ(error_of({0, buf}), text);
  memset(buf, '#', sizeof buf);
  // Ten bytes cannot hold the text, so only the code gets through.
  EXPECT_EQ(vhrch_get()->download(vhsmb1c_io_socket(), "{}", "x", buf, 10), VHRCH_E_NOTSUPPORTED);
  EXPECT_EQ(buf[0], '#');
}

// Settings refused before anything is connected: every operation that
// connects reports them alike, and the selection is left as it was.
TEST(SettingsVariant, RefusedBeforeConnecting) {
  struct {
    std::string settings;
    const char *text;
  } const cases[] = {
      {"{", "settings: not JSON"},
      {"{} x", "settings: not JSON"},
      {"[1]", "settings: not an object"},
      {"\"HostName\"", "settings: not an object"},
      {"{}", "settings: HostName is required"},
      {R"({"HostName":""})", "settings: HostName is required"},
      {R"({"HostName":445})", "settings: HostName is not a text"},
      {R"({"HostName":null,"FullUrl":""})", "settings: HostName is required"},
      {R"({"FullUrl":"smb://[::1/x"})", "settings: FullUrl: an unbalanced IPv6 bracket"},
      {R"({"FullUrl":"smb1://h/x","HostName":"127.0.0.1"})",
       "settings: FullUrl: not an smb URL (the scheme is 'smb1')"},
      {R"({"HostName":"127.0.0.1","ServerPort":65536})", "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","ServerPort":-1})", "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","ServerPort":18446744073709551615})",
       "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","ServerPort":"445x"})", "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","ServerPort":" +"})", "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","ServerPort":"65536"})", "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","ServerPort":"445 6"})", "settings: ServerPort out of range"},
      {R"({"HostName":"127.0.0.1","Port":"-2"})", "settings: Port out of range"},
      {R"({"HostName":"127.0.0.1","Port":"x"})", "settings: Port out of range"},
      {R"({"HostName":"127.0.0.1","Port":-1})", "settings: Port out of range"},
      {R"({"HostName":"127.0.0.1","LocalPort":"-5"})", "settings: LocalPort out of range"},
      {R"({"HostName":"127.0.0.1","UserName":"u","Password":")" + std::string(257, 'p') + "\"}",
       "settings: Password too long"},
  };
  ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    reply r = adtest::call_validate(nullptr, c.settings);
    EXPECT_EQ(r.rc, VHRCH_E_CONFIG);
    EXPECT_EQ(error_of(r), c.text);
    r = adtest::call_list(nullptr, c.settings, "Media");
    EXPECT_EQ(r.rc, VHRCH_E_CONFIG);
    EXPECT_EQ(error_of(r), c.text);
    EXPECT_EQ(adtest::mode_now(), VHB_MODE_SOCK);
  }
  char buf[64];
  EXPECT_EQ(vhrch_get()->validate(nullptr, nullptr, buf, sizeof buf), VHRCH_E_CONFIG);
  EXPECT_EQ(error_of({0, buf}), "settings: NULL");
}

// HostName is measured after its leading spaces, as vhsmb1c_connect_json
// measures it, and read before the ports.
TEST(SettingsVariant, HostLengthAsTheLibraryMeasuresIt) {
  ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  const std::string h256(256, 'h');
  reply r = adtest::call_validate(nullptr, R"({"HostName":")" + h256 + R"("})");
  EXPECT_EQ(r.rc, VHRCH_E_CONFIG);
  EXPECT_EQ(error_of(r), "settings: HostName too long");
  r = adtest::call_validate(nullptr, R"({"HostName":")" + h256 + R"(","Port":"x"})");
  EXPECT_EQ(error_of(r), "settings: HostName too long");
  // Leading spaces do not count: the canned fake record answers the rest.
  ASSERT_TRUE(adtest::load_tree());
  r = adtest::call_validate(vhsmb1c_io_fake(),
                            R"({"HostName":")" + std::string(250, ' ') + "hhhhhh\"}");
  EXPECT_EQ(r.rc, 0) << r.out;
}

TEST(Identifier, Version4LayoutAndAllDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    char id[H_ID_LEN + 8];
    memset(id, '#', sizeof id);
    vhb_rch_new_id(id);
    const std::string s = id;
    ASSERT_EQ(s.size(), 36u) << s;
    for (size_t k = 0; k < s.size(); k++) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(s[k], '-') << s;
      else
        ASSERT_TRUE(strchr("0123456789abcdef", s[k])) << s;
    }
    ASSERT_EQ(s[14], '4') << s;
    ASSERT_TRUE(strchr("89ab", s[19])) << s;
    ASSERT_TRUE(seen.insert(s).second) << "repeated identifier " << s;
  }
}

TEST(Locator, WrittenFormWithAndWithoutPort) {
  char buf[H_LOCATOR_CAP];
  vhb_adapt_locator(buf, sizeof buf, "nas", 445, "Media", "Movies/a.mkv");
  EXPECT_STREQ(buf, "smb1://nas/445/Media/Movies/a.mkv");
  vhb_adapt_locator(buf, sizeof buf, "nas", 0, "Media", "Movies/a.mkv");
  EXPECT_STREQ(buf, "smb1://nas//Media/Movies/a.mkv");
  vhb_adapt_locator(buf, sizeof buf, "nas", 139, nullptr, "Media/Movies\\a.mkv");
  EXPECT_STREQ(buf, "smb1://nas/139/Media/Movies\\a.mkv");
  // Cut at the buffer, never past it.
  char small[12];
  memset(small, '#', sizeof small);
  vhb_adapt_locator(small, 10, "nas", 445, "Media", "x");
  EXPECT_STREQ(small, "smb1://na");
  EXPECT_EQ(small[10], '#');
}

TEST(Locator, ReadBackSkipsThePortSegment) {
  const std::string s81(81, 's'), s82(82, 's');
  // File paths that just fit the caller's H_SUB_CAP bytes and one byte more,
  // which cut would name the shorter file.
  const std::string fits(H_SUB_CAP - 1, 'f'), over = fits + "x";
  struct {
    std::string loc;
    bool ok;
    const char *share, *file;
  } const cases[] = {
      {"smb1://nas/445/Media/Movies/a.mkv", true, "Media", "Movies/a.mkv"},
      {"smb1://nas//Media/Movies/a.mkv", true, "Media", "Movies/a.mkv"},
      {"smb1://nas/4455/Media/a.mkv", true, "Media", "a.mkv"},
      {"smb1://nas/Media/a.mkv", true, "Media", "a.mkv"},  // no port segment at all
      {"smb1://nas/445/Media/", true, "Media", ""},
      {"smb1://nas/445/M1/x\\y", true, "M1", "x\\y"},
      {"smb1://nas/445/" + s81 + "/f", true, s81.c_str(), "f"},
      {"smb1://nas/445/" + s82 + "/f", false, "", ""},
      {"smb1://nas/445/Media/" + fits, true, "Media", fits.c_str()},
      {"smb1://nas/445/Media/" + over, false, "", ""},
      {"smb1://nas/445/Media", false, "", ""},  // share not ended by "/"
      {"smb1://nas/445//a", false, "", ""},     // empty share
      {"smb1://nas//", false, "", ""},
      {"smb1://nas/445", false, "", ""},
      {"smb1://nas", false, "", ""},
      {"smb://nas/445/Media/a", false, "", ""},
      {"SMB1://nas/445/Media/a", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.loc);
    char share[H_SHARE_CAP] = "?", file[H_SUB_CAP] = "?";
    const int rc = vhb_adapt_locator_read(c.loc.c_str(), share, sizeof share, file, sizeof file);
    EXPECT_EQ(rc == 0, c.ok);
    if (c.ok) {
      EXPECT_STREQ(share, c.share);
      EXPECT_STREQ(file, c.file);
    }
  }
  char share[H_SHARE_CAP], file[H_SUB_CAP];
  EXPECT_EQ(vhb_adapt_locator_read(nullptr, share, sizeof share, file, sizeof file), -1);
}

// Every locator the writer produces reads back to its share and path.
TEST(Locator, RoundTripOfTheWrittenForm) {
  for (int port : {0, 1, 139, 445, 65535}) {
    for (const char *path : {"a.mkv", "Movies/a.mkv", "x/y/z w.txt", ""}) {
      char buf[H_LOCATOR_CAP], share[H_SHARE_CAP], file[H_SUB_CAP];
      vhb_adapt_locator(buf, sizeof buf, "10.0.0.1", port, "Media", path);
      ASSERT_EQ(vhb_adapt_locator_read(buf, share, sizeof share, file, sizeof file), 0) << buf;
      EXPECT_STREQ(share, "Media") << buf;
      EXPECT_STREQ(file, path) << buf;
    }
  }
}

}  // namespace
