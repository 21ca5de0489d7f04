// The content handler against the in-process fake server, reached through
// the library's canned fake record (handed over as `io` while sockets are
// selected) or through the fake transport: validate, list, stream URLs, the
// output rule at its boundary, the transport each call's session takes and
// the settings variant.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapters_test_util.h"
#include "vhb_fake/fake_internal.h"

namespace {

using adtest::call_list;
using adtest::call_stream;
using adtest::call_validate;
using adtest::error_of;
using adtest::fake_settings;
using adtest::reply;

const velkanor_io *fake_io() {
  return vhsmb1c_io_fake();
}

// A loopback port with nothing listening on it.
int closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) close(s);
  return port;
}

class HandlerFake : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(adtest::load_tree()) << vhsmb1c_last_error(); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

// The locator of the listed file `name` in a list reply ("" when absent).
std::string locator_of(const std::string &list_reply, const std::string &name) {
  rapidjson::Document d = adtest::parse(list_reply);
  if (!d.IsObject() || !d.HasMember("items")) return "";
  for (const auto &e : d["items"].GetArray())
    if (e["name"].GetString() == name && e.HasMember("locator")) return e["locator"].GetString();
  return "";
}

TEST_F(HandlerFake, ValidateThroughTheCannedRecordLeavesSocketsAndNoSession) {
  const reply r = call_validate(fake_io(), R"({"HostName":"any.example"})");
  ASSERT_EQ(r.rc, 0) << r.out;
  rapidjson::Document d = adtest::parse(r.out);
  ASSERT_TRUE(d.IsObject());
  ASSERT_EQ(d.MemberCount(), 2u) << r.out;
  EXPECT_STREQ(d.MemberBegin()->name.GetString(), "RuntimeType");
  EXPECT_STREQ(d["RuntimeType"].GetString(), "SMBCIFS");
  ASSERT_TRUE(d["ID"].IsString());
  const std::string id = d["ID"].GetString();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_SOCK);
  EXPECT_EQ(adtest::io_now(), nullptr);
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_last_error(), "not connected");
  // Two validations in the same second still differ.
  const reply r2 = call_validate(fake_io(), R"({"HostName":"any.example"})");
  ASSERT_EQ(r2.rc, 0);
  EXPECT_NE(adtest::parse(r2.out)["ID"].GetString(), id);
}

