// Reconnecting a lost session, against the fake through the tunnel
// transport: a host record between the library and the fake's canned record
// fails chosen posts as a host's HTTP facility does when the connection
// goes (the library sees a transport failure), or changes a reply (a
// refused reply). The setting's checks, the settings key, the key kept
// instead of the password, the kind check, the attempts bound, the change
// check of a reopened handle and the resume of a read all run here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/tamper_io.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

// A host record that passes posts on to `inner` and fails some: from post
// number `cut_at` (counted from 0 since the last arm), `cut_n` posts (-1:
// every one from then on).
struct cut_io {
  velkanor_io rec{};
  const velkanor_io *inner;
  long posts = 0;
  long cut_at = -1;
  int cut_n = 0;
  int cut = 0;  // posts failed so far

  explicit cut_io(const velkanor_io *through) : inner(through) {
    rec.ctx = this;
    rec.http_post = post;
    rec.free_buf = release;
  }
  void arm(long after, int n) {
    posts = 0;
    cut_at = after;
    cut_n = n;
  }
  static int post(void *ctx, const char *url, const char *body, const char *ct, char **ob,
                  long *code, char **oe) {
    cut_io *c = static_cast<cut_io *>(ctx);
    const long k = c->posts++;
    if (c->cut_at >= 0 && k >= c->cut_at && (c->cut_n < 0 || k < c->cut_at + c->cut_n)) {
      c->cut++;
      *ob = nullptr;
      *oe = nullptr;
      *code = 0;
      return -1;
    }
    return c->inner->http_post(c->inner->ctx, url, body, ct, ob, code, oe);
  }
  static void release(void *ctx, void *p) {
    cut_io *c = static_cast<cut_io *>(ctx);
    c->inner->free_buf(c->inner->ctx, p);
  }
};

constexpr long long kBig = 300000;  // several reads of the tunnel's chunk

std::string tree(const char *users, long long big_size, const char *extra = "") {
  return std::string("{") + users + R"("shares": [{"name": "S", "root": [
      {"name": "small.txt", "text": "small file", "mtime": 1700000000000},
      {"name": "big.bin", "size": )" +
         std::to_string(big_size) + R"(, "mtime": 1700000000000},
      {"name": "dir", "children": [{"name": "a"}, {"name": "b"}, {"name": "c"}, {"name": "d"},
                                   {"name": "e"}, {"name": "f"}, {"name": "g"}]})" +
         extra + "]}]}";
}
const char *const kUsers = R"("users": [{"name": "u", "pass": "pw"}],)";

class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(tree(kUsers, kBig).c_str()), 0) << vhsmb1c_last_error();
    fake_ = vhsmb1c_io_fake_new();
    ASSERT_NE(fake_, nullptr);
    cut_ = new cut_io(fake_);
    s_ = vhsmb1c_sess_new();
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(vhsmb1c_sess_use_io(s_, &cut_->rec), 0);
  }
  void TearDown() override {
    vhsmb1c_sess_free(s_);
    delete cut_;
    vhsmb1c_io_fake_free(fake_);
    vhsmb1c_fake_set_fault("sign_required", 0);
    vhsmb1c_fake_set_fault("page", 0);
  }
  void connect(int attempts, const char *user = "u", const char *pass = "pw") {
    ASSERT_EQ(vhsmb1c_sess_set_reconnect(s_, attempts), 0);
    ASSERT_EQ(vhsmb1c_sess_connect(s_, "fake", 0, "", user, pass), 0)
        << vhsmb1c_sess_last_error(s_);
  }
  // The whole of big.bin read on a clean connection.
  std::vector<unsigned char> big_content() {
    const int h = vhsmb1c_sess_open(s_, "S", "big.bin");
    EXPECT_GT(h, 0) << vhsmb1c_sess_last_error(s_);
    std::vector<unsigned char> b(kBig);
    EXPECT_EQ(vhsmb1c_sess_read_full(s_, h, 0, b.data(), (int)kBig), kBig);
    vhsmb1c_sess_close(s_, h);
    return b;
  }
  velkanor_io *fake_ = nullptr;
  cut_io *cut_ = nullptr;
  vhsmb1c_sess *s_ = nullptr;
};

