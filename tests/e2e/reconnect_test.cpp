// Reconnect end to end. One table cuts the connection after k replies, for
// k across a whole visit (the logon, the share list, a tree connect, between
// FIND pages, the open, inside a read window, while idle between calls, a
// reset), over the fake link (its "drop_after" switch), TCP to the fake's
// listener (the same switch) and a private Samba through the cutting relay;
// each case with reconnect on (every call succeeds, bytes equal the file)
// and off (the call fails as a lost connection does, and the session stays
// broken). Then a private Samba stopped and started again: between two
// reads of one handle, with the file replaced meanwhile, with signing
// required or the account gone when it comes back, and gone for good.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/scenario_world.h"
#include "support/fake_listener.h"
#include "support/mitm_proxy.h"
#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

// Node ids (they fix the synthetic bytes): Media 1001, film.bin 1002,
// many 1003, e0.. 1004...
const char *kDoc = R"({
  "users": [{"name": "root", "pass": "pw1"}],
  "shares": [{"name": "Media", "root": [
    {"name": "film.bin", "size": 6292690, "mtime": 1600000000},
    {"name": "many", "generate": 400, "prefix": "e"}
  ]}]
})";
const char *kUser = "root", *kPass = "pw1";
constexpr uint64_t kFilmId = 1002;
// Samba reads 1 MiB per unsigned request: 7 replies in one window.
constexpr long long kFilmSize = 6292690;
constexpr int kMany = 400;
// The fake's page size here, so its listing of "many" takes 4 pages.
constexpr int kFakePage = 120;
constexpr int kAttempts = 3;
constexpr long long kTailOff = 1000, kTailLen = 70000;
// The pause between the read window and the last read: "idle".
constexpr int kIdleMs = 300;

std::string synthetic(uint64_t id, long long off, long long n) {
  std::string s((size_t)n, '\0');
  for (long long i = 0; i < n; i++) s[(size_t)i] = (char)vhbscen::synthetic_byte(id, off + i);
  return s;
}

std::set<std::string> many_names() {
  std::set<std::string> v;
  for (int i = 0; i < kMany; i++) v.insert("e" + std::to_string(i));
  return v;
}

std::set<std::string> listed(vhsmb1c_sess *s) {
  std::set<std::string> v;
  const int n = vhsmb1c_sess_entry_count(s);
  for (int i = 0; i < n; i++) {
    vhsmb1c_entry e{};
    if (vhsmb1c_sess_entry_get(s, i, &e) == 0) v.insert(e.name);
  }
  return v;
}

long long json_int(const char *text, const char *key) {
  rapidjson::Document d;
  d.Parse(text);
  if (!d.IsObject() || !d.HasMember(key) || !d[key].IsInt64()) return -1;
  return d[key].GetInt64();
}

// ---- the ways to the server ------------------------------------------------

enum via { VIA_LINK, VIA_TCP, VIA_SAMBA };
const char *const kViaNames[] = {"link", "tcp", "samba"};

// A private Samba serving the world, shared by the table's rows.
struct samba_world {
  std::unique_ptr<vhbtest::samba_server> smb;
  std::string error;
};

samba_world start_world(const std::string &signing) {
  samba_world w;
  vhbtest::samba_options o;
  if (!vhbscen::samba_options_for(kDoc, signing, &o, &w.error)) return w;
  w.smb = std::make_unique<vhbtest::samba_server>(o);
  if (w.smb->running() && !vhbscen::build_on_disk(kDoc, *w.smb, {}, &w.error))
    w.error = "building the world on disk: " + w.error;
  return w;
}

samba_world &table_samba() {
  static samba_world w = start_world("auto");
  return w;
}

// One visit of a media player: its steps in order, each one call.
enum step { CONNECT, SHARES, LIST, OPEN, READ_WINDOW, READ_TAIL, N_STEPS };
const char *const kStepNames[] = {"connect", "shares",      "list",
                                  "open",    "read window", "read after idle"};

