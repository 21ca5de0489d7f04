// The host's settings object: which key wins, how numbers, booleans and
// texts are read, every limit and message, the Signing values, and that a
// settings error neither drops the current session nor connects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

// One accepted settings text and the fields it must give. A port of 0 is expected where neither
// the URL nor a port key names one, and a local_port of 8137 where LocalPort is absent or empty.
// The signing mode is not compared here; ReadsTheSigningSetting does that.
struct Good {
  std::string json;
  const char *host;
  int port;
  const char *domain, *user, *pass, *path;
  int local_port;
};

// The rows are mostly about precedence. With FullUrl srv:1139, a ServerPort of "445" replaces the
// URL's port and gives 445, while an empty Port leaves 1139 standing. Key names are matched by
// exact case: in the last row hostname and port are ignored, even though "x" under Port would be
// refused.
TEST(Settings, ReadsEveryKey) {
  // A path from the Path key keeps its leading slash ("/Media/x"), while the path taken from a URL
  // comes without one ("Share/Sub"). LocalPort is not held to the range of a TCP port: 65536 and
  // 2147483647 are both accepted as they stand.
  const Good cases[] = {
      {R"({"HostName":"  nas  ","UserName":"bob"})", "nas", 0, "", "bob", "", "", 8137},
      {R"({"HostName":"nas","DomainName":"D","UserName":"u","Password":"p","Path":"/Media/x",)"
       R"("LocalPort":9000,"RuntimeType":"SMBCIFS"})",
       "nas", 0, "D", "u", "p", "/Media/x", 9000},
      // The URL supplies everything; empty keys leave its values, non-empty
      // keys replace them, and HostName is no longer read.
      {R"({"FullUrl":"smb://W;carol:pw@srv:1139/Share/Sub","UserName":"","Password":"",)"
       R"("HostName":"other"})",
       "srv", 1139, "W", "carol", "pw", "Share/Sub", 8137},
      {R"({"FullUrl":"smb://carol:pw@srv/S","UserName":"dave","DomainName":"X"})", "srv", 0, "X",
       "dave", "pw", "S", 8137},
      {R"({"FullUrl":"smb://carol:pw@srv/S","Password":"new"})", "srv", 0, "", "carol", "new", "S",
       8137},
      // The URL's password starts after its first colon.
      {R"({"FullUrl":"smb://W;carol:S3c:r;et@srv/S"})", "srv", 0, "W", "carol", "S3c:r;et", "S",
       8137},
      {R"({"FullUrl":"","HostName":"h"})", "h", 0, "", "", "", "", 8137},
      // Port as text wins over ServerPort as a number.
      {R"({"HostName":"h","Port":"139","ServerPort":445})", "h", 139, "", "", "", "", 8137},
      {R"({"HostName":"h","ServerPort":445})", "h", 445, "", "", "", "", 8137},
      {R"({"HostName":"h","ServerPort":" 446 "})", "h", 446, "", "", "", "", 8137},
      {R"({"HostName":"h","ServerPort":65535})", "h", 65535, "", "", "", "", 8137},
      {R"({"HostName":"h","ServerPort":0})", "h", 0, "", "", "", "", 8137},
      {R"({"FullUrl":"srv:1139","ServerPort":"445"})", "srv", 445, "", "", "", "", 8137},
      {R"({"FullUrl":"srv:1139","Port":""})", "srv", 1139, "", "", "", "", 8137},
      {R"({"HostName":"h","Port":"+21"})", "h", 21, "", "", "", "", 8137},
      // Null counts as absent.
      {R"({"HostName":"h","ServerPort":null,"Port":null,"UserName":null,"Signing":null})", "h", 0,
       "", "", "", "", 8137},
      {R"({"HostName":"h","Port":-0,"LocalPort":9001})", "h", 0, "", "", "", "", 9001},
      // The first of two equal keys counts.
      {R"({"HostName":"first","HostName":"second"})", "first", 0, "", "", "", "", 8137},
      {R"({"HostName":"h","LocalPort":65536})", "h", 0, "", "", "", "", 65536},
      {R"({"HostName":"h","LocalPort":"0"})", "h", 0, "", "", "", "", 0},
      {R"({"HostName":"h","LocalPort":""})", "h", 0, "", "", "", "", 8137},
      {R"({"HostName":"h","LocalPort":" 2147483647 "})", "h", 0, "", "", "", "", 2147483647},
      {R"({"HostName":"h","hostname":"x","port":"x"})", "h", 0, "", "", "", "", 8137},
  };
  for (const auto &c : cases) {
    // A fresh, uninitialised struct for each row, so a field can't pass on a value left over from
    // the row before; the parser has to fill all that is compared below.
    vhb_settings s;
    // Fatal, because after a refusal the fields of s say nothing worth comparing. It also ends the
    // test, so the rows after a refused one don't run.
    ASSERT_EQ(vhb_settings_parse(c.json.c_str(), &s), 0) << c.json << ": " << vhsmb1c_last_error();
    EXPECT_STREQ(s.host, c.host) << c.json;
    EXPECT_EQ(s.port, c.port) << c.json;
    EXPECT_STREQ(s.domain, c.domain) << c.json;
    EXPECT_STREQ(s.user, c.user) << c.json;
    EXPECT_STREQ(s.pass, c.pass) << c.json;
    EXPECT_STREQ(s.path, c.path) << c.json;
    EXPECT_EQ(s.local_port, c.local_port) << c.json;
  }
}