TEST(ReconnectSetting, ArgumentsAndCounter) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  const struct {
    int v, rc, now;
  } cases[] = {{3, 0, 3}, {-1, VHSMB1C_E_ARG, 3},       {17, VHSMB1C_E_ARG, 3}, {16, 0, 16},
               {0, 0, 0}, {INT32_MIN, VHSMB1C_E_ARG, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(vhsmb1c_sess_set_reconnect(s, c.v), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(std::string(vhsmb1c_sess_last_error(s)),
                std::to_string(c.v) + " reconnect attempts (0 to 16)");
    }
    EXPECT_EQ(s->s->reconnect_max, c.now) << "a refused value leaves the setting";
  }
  EXPECT_EQ(vhsmb1c_sess_reconnects(s), 0);
  vhsmb1c_sess_free(s);
  EXPECT_EQ(vhsmb1c_sess_reconnects(s), -1);
  EXPECT_EQ(vhsmb1c_sess_reconnects(nullptr), -1);
  EXPECT_EQ(vhsmb1c_sess_set_reconnect(nullptr, 1), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_set_reconnect(2), 0);
  EXPECT_EQ(g_s.reconnect_max, 2);
  EXPECT_EQ(vhsmb1c_set_reconnect(0), 0);
  EXPECT_GE(vhsmb1c_reconnects(), 0);
}