class Visit {
 public:
  Visit(via v, int port) : v_(v), port_(port), s_(vhsmb1c_sess_new()) {}
  ~Visit() { vhsmb1c_sess_free(s_); }
  vhsmb1c_sess *s() const { return s_; }

  bool prepare(int reconnect) {
    if (!s_) return false;
    if (v_ == VIA_LINK) {
      if (vhsmb1c_sess_use_fake(s_, nullptr) != 0) return false;
    } else if (vhsmb1c_sess_use_sockets(s_) != 0) {
      return false;
    }
    return vhsmb1c_sess_set_reconnect(s_, reconnect) == 0;
  }

  // Runs step i: its result, checked against the world (a mismatch is a
  // test failure and returns 1).
  int run(int i) {
    switch (i) {
      case CONNECT:
        if (v_ == VIA_LINK) return vhsmb1c_sess_connect(s_, "fake", 0, "", kUser, kPass);
        return vhsmb1c_sess_connect(s_, "127.0.0.1", port_, "", kUser, kPass);
      case SHARES: {
        const int n = vhsmb1c_sess_shares(s_);
        if (n < 0) return n;
        bool media = false;
        for (int k = 0; k < n; k++)
          media = media || std::string(vhsmb1c_sess_share_name(s_, k)) == "Media";
        EXPECT_TRUE(media) << "the share list lacks Media";
        return media ? 0 : 1;
      }
      case LIST: {
        const int n = vhsmb1c_sess_list(s_, "Media", "many");
        if (n < 0) return n;
        EXPECT_EQ(n, kMany);
        EXPECT_EQ(listed(s_), many_names()) << "a listing is whole: no name twice, none missing";
        return n == kMany ? 0 : 1;
      }
      case OPEN:
        h_ = vhsmb1c_sess_open(s_, "Media", "film.bin");
        return h_ < 0 ? h_ : 0;
      case READ_WINDOW: {
        std::string buf((size_t)kFilmSize, '#');
        const int n = vhsmb1c_sess_read_full(s_, h_, 0, buf.data(), (int)kFilmSize);
        if (n < 0) return n;
        EXPECT_EQ(n, kFilmSize);
        const bool same = buf == synthetic(kFilmId, 0, kFilmSize);
        EXPECT_TRUE(same) << "the window's bytes differ from the file";
        return same ? 0 : 1;
      }
      case READ_TAIL: {
        std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
        std::string buf((size_t)kTailLen, '#');
        const int n = vhsmb1c_sess_read_at(s_, h_, kTailOff, buf.data(), (int)kTailLen);
        if (n < 0) return n;
        const bool same = n > 0 && buf.substr(0, (size_t)n) == synthetic(kFilmId, kTailOff, n);
        EXPECT_TRUE(same) << "read_at gave " << n << " bytes that differ from the file";
        return same ? 0 : 1;
      }
    }
    return 1;
  }

 private:
  via v_;
  int port_;
  vhsmb1c_sess *s_;
  int h_ = -1;
};

// A cut: after `off` replies of step `at`, or reset instead of closed.
struct cut_case {
  const char *name;
  int at, off;
  bool reset;  // Samba only: the relay resets the connection
};
const cut_case kCuts[] = {
    {"logon", CONNECT, 1, false},
    {"share_list", SHARES, 2, false},
    {"tree_connect", LIST, 0, false},
    {"between_find_pages", LIST, 2, false},
    {"open", OPEN, 0, false},
    {"read_window", READ_WINDOW, 3, false},
    {"idle_between_calls", READ_TAIL, 0, false},
    {"read_window_reset", READ_WINDOW, 3, true},
};

struct cut_param {
  via v;
  const cut_case *c;
};

std::vector<cut_param> cut_params() {
  std::vector<cut_param> v;
  for (via w : {VIA_LINK, VIA_TCP, VIA_SAMBA})
    for (const cut_case &c : kCuts)
      if (!c.reset || w == VIA_SAMBA) v.push_back({w, &c});
  return v;
}

