// Session objects against the fake served on a loopback TCP port: every
// session form refuses a null and a freed session with VHSMB1C_E_ARG
// before it sends anything; each session keeps its own settings, listing,
// shares, handles and last error, and the default session is one more such
// session; freeing a session with open handles, a listing and a connection
// a peer broke releases everything (the sanitizer build's leak check), and
// freeing a live one logs off first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_listener.h"
#include "support/mitm_proxy.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}],
  "shares": [
    {"name": "Media", "root": [
      {"name": "a.txt", "text": "the file of session A"},
      {"name": "b.txt", "text": "and B's file"},
      {"name": "big.bin", "size": 300000},
      {"name": "Movies", "children": [{"name": "x.mkv", "size": 10}, {"name": "y.mkv"}]}
    ]},
    {"name": "Public", "root": [{"name": "notes.txt", "text": "notes"}]}
  ]
})";

constexpr const char *kNullText = "no session (a null session pointer)";
constexpr const char *kDeadText = "not a live session: freed, or not made by vhsmb1c_sess_new";
constexpr unsigned kCmdRead = 0x2E, kCmdTreeDisconnect = 0x71, kCmdLogoff = 0x74;

unsigned command_of(const std::string &msg) {
  return msg.size() > 4 ? (uint8_t)msg[4] : 0x100;
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_use_sockets(), 0);
    fake = std::make_unique<vhbtest::FakeListener>();
    ASSERT_TRUE(fake->listening()) << fake->why_not();
  }
  void TearDown() override {
    vhsmb1c_disconnect();
    fake.reset();
  }
  // A new session logged on to `port` (the fake's when 0).
  vhsmb1c_sess *connected(int port = 0) {
    vhsmb1c_sess *s = vhsmb1c_sess_new();
    EXPECT_NE(s, nullptr);
    if (!s) return nullptr;
    EXPECT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", port ? port : fake->port(), "", "alice", "pw1"),
              0)
        << vhsmb1c_sess_last_error(s);
    return s;
  }
  std::unique_ptr<vhbtest::FakeListener> fake;
};

// One session form called on a session, its result as text.
struct form {
  const char *name;
  std::function<std::string(vhsmb1c_sess *)> call;
  std::string refused;  // the result for a null or freed session
};

std::string num(long long v) {
  return std::to_string(v);
}

std::vector<form> all_forms() {
  static char buf[16];
  static vhsmb1c_entry e;
  const std::string arg = num(VHSMB1C_E_ARG);
  return {
      {"use_sockets", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_use_sockets(s)); }, arg},
      {"use_io", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_use_io(s, vhsmb1c_io_fake())); },
       arg},
      {"use_fake", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_use_fake(s, nullptr)); }, arg},
      {"set_timeout", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_set_timeout(s, 100)); }, arg},
      {"set_signing", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_set_signing(s, 1)); }, arg},
      {"set_deadline", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_set_deadline(s, 10)); }, arg},
      {"connect",
       [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_connect(s, "127.0.0.1", 1, "", "", "")); },
       arg},
      {"connect_json",
       [](vhsmb1c_sess *s) {
         return num(vhsmb1c_sess_connect_json(s, R"({"HostName":"127.0.0.1","Port":1})"));
       },
       arg},
      {"disconnect",
       [](vhsmb1c_sess *s) {
         vhsmb1c_sess_disconnect(s);
         return std::string("void");
       },
       "void"},
      {"session_json", [](vhsmb1c_sess *s) { return std::string(vhsmb1c_sess_session_json(s)); },
       ""},
      {"shares", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_shares(s)); }, arg},
      {"share_name", [](vhsmb1c_sess *s) { return std::string(vhsmb1c_sess_share_name(s, 0)); },
       ""},
      {"share_comment",
       [](vhsmb1c_sess *s) { return std::string(vhsmb1c_sess_share_comment(s, 0)); }, ""},
      {"share_type", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_share_type(s, 0)); }, arg},
      {"shares_truncated", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_shares_truncated(s)); },
       arg},
      {"list", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_list(s, "Media", "")); }, arg},
      {"list_json", [](vhsmb1c_sess *s) { return std::string(vhsmb1c_sess_list_json(s)); }, ""},
      {"item_json", [](vhsmb1c_sess *s) { return std::string(vhsmb1c_sess_item_json(s, 0)); }, ""},
      {"list_hidden_count", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_list_hidden_count(s)); },
       arg},
      {"list_skipped", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_list_skipped(s)); }, arg},
      {"list_truncated", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_list_truncated(s)); }, arg},
      {"entry_count", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_entry_count(s)); }, arg},
      {"entry_get", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_entry_get(s, 0, &e)); }, arg},
      {"open", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_open(s, "Media", "a.txt")); }, arg},
      {"size", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_size(s, 1)); }, arg},
      {"read_at",
       [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_read_at(s, 1, 0, buf, sizeof buf)); }, arg},
      {"read_full",
       [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_read_full(s, 1, 0, buf, sizeof buf)); }, arg},
      {"close",
       [](vhsmb1c_sess *s) {
         vhsmb1c_sess_close(s, 1);
         return std::string("void");
       },
       "void"},
      {"frame_count", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_frame_count(s)); }, arg},
      {"last_code", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_last_code(s)); }, arg},
      {"last_status", [](vhsmb1c_sess *s) { return num(vhsmb1c_sess_last_status(s)); }, "0"},
      {"status_name",
       [](vhsmb1c_sess *s) { return std::string(vhsmb1c_sess_status_name(s, 0xC0000022u)); }, ""},
  };
}