TEST(ReconnectSetting, SettingsKey) {
  const struct {
    const char *value;  // the JSON value, null: no key
    int rc;
    int reconnect;
    const char *text;
  } cases[] = {
      {nullptr, 0, -1, nullptr},
      {"null", 0, -1, nullptr},
      {"\"\"", 0, -1, nullptr},
      {"0", 0, 0, nullptr},
      {"4", 0, 4, nullptr},
      {"\" 16 \"", 0, 16, nullptr},
      {"17", VHSMB1C_E_ARG, 0, "settings: Reconnect is not 0 to 16"},
      {"-1", VHSMB1C_E_ARG, 0, "settings: Reconnect is not 0 to 16"},
      {"\"x\"", VHSMB1C_E_ARG, 0, "settings: Reconnect is not 0 to 16"},
      {"2.5", VHSMB1C_E_ARG, 0, "settings: Reconnect is not a whole number"},
      {"true", VHSMB1C_E_ARG, 0, "settings: Reconnect is not a whole number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::string json = R"({"HostName": "fake")";
    if (c.value) json += std::string(R"(, "Reconnect": )") + c.value;
    json += "}";
    vhb_settings st;
    EXPECT_EQ(vhb_settings_parse(json.c_str(), &st), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(st.reconnect, c.reconnect);
    } else {
      EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    }
  }
}

// connect_json takes the key as the session's setting; without the key the
// setting stays as it was.
TEST_F(Reconnect, ConnectJsonAppliesTheKey) {
  ASSERT_EQ(vhsmb1c_sess_connect_json(
                s_, R"({"HostName": "fake", "UserName": "u", "Password": "pw", "Reconnect": 5})"),
            0)
      << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(s_->s->reconnect_max, 5);
  ASSERT_EQ(vhsmb1c_sess_connect_json(s_, R"({"HostName": "fake", "UserName": "u", "Password":
      "pw"})"),
            0);
  EXPECT_EQ(s_->s->reconnect_max, 5);
}

// A named logon keeps the NTLMv2 key of its identity, not the password;
// disconnecting, a failed connect and freeing wipe it.
TEST_F(Reconnect, KeyKeptInsteadOfThePassword) {
  connect(1);
  const vhb_sess &g = *s_->s;
  const char zeros[VHB_PASS_CAP] = {};
  EXPECT_EQ(memcmp(g.pass, zeros, sizeof g.pass), 0) << "the password is wiped";
  uint8_t nt[16], v2[16];
  ASSERT_EQ(vhb_ntlm_hashes_dom("u", "", "pw", nt, v2), 0);
  EXPECT_EQ(g.have_key, 1);
  EXPECT_EQ(memcmp(g.ntv2_key, v2, 16), 0);
  vhsmb1c_sess_disconnect(s_);
  EXPECT_EQ(g.have_key, 0);
  EXPECT_EQ(memcmp(g.ntv2_key, zeros, 16), 0) << "the drop wipes the key";

  connect(1);
  EXPECT_EQ(g.have_key, 1);
  EXPECT_NE(vhsmb1c_sess_connect(s_, "fake", 0, "", "u", "wrong"), 0);
  EXPECT_EQ(g.have_key, 0);
  EXPECT_EQ(memcmp(g.ntv2_key, zeros, 16), 0) << "a failed connect keeps no key";

  // The anonymous identity has none to keep.
  ASSERT_EQ(vhsmb1c_use_fake(tree("", kBig).c_str()), 0);
  connect(1, "", "");
  EXPECT_EQ(g.have_key, 0);

  // Freeing drops and clears the record: its key goes with the clear.
  ASSERT_EQ(vhsmb1c_use_fake(tree(kUsers, kBig).c_str()), 0);
  connect(1);
  EXPECT_EQ(g.have_key, 1);
  vhb_sess_clear(s_->s);
  EXPECT_EQ(memcmp(g.ntv2_key, zeros, 16), 0);
  EXPECT_EQ(g.have_key, 0);
}

// A post that fails (the connection went) is repaired on the next call's
// run: the read at the same offset, from a handle opened again by name with
// the key kept; the counter and the report show it. Off, the same cut is
// today's lost connection.
TEST_F(Reconnect, LostConnectionOnOrOff) {
  for (int attempts : {0, 3}) {
    SCOPED_TRACE(attempts);
    connect(attempts);
    const long long before = vhsmb1c_sess_reconnects(s_);
    const int h = vhsmb1c_sess_open(s_, "S", "small.txt");
    ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s_);
    char buf[32] = {};
    ASSERT_EQ(vhsmb1c_sess_read_at(s_, h, 0, buf, 5), 5);
    cut_->arm(0, 1);
    const int n = vhsmb1c_sess_read_at(s_, h, 6, buf, 4);
    if (attempts == 0) {
      EXPECT_EQ(n, VHSMB1C_E_NETWORK);
      EXPECT_STREQ(vhsmb1c_sess_last_error(s_), "transport failure");
      EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, 6, buf, 4), VHSMB1C_E_NOSESSION);
      EXPECT_STREQ(vhsmb1c_sess_last_error(s_),
                   "the connection to the server was lost; connect again");
      EXPECT_EQ(vhsmb1c_sess_reconnects(s_), before);
    } else {
      ASSERT_EQ(n, 4) << vhsmb1c_sess_last_error(s_);
      EXPECT_EQ(std::string(buf, 4), "file");
      EXPECT_EQ(vhsmb1c_sess_reconnects(s_), before + 1);
      EXPECT_NE(std::string(vhsmb1c_sess_session_json(s_)).find("\"reconnects\":1"),
                std::string::npos);
      EXPECT_EQ(s_->s->signing_on, 0);
      EXPECT_EQ(s_->s->guest_session, 0) << "logged on again as the named account";
    }
    EXPECT_EQ(cut_->cut, 1);
    cut_->cut = 0;
    vhsmb1c_sess_close(s_, h);
  }
}

