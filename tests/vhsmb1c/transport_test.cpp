// Transport selection: what each selection call sets and refuses, that each
// one drops the session, the peek/restore pair the adapters use, and the
// connect call's own argument checks and identity rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/loopback_peer.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

int post_never(void *, const char *, const char *, const char *, char **, long *, char **) {
  return -1;
}
const velkanor_io k_host_io = {nullptr, nullptr, post_never, nullptr};
const velkanor_io k_get_only = {nullptr, nullptr, nullptr, nullptr};

struct Sel {
  int mode;
  const velkanor_io *io;
};

Sel peek() {
  Sel s{-1, &k_get_only};
  vhb_transport_peek(&s.mode, &s.io);
  return s;
}

// Fixture: every test starts and ends with sockets selected.
class Transport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

TEST_F(Transport, UseIoNeedsHttpPost) {
  ASSERT_EQ(vhsmb1c_use_io(&k_host_io), 0);
  EXPECT_EQ(peek().mode, VHB_MODE_IO);
  EXPECT_EQ(peek().io, &k_host_io);
  for (const velkanor_io *bad : {static_cast<const velkanor_io *>(nullptr), &k_get_only}) {
    EXPECT_EQ(vhsmb1c_use_io(bad), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhsmb1c_last_error(), "io without http_post");
    EXPECT_EQ(peek().mode, VHB_MODE_IO);  // the earlier choice stays
    EXPECT_EQ(peek().io, &k_host_io);
  }
  ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  EXPECT_EQ(peek().mode, VHB_MODE_SOCK);
  EXPECT_EQ(peek().io, nullptr);
  EXPECT_EQ(vhsmb1c_use_io(nullptr), VHSMB1C_E_ARG);
  EXPECT_EQ(peek().mode, VHB_MODE_SOCK);
}

TEST_F(Transport, PeekFillsOnlyTheGivenPointers) {
  ASSERT_EQ(vhsmb1c_use_io(&k_host_io), 0);
  int mode = -1;
  vhb_transport_peek(&mode, nullptr);
  EXPECT_EQ(mode, VHB_MODE_IO);
  const velkanor_io *io = nullptr;
  vhb_transport_peek(nullptr, &io);
  EXPECT_EQ(io, &k_host_io);
  vhb_transport_peek(nullptr, nullptr);
}

TEST_F(Transport, RestoreAcceptsOnlyUsableSelections) {
  const struct {
    int mode;
    const velkanor_io *io;
    int want_mode;
    const velkanor_io *want_io;
  } cases[] = {
      {VHB_MODE_IO, &k_host_io, VHB_MODE_IO, &k_host_io},
      {VHB_MODE_IO, nullptr, VHB_MODE_SOCK, nullptr},
      {VHB_MODE_IO, &k_get_only, VHB_MODE_SOCK, nullptr},
      {VHB_MODE_FAKE, &k_host_io, VHB_MODE_FAKE, nullptr},
      {VHB_MODE_FAKE, nullptr, VHB_MODE_FAKE, nullptr},
      {VHB_MODE_SOCK, &k_host_io, VHB_MODE_SOCK, nullptr},
      {7, &k_host_io, VHB_MODE_SOCK, nullptr},
      {-1, nullptr, VHB_MODE_SOCK, nullptr},
  };
  for (const auto &c : cases) {
    // Start from a different selection each time so a no-op cannot pass.
    vhb_transport_restore(VHB_MODE_IO, &k_host_io);
    if (c.want_mode == VHB_MODE_IO) vhb_transport_restore(VHB_MODE_FAKE, nullptr);
    vhb_transport_restore(c.mode, c.io);
    EXPECT_EQ(peek().mode, c.want_mode) << c.mode;
    EXPECT_EQ(peek().io, c.want_io) << c.mode;
  }
}

// A transport that refuses every byte and counts its closes.
int g_closes;
int t_connect(void *, const char *, int, int) {
  return -1;
}
int t_frame(void *, const unsigned char *, size_t, vhb_buf *, vhb_sink *, int, long long) {
  return -1;
}
void t_close(void *) {
  g_closes++;
}