class ReconnectCut : public ::testing::TestWithParam<cut_param> {
 protected:
  void SetUp() override {
    const via v = GetParam().v;
    if (v == VIA_SAMBA) {
      samba_world &w = table_samba();
      ASSERT_TRUE(w.error.empty()) << w.error;
      VHB_REQUIRE_PEER(*w.smb);
      relay = std::make_unique<vhbtest::mitm_proxy>(w.smb->port());
      ASSERT_TRUE(relay->listening()) << relay->why_not();
      port = relay->port();
      return;
    }
    ASSERT_EQ(vhb_load(), 0);
    if (v == VIA_TCP) {
      listener = std::make_unique<vhbtest::FakeListener>();
      ASSERT_TRUE(listener->listening()) << listener->why_not();
      port = listener->port();
    }
  }
  void TearDown() override {
    vhsmb1c_fake_set_fault("drop_after", 0);
    listener.reset();
    relay.reset();
  }
  static int vhb_load() {
    vhsmb1c_sess *t = vhsmb1c_sess_new();
    const int rc = vhsmb1c_sess_use_fake(t, kDoc);
    vhsmb1c_sess_free(t);
    return rc == 0 ? vhsmb1c_fake_set_fault("page", kFakePage) : rc;
  }
  static void TearDownTestSuite() { table_samba().smb.reset(); }

  // Replies the server has sent so far on this visit's connections.
  long long replies(const Visit &x) const {
    if (relay) return (long long)relay->replies().size();
    return vhsmb1c_sess_frame_count(x.s());
  }
  // The replies before the start of each step and after the last, from a
  // visit without a cut.
  std::vector<long long> boundaries() {
    std::vector<long long> b;
    if (relay) relay->arm({});
    Visit x(GetParam().v, port);
    EXPECT_TRUE(x.prepare(0));
    for (int i = 0; i < N_STEPS; i++) {
      b.push_back(replies(x));
      EXPECT_EQ(x.run(i), 0) << kStepNames[i] << ": " << vhsmb1c_sess_last_error(x.s());
    }
    b.push_back(replies(x));
    return b;
  }
  // The next connection is cut after k replies.
  void arm(long long k, bool reset) {
    if (relay) {
      ASSERT_TRUE(relay->wait_idle());
      vhbtest::mitm_fault f;
      f.kind = vhbtest::mitm_fault::kCut;
      f.cut_after = (int)k;
      f.reset = reset;
      relay->arm(f);
    } else {
      ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", (int)k + 1), 0);
    }
  }

  int port = 0;
  std::unique_ptr<vhbtest::FakeListener> listener;
  std::unique_ptr<vhbtest::mitm_proxy> relay;
};