// A refused reply (here another MID) is never repaired, whatever the
// setting: the session stays broken and nothing reconnects.
TEST_F(Reconnect, RefusedReplyNeverReconnects) {
  vhbtest::tamper_io t(fake_);
  t.at = VHB_HDR_MID;
  ASSERT_EQ(vhsmb1c_sess_use_io(s_, &t.rec), 0);
  connect(5);
  const int h = vhsmb1c_sess_open(s_, "S", "small.txt");
  ASSERT_GT(h, 0);
  t.arm(1);
  char buf[8];
  EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, 0, buf, 4), VHSMB1C_E_PROTOCOL);
  EXPECT_EQ(t.changed, 1);
  EXPECT_EQ(s_->s->lost, 0);
  EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, 0, buf, 4), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s_), "the connection to the server was lost; connect again");
  EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 0);
}

// read_full cut in its middle keeps what completed and asks only for the
// rest: the fake serves each byte once, and the bytes equal the file.
TEST_F(Reconnect, ReadFullResumesAfterWhatCompleted) {
  connect(3);
  const std::vector<unsigned char> want = big_content();
  const int h = vhsmb1c_sess_open(s_, "S", "big.bin");
  ASSERT_GT(h, 0);
  const unsigned chunk = vhb_read_window_chunk(s_->s);
  const long long reads = (kBig + chunk - 1) / chunk;
  ASSERT_GE(reads, 3);
  vhsmb1c_fake_set_fault("reset_counts", 1);
  cut_->arm(2, 1);  // the third read goes with the connection
  std::vector<unsigned char> got(kBig, 0);
  ASSERT_EQ(vhsmb1c_sess_read_full(s_, h, 0, got.data(), (int)kBig), kBig)
      << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(got, want);
  EXPECT_EQ(vhsmb1c_fake_calls(VHB_CMD_READ_ANDX), reads) << "no range read twice";
  EXPECT_EQ(vhsmb1c_fake_calls(VHB_CMD_NT_CREATE_ANDX), 1) << "one reopen by name";
  EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 1);
}

// A file that came back with another size or time is refused by name and
// reads nothing further; another handle goes on.
TEST_F(Reconnect, ChangedFileIsRefused) {
  connect(3);
  const int big = vhsmb1c_sess_open(s_, "S", "big.bin");
  const int small = vhsmb1c_sess_open(s_, "S", "small.txt");
  ASSERT_GT(big, 0);
  ASSERT_GT(small, 0);
  // The same tree with big.bin one byte longer; a load ends every
  // connection to the fake, and the cut makes it a lost one.
  ASSERT_EQ(vhsmb1c_use_fake(tree(kUsers, kBig + 1).c_str()), 0);
  cut_->arm(0, 1);
  char buf[16];
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(vhsmb1c_sess_read_at(s_, big, 0, buf, 8), VHSMB1C_E_NOTFOUND);
    EXPECT_STREQ(vhsmb1c_sess_last_error(s_), "big.bin changed on the server while it was open");
  }
  ASSERT_EQ(vhsmb1c_sess_read_at(s_, small, 0, buf, 5), 5) << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(std::string(buf, 5), "small");
  EXPECT_EQ(vhsmb1c_sess_size(s_, big), kBig) << "the handle stays until closed";
  vhsmb1c_sess_close(s_, big);
  EXPECT_EQ(vhsmb1c_sess_read_at(s_, big, 0, buf, 8), VHSMB1C_E_ARG);
}

