// The smb: URL splitter: the scheme and slash forms, user information with
// domains, passwords and stray separators, bracketed IPv6 hosts, port
// rules, every capacity check and the path normalisation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vhsmb1c.h"

namespace {

constexpr int kPreset = -7;  // port the caller presets; kept unless the URL names one

struct Out {
  char host[256] = "~";
  int port = kPreset;
  char user[129] = "~";
  char pass[257] = "~";
  char domain[129] = "~";
  char path[1026] = "~";
};

struct Caps {
  int h = 256, u = 129, p = 257, d = 129, path = 1026;
};

int parse(const std::string &url, Out *o, Caps c = {}) {
  return vhsmb1c_url_parse(url.c_str(), o->host, c.h, &o->port, o->user, c.u, o->pass, c.p,
                           o->domain, c.d, o->path, c.path);
}

struct Good {
  std::string url;
  const char *host;
  int port;
  const char *domain, *user, *pass, *path;
};

TEST(UrlParse, SplitsEveryForm) {
  const Good cases[] = {
      {"smb://DOM;alice@nas:139/Media/Movies", "nas", 139, "DOM", "alice", "", "Media/Movies"},
      {"smb://DOM;alice:s3cret@nas:139/Media/Movies", "nas", 139, "DOM", "alice", "s3cret",
       "Media/Movies"},
      {"SMB://nas/share", "nas", kPreset, "", "", "", "share"},
      {"//nas/share", "nas", kPreset, "", "", "", "share"},
      {"/nas/share", "nas", kPreset, "", "", "", "share"},
      {"nas/share", "nas", kPreset, "", "", "", "share"},
      {"sMb:nas/x", "nas", kPreset, "", "", "", "x"},
      {"smb:/nas/x", "nas", kPreset, "", "", "", "x"},
      {"nas:445", "nas", 445, "", "", "", ""},
      {"nas:1/x", "nas", 1, "", "", "", "x"},
      {"nas:65535/x", "nas", 65535, "", "", "", "x"},
      {"nas", "nas", kPreset, "", "", "", ""},
      {"nas/", "nas", kPreset, "", "", "", ""},
      {"nas//share//a\\b/", "nas", kPreset, "", "", "", "share/a/b"},
      // Separators after the first slash belong to the path.
      {"nas/a@b", "nas", kPreset, "", "", "", "a@b"},
      {"nas/a:b", "nas", kPreset, "", "", "", "a:b"},
      // Bracketed literals keep their brackets; their port follows the
      // rules of any other.
      {"smb://[fe80::1]:445/x", "[fe80::1]", 445, "", "", "", "x"},
      {"smb://[::1]:1/x", "[::1]", 1, "", "", "", "x"},
      {"smb://[::1]:65535", "[::1]", 65535, "", "", "", ""},
      {"smb://[::1]", "[::1]", kPreset, "", "", "", ""},
      {"[::1]/share", "[::1]", kPreset, "", "", "", "share"},
      // After user information a bracket opens a literal just the same.
      {"smb://user:pw@[::1]:4445/share", "[::1]", 4445, "", "user", "pw", "share"},
      {"smb://user@[::1]:4445/share", "[::1]", 4445, "", "user", "", "share"},
      {"smb://DOM;user:pw@[fe80::1]/x", "[fe80::1]", kPreset, "DOM", "user", "pw", "x"},
      {"smb://DOM;user:pw@[fe80::1]:139", "[fe80::1]", 139, "DOM", "user", "pw", ""},
      {"smb://user@[fe80::1]/x", "[fe80::1]", kPreset, "", "user", "", "x"},
      {"user:pw@[::1]", "[::1]", kPreset, "", "user", "pw", ""},
      // The password starts after the first colon (RFC 3986) and keeps
      // every colon, semicolon, '?' and '#' after it; the user info ends at
      // the last at sign, the domain at the last semicolon before the colon.
      {"smb://a:b:c@nas/x", "nas", kPreset, "", "a", "b:c", "x"},
      {"smb://alice:S3c:ret@nas/x", "nas", kPreset, "", "alice", "S3c:ret", "x"},
      {"smb://D;alice::@nas/x", "nas", kPreset, "D", "alice", ":", "x"},
      {"smb://a@b@nas/x", "nas", kPreset, "", "a@b", "", "x"},
      {"smb://d1;d2;u:p@nas/x", "nas", kPreset, "d1;d2", "u", "p", "x"},
      {"smb://;u@nas/x", "nas", kPreset, "", "u", "", "x"},
      {"smb://u:@nas/x", "nas", kPreset, "", "u", "", "x"},
      {"smb://u:p;w@nas:99/x", "nas", 99, "", "u", "p;w", "x"},
      {"smb://W;u:p;w:x@nas/x", "nas", kPreset, "W", "u", "p;w:x", "x"},
      {"smb://u:p?w#x@nas/x", "nas", kPreset, "", "u", "p?w#x", "x"},
      {"smb://u:p@w:x@[::1]:7/x", "[::1]", 7, "", "u", "p@w:x", "x"},
      // A name's '?' and '#' are written %3F and %23.
      {"smb://nas/C%23/a%3Fb", "nas", kPreset, "", "", "", "C#/a?b"},
      // Percent escapes are decoded after the split: an encoded '@', ':' or
      // ';' is data; raw non-ASCII and spaces keep working.
      {"smb://user:p%40ss@nas/x", "nas", kPreset, "", "user", "p@ss", "x"},
      {"smb://us%3Ber:p%3Aw%25@nas/x", "nas", kPreset, "", "us;er", "p:w%", "x"},
      {"smb://D%4Fm;al%69ce@nas/x", "nas", kPreset, "DOm", "alice", "", "x"},
      {"smb://nas/M%C3%A9dia%20Library/a%2fb", "nas", kPreset, "", "", "",
       "M\xC3\xA9"
       "dia Library/a/b"},
      {"smb://nas/M\xC3\xA9"
       "dia Library",
       "nas", kPreset, "", "", "",
       "M\xC3\xA9"
       "dia Library"},
      {"smb://user:p%40ss@[::1]:4445/s%20hare", "[::1]", 4445, "", "user", "p@ss", "s hare"},
  };
  for (const auto &c : cases) {
    Out o;
    ASSERT_EQ(parse(c.url, &o), 0) << c.url << ": " << vhsmb1c_last_error();
    EXPECT_STREQ(o.host, c.host) << c.url;
    EXPECT_EQ(o.port, c.port) << c.url;
    EXPECT_STREQ(o.domain, c.domain) << c.url;
    EXPECT_STREQ(o.user, c.user) << c.url;
    EXPECT_STREQ(o.pass, c.pass) << c.url;
    EXPECT_STREQ(o.path, c.path) << c.url;
  }
}

struct Bad {
  std::string url;
  int code;
  std::string text;
  Caps caps;
};

std::string repeat(char ch, size_t n) {
  return std::string(n, ch);
}

constexpr const char *kNeedsBrackets =
    "url: an IPv6 address needs brackets, as in smb://[::1]:445/share";

std::string kPort(const std::string &quote) {
  return "url: bad port '" + quote + "': a number from 1 to 65535 is expected";
}

std::string kQuery(const std::string &quote) {
  return "url: a query or fragment ('" + quote +
         "') has no place in an smb URL; a name writes '?' as %3F and '#' as %23";
}

TEST(UrlParse, RefusesWithTheRightWords) {
  const Bad cases[] = {
      {"", VHSMB1C_E_ARG, "url: empty", {}},
      // Another scheme is named; without "//" the text is a host.
      {"smb1://nas/share", VHSMB1C_E_ARG, "url: not an smb URL (the scheme is 'smb1')", {}},
      {"http://nas/share", VHSMB1C_E_ARG, "url: not an smb URL (the scheme is 'http')", {}},
      {"CIFS://u:p@nas/share", VHSMB1C_E_ARG, "url: not an smb URL (the scheme is 'CIFS')", {}},
      {"git+ssh://nas", VHSMB1C_E_ARG, "url: not an smb URL (the scheme is 'git+ssh')", {}},
      {"http:nas/x",
       VHSMB1C_E_ARG,
       "url: bad port 'nas': a number from 1 to 65535 is expected",
       {}},
      // An IPv6 address needs its brackets.
      {"smb://alice@::1:14650/", VHSMB1C_E_ARG, kNeedsBrackets, {}},
      {"smb://::1/x", VHSMB1C_E_ARG, kNeedsBrackets, {}},
      {"fe80::1:445", VHSMB1C_E_ARG, kNeedsBrackets, {}},
      {"u:p@::ffff:127.0.0.1/s", VHSMB1C_E_ARG, kNeedsBrackets, {}},
      // A query or fragment is refused, after the host or in the path;
      // the quote stops at 32 bytes.
      {"smb://nas/share?x=1", VHSMB1C_E_ARG, kQuery("?x=1"), {}},
      {"smb://nas/share/f#frag", VHSMB1C_E_ARG, kQuery("#frag"), {}},
      {"smb://u:p@nas?x", VHSMB1C_E_ARG, kQuery("?x"), {}},
      {"smb://nas:445#a/b", VHSMB1C_E_ARG, kQuery("#a"), {}},
      {"smb://[::1]?q/s", VHSMB1C_E_ARG, kQuery("?q"), {}},
      {"smb://nas/s?" + repeat('q', 40), VHSMB1C_E_ARG, kQuery("?" + repeat('q', 31)), {}},
      {"nas:0/x", VHSMB1C_E_ARG, kPort("0"), {}},
      {"nas:65536/x", VHSMB1C_E_ARG, kPort("65536"), {}},
      {"nas:/x", VHSMB1C_E_ARG, kPort(""), {}},
      {"nas:12a/x", VHSMB1C_E_ARG, kPort("12a"), {}},
      {"nas:", VHSMB1C_E_ARG, kPort(""), {}},
      {"nas:44 ", VHSMB1C_E_ARG, kPort("44 "), {}},
      {"nas:+445/x", VHSMB1C_E_ARG, kPort("+445"), {}},
      {"nas:99999999999999999999999/x", VHSMB1C_E_ARG, kPort("99999999999999999999999"), {}},
      {"nas:445:1/x", VHSMB1C_E_ARG, kPort("445:1"), {}},
      {"127.0.0.1:445:1/x", VHSMB1C_E_ARG, kPort("445:1"), {}},
      {"smb://[fe80::1/x", VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket", {}},
      {"smb://[fe80::1", VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket", {}},
      {"smb://[fe80/::1]", VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket", {}},
      {"smb://[::1]x/y", VHSMB1C_E_ARG, "url: junk after the IPv6 literal", {}},
      {"smb://[::1]]", VHSMB1C_E_ARG, "url: junk after the IPv6 literal", {}},
      {"smb://[::1]:44a/x", VHSMB1C_E_ARG, kPort("44a"), {}},
      // An IPv6 literal's port is refused as a name's is.
      {"smb://[::1]:99999/x", VHSMB1C_E_ARG, kPort("99999"), {}},
      {"smb://[::1]:/x", VHSMB1C_E_ARG, kPort(""), {}},
      {"smb://[::1]:", VHSMB1C_E_ARG, kPort(""), {}},
      {"smb://[fe80::1]:0/x", VHSMB1C_E_ARG, kPort("0"), {}},
      {"smb://[::1]:65536", VHSMB1C_E_ARG, kPort("65536"), {}},
      {"smb://u@[::1]:99999999999999999999/x", VHSMB1C_E_ARG, kPort("99999999999999999999"), {}},
      {"smb://[::1]:+445/x", VHSMB1C_E_ARG, kPort("+445"), {}},
      {"smb://user:pw@[::1/share", VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket", {}},
      {"smb://DOM;user:pw@[fe80::1", VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket", {}},
      {"smb://user@[::1]x/y", VHSMB1C_E_ARG, "url: junk after the IPv6 literal", {}},
      {"smb://user:pw@[::1]:44a/x", VHSMB1C_E_ARG, kPort("44a"), {}},
      {"smb://DOM;user@[::1]:445:1/x", VHSMB1C_E_ARG, kPort("445:1"), {}},
      {"smb:", VHSMB1C_E_ARG, "url: no host", {}},
      {"smb://", VHSMB1C_E_ARG, "url: no host", {}},
      {"smb:///share", VHSMB1C_E_ARG, "url: no host", {}},
      {"smb://user@/share", VHSMB1C_E_ARG, "url: no host", {}},
      {"smb://:445/share", VHSMB1C_E_ARG, "url: no host", {}},
      {"smb://nas/share/../x", VHSMB1C_E_ARG, "\"..\" is not a valid name component", {}},
      {"smb://nas/./x", VHSMB1C_E_ARG, "\".\" is not a valid name component", {}},
      {"smb://nas/share/%2E%2E/x", VHSMB1C_E_ARG, "\"..\" is not a valid name component", {}},
      {"smb://u:100%@nas/x", VHSMB1C_E_ARG, "url: a bad percent escape", {}},
      {"smb://u:p%4@nas/x", VHSMB1C_E_ARG, "url: a bad percent escape", {}},
      {"smb://u%G1@nas/x", VHSMB1C_E_ARG, "url: a bad percent escape", {}},
      {"smb://D%zz;u@nas/x", VHSMB1C_E_ARG, "url: a bad percent escape", {}},
      {"smb://nas/share/a%", VHSMB1C_E_ARG, "url: a bad percent escape", {}},
      {"smb://u:p%00@nas/x", VHSMB1C_E_ARG, "url: a percent escape gives a NUL byte", {}},
      {"smb://nas/a%00b", VHSMB1C_E_ARG, "url: a percent escape gives a NUL byte", {}},
      // Capacities: a text of cap bytes or more does not fit.
      {"nas/x", VHSMB1C_E_BUFFER, "url host too long", {.h = 3}},
      {"u:abc@nas/x", VHSMB1C_E_BUFFER, "url pass too long", {.p = 3}},
      {"DOM;u@nas/x", VHSMB1C_E_BUFFER, "url domain too long", {.d = 3}},
      {"bob@nas/x", VHSMB1C_E_BUFFER, "url user too long", {.u = 3}},
      // A literal's capacity counts the brackets but not the port.
      {"u@[::1]:445/x", VHSMB1C_E_BUFFER, "url host too long", {.h = 5}},
      {"bob:pw@[::1]/x", VHSMB1C_E_BUFFER, "url user too long", {.u = 3}},
      // Domain and user are measured together first.
      {"D;bob@nas/x", VHSMB1C_E_BUFFER, "url user too long", {.u = 5}},
      {"smb://" + repeat('d', 100) + ";" + repeat('u', 40) + "@nas/x",
       VHSMB1C_E_BUFFER,
       "url user too long",
       {}},
      {"nas/share/x", VHSMB1C_E_BUFFER, "url path too long", {.path = 7}},
      {"nas", VHSMB1C_E_BUFFER, "url path too long", {.path = 0}},
  };
  for (const auto &c : cases) {
    Out o;
    EXPECT_EQ(parse(c.url, &o, c.caps), c.code) << c.url;
    EXPECT_EQ(vhsmb1c_last_error(), c.text) << c.url;
  }
}

TEST(UrlParse, CapacityBoundariesFitExactly) {
  Out o;
  ASSERT_EQ(parse("nas/x", &o, {.h = 4}), 0);
  EXPECT_STREQ(o.host, "nas");
  ASSERT_EQ(parse("u:abc@nas/x", &o, {.p = 4}), 0);
  EXPECT_STREQ(o.pass, "abc");
  ASSERT_EQ(parse("DOM;bob@nas/x", &o, {.u = 8, .d = 4}), 0);
  EXPECT_STREQ(o.domain, "DOM");
  EXPECT_STREQ(o.user, "bob");
  ASSERT_EQ(parse("u@[::1]:445/x", &o, {.h = 6}), 0);
  EXPECT_STREQ(o.host, "[::1]");
  ASSERT_EQ(parse("nas/share/x", &o, {.path = 8}), 0);
  EXPECT_STREQ(o.path, "share/x");
  // A 128-byte user name fits the session's 129-byte field.
  const std::string u128 = repeat('u', 128);
  ASSERT_EQ(parse(u128 + "@nas", &o), 0);
  EXPECT_EQ(std::strlen(o.user), 128u);
  EXPECT_EQ(parse(u128 + "u@nas", &o), VHSMB1C_E_BUFFER);
}

TEST(UrlParse, LengthLimitIs1024Bytes) {
  // "nas/" then path components of 200 bytes, filled up to the length asked.
  auto url_of = [](size_t len) {
    std::string s = "nas/";
    while (s.size() < len) {
      if (s.back() != '/' && (s.size() - 4) % 201 == 200)
        s += '/';
      else
        s += 'p';
    }
    return s;
  };
  Out o;
  const std::string ok = url_of(1024);
  ASSERT_EQ(ok.size(), 1024u);
  EXPECT_EQ(parse(ok, &o), 0) << vhsmb1c_last_error();
  EXPECT_EQ(parse(url_of(1025), &o), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "url longer than 1024 bytes");
  EXPECT_EQ(parse(url_of(5000), &o), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "url longer than 1024 bytes");
}

TEST(UrlParse, NullOutputsAreSkipped) {
  char host[256];
  EXPECT_EQ(vhsmb1c_url_parse("D;u:p@nas:139/s", host, sizeof host, nullptr, nullptr, 0, nullptr, 0,
                              nullptr, 0, nullptr, 0),
            0);
  EXPECT_STREQ(host, "nas");
  EXPECT_EQ(vhsmb1c_url_parse(nullptr, host, sizeof host, nullptr, nullptr, 0, nullptr, 0, nullptr,
                              0, nullptr, 0),
            VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "url: empty");
  int port = kPreset;
  EXPECT_EQ(vhsmb1c_url_parse("nas:139/s", nullptr, 0, &port, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0),
            VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "url: no host");
}

TEST(UrlParse, CredentialsAreClearedOnceTheAuthorityIsSplit) {
  Out o;
  ASSERT_EQ(parse("nas/x", &o), 0);
  EXPECT_STREQ(o.user, "");
  EXPECT_STREQ(o.pass, "");
  EXPECT_STREQ(o.domain, "");
  // A port error comes before the split and leaves them untouched.
  Out p;
  EXPECT_EQ(parse("u:p@nas:x/y", &p), VHSMB1C_E_ARG);
  EXPECT_STREQ(p.user, "~");
  EXPECT_STREQ(p.pass, "~");
  Out q;
  EXPECT_EQ(parse("u:p@[::1]:x/y", &q), VHSMB1C_E_ARG);
  EXPECT_STREQ(q.user, "~");
  EXPECT_STREQ(q.pass, "~");
}

TEST(UrlParse, NoRefusalQuotesThePassword) {
  const std::string cases[] = {
      "smb://u:SECRET@nas:x1/s", "http://u:SECRET@nas/s",
      "cifs://SECRET@nas/",      "smb://u:SECRET@::1:445/s",
      "smb://u:SECRET@nas/s?q",  "smb://u:SECRET@nas#f",
      "smb://u:SE%zzCRET@nas/s", "smb://u:SECRET@[::1/s",
      "smb://u:SECRET@[::1]x/s", "smb://u:SECRET@/s",
      "smb://u:SECRET@nas/../s", "smb://u:SECRET@nas:" + repeat('9', 40) + "/s",
  };
  for (const auto &url : cases) {
    Out o;
    EXPECT_EQ(parse(url, &o), VHSMB1C_E_ARG) << url;
    EXPECT_EQ(std::string(vhsmb1c_last_error()).find("SECRET"), std::string::npos)
        << url << ": " << vhsmb1c_last_error();
  }
  Out o;
  EXPECT_EQ(parse("u:SECRET@nas/x", &o, {.p = 4}), VHSMB1C_E_BUFFER);
  EXPECT_EQ(std::string(vhsmb1c_last_error()).find("SECRET"), std::string::npos);
}

}  // namespace