TEST_F(HandlerFake, ValidateKeepsAnIdStringOnly) {
  reply r = call_validate(fake_io(), R"({"HostName":"h","ID":"mine"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, R"({"RuntimeType":"SMBCIFS"})");
  for (const char *id : {R"("ID":5)", R"("ID":"")", R"("ID":null)", R"("Id":"x")"}) {
    r = call_validate(fake_io(), std::string(R"({"HostName":"h",)") + id + "}");
    EXPECT_EQ(r.rc, 0) << id;
    EXPECT_TRUE(adtest::parse(r.out).HasMember("ID")) << id << " " << r.out;
  }
}

TEST_F(HandlerFake, ValidateWithoutSharesIsNotFound) {
  ASSERT_TRUE(adtest::load_tree(adtest::kNoShares));
  const reply r = call_validate(fake_io(), R"({"HostName":"h"})");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_EQ(error_of(r), "connected, but the server lists no shares");
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
}

TEST_F(HandlerFake, CredentialsFromSettingsAndUrl) {
  // The logon's own text for a refused password, learnt directly.
  ASSERT_EQ(vhsmb1c_use_io(fake_io()), 0);
  ASSERT_NE(vhsmb1c_connect("h", 0, "", "alice", "bad"), 0);
  const std::string refused = vhsmb1c_last_error();
  vhsmb1c_use_sockets();

  struct {
    const char *settings;
    int rc;
  } const cases[] = {
      {R"({"HostName":"h","UserName":"alice","Password":"pw1"})", 0},
      {R"({"HostName":"h","UserName":"alice","Password":"bad"})", VHRCH_E_AUTH},
      {R"({"FullUrl":"smb://alice:pw1@h/Media","UserName":""})", 0},
      {R"({"FullUrl":"smb://alice:pw1@h/Media","Password":"bad"})", VHRCH_E_AUTH},
      {R"({"FullUrl":"smb://alice:bad@h/Media","Password":"pw1"})", 0},
      {R"({"FullUrl":"smb://bob:pw1@h/","UserName":"alice"})", 0},
      // A URL that does not parse is refused, not replaced by HostName.
      {R"({"FullUrl":"smb1://alice:bad@h/","HostName":"h","UserName":"alice","Password":"pw1"})",
       VHRCH_E_CONFIG},
      {R"({"FullUrl":"smb1://alice:pw1@h/","HostName":"h","UserName":"alice","Password":"bad"})",
       VHRCH_E_CONFIG},
  };
  for (const auto &c : cases) {
    const reply r = call_validate(fake_io(), c.settings);
    EXPECT_EQ(r.rc, c.rc) << c.settings << " " << r.out;
    if (c.rc == VHRCH_E_AUTH) {
      EXPECT_EQ(error_of(r), refused) << c.settings;
    }
    if (c.rc == VHRCH_E_CONFIG) {
      EXPECT_EQ(error_of(r), "settings: FullUrl: not an smb URL (the scheme is 'smb1')")
          << c.settings;
    }
  }
}

// One byte short of the reply and its NUL: VHRCH_E_BUFFER, buffer untouched.
TEST_F(HandlerFake, OutputRuleAtOneByteTooSmall) {
  const std::string vs = R"({"HostName":"h","ID":"x"})";
  const std::string ss = fake_settings();
  const std::string entry = R"({"path":"Media/Movies/a.mkv"})";
  vhsmb1c_use_fake(adtest::kTree);
  const reply full_list = call_list(nullptr, ss, "Media/Movies");
  const reply full_stream = call_stream(nullptr, ss.c_str(), entry.c_str());
  vhsmb1c_use_sockets();
  const reply full_val = call_validate(fake_io(), vs);
  ASSERT_EQ(full_list.rc, 0);
  ASSERT_EQ(full_stream.rc, 0);
  ASSERT_EQ(full_val.rc, 0);

  for (int extra : {0, 1}) {
    auto run = [&](int which, int cap, std::vector<char> *buf) {
      if (which == 0) return vhrch_get()->validate(fake_io(), vs.c_str(), buf->data(), cap);
      vhsmb1c_use_fake(adtest::kTree);
      const int rc =
          which == 1
              ? vhrch_get()->list(nullptr, ss.c_str(), "Media/Movies", buf->data(), cap)
              : vhrch_get()->stream_url(nullptr, ss.c_str(), entry.c_str(), buf->data(), cap);
      vhsmb1c_use_sockets();
      return rc;
    };
    const std::string *want[] = {&full_val.out, &full_list.out, &full_stream.out};
    for (int which = 0; which < 3; which++) {
      const int cap = static_cast<int>(want[which]->size()) + extra;
      std::vector<char> buf(cap + 16, '#');
      const int rc = run(which, cap, &buf);
      if (extra == 0) {
        EXPECT_EQ(rc, VHRCH_E_BUFFER) << which;
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(cap + 16, '#')) << which;
      } else {
        EXPECT_EQ(rc, 0) << which;
        EXPECT_EQ(std::string(buf.data()), *want[which]) << which;
        EXPECT_EQ(buf[cap], '#') << which;
      }
    }
  }
}

// Every call, failing ones included (after setup, after the listing, in
// setup, at the open), runs on a session of its own and leaves the default
// session's selection as it was. That a connected default session stays
// connected is in sessions_test.cpp, over TCP.
TEST_F(HandlerFake, CallsLeaveTheFakeSelection) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  reply r = call_list(nullptr, fake_settings(), "Media");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_FAKE);
  r = call_list(nullptr, fake_settings(), "Nope/x");
  EXPECT_LT(r.rc, 0);
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_FAKE);
  r = call_validate(nullptr, "{}");
  EXPECT_EQ(r.rc, VHRCH_E_CONFIG);
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_FAKE);
  r = call_stream(nullptr, fake_settings().c_str(), R"({"path":"Media/nope.bin"})");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND) << r.out;
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_FAKE);
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION) << "nothing connected the default session";
  // The canned record is not installed over another selection.
  r = call_validate(fake_io(), R"({"HostName":"not-fake"})");
  EXPECT_EQ(r.rc, VHRCH_E_NETWORK) << r.out;
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_FAKE);
}