// A server that comes back as another kind of logon, or refuses the logon,
// is refused and the session ends.
TEST_F(Reconnect, OtherKindOfLogonIsRefused) {
  const std::string guest_tree = tree(
      R"("users": [{"name": "other", "pass": "x"}], "map_to_guest": true, "guest": true,)", kBig);
  const std::string new_pass_tree = tree(R"("users": [{"name": "u", "pass": "new"}],)", kBig);
  const struct {
    const char *name;
    int sign_before, sign_after;
    const std::string *reload;
    const char *text;
  } cases[] = {
      {"signed, then unsigned", 1, 0, nullptr,
       "the server came back with an unsigned session where it signed; not reconnecting"},
      {"unsigned, then signed", 0, 1, nullptr,
       "the server came back with a signed session where it did not sign; not reconnecting"},
      {"named, then guest", 0, 0, &guest_tree,
       "the server came back with a guest logon for a named account; not reconnecting"},
      // A refused logon is final too: the kept key is not tried again.
      {"password changed", 0, 0, &new_pass_tree, "SESSION_SETUP: LOGON_FAILURE"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vhsmb1c_use_fake(tree(kUsers, kBig).c_str()), 0);
    vhsmb1c_fake_set_fault("sign_required", c.sign_before);
    connect(3);
    EXPECT_EQ(s_->s->signing_on, c.sign_before);
    const int h = vhsmb1c_sess_open(s_, "S", "small.txt");
    ASSERT_GT(h, 0);
    vhsmb1c_fake_set_fault("sign_required", c.sign_after);
    if (c.reload) {
      ASSERT_EQ(vhsmb1c_use_fake(c.reload->c_str()), 0);
    }
    cut_->arm(0, 1);
    char buf[8];
    EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, 0, buf, 4), VHSMB1C_E_AUTH);
    EXPECT_STREQ(vhsmb1c_sess_last_error(s_), c.text);
    EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 0);
    EXPECT_EQ(s_->s->have_key, 0);
    // Final: nothing tries again, the handle is gone.
    const long long frames = vhsmb1c_sess_frame_count(s_);
    EXPECT_EQ(vhsmb1c_sess_list(s_, "S", ""), VHSMB1C_E_NOSESSION);
    EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, 0, buf, 4), VHSMB1C_E_ARG);
    EXPECT_EQ(vhsmb1c_sess_frame_count(s_), frames);
    vhsmb1c_fake_set_fault("sign_required", 0);
  }
}

// With every post failing, the call makes exactly the attempts the setting
// allows and says so; the next call once the server answers again repairs
// the session (the handle and the listing go on).
TEST_F(Reconnect, AttemptsUsedUp) {
  connect(2);
  const int h = vhsmb1c_sess_open(s_, "S", "small.txt");
  ASSERT_GT(h, 0);
  cut_->arm(0, -1);
  EXPECT_EQ(vhsmb1c_sess_list(s_, "S", "dir"), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s_),
               "the connection was lost and 2 reconnect attempts failed (transport failure)");
  EXPECT_EQ(cut_->cut, 3) << "the call's request and one NEGOTIATE per attempt";
  EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 0);
  cut_->arm(-1, 0);
  EXPECT_EQ(vhsmb1c_sess_list(s_, "S", "dir"), 7) << vhsmb1c_sess_last_error(s_);
  char buf[8];
  EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, 0, buf, 5), 5) << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 1);
}

// Listings and the share list cut between their requests start again and
// come back whole.
TEST_F(Reconnect, ListingAndSharesStartAgain) {
  connect(3);
  vhsmb1c_fake_set_fault("page", 2);  // FIND pages of two entries
  const int entries = vhsmb1c_sess_list(s_, "S", "dir");
  ASSERT_EQ(entries, 7);
  const std::string whole = vhsmb1c_sess_list_json(s_);
  const int shares = vhsmb1c_sess_shares(s_);
  ASSERT_GT(shares, 0);
  for (long at : {1L, 2L, 3L}) {
    SCOPED_TRACE(at);
    cut_->arm(at, 1);
    EXPECT_EQ(vhsmb1c_sess_list(s_, "S", "dir"), entries) << vhsmb1c_sess_last_error(s_);
    EXPECT_EQ(vhsmb1c_sess_list_json(s_), whole);
    cut_->arm(at, 1);
    EXPECT_EQ(vhsmb1c_sess_shares(s_), shares) << vhsmb1c_sess_last_error(s_);
  }
  EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 6);
}

}  // namespace

