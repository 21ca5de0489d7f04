// An idle session against a private Samba that sends NBSS keep-alives every
// 2 s ("keepalive = 2"): after 5 s of silence keep-alives are seen waiting in
// the socket, and the next listings still work, signed and unsigned.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/peers.h"
#include "vhb_net/net_internal.h"
#include "vhb_sess/sess_internal.h"
#include "vhsmb1c.h"

namespace {

constexpr int kIdleMs = 5000;

class KeepAlive : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

// The first bytes waiting unread on the session's socket, without taking them.
std::string peek_socket(size_t n) {
  const auto *c = static_cast<const vhb_sock *>(g_s.io.ctx);
  if (!c || c->s < 0) return "";
  std::string b(n, '\0');
  const ssize_t k = recv(c->s, b.data(), n, MSG_PEEK | MSG_DONTWAIT);
  return k > 0 ? b.substr(0, (size_t)k) : "";
}

TEST_P(KeepAlive, IdleSessionSkipsTheKeepAlivesAndGoesOn) {
  vhbtest::samba_options o;
  o.signing = GetParam();
  o.extra_global = {"keepalive = 2"};
  vhbtest::share media;
  media.name = "media";
  o.shares = {media};
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  for (const char *f : {"a.txt", "b.txt"})
    ASSERT_TRUE(vhbtest::write_file(smb.share_path("media") + "/" + f, f));

  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  EXPECT_EQ(g_s.signing_on, o.signing == "mandatory" ? 1 : 0);
  ASSERT_EQ(vhsmb1c_list("media", ""), 2) << vhsmb1c_last_error();

  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
  const std::string waiting = peek_socket(8);
  ASSERT_GE(waiting.size(), 4u) << "no keep-alive arrived while idle\n" << smb.read_log();
  EXPECT_EQ(waiting.substr(0, 4), std::string("\x85\0\0\0", 4));
  ASSERT_EQ(vhsmb1c_list("media", ""), 2) << vhsmb1c_last_error() << "\n" << smb.read_log();
  EXPECT_EQ(vhsmb1c_list("media", ""), 2) << vhsmb1c_last_error();
  vhsmb1c_disconnect();
}

INSTANTIATE_TEST_SUITE_P(Samba, KeepAlive, ::testing::Values("auto", "mandatory"));

}  // namespace