TEST_F(Sessions, NullAndFreedSessionsAreRefusedByEveryForm) {
  vhsmb1c_sess *freed = connected();
  ASSERT_NE(freed, nullptr);
  vhsmb1c_sess_free(freed);
  const long long frames = vhsmb1c_fake_calls(kCmdRead);
  const struct {
    const char *what;
    vhsmb1c_sess *s;
    const char *text;
  } sessions[] = {{"null", nullptr, kNullText}, {"freed", freed, kDeadText}};
  for (const auto &which : sessions) {
    for (const form &f : all_forms()) {
      SCOPED_TRACE(std::string(which.what) + " " + f.name);
      vhb_set_error("before");
      EXPECT_EQ(f.call(which.s), f.refused);
      EXPECT_STREQ(vhsmb1c_last_error(), which.text);
    }
    // The session's own error text is the thread's refusal here.
    EXPECT_STREQ(vhsmb1c_sess_last_error(which.s), which.text) << which.what;
  }
  EXPECT_EQ(vhsmb1c_fake_calls(kCmdRead), frames);
  vhsmb1c_sess_free(nullptr);  // a no-op
  vhsmb1c_sess_free(freed);    // refused, not freed twice (the sanitizer build would tell)
  EXPECT_STREQ(vhsmb1c_last_error(), kDeadText);
}