TEST_F(HandlerFake, ScopeInstallsOnlyTheCannedFakeRecord) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  const std::string loop = R"({"HostName":"127.0.0.1","ServerPort":)" + std::to_string(port) + "}";
  // A host record (even a copy of the canned one) is never installed: the
  // call runs on the socket transport and finds nothing listening.
  const velkanor_io copy = *fake_io();
  reply r = call_validate(&copy, loop);
  EXPECT_EQ(r.rc, VHRCH_E_NETWORK) << r.out;
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_SOCK);
  EXPECT_EQ(adtest::io_now(), nullptr);
  // The canned record reaches the fake whatever host the settings name.
  r = call_validate(fake_io(), loop);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_SOCK);
  EXPECT_EQ(adtest::io_now(), nullptr);
  // A host record the host selected itself stays selected and carries the call.
  ASSERT_EQ(vhsmb1c_use_io(&copy), 0);
  r = call_validate(fake_io(), loop);
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(adtest::mode_now(), VHB_MODE_IO);
  EXPECT_EQ(adtest::io_now(), &copy);
  vhsmb1c_use_sockets();
}

// A table's session starts from the default session's transport, signing
// setting, time-out and deadline (the canned fake record only over sockets),
// which stay as they were.
TEST_F(HandlerFake, TableSessionsFollowTheDefaultSelection) {
  const velkanor_io copy = *fake_io();
  const struct {
    int mode;  // the default session's selection
    const velkanor_io *io;
    const velkanor_io *handed;
    int want_mode;
    const velkanor_io *want_io;
  } cases[] = {
      {VHB_MODE_SOCK, nullptr, nullptr, VHB_MODE_SOCK, nullptr},
      {VHB_MODE_SOCK, nullptr, fake_io(), VHB_MODE_IO, fake_io()},
      {VHB_MODE_SOCK, nullptr, &copy, VHB_MODE_SOCK, nullptr},
      {VHB_MODE_FAKE, nullptr, fake_io(), VHB_MODE_FAKE, nullptr},
      {VHB_MODE_IO, &copy, fake_io(), VHB_MODE_IO, &copy},
      {VHB_MODE_IO, &copy, nullptr, VHB_MODE_IO, &copy},
  };
  for (const int sign : {VHSMB1C_SIGNING_DEFAULT, VHSMB1C_SIGNING_REQUIRED}) {
    const int timeout = sign ? 1234 : 30000, deadline = sign ? 4321 : 0;
    ASSERT_EQ(vhsmb1c_set_signing(sign), 0);
    ASSERT_EQ(vhsmb1c_set_timeout(timeout), 0);
    ASSERT_EQ(vhsmb1c_set_deadline(deadline), 0);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(sign));
      const int sel = c.mode == VHB_MODE_SOCK   ? vhsmb1c_use_sockets()
                      : c.mode == VHB_MODE_FAKE ? vhsmb1c_use_fake(adtest::kTree)
                                                : vhsmb1c_use_io(c.io);
      ASSERT_EQ(sel, 0);
      vhsmb1c_sess *s = vhb_adapt_sess_new(c.handed);
      ASSERT_NE(s, nullptr);
      ASSERT_NE(s, vhb_default_sess());
      {
        vhb_hold h(s);
        ASSERT_NE(h.get(), nullptr);
        EXPECT_EQ(s->s->mode, c.want_mode);
        EXPECT_EQ(s->s->host_io, c.want_io);
        EXPECT_EQ(s->sign_setting, sign);
        EXPECT_EQ(s->s->timeout_ms, timeout);
        EXPECT_EQ(s->s->deadline_ms, deadline);
      }
      vhb_adapt_sess_end(&s);
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(adtest::mode_now(), c.mode);
      EXPECT_EQ(adtest::io_now(), c.io);
    }
  }
  ASSERT_EQ(vhsmb1c_set_signing(VHSMB1C_SIGNING_DEFAULT), 0);
  ASSERT_EQ(vhsmb1c_set_timeout(30000), 0);
  ASSERT_EQ(vhsmb1c_set_deadline(0), 0);
}