// One JSON member whose value is n times the letter x. n counts the value alone, without quotes or
// key: str("Path", 3) gives "Path":"xxx".
std::string str(const std::string &k, size_t n) {
  return "\"" + k + "\":\"" + std::string(n, 'x') + "\"";
}

// Each limit is tried from both sides: a UserName of 128 bytes is accepted and one of 129 is
// refused with the key's own name in the message.
TEST(Settings, LimitsAreInclusive) {
  const struct {
    std::string key;
    size_t max;
  } limits[] = {{"DomainName", 128}, {"UserName", 128}, {"Password", 256}, {"Path", 1025}};
  // A Path of 1025 bytes that is also a valid path: components of at most
  // 255 bytes, its 1023 bytes after the leading slashes.
  const std::string c255(255, 'x');
  // Two slashes, four components of 255 and the three slashes between them: 2 + 1020 + 3 = 1025. A
  // plain run of 1025 letters would not do, since it would be one single component far over 255
  // bytes.
  const std::string path1025 = "//" + c255 + "/" + c255 + "/" + c255 + "/" + c255;
  ASSERT_EQ(path1025.size(), 1025u);
  for (const auto &l : limits) {
    vhb_settings s;
    const std::string fits =
        "{\"HostName\":\"h\"," +
        (l.key == "Path" ? "\"Path\":\"" + path1025 + "\"" : str(l.key, l.max)) + "}";
    EXPECT_EQ(vhb_settings_parse(fits.c_str(), &s), 0) << l.key;
    // For Path this is one component of 1026 letters, which breaks the component rule as well. The
    // expected message is still "too long", so the length has to be checked before the components
    // are.
    const std::string over = "{\"HostName\":\"h\"," + str(l.key, l.max + 1) + "}";
    EXPECT_EQ(vhb_settings_parse(over.c_str(), &s), VHSMB1C_E_ARG) << l.key;
    EXPECT_EQ(std::string(vhsmb1c_last_error()), "settings: " + l.key + " too long");
  }
  // HostName is measured after its leading spaces, before the trailing ones go.
  vhb_settings s;
  // The value is 258 bytes long in the JSON, but its three leading spaces don't count, which
  // leaves exactly the 255 allowed.
  const std::string host255 = "{\"HostName\":\"   " + std::string(255, 'h') + "\"}";
  EXPECT_EQ(vhb_settings_parse(host255.c_str(), &s), 0);
  EXPECT_EQ(std::strlen(s.host), 255u);
  // 254 letters and two trailing spaces measure 256, one over the limit, although the name without
  // them would have fitted.
  const std::string host_sp = "{\"HostName\":\"" + std::string(254, 'h') + "  \"}";
  EXPECT_EQ(vhb_settings_parse(host_sp.c_str(), &s), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "settings: HostName too long");
}