TEST_P(ReconnectCut, OnSurvivesOffFails) {
  const cut_case &c = *GetParam().c;
  const std::vector<long long> b = boundaries();
  ASSERT_EQ(b.size(), (size_t)N_STEPS + 1);
  if (HasFatalFailure() || HasFailure()) return;
  const long long k = b[(size_t)c.at] + c.off;
  ASSERT_LT(k, b[(size_t)c.at + 1]) << "the cut falls inside its step";
  for (int on : {1, 0}) {
    SCOPED_TRACE(on ? "reconnect on" : "reconnect off");
    arm(k, c.reset);
    Visit x(GetParam().v, port);
    ASSERT_TRUE(x.prepare(on ? kAttempts : 0));
    // A cut inside the first logon is tried again as well.
    const bool survives = on;
    int failed = -1, rc = 0;
    std::string err;
    for (int i = 0; i < N_STEPS && failed < 0; i++) {
      rc = x.run(i);
      if (rc != 0) {
        failed = i;
        err = vhsmb1c_sess_last_error(x.s());
      }
    }
    if (survives) {
      EXPECT_EQ(failed, -1) << (failed >= 0 ? kStepNames[failed] : "") << ": " << err;
      EXPECT_EQ(vhsmb1c_sess_reconnects(x.s()), 1);
      EXPECT_EQ(json_int(vhsmb1c_sess_session_json(x.s()), "reconnects"), 1);
      continue;
    }
    EXPECT_EQ(failed, c.at) << "the call the cut falls in fails";
    EXPECT_EQ(rc, VHSMB1C_E_NETWORK) << err;
    if (GetParam().v == VIA_LINK) {
      EXPECT_EQ(err, "the fake server closed the connection");
    }
    EXPECT_EQ(vhsmb1c_sess_reconnects(x.s()), 0);
    // Off, the session stays broken: the next call fails at once.
    if (c.at != CONNECT && c.at + 1 < N_STEPS) {
      EXPECT_LT(x.run(c.at + 1), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ReconnectCut, ::testing::ValuesIn(cut_params()),
                         [](const ::testing::TestParamInfo<cut_param> &i) {
                           return std::string(kViaNames[i.param.v]) + "_" + i.param.c->name;
                         });

// ---- a private Samba stopped and started again ---------------------------------

class SambaRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    w = start_world("auto");
    ASSERT_TRUE(w.error.empty()) << w.error;
    VHB_REQUIRE_PEER(*w.smb);
    s = vhsmb1c_sess_new();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(vhsmb1c_sess_use_sockets(s), 0);
    ASSERT_EQ(vhsmb1c_sess_set_reconnect(s, kAttempts), 0);
    ASSERT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", w.smb->port(), "", kUser, kPass), 0)
        << vhsmb1c_sess_last_error(s) << "\n"
        << w.smb->read_log();
    h = vhsmb1c_sess_open(s, "Media", "film.bin");
    ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
    first = read(0, 100000);
    ASSERT_EQ(first, synthetic(kFilmId, 0, 100000));
  }
  void TearDown() override {
    vhsmb1c_sess_free(s);
    w.smb.reset();
  }
  // [off, off+n) through read_full; "" with *rc set on failure.
  std::string read(long long off, long long n, int *rc = nullptr) {
    std::string buf((size_t)n, '#');
    const int got = vhsmb1c_sess_read_full(s, h, off, buf.data(), (int)n);
    if (rc) *rc = got;
    if (got < 0) return {};
    buf.resize((size_t)got);
    return buf;
  }
  std::string film_path() const { return w.smb->share_path("Media") + "/film.bin"; }

  samba_world w;
  vhsmb1c_sess *s = nullptr;
  int h = -1;
  std::string first;
};

TEST_F(SambaRestart, TheHandleReadsOnByteForByte) {
  w.smb->halt();
  ASSERT_TRUE(w.smb->resume()) << w.smb->why_not();
  int rc = 0;
  EXPECT_EQ(read(100000, kFilmSize - 100000, &rc), synthetic(kFilmId, 100000, kFilmSize - 100000))
      << rc << ": " << vhsmb1c_sess_last_error(s);
  EXPECT_EQ(vhsmb1c_sess_reconnects(s), 1);
}

TEST_F(SambaRestart, OffTheReadFails) {
  ASSERT_EQ(vhsmb1c_sess_set_reconnect(s, 0), 0);
  w.smb->halt();
  ASSERT_TRUE(w.smb->resume()) << w.smb->why_not();
  int rc = 0;
  read(100000, 1000, &rc);
  EXPECT_EQ(rc, VHSMB1C_E_NETWORK) << vhsmb1c_sess_last_error(s);
  EXPECT_EQ(vhsmb1c_sess_reconnects(s), 0);
}

// Another file of the same name is never read as the one that was open:
// another size, or the same size with another modification time.
TEST_F(SambaRestart, AFileReplacedMeanwhileIsRefused) {
  const struct {
    const char *name;
    long long size;
  } cases[] = {{"another size", kFilmSize + 1}, {"the same size", kFilmSize}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    w.smb->halt();
    ASSERT_TRUE(vhbtest::write_file(film_path(), std::string((size_t)c.size, 'x')));
    ASSERT_TRUE(w.smb->resume()) << w.smb->why_not();
    int rc = 0;
    EXPECT_EQ(read(100000, 1000, &rc), "");
    EXPECT_EQ(rc, VHSMB1C_E_NOTFOUND);
    const std::string err = vhsmb1c_sess_last_error(s);
    EXPECT_NE(err.find("film.bin changed on the server while it was open"), std::string::npos)
        << err;
    // The next one starts from a clean handle on the file as it is now.
    ASSERT_TRUE(vhbscen::build_on_disk(kDoc, *w.smb, {}, &w.error)) << w.error;
    h = vhsmb1c_sess_open(s, "Media", "film.bin");
    ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
  }
}

// A server that comes back as another kind of logon is refused, not used.
TEST_F(SambaRestart, AnotherKindOfLogonIsRefused) {
  // The account gone: Samba ("map to guest = Bad User") makes the name a
  // guest. The later "passdb backend" line wins: a fresh, empty account file.
  const std::string empty_passdb = "passdb backend = tdbsam:" + w.smb->dir() + "/empty.tdb";
  const struct {
    const char *name;
    std::function<void(vhbtest::samba_options &)> change;
    const char *what;
  } cases[] = {
      {"signing required", [](vhbtest::samba_options &o) { o.signing = "mandatory"; },
       "a signed session where it did not sign"},
      {"the account gone",
       [&](vhbtest::samba_options &o) { o.extra_global.push_back(empty_passdb); },
       "a guest logon for a named account"},
  };
  const vhbtest::samba_options as_it_was = w.smb->options();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    w.smb->halt();
    ASSERT_TRUE(w.smb->resume(c.change)) << w.smb->why_not();
    int rc = 0;
    EXPECT_EQ(read(100000, 1000, &rc), "");
    EXPECT_EQ(rc, VHSMB1C_E_AUTH);
    EXPECT_EQ(std::string(vhsmb1c_sess_last_error(s)),
              std::string("the server came back with ") + c.what + "; not reconnecting");
    EXPECT_EQ(vhsmb1c_sess_reconnects(s), 0);
    // Back as it was, for the next case.
    ASSERT_TRUE(w.smb->resume([&](vhbtest::samba_options &o) { o = as_it_was; }))
        << w.smb->why_not();
    ASSERT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", w.smb->port(), "", kUser, kPass), 0)
        << vhsmb1c_sess_last_error(s);
    h = vhsmb1c_sess_open(s, "Media", "film.bin");
    ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
  }
}