// The text of a failure outlives the session it failed on.
TEST_F(HandlerFake, EndingATableSessionKeepsTheErrorText) {
  const int port = closed_port();
  ASSERT_GT(port, 0);
  vhsmb1c_sess *s = vhb_adapt_sess_new(nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", port, "", "", ""), VHSMB1C_E_NETWORK);
  const std::string why = vhsmb1c_last_error();
  ASSERT_FALSE(why.empty());
  vhb_adapt_sess_end(&s);
  EXPECT_EQ(vhsmb1c_last_error(), why);
  vhb_adapt_sess_end(&s);  // an ended one: nothing happens
  EXPECT_EQ(s, nullptr);
}

// The port the settings give shows in the locators (fake transport: the
// host must be "fake", the port is not used for connecting).
TEST_F(HandlerFake, SettingsPortRules) {
  struct {
    const char *settings;
    const char *locator;
  } const cases[] = {
      {R"({"HostName":"fake"})", "smb1://fake//Media/Movies/a.mkv"},
      {R"({"HostName":"fake","ServerPort":139})", "smb1://fake/139/Media/Movies/a.mkv"},
      {R"({"HostName":"fake","ServerPort":"139"})", "smb1://fake/139/Media/Movies/a.mkv"},
      {R"({"HostName":"fake","ServerPort":" +77"})", "smb1://fake/77/Media/Movies/a.mkv"},
      {R"({"HostName":"fake","Port":"140"})", "smb1://fake/140/Media/Movies/a.mkv"},
      {R"({"HostName":"fake","Port":139})", "smb1://fake/139/Media/Movies/a.mkv"},
      // An empty ServerPort is absent; Port, read after it, wins.
      {R"({"HostName":"fake","ServerPort":"","Port":"140"})", "smb1://fake/140/Media/Movies/a.mkv"},
      {R"({"HostName":"fake","ServerPort":445,"Port":"141"})",
       "smb1://fake/141/Media/Movies/a.mkv"},
      {R"({"HostName":"fake","ServerPort":7,"ServerPort":8})", "smb1://fake/7/Media/Movies/a.mkv"},
      {R"({"HostName":"other","FullUrl":"smb://fake:1234/x"})",
       "smb1://fake/1234/Media/Movies/a.mkv"},
      {R"({"FullUrl":"smb://fake:1234/x","ServerPort":99})", "smb1://fake/99/Media/Movies/a.mkv"},
      {R"({"FullUrl":"smb://fake:1234/x","ServerPort":""})", "smb1://fake/1234/Media/Movies/a.mkv"},
      {R"({"FullUrl":"","HostName":"fake","Port":""})", "smb1://fake//Media/Movies/a.mkv"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
    const reply r = call_list(nullptr, c.settings, "Media/Movies");
    EXPECT_EQ(r.rc, 0) << c.settings << " " << r.out;
    EXPECT_EQ(locator_of(r.out, "a.mkv"), c.locator) << c.settings;
  }
}

TEST_F(HandlerFake, ListTopLevelIsTheShareList) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  const std::string items = R"([{"name":"Media","path":"Media","folder":true,"size":-1},)"
                            R"({"name":"Other","path":"Other","folder":true,"size":-1}])";
  struct {
    const char *folder;
    const char *path;
  } const cases[] = {{nullptr, ""}, {"", ""}, {"/", "/"}};
  for (const auto &c : cases) {
    const reply r = call_list(nullptr, fake_settings(), c.folder);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, std::string(R"({"path":")") + c.path + R"(","items":)" + items + "}");
  }
}

TEST_F(HandlerFake, ListFolderEntriesWithLocators) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  const reply r = call_list(nullptr, fake_settings(R"("ServerPort":445)"), "/Media\\Movies/");
  ASSERT_EQ(r.rc, 0) << r.out;
  const std::string want =
      R"({"path":"/Media\\Movies/","items":[)"
      R"({"name":"Sub","path":"Movies/Sub","folder":true,"size":-1,"mtime_ms":1700000000000},)"
      R"({"name":"a.mkv","path":"Movies/a.mkv","folder":false,"size":1234,"mtime_ms":1600000000000,"locator":"smb1://fake/445/Media/Movies/a.mkv"},)"
      R"({"name":"b.mkv","path":"Movies/b.mkv","folder":false,"size":5,"mtime_ms":1700000000000,"locator":"smb1://fake/445/Media/Movies/b.mkv"},)"
      "{\"name\":\"q\\\"uote \xc3\xbc.txt\",\"path\":\"Movies/q\\\"uote "
      "\xc3\xbc.txt\",\"folder\":false,"
      "\"size\":7,\"mtime_ms\":1700000000000,\"locator\":\"smb1://fake/445/Media/Movies/q\\\"uote "
      "\xc3\xbc.txt\"}"
      "]}";
  EXPECT_EQ(r.out, want);
}

TEST_F(HandlerFake, ListRefusedFolders) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  reply r = call_list(nullptr, fake_settings(), "///");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_EQ(error_of(r), "the path does not name a share");
  r = call_list(nullptr, fake_settings(), (std::string(81, 's') + "/x").c_str());
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_EQ(error_of(r), "share name longer than 80 bytes");
  r = call_list(nullptr, fake_settings(), "Media/../x");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_FALSE(error_of(r).empty());

  // A share the server does not have: the engine's own code and text.
  ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "", ""), 0);
  const int code = vhsmb1c_list("Nope", "x");
  ASSERT_LT(code, 0);
  const std::string text = vhsmb1c_last_error();
  r = call_list(nullptr, fake_settings(), "Nope/x");
  EXPECT_EQ(r.rc, vhb_rch_to_vhrch(code));
  EXPECT_EQ(error_of(r), text);
}