// The words are matched without regard to case, and the numbers 0 to 2 may stand for them, bare or
// as text with spaces around. A mode of -1 means that no choice was made: the member is absent,
// null or an empty text. That differs from an explicit Default.
TEST(Settings, ReadsTheSigningSetting) {
  const struct {
    const char *value;  // the member's JSON text; null: no member
    int mode;
  } cases[] = {
      {nullptr, -1},
      {R"("")", -1},
      {R"("Default")", VHSMB1C_SIGNING_DEFAULT},
      {R"("supported")", VHSMB1C_SIGNING_SUPPORTED},
      {R"("REQUIRED")", VHSMB1C_SIGNING_REQUIRED},
      {"0", VHSMB1C_SIGNING_DEFAULT},
      {"2", VHSMB1C_SIGNING_REQUIRED},
      {R"(" 1 ")", VHSMB1C_SIGNING_SUPPORTED},
      {"null", -1},
  };
  for (const auto &c : cases) {
    // The value goes in unquoted, so each row decides its own JSON type: "2" yields the number in
    // {"HostName":"h","Signing":2}, and a row that carries its own quotes yields a text.
    const std::string json = std::string(R"({"HostName":"h")") +
                             (c.value ? std::string(R"(,"Signing":)") + c.value : "") + "}";
    vhb_settings s;
    ASSERT_EQ(vhb_settings_parse(json.c_str(), &s), 0) << json << ": " << vhsmb1c_last_error();
    EXPECT_EQ(s.sign_mode, c.mode) << json;
  }
  // Near misses: a word with a letter too many, and the numbers on either side of 0 to 2. The -1
  // matters because it is also the mode for "not set", which a settings text must not be able to
  // ask for. "1.0" is refused although " 1 " is accepted.
  for (const char *v : {R"("Auto")", R"("Requiredx")", "3", "-1", "true", R"("1.0")"}) {
    const std::string json = std::string(R"({"HostName":"h","Signing":)") + v + "}";
    vhb_settings s;
    EXPECT_EQ(vhb_settings_parse(json.c_str(), &s), VHSMB1C_E_ARG) << json;
    EXPECT_STREQ(vhsmb1c_last_error(), "settings: Signing is not Default, Supported or Required")
        << json;
  }
}

// A refused settings text and the complete message expected for it.
struct Bad {
  const char *json;
  const char *text;
};