void fake_logged_on() {
  g_s.io = vhb_io{&g_closes, t_connect, t_frame, t_close, nullptr};
  g_s.connected = 1;
  g_s.negotiated = 1;
  g_s.authenticated = 1;
  g_closes = 0;
}

TEST_F(Transport, EverySelectionDropsTheSession) {
  const struct {
    const char *name;
    int (*call)();
  } calls[] = {
      {"use_sockets", [] { return vhsmb1c_use_sockets(); }},
      {"use_io", [] { return vhsmb1c_use_io(&k_host_io); }},
      {"use_io refused", [] { return vhsmb1c_use_io(nullptr); }},
      {"disconnect",
       [] {
         vhsmb1c_disconnect();
         return 0;
       }},
  };
  for (const auto &c : calls) {
    fake_logged_on();
    c.call();
    EXPECT_EQ(g_s.authenticated, 0) << c.name;
    EXPECT_EQ(g_s.connected, 0) << c.name;
    EXPECT_EQ(g_s.io.connect, nullptr) << c.name;
    EXPECT_EQ(g_closes, 1) << c.name;
  }
  // disconnect keeps the selection.
  ASSERT_EQ(vhsmb1c_use_io(&k_host_io), 0);
  vhsmb1c_disconnect();
  EXPECT_EQ(peek().mode, VHB_MODE_IO);
}

TEST_F(Transport, IoSocketIsTheCannedRecord) {
  const velkanor_io *r = vhsmb1c_io_socket();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r, vhsmb1c_io_socket());
  EXPECT_NE(r->http_post, nullptr);
  ASSERT_EQ(vhsmb1c_use_io(r), 0);
  EXPECT_EQ(peek().io, r);
}