// The read-ahead setting: the bound and its text, a refused value leaving
// the setting; the settings key read by the one reader and applied by
// connect_json; a session made like the default one takes it.
TEST(ReadAheadSetting, ArgumentsKeyAndInheritance) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  const struct {
    int v, rc, now;
  } cases[] = {{8388608, 0, 8388608},
               {-1, VHSMB1C_E_ARG, 8388608},
               {67108864, 0, 67108864},
               {67108865, VHSMB1C_E_ARG, 67108864},
               {0, 0, 0},
               {INT32_MIN, VHSMB1C_E_ARG, 0},
               {1, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(vhsmb1c_sess_set_read_ahead(s, c.v), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(std::string(vhsmb1c_sess_last_error(s)),
                "read-ahead of " + std::to_string(c.v) + " bytes (0 to 67108864)");
    }
    EXPECT_EQ(s->s->read_ahead, c.now) << "a refused value leaves the setting";
  }
  vhsmb1c_sess_free(s);
  EXPECT_EQ(vhsmb1c_sess_set_read_ahead(nullptr, 1), VHSMB1C_E_ARG);

  const struct {
    const char *value;  // the JSON value, null: no key
    int rc;
    int ahead;
    const char *text;
  } keys[] = {
      {nullptr, 0, -1, nullptr},
      {"null", 0, -1, nullptr},
      {"0", 0, 0, nullptr},
      {"8388608", 0, 8388608, nullptr},
      {"\" 67108864 \"", 0, 67108864, nullptr},
      {"67108865", VHSMB1C_E_ARG, 0, "settings: ReadAhead is not 0 to 67108864"},
      {"-1", VHSMB1C_E_ARG, 0, "settings: ReadAhead is not 0 to 67108864"},
      {"\"x\"", VHSMB1C_E_ARG, 0, "settings: ReadAhead is not 0 to 67108864"},
      {"1.5", VHSMB1C_E_ARG, 0, "settings: ReadAhead is not a whole number"},
  };
  for (const auto &c : keys) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::string json = R"({"HostName": "fake")";
    if (c.value) json += std::string(R"(, "ReadAhead": )") + c.value;
    json += "}";
    vhb_settings st;
    EXPECT_EQ(vhb_settings_parse(json.c_str(), &st), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(st.read_ahead, c.ahead);
    } else {
      EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    }
  }

  // Earlier tests of this program leave the default session as they like.
  ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  ASSERT_EQ(vhsmb1c_set_timeout(VHB_DEFAULT_TIMEOUT_MS), 0);
  ASSERT_EQ(vhsmb1c_set_read_ahead(1 << 20), 0);
  vhsmb1c_sess *like = vhb_session_like_default(nullptr);
  ASSERT_NE(like, nullptr) << vhsmb1c_last_error();
  EXPECT_EQ(like->s->read_ahead, 1 << 20);
  vhsmb1c_sess_free(like);
  ASSERT_EQ(vhsmb1c_set_read_ahead(0), 0);
}

// connect_json takes the key as the session's setting.
TEST_F(Reconnect, ConnectJsonAppliesTheReadAheadKey) {
  ASSERT_EQ(
      vhsmb1c_sess_connect_json(
          s_, R"({"HostName": "fake", "UserName": "u", "Password": "pw", "ReadAhead": 65536})"),
      0)
      << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(s_->s->read_ahead, 65536);
}