// Two of the numbers are chosen for what a narrower integer would make of them: 4294967741 is
// 4294967296 + 445 and would become 445 in 32 bits, and 18446744073709551615 would become -1 as a
// signed 64-bit value. Both must be refused on their full value.
TEST(Settings, RefusesWithTheRightWords) {
  // The NUL rows matter because the fields are C strings: a host holding a NUL after its "h" would
  // read back as just "h". Around a number only spaces are skipped, so "\t445" is refused where "
  // 446 " is accepted. ServerPort is checked before Port, even though Port wins when both are
  // valid.
  const Bad cases[] = {
      {"{", "settings: not JSON"},
      {"", "settings: not JSON"},
      {R"({"HostName":"h",})", "settings: not JSON"},
      {R"({"HostName":"h"} x)", "settings: not JSON"},
      {R"({"HostName":"h" /* c */})", "settings: not JSON"},
      {"{\"HostName\":\"\xff\"}", "settings: not JSON"},
      {"[]", "settings: not an object"},
      {R"("nas")", "settings: not an object"},
      {"{}", "settings: HostName is required"},
      {R"({"HostName":"   "})", "settings: HostName is required"},
      {R"({"HostName":null,"UserName":"u"})", "settings: HostName is required"},
      {R"({"FullUrl":"nas:65536/x"})",
       "settings: FullUrl: bad port '65536': a number from 1 to 65535 is expected"},
      {R"({"FullUrl":"smb://[::1/x","HostName":"h"})",
       "settings: FullUrl: an unbalanced IPv6 bracket"},
      {R"({"FullUrl":"nas/../x"})", "settings: FullUrl: \"..\" is not a valid name component"},
      {R"({"FullUrl":"smb://nas/%00"})", "settings: FullUrl: a percent escape gives a NUL byte"},
      // A value of another kind than its key takes, wherever the key stands.
      {R"({"HostName":12345})", "settings: HostName is not a text"},
      {R"({"HostName":"h","UserName":true})", "settings: UserName is not a text"},
      {R"({"HostName":"h","UserName":["x"]})", "settings: UserName is not a text"},
      {R"({"HostName":"h","Password":{}})", "settings: Password is not a text"},
      {R"({"HostName":"h","DomainName":7})", "settings: DomainName is not a text"},
      {R"({"FullUrl":"smb://h/","HostName":["unread"]})", "settings: HostName is not a text"},
      {R"({"HostName":"h","FullUrl":false})", "settings: FullUrl is not a text"},
      {R"({"HostName":"h","Path":1})", "settings: Path is not a text"},
      {R"({"HostName":"h","ServerPort":445.0})", "settings: ServerPort is not a whole number"},
      {R"({"HostName":"h","Port":[445]})", "settings: Port is not a whole number"},
      {R"({"HostName":"h","Signing":["Required"]})",
       "settings: Signing is not Default, Supported or Required"},
      // A Path a server would resolve or strip names no folder.
      {R"({"HostName":"h","Path":"../../.."})",
       "settings: Path: \"..\" is not a valid name component"},
      {R"({"HostName":"h","Path":"a/../b"})",
       "settings: Path: \"..\" is not a valid name component"},
      {R"({"HostName":"h","Path":"Media/./x"})",
       "settings: Path: \".\" is not a valid name component"},
      {R"({"HostName":"h","Path":"Media/x. "})",
       "settings: Path: name component ends in a dot or a space"},
      {R"({"HostName":"h","Path":"Media\\..\\x"})",
       "settings: Path: \"..\" is not a valid name component"},
      {R"({"HostName":"h","ServerPort":65536})", "settings: ServerPort out of range"},
      {R"({"HostName":"h","ServerPort":-1})", "settings: ServerPort out of range"},
      {R"({"HostName":"h","ServerPort":4294967741})", "settings: ServerPort out of range"},
      {R"({"HostName":"h","ServerPort":18446744073709551615})",
       "settings: ServerPort out of range"},
      {R"({"HostName":"h","ServerPort":"44x"})", "settings: ServerPort out of range"},
      {R"({"HostName":"h","ServerPort":true})", "settings: ServerPort is not a whole number"},
      {R"({"HostName":"h","Port":true})", "settings: Port is not a whole number"},
      {R"({"HostName":"h","Port":"65536"})", "settings: Port out of range"},
      {R"({"HostName":"h","Port":"-1"})", "settings: Port out of range"},
      {R"({"HostName":"h","Port":"1 2"})", "settings: Port out of range"},
      {R"({"HostName":"h","Port":"\t445"})", "settings: Port out of range"},
      {R"({"HostName":"h","Port":"  "})", "settings: Port out of range"},
      {R"({"HostName":"h","Port":"-"})", "settings: Port out of range"},
      {R"({"HostName":"h","Port":99999999999})", "settings: Port out of range"},
      {R"({"HostName":"h","LocalPort":"-1"})", "settings: LocalPort out of range"},
      {R"({"HostName":"h","LocalPort":"2147483648"})", "settings: LocalPort out of range"},
      {R"({"HostName":"h","LocalPort":"x"})", "settings: LocalPort out of range"},
      {R"({"HostName":"h","LocalPort":true})", "settings: LocalPort is not a whole number"},
      {R"({"HostName":"h\u0000evil"})", "settings: HostName holds a NUL"},
      {R"({"HostName":"h","Password":"pw\u0000"})", "settings: Password holds a NUL"},
      {R"({"HostName":"h","Signing":"Required\u0000"})", "settings: Signing holds a NUL"},
      // Of two equal keys the first counts.
      {R"({"HostName":"h","Port":"x","Port":"445"})", "settings: Port out of range"},
      {R"({"HostName":"h","UserName":[],"UserName":"u"})", "settings: UserName is not a text"},
      // The first failing check wins, in reading order; the kinds first.
      {R"({"Port":"x","UserName":7})", "settings: UserName is not a text"},
      {R"({"ServerPort":70000,"Port":"x"})", "settings: ServerPort out of range"},
      {R"({"Port":"x","UserName":"x"})", "settings: Port out of range"},
  };
  for (const auto &c : cases) {
    vhb_settings s;
    EXPECT_EQ(vhb_settings_parse(c.json, &s), VHSMB1C_E_ARG) << c.json;
    // The code is the same for all these refusals, so only the exact message shows that a row
    // failed for its intended reason.
    EXPECT_STREQ(vhsmb1c_last_error(), c.text) << c.json;
  }
  vhb_settings s;
  // A null text has a message of its own, while an empty text counts as "not JSON".
  EXPECT_EQ(vhb_settings_parse(nullptr, &s), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "settings: NULL");
}

// A deeply nested value is parsed without recursion and refused as the
// array it is; under an unknown key it is left alone.
TEST(Settings, DeepNestingIsHarmless) {
  // 100000 levels, properly closed, so the text is valid JSON; a parser that called itself once
  // per level would need that many stack frames.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The valid HostName comes after the deep value, which leaves UserName as the only ground for
  // refusal.
  std::string json = "{\"UserName\":" + deep + ",\"HostName\":\"h\"}";
  vhb_settings s;
  EXPECT_EQ(vhb_settings_parse(json.c_str(), &s), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "settings: UserName is not a text");
  // Here HostName can be found only if the parser steps over the whole unknown value to its
  // matching end.
  json = "{\"Extra\":" + deep + ",\"HostName\":\"h\"}";
  ASSERT_EQ(vhb_settings_parse(json.c_str(), &s), 0) << vhsmb1c_last_error();
  EXPECT_STREQ(s.host, "h");
}

// An installed transport that refuses every byte and counts its closes, so a
// test can tell whether the session was dropped.
int g_closes;
int t_connect(void *, const char *, int, int) {
  return -1;
}
int t_frame(void *, const unsigned char *, size_t, vhb_buf *, vhb_sink *, int, long long) {
  return -1;
}
// Counts in the global directly; the context argument is ignored, as in the other two callbacks.
void t_close(void *) {
  g_closes++;
}

// The session is forged by writing into g_s, so no server is needed. The four texts fail at
// different points: a missing host, a null text, a bad port and an unknown signing word.
TEST(Settings, ErrorsLeaveTheSessionAlone) {
  vhsmb1c_last_code();  // initialise the record
  g_s.io = vhb_io{&g_closes, t_connect, t_frame, t_close, nullptr};
  g_s.authenticated = 1;
  g_s.connected = 1;
  // A value that is neither the default 8137 nor in any text below, so an overwrite by a failed
  // call would show.
  g_s.local_port = 4242;
  g_closes = 0;
  EXPECT_EQ(vhsmb1c_connect_json("{}"), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_connect_json(nullptr), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_connect_json(R"({"HostName":"h","Port":"x"})"), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_connect_json(R"({"HostName":"h","Signing":"Always"})"), VHSMB1C_E_ARG);
  EXPECT_EQ(g_closes, 0);
  EXPECT_EQ(g_s.authenticated, 1);
  EXPECT_EQ(g_s.local_port, 4242);
  // The counterpart to the zero above: a real disconnect does reach t_close, so the counter works
  // and its zero meant something.
  vhsmb1c_disconnect();
  EXPECT_EQ(g_s.authenticated, 0);
  EXPECT_EQ(g_closes, 1);
  // g_s is global and outlives this test, so the invented port is taken out again.
  g_s.local_port = 0;
}

}  // namespace