TEST_F(Transport, ConnectChecksTheHostFirst) {
  const std::string h255(255, 'h'), h256(256, 'h');
  const struct {
    const char *host;
    const char *text;
  } cases[] = {
      {nullptr, "empty host name"},
      {"", "empty host name"},
      {h256.c_str(), "host name too long"},
  };
  for (const auto &c : cases) {
    fake_logged_on();
    EXPECT_EQ(vhsmb1c_connect(c.host, 445, "d", "u", "p"), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    // The old session is gone even though the call failed.
    EXPECT_EQ(g_s.authenticated, 0);
    EXPECT_EQ(g_closes, 1);
  }
}

bool pass_wiped() {
  for (char c : g_s.pass)
    if (c) return false;
  return true;
}

// A peer that accepts and hangs up at once: connect reaches the server with
// the stored identity, and the failed negotiate leaves the identity behind,
// all but the password, which is wiped once the logon attempt is over.
TEST_F(Transport, ConnectStoresTheIdentity) {
  const std::string d200(200, 'd'), u200(200, 'u'), p300(300, 'p');
  const struct {
    const char *domain, *user, *pass;
    std::string want_domain, want_user;
    int guest;
  } cases[] = {
      {"D", "bob", "pw", "D", "bob", 0},
      {nullptr, nullptr, nullptr, "", "", 1},
      {"D", "", "", "D", "", 1},
      {nullptr, "", "pw", "", "", 0},
      {nullptr, "bob", nullptr, "", "bob", 0},
      {d200.c_str(), u200.c_str(), p300.c_str(), std::string(128, 'd'), std::string(128, 'u'), 0},
  };
  for (const auto &c : cases) {
    vhbtest::LoopbackPeer peer({vhbtest::Accept(), vhbtest::CloseNow()});
    ASSERT_TRUE(peer.listening()) << peer.why_not();
    const int r = vhsmb1c_connect("127.0.0.1", peer.port(), c.domain, c.user, c.pass);
    EXPECT_LT(r, 0);
    EXPECT_TRUE(peer.wait_done());
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_STREQ(g_s.host, "127.0.0.1");
    EXPECT_EQ(g_s.port, peer.port());
    EXPECT_EQ(g_s.domain, c.want_domain);
    EXPECT_EQ(g_s.user, c.want_user);
    EXPECT_TRUE(pass_wiped());
    EXPECT_EQ(g_s.guest, c.guest);
    EXPECT_EQ(g_s.authenticated, 0);
  }
}

// Against the fake server, with and without extended security: the password
// serves its logon whole (cut at 256 bytes), a shorter one after it is not
// mixed with its tail, and none stays in the session afterwards, whether the
// logon succeeded or not. A named account with an empty password logs on
// with it and with nothing else.
TEST_F(Transport, ThePasswordLastsOnlyForItsLogon) {
  const std::string p256(256, 'p'), p300(300, 'p');
  const std::string tree = R"({"users":[{"name":"alice","pass":")" + p256 +
                           R"("}],"shares":[{"name":"Media","root":[]}]})";
  const std::string empty_tree =
      R"({"users":[{"name":"carol","pass":""}],"shares":[{"name":"Media","root":[]}]})";
  const struct {
    const std::string *tree;
    const char *user;
    std::string pass;
    int rc;
  } cases[] = {
      {&tree, "alice", p256, 0},
      {&tree, "alice", p300, 0},
      {&tree, "alice", "ab", VHSMB1C_E_AUTH},
      {&tree, "alice", p256.substr(1), VHSMB1C_E_AUTH},
      {&tree, "alice", p256, 0},
      {&empty_tree, "carol", "", 0},
      {&empty_tree, "carol", "x", VHSMB1C_E_AUTH},
  };
  for (const int no_extsec : {0, 1}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.user) + " with " + std::to_string(c.pass.size()) + " bytes" +
                   (no_extsec ? ", no extended security" : ""));
      ASSERT_EQ(vhsmb1c_use_fake(c.tree->c_str()), 0) << vhsmb1c_last_error();
      ASSERT_EQ(vhsmb1c_fake_set_fault("no_extsec", no_extsec), 0);
      EXPECT_EQ(vhsmb1c_connect("fake", 0, "", c.user, c.pass.c_str()), c.rc)
          << vhsmb1c_last_error();
      // A logon after a refused one does not report the refusal.
      EXPECT_EQ(vhsmb1c_last_code(), c.rc);
      EXPECT_EQ(vhsmb1c_last_status(), c.rc == 0 ? 0u : 0xC000006Du);
      EXPECT_TRUE(pass_wiped());
      EXPECT_EQ(g_s.authenticated, c.rc == 0);
      EXPECT_EQ(g_s.extsec, c.rc == 0 && !no_extsec);
      if (c.rc == 0) {
        EXPECT_EQ(g_s.guest_session, 0);
        EXPECT_EQ(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
      }
    }
  }
  vhsmb1c_fake_set_fault("no_extsec", 0);
}

TEST_F(Transport, ConnectJsonReachesTheConfiguredPeer) {
  vhbtest::LoopbackPeer peer({vhbtest::Accept(), vhbtest::CloseNow()});
  ASSERT_TRUE(peer.listening()) << peer.why_not();
  g_s.local_port = 77;
  const std::string json = R"({"HostName":"  127.0.0.1 ","Port":")" + std::to_string(peer.port()) +
                           R"(","ServerPort":1,"UserName":"bob","LocalPort":9})";
  EXPECT_LT(vhsmb1c_connect_json(json.c_str()), 0);
  EXPECT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_STREQ(g_s.user, "bob");
  EXPECT_EQ(g_s.guest, 0);
  EXPECT_EQ(g_s.local_port, 77);  // only a successful connect stores it
  g_s.local_port = 0;
}

TEST_F(Transport, RefusedConnectIsANetworkError) {
  vhbtest::RefusingPort port;
  ASSERT_GT(port.port(), 0);
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", port.port(), nullptr, "u", "p"), VHSMB1C_E_NETWORK);
  const std::string want = "cannot connect to 127.0.0.1:" + std::to_string(port.port()) + " (";
  EXPECT_EQ(std::string(vhsmb1c_last_error()).rfind(want, 0), 0u) << vhsmb1c_last_error();
}

}  // namespace