// Every form on a live session gives what its plain form gives on the
// default session in the same state.
TEST_F(Sessions, EachFormAnswersLikeItsPlainForm) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  // The default session counts on from earlier connections (of earlier
  // tests in this process); a new one starts at 0.
  const long long frames_before = vhsmb1c_frame_count();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", fake->port(), "", "alice", "pw1"), 0)
      << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", fake->port(), "", "alice", "pw1"), 0)
      << vhsmb1c_sess_last_error(s);
  ASSERT_EQ(vhsmb1c_shares(), vhsmb1c_sess_shares(s));
  ASSERT_EQ(vhsmb1c_list("Media", ""), vhsmb1c_sess_list(s, "Media", ""));
  const int hd = vhsmb1c_open("Media", "big.bin"), hs = vhsmb1c_sess_open(s, "Media", "big.bin");
  ASSERT_GT(hd, 0);
  ASSERT_GT(hs, 0);
  EXPECT_NE(hd, hs) << "each open gets a number of its own";
  std::string bd(70000, 'd'), bs(70000, 's');
  const struct {
    const char *name;
    std::string plain, sess;
  } pairs[] = {
      {"share_name", vhsmb1c_share_name(0), vhsmb1c_sess_share_name(s, 0)},
      {"share_comment", vhsmb1c_share_comment(1), vhsmb1c_sess_share_comment(s, 1)},
      {"share_type", num(vhsmb1c_share_type(0)), num(vhsmb1c_sess_share_type(s, 0))},
      {"shares_truncated", num(vhsmb1c_shares_truncated()), num(vhsmb1c_sess_shares_truncated(s))},
      {"list_json", vhsmb1c_list_json(), vhsmb1c_sess_list_json(s)},
      {"item_json", vhsmb1c_item_json(2), vhsmb1c_sess_item_json(s, 2)},
      {"hidden", num(vhsmb1c_list_hidden_count()), num(vhsmb1c_sess_list_hidden_count(s))},
      {"skipped", num(vhsmb1c_list_skipped()), num(vhsmb1c_sess_list_skipped(s))},
      {"truncated", num(vhsmb1c_list_truncated()), num(vhsmb1c_sess_list_truncated(s))},
      {"entry_count", num(vhsmb1c_entry_count()), num(vhsmb1c_sess_entry_count(s))},
      {"size", num(vhsmb1c_size(hd)), num(vhsmb1c_sess_size(s, hs))},
      {"read_at", num(vhsmb1c_read_at(hd, 5, bd.data(), 1000)),
       num(vhsmb1c_sess_read_at(s, hs, 5, bs.data(), 1000))},
      {"read_full", num(vhsmb1c_read_full(hd, 7, bd.data(), 70000)),
       num(vhsmb1c_sess_read_full(s, hs, 7, bs.data(), 70000))},
      {"bytes", bd, bs},
      {"frames", num(vhsmb1c_frame_count() - frames_before), num(vhsmb1c_sess_frame_count(s))},
      {"status_name", vhsmb1c_status_name(0xC0000034u), vhsmb1c_sess_status_name(s, 0xC0000034u)},
      {"open missing", num(vhsmb1c_open("Media", "none")),
       num(vhsmb1c_sess_open(s, "Media", "none"))},
      {"last_code", num(vhsmb1c_last_code()), num(vhsmb1c_sess_last_code(s))},
      {"last_status", num(vhsmb1c_last_status()), num(vhsmb1c_sess_last_status(s))},
      {"last_error", vhsmb1c_last_error(), vhsmb1c_sess_last_error(s)},
  };
  for (const auto &p : pairs) EXPECT_EQ(p.plain, p.sess) << p.name;
  EXPECT_EQ(std::string(vhsmb1c_sess_list_json(s)).find("big.bin") != std::string::npos, true);
  vhsmb1c_entry e{};
  ASSERT_EQ(vhsmb1c_sess_entry_get(s, 0, &e), 0);
  EXPECT_NE(std::string(e.name), "");
  vhsmb1c_sess_free(s);
}

