// Share lists longer than one TRANSACTION reply, from a private Samba with
// signing auto and mandatory: 60 shares (the answer in two fragments) and
// 300 (several fragments, the first 256 names kept), each compared with
// smbclient's listing of the same server, in the server's order.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

// The n names in the order smb.conf declares them: a stride through the
// numbers (7 is prime to both counts), so the server's order is neither
// sorted nor reversed.
std::vector<std::string> share_names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) {
    char name[16];
    snprintf(name, sizeof name, "lib%03d", (i * 7) % n);
    v.push_back(name);
  }
  return v;
}

// The disk shares smbclient lists, in its order.
std::vector<std::string> reference_shares(const vhbtest::samba_server &smb) {
  const auto &o = smb.options();
  const vhbtest::run_result r =
      vhbtest::smbclient_nt1(smb.port(), {"-L", "//127.0.0.1", "-U", o.user + "%" + o.password});
  EXPECT_EQ(r.rc, 0) << r.out;
  std::vector<std::string> v;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name, type;
    if (f >> name >> type && type == "Disk") v.push_back(name);
  }
  return v;
}

std::vector<std::string> shares_listed() {
  std::vector<std::string> v;
  const int n = vhsmb1c_shares();
  EXPECT_GE(n, 0) << vhsmb1c_last_error();
  for (int i = 0; i < n; i++) v.push_back(vhsmb1c_share_name(i));
  return v;
}

class ManyShares : public ::testing::TestWithParam<std::tuple<int, const char *>> {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

TEST_P(ManyShares, AreListedWholeInTheServersOrder) {
  const auto [count, signing] = GetParam();
  vhbtest::samba_options o;
  o.signing = signing;
  const std::vector<std::string> names = share_names(count);
  for (const std::string &n : names) {
    vhbtest::share s;
    s.name = n;
    s.extra = {"comment = Collection " + n + " on the media server"};
    o.shares.push_back(s);
  }
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  VHB_REQUIRE_PEER_IF(!vhbtest::find_program("smbclient").empty(), "smbclient is not installed");
  ASSERT_TRUE(vhbtest::write_file(smb.share_path(names[3]) + "/clip.mkv", "0123456789"));

  const std::vector<std::string> ref = reference_shares(smb);
  ASSERT_EQ(ref, names) << "smbclient lists the shares in the order smb.conf declares them";
  const std::vector<std::string> kept(names.begin(), names.begin() + (count < 256 ? count : 256));

  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << smb.read_log();
  const long long before = vhsmb1c_frame_count();
  EXPECT_EQ(shares_listed(), kept) << smb.read_log();
  // TREE_CONNECT, NT_CREATE, two TRANSACTIONs and CLOSE, plus the reads of
  // the fragments after the first (Samba fragments at 3344 bytes).
  EXPECT_GT(vhsmb1c_frame_count() - before, 5) << "the answer needed READ_ANDX";
  EXPECT_STREQ(vhsmb1c_share_name(count < 256 ? count : 256), "");

  // The pipe was read to its end and the signing sequence kept in step: a
  // second enumeration and a listing work on the same session.
  EXPECT_EQ(shares_listed(), kept);
  EXPECT_EQ(vhsmb1c_list(names[3].c_str(), ""), 1) << vhsmb1c_last_error();
}

INSTANTIATE_TEST_SUITE_P(Samba, ManyShares,
                         ::testing::Combine(::testing::Values(60, 300),
                                            ::testing::Values("auto", "mandatory")),
                         [](const auto &info) {
                           return std::to_string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param);
                         });

}  // namespace