// The server gone for good: the attempts are used up, the call fails within
// their bound (pauses of 200, 400 ms and refused connects here; 60 s at
// most in all), and the session can connect again later.
TEST_F(SambaRestart, AttemptsUsedUp) {
  ASSERT_EQ(vhsmb1c_sess_set_reconnect(s, 2), 0);
  w.smb->halt();
  const auto t0 = std::chrono::steady_clock::now();
  int rc = 0;
  EXPECT_EQ(read(100000, 1000, &rc), "");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(rc, VHSMB1C_E_NETWORK);
  const std::string err = vhsmb1c_sess_last_error(s);
  EXPECT_EQ(err.rfind("the connection was lost and 2 reconnect attempts failed (", 0), 0u) << err;
  // A hang guard, not a timing: the library's own bound of the attempts.
  EXPECT_LT(took, std::chrono::seconds(60));
  ASSERT_TRUE(w.smb->resume()) << w.smb->why_not();
  EXPECT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", w.smb->port(), "", kUser, kPass), 0)
      << vhsmb1c_sess_last_error(s);
}

// Samba's "deadtime" counts in minutes: the soonest it drops an idle client
// is after a minute and more of idleness, too long for this suite. The
// relay's cut while idle between calls (the table above) is the same loss.

}  // namespace