// Two sessions on two different servers (the fake direct, and through a
// relay that keeps what it carries) and the default session on the fake:
// each keeps its own listing, shares, handles, settings and errors.
TEST_F(Sessions, SessionsKeepTheirOwnState) {
  vhbtest::mitm_proxy relay(fake->port());
  ASSERT_TRUE(relay.listening()) << relay.why_not();
  relay.arm({});
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", fake->port(), "", "alice", "pw1"), 0)
      << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 2);
  const int hd = vhsmb1c_open("Media", "a.txt");
  ASSERT_GT(hd, 0);
  const std::string default_list = vhsmb1c_list_json();
  // The share table outlives a connection, so an earlier test may have
  // filled it: a and b's enumerations must leave it as it is now.
  const std::string default_share0 = vhsmb1c_share_name(0);
  const int default_cut = vhsmb1c_shares_truncated();

  vhsmb1c_sess *a = connected(relay.port());
  vhsmb1c_sess *b = connected();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(vhsmb1c_sess_set_timeout(a, 1234), 0);
  ASSERT_EQ(vhsmb1c_sess_set_deadline(b, 4321), 0);
  ASSERT_EQ(vhsmb1c_sess_set_signing(a, VHSMB1C_SIGNING_REQUIRED), 0);
  EXPECT_EQ(a->s->timeout_ms, 1234);
  EXPECT_EQ(b->s->timeout_ms, 30000);
  EXPECT_EQ(g_s.timeout_ms, 30000);
  EXPECT_EQ(b->s->deadline_ms, 4321);
  EXPECT_EQ(a->s->deadline_ms, 0);
  EXPECT_EQ(g_s.deadline_ms, 0);
  EXPECT_EQ(a->sign_setting, VHSMB1C_SIGNING_REQUIRED);
  EXPECT_EQ(b->sign_setting, VHSMB1C_SIGNING_DEFAULT);
  EXPECT_EQ(vhb_default_sess()->sign_setting, VHSMB1C_SIGNING_DEFAULT);

  ASSERT_EQ(vhsmb1c_sess_list(a, "Media", ""), 4);
  ASSERT_EQ(vhsmb1c_sess_list(b, "Public", ""), 1);
  EXPECT_STREQ(vhsmb1c_sess_item_json(b, 0),
               R"({"name":"notes.txt","path":"notes.txt","folder":false,"size":5,)"
               R"("mtime_ms":1700000000000,"hidden":false})");
  EXPECT_EQ(vhsmb1c_sess_entry_count(a), 4);
  EXPECT_EQ(vhsmb1c_sess_entry_count(b), 1);
  ASSERT_EQ(vhsmb1c_sess_shares(a), 2);
  EXPECT_STREQ(vhsmb1c_sess_share_name(a, 1), "Public");
  EXPECT_STREQ(vhsmb1c_sess_share_name(b, 0), "") << "b has not enumerated";

  const int ha = vhsmb1c_sess_open(a, "Media", "a.txt");
  const int hb = vhsmb1c_sess_open(b, "Media", "b.txt");
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  char buf[64] = {};
  EXPECT_EQ(vhsmb1c_sess_read_full(a, ha, 0, buf, sizeof buf), 21);
  EXPECT_EQ(std::string(buf, 21), "the file of session A");
  // A handle is a number of its own session only.
  for (const auto &c : {std::pair{b, ha}, {a, hb}, {a, hd}, {b, hd}}) {
    EXPECT_EQ(vhsmb1c_sess_size(c.first, c.second), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhsmb1c_sess_last_error(c.first), "bad handle");
  }
  EXPECT_EQ(vhsmb1c_size(ha), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_size(hb), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_sess_size(b, hb), 12);

  // Errors: a's failure, made on another thread, is a's to tell, and b's
  // last error stays its own.
  vhsmb1c_sess_set_deadline(b, 0);  // a success: b's last error is still "bad handle"
  std::thread t(
      [a] { EXPECT_EQ(vhsmb1c_sess_open(a, "Media", "missing.txt"), VHSMB1C_E_NOTFOUND); });
  t.join();
  const std::string a_err = vhsmb1c_sess_last_error(a);
  EXPECT_NE(a_err.find("OPEN FILE"), std::string::npos) << a_err;
  EXPECT_EQ(vhsmb1c_sess_last_code(a), VHSMB1C_E_NOTFOUND);
  EXPECT_NE(vhsmb1c_sess_last_status(a), 0u);
  EXPECT_STREQ(vhsmb1c_sess_last_error(b), "bad handle");
  EXPECT_EQ(vhsmb1c_sess_last_status(b), 0u);
  EXPECT_EQ(vhsmb1c_last_status(), 0u);

  // Only a's frames went through the relay.
  int relayed_reads = 0;
  for (const std::string &m : relay.requests()) relayed_reads += command_of(m) == kCmdRead;
  EXPECT_EQ(relayed_reads, 1);
  EXPECT_LT(vhsmb1c_sess_frame_count(b), vhsmb1c_sess_frame_count(a));

  // The default session is as it was, and goes on.
  EXPECT_EQ(vhsmb1c_list_json(), default_list);
  EXPECT_EQ(vhsmb1c_entry_count(), 2);
  EXPECT_EQ(vhsmb1c_shares_truncated(), default_cut);
  EXPECT_EQ(vhsmb1c_share_name(0), default_share0);
  EXPECT_EQ(vhsmb1c_read_full(hd, 0, buf, sizeof buf), 21);
  vhsmb1c_sess_free(a);
  EXPECT_EQ(vhsmb1c_sess_size(b, hb), 12) << "b outlives a";
  vhsmb1c_sess_free(b);
  EXPECT_EQ(vhsmb1c_size(hd), 21);
}