TEST_F(HandlerFake, StreamUrlAndSize) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  const std::string s = fake_settings();
  struct {
    const char *entry;
    const char *want;
  } const ok[] = {
      {R"({"path":"Media/Movies/a.mkv"})",
       R"({"url":"smb1://fake//Media/Movies/a.mkv","size":1234})"},
      {R"({"path":"Media/Movies\\a.mkv"})",
       R"({"url":"smb1://fake//Media/Movies\\a.mkv","size":1234})"},
      {R"({"path":"Media/root.txt","folder":false})",
       R"({"url":"smb1://fake//Media/root.txt","size":4})"},
      {R"({"path":"Media/root.txt","folder":1})",
       R"({"url":"smb1://fake//Media/root.txt","size":4})"},
  };
  for (const auto &c : ok) {
    const reply r = call_stream(nullptr, s.c_str(), c.entry);
    EXPECT_EQ(r.rc, 0) << c.entry;
    EXPECT_EQ(r.out, c.want) << c.entry;
  }
  reply r = call_stream(nullptr, s.c_str(), R"({"path":"Media/Movies/a.mkv","folder":true})");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_EQ(error_of(r), "entry is a folder: a folder has no stream URL");
  // A bare name without a locator names a share and no file.
  r = call_stream(nullptr, s.c_str(), R"({"path":"a.mkv"})");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_EQ(error_of(r), "empty file path");
  // So does one whose locator is not of the library's form.
  r = call_stream(nullptr, s.c_str(), R"({"path":"a.mkv","locator":"http://fake/Media/a.mkv"})");
  EXPECT_EQ(error_of(r), "empty file path");
  r = call_stream(nullptr, s.c_str(), R"({"path":"///"})");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND);
  EXPECT_EQ(error_of(r), "the path does not name a share");

  ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "", ""), 0);
  const int code = vhsmb1c_open("Media", "Movies/none.mkv");
  ASSERT_LT(code, 0);
  const std::string text = vhsmb1c_last_error();
  r = call_stream(nullptr, s.c_str(), R"({"path":"Media/Movies/none.mkv"})");
  EXPECT_EQ(r.rc, vhb_rch_to_vhrch(code));
  EXPECT_EQ(error_of(r), text);
}

// A path or locator too long for the handler's buffers is refused, never cut
// to a shorter text that names another file (here Media/root.txt).
TEST_F(HandlerFake, StreamNeverCutsAnEntryToAnotherFile) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  const std::string s = fake_settings();
  const std::string file = std::string(H_SUB_CAP - 1 - 8, '/') + "root.txt";
  const std::string host(H_LOCATOR_CAP - 1 - 7 - 16, 'h');
  // A locator that is not one of the library's names no file (not found);
  // an over-long path is a bad entry.
  struct {
    std::string entry;
    const char *text;
    int code;
  } const cases[] = {
      // The file part fills the buffer exactly, then goes on.
      {R"({"path":"n","locator":"smb1://fake//Media/)" + file + R"(XYZ"})", "empty file path",
       VHRCH_E_NOTFOUND},
      // The locator fills its buffer exactly up to the file, then goes on.
      {R"({"path":"n","locator":"smb1://)" + host + R"(//Media/root.txtXYZ"})", "empty file path",
       VHRCH_E_NOTFOUND},
      {R"({"path":"Media/)" + std::string(2049 - 8, '/') + R"(root.txtXYZ"})",
       "entry path too long", VHRCH_E_CONFIG},
  };
  for (const auto &c : cases) {
    const reply r = call_stream(nullptr, s.c_str(), c.entry.c_str());
    EXPECT_EQ(r.rc, c.code) << r.out;
    EXPECT_EQ(error_of(r), c.text);
  }
  // The same file named within the limits is served.
  const std::string ok = R"({"path":"n","locator":"smb1://fake//Media/)" + file + R"("})";
  const reply r = call_stream(nullptr, s.c_str(), ok.c_str());
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_NE(r.out.find(R"("size":4)"), std::string::npos) << r.out;
}

TEST_F(HandlerFake, StreamRefusesEntriesBeforeConnecting) {
  ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
  const std::string s = fake_settings();
  const long long negotiates = vhsmb1c_fake_calls(0x72);
  struct {
    const char *settings, *entry, *text;
  } const cases[] = {
      {nullptr, R"({"path":"Media/a"})", "no entry"},
      {s.c_str(), nullptr, "no entry"},
      {s.c_str(), "{}", "entry has no path"},
      {s.c_str(), R"({"path":""})", "entry has no path"},
      {s.c_str(), R"({"path":5})", "entry has no path"},
      {s.c_str(), R"(["path"])", "entry has no path"},
      {s.c_str(), "path", "entry has no path"},
      {s.c_str(), R"({"path":"Media/a"} x)", "entry has no path"},
  };
  for (const auto &c : cases) {
    const reply r = call_stream(nullptr, c.settings, c.entry);
    EXPECT_EQ(r.rc, VHRCH_E_CONFIG) << (c.entry ? c.entry : "(null)");
    EXPECT_EQ(error_of(r), c.text) << (c.entry ? c.entry : "(null)");
  }
  EXPECT_EQ(vhsmb1c_fake_calls(0x72), negotiates);
}

// A locator written by vhb_rch_list resolves in vhb_rch_stream's fallback to the same
// URL and the listed size, with and without a port segment.
TEST_F(HandlerFake, LocatorRoundTripThroughTheStreamFallback) {
  for (const char *port : {"", R"("ServerPort":4455)", R"("Port":"139")"}) {
    SCOPED_TRACE(port);
    const std::string s = fake_settings(port);
    ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
    const reply l = call_list(nullptr, s, "Media/Movies");
    ASSERT_EQ(l.rc, 0) << l.out;
    rapidjson::Document d = adtest::parse(l.out);
    int files = 0;
    for (const auto &e : d["items"].GetArray()) {
      if (e["folder"].GetBool()) continue;
      files++;
      const std::string loc = e["locator"].GetString();
      const std::string entry = R"({"path":)" + adtest::jstr(e["name"].GetString()) +
                                R"(,"locator":)" + adtest::jstr(loc) + R"(,"folder":true})";
      const reply r = call_stream(nullptr, s.c_str(), entry.c_str());
      ASSERT_EQ(r.rc, 0) << entry << " " << r.out;
      rapidjson::Document u = adtest::parse(r.out);
      EXPECT_EQ(u["url"].GetString(), loc);
      EXPECT_EQ(u["size"].GetInt64(), e["size"].GetInt64());
    }
    EXPECT_EQ(files, 3);
  }
}

}  // namespace

namespace {

// The handler's list is one reply built from a listing cursor: a folder
// past the whole listing's bound of 50000 comes whole while the reply
// holds it, and a reply too small for it is refused as too small.
TEST_F(HandlerFake, AListReplyHasNoEntryBound) {
  ASSERT_EQ(vhsmb1c_use_fake(R"({"guest":true,"shares":[{"name":"D","root":[)"
                             R"({"name":"big","generate":60000,"prefix":"f"},)"
                             R"({"name":".hid","size":1}]}]})"),
            0);
  reply r = call_list(nullptr, fake_settings(), "D/big");
  ASSERT_EQ(r.rc, 0) << r.out.substr(0, 200);
  rapidjson::Document d = adtest::parse(r.out);
  ASSERT_TRUE(d.IsObject() && d.HasMember("items"));
  ASSERT_EQ(d["items"].Size(), 60000u);
  EXPECT_STREQ(d["items"][0]["path"].GetString(), "big/f0");
  r = call_list(nullptr, fake_settings(), "D");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(adtest::parse(r.out)["items"].Size(), 1u) << "hidden names stay out";
  std::vector<char> small(100000);
  EXPECT_EQ(
      vhrch_get()->list(nullptr, fake_settings().c_str(), "D/big", small.data(), (int)small.size()),
      VHRCH_E_BUFFER);
  EXPECT_EQ(vhb_fake_searches_open(), 0) << "the cut search is closed";
}

}  // namespace