// The extended-security setting: 0 and 1 only, a refused value leaving the
// setting; the settings key read by the one reader and applied by
// connect_json; a session made like the default one takes it.
TEST(ExtendedSecuritySetting, ArgumentsKeyAndInheritance) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->s->no_extsec, 0) << "extended security is the default";
  const struct {
    int v, rc, no_extsec;
  } cases[] = {{0, 0, 1}, {2, VHSMB1C_E_ARG, 1}, {1, 0, 0}, {-1, VHSMB1C_E_ARG, 0}, {0, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(vhsmb1c_sess_set_extended_security(s, c.v), c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(std::string(vhsmb1c_sess_last_error(s)),
                "extended security setting " + std::to_string(c.v) + " (0 off, 1 on)");
    }
    EXPECT_EQ(s->s->no_extsec, c.no_extsec) << "a refused value leaves the setting";
  }
  vhsmb1c_sess_free(s);
  EXPECT_EQ(vhsmb1c_sess_set_extended_security(nullptr, 1), VHSMB1C_E_ARG);

  constexpr const char *kBad = "settings: ExtendedSecurity is not true or false";
  const struct {
    const char *value;  // the JSON value, null: no key
    int rc;
    int extsec;
  } keys[] = {
      {nullptr, 0, -1},
      {"null", 0, -1},
      {"\"\"", 0, -1},
      {"true", 0, 1},
      {"false", 0, 0},
      {"\"FALSE\"", 0, 0},
      {"\"True\"", 0, 1},
      {"0", VHSMB1C_E_ARG, 0},
      {"\"no\"", VHSMB1C_E_ARG, 0},
      {"[true]", VHSMB1C_E_ARG, 0},
      {"\" true\"", VHSMB1C_E_ARG, 0},
  };
  for (const auto &c : keys) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    std::string json = R"({"HostName": "fake")";
    if (c.value) json += std::string(R"(, "ExtendedSecurity": )") + c.value;
    json += "}";
    vhb_settings st;
    EXPECT_EQ(vhb_settings_parse(json.c_str(), &st), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(st.extsec, c.extsec);
    } else {
      EXPECT_STREQ(vhsmb1c_last_error(), kBad);
    }
  }

  ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  ASSERT_EQ(vhsmb1c_set_timeout(VHB_DEFAULT_TIMEOUT_MS), 0);
  for (const int on : {0, 1}) {
    ASSERT_EQ(vhsmb1c_set_extended_security(on), 0);
    EXPECT_EQ(g_s.no_extsec, !on);
    vhsmb1c_sess *like = vhb_session_like_default(nullptr);
    ASSERT_NE(like, nullptr) << vhsmb1c_last_error();
    EXPECT_EQ(like->s->no_extsec, !on);
    vhsmb1c_sess_free(like);
  }
}

namespace {

// connect_json takes the key as the session's setting, the logon takes the
// non-extended form on a server that offers extended security, and a
// reconnect keeps that form: its NEGOTIATE does not ask for it either.
TEST_F(Reconnect, TheNonExtendedFormFromTheKeySurvivesAReconnect) {
  ASSERT_EQ(vhsmb1c_sess_set_reconnect(s_, 2), 0);
  ASSERT_EQ(vhsmb1c_sess_connect_json(s_, R"({"HostName": "fake", "UserName": "u", "Password": "pw",
                        "ExtendedSecurity": false})"),
            0)
      << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(s_->s->no_extsec, 1);
  EXPECT_EQ(s_->s->extsec, 0);
  EXPECT_EQ(s_->s->flags2 & VHB_FLAGS2_EXTSEC, 0u);
  const std::vector<unsigned char> whole = big_content();
  const int h = vhsmb1c_sess_open(s_, "S", "big.bin");
  ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s_);
  cut_->arm(0, 1);
  std::vector<unsigned char> b(kBig);
  EXPECT_EQ(vhsmb1c_sess_read_full(s_, h, 0, b.data(), (int)kBig), kBig)
      << vhsmb1c_sess_last_error(s_);
  EXPECT_EQ(b, whole);
  EXPECT_EQ(vhsmb1c_sess_reconnects(s_), 1);
  EXPECT_EQ(s_->s->extsec, 0);
  EXPECT_EQ(s_->s->flags2 & VHB_FLAGS2_EXTSEC, 0u);
  // Set back on, the next connect is extended again.
  ASSERT_EQ(vhsmb1c_sess_set_extended_security(s_, 1), 0);
  connect(0);
  EXPECT_EQ(s_->s->extsec, 1);
}

}  // namespace