// Freeing a session that holds open handles, a listing, a share list and
// kept texts: over a connection the relay broke mid-reply it sends nothing
// more; over a live one it disconnects the trees and logs off first. The
// sanitizer build's leak check sees whatever either leaves behind.
TEST_F(Sessions, FreeReleasesEverything) {
  vhbtest::mitm_proxy relay(fake->port());
  ASSERT_TRUE(relay.listening()) << relay.why_not();
  for (const bool broken : {true, false}) {
    SCOPED_TRACE(broken ? "broken" : "live");
    vhbtest::mitm_fault f;
    if (broken) {
      f.kind = vhbtest::mitm_fault::kCloseAt;
      f.pick = [](const std::string &m) { return command_of(m) == kCmdRead; };
      f.close_at = 20;
    }
    relay.arm(f);
    vhsmb1c_sess *s = connected(relay.port());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(vhsmb1c_sess_shares(s), 2);
    ASSERT_EQ(vhsmb1c_sess_list(s, "Media", ""), 4);
    ASSERT_NE(std::string(vhsmb1c_sess_list_json(s)), "[]");
    ASSERT_NE(std::string(vhsmb1c_sess_session_json(s)), "");
    int h = 0;
    for (const char *name : {"a.txt", "b.txt", "big.bin"}) {
      h = vhsmb1c_sess_open(s, "Media", name);
      ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
    }
    std::vector<char> buf(300000);
    const int r = vhsmb1c_sess_read_full(s, h, 0, buf.data(), (int)buf.size());
    if (broken) {
      ASSERT_LT(r, 0);
      EXPECT_TRUE(relay.applied());
      EXPECT_EQ(s->s->broken, 1);
    } else {
      ASSERT_EQ(r, 300000) << vhsmb1c_sess_last_error(s);
    }
    const size_t before = relay.requests().size();
    vhsmb1c_sess_free(s);
    ASSERT_TRUE(relay.wait_idle());
    const std::vector<std::string> sent = relay.requests();
    std::vector<unsigned> after;
    for (size_t i = before; i < sent.size(); i++) after.push_back(command_of(sent[i]));
    if (broken)
      EXPECT_TRUE(after.empty());
    else
      EXPECT_EQ(after, (std::vector<unsigned>{kCmdTreeDisconnect, kCmdTreeDisconnect, kCmdLogoff}));
    EXPECT_EQ(vhsmb1c_sess_entry_count(s), VHSMB1C_E_ARG);
  }
}

// A session is new as documented, and the default session's calls do not
// see its failures.
TEST_F(Sessions, ANewSessionStartsUnconnected) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s), "");
  EXPECT_EQ(vhsmb1c_sess_list(s, "Media", ""), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s), "not connected");
  EXPECT_STREQ(vhsmb1c_sess_list_json(s), "[]");
  EXPECT_EQ(vhsmb1c_sess_frame_count(s), 0);
  EXPECT_EQ(vhsmb1c_sess_set_timeout(s, 0), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_sess_set_deadline(s, -1), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_sess_set_signing(s, 3), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_sess_use_io(s, nullptr), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s), "io without http_post");
  EXPECT_EQ(s->s->mode, VHB_MODE_SOCK);
  EXPECT_EQ(s->s->timeout_ms, 30000);
  // The fake selected with the tree loaded already, then through its
  // canned tunnel record.
  ASSERT_EQ(vhsmb1c_sess_use_fake(s, nullptr), 0);
  EXPECT_EQ(s->s->mode, VHB_MODE_FAKE);
  ASSERT_EQ(vhsmb1c_sess_use_io(s, vhsmb1c_io_socket()), 0);
  EXPECT_EQ(s->s->mode, VHB_MODE_IO);
  EXPECT_EQ(vhsmb1c_sess_use_fake(s, "{not json"), VHSMB1C_E_ARG);
  // The failed load left no tree: selecting "the tree loaded" says so.
  EXPECT_EQ(vhsmb1c_sess_use_fake(s, nullptr), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s), "no fake tree loaded");
  EXPECT_EQ(g_s.mode, VHB_MODE_SOCK) << "the default session's selection is its own";
  vhsmb1c_sess_free(s);
}

}  // namespace
