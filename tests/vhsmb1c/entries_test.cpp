// The listing as fields (every kept entry in the server's order, hidden
// ones flagged), the truncation flags of listings and share lists, the
// shares' type and comment, and the time-out setter, over the fake server
// and a loopback listener that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

const char *kTree = R"({
  "users": [{"name": "u", "pass": "p"}],
  "shares": [{"name": "Media", "root": [
    {"name": "mixed", "children": [
      {"name": ".a", "size": 1},
      {"name": "b.mkv", "size": 7, "mtime": 1700000000},
      {"name": "$c", "children": []},
      {"name": "Sub", "children": []}
    ]},
    {"name": "full", "generate": 50000},
    {"name": "over", "generate": 50001},
    {"name": "manyhidden", "generate": 50001, "prefix": "."}
  ]}]
})";

class Entries : public ::testing::Test {
 protected:
  void SetUp() override {
    vhb_ensure();
    if (g_s.timeout_ms <= 0) g_s.timeout_ms = 30000;
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
  }
  void TearDown() override {
    vhsmb1c_disconnect();
    vhsmb1c_use_sockets();
    vhsmb1c_set_timeout(30000);
  }
};

TEST_F(Entries, EveryKeptEntryInTheServersOrder) {
  EXPECT_EQ(vhsmb1c_entry_count(), 0) << "no listing yet";
  ASSERT_EQ(vhsmb1c_list("Media", "mixed"), 2) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_entry_count(), 4);
  struct Want {
    std::string name;
    long long size;
    int folder, hidden;
  };
  // The fake serves a folder in byte order of its names.
  const std::vector<Want> want = {
      {"$c", -1, 1, 1}, {".a", 1, 0, 1}, {"Sub", -1, 1, 0}, {"b.mkv", 7, 0, 0}};
  for (int i = 0; i < 4; i++) {
    vhsmb1c_entry e{};
    ASSERT_EQ(vhsmb1c_entry_get(i, &e), 0) << i;
    EXPECT_EQ(e.name, want[i].name) << i;
    EXPECT_EQ(e.size, want[i].size) << i;
    EXPECT_EQ(e.folder, want[i].folder) << i;
    EXPECT_EQ(e.hidden, want[i].hidden) << i;
    // The visible entries are those of the listing text, in order.
    if (!e.hidden) {
      EXPECT_NE(std::string(vhsmb1c_list_json()).find("\"name\":\"" + want[i].name + "\""),
                std::string::npos);
    }
  }
  vhsmb1c_entry e{};
  ASSERT_EQ(vhsmb1c_entry_get(3, &e), 0);
  EXPECT_EQ(e.mtime_ms, 1700000000000LL);
  for (int i : {-1, 4, 1 << 30}) EXPECT_EQ(vhsmb1c_entry_get(i, &e), VHSMB1C_E_ARG) << i;
  EXPECT_EQ(vhsmb1c_entry_get(0, nullptr), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_list_truncated(), 0);

  vhsmb1c_disconnect();
  EXPECT_EQ(vhsmb1c_entry_count(), 0) << "the drop forgets the listing";
  EXPECT_EQ(vhsmb1c_entry_get(0, &e), VHSMB1C_E_ARG);
}

TEST_F(Entries, TheTruncationFlagTellsACutListing) {
  const struct {
    const char *folder;
    int visible, kept, cut, hidden;
  } cases[] = {
      {"full", 50000, 50000, 0, 0},        // exactly the bound: nothing left out
      {"over", 50000, 50000, 1, 0},        // one visible entry past it
      {"manyhidden", 0, 50000, 1, 50001},  // hidden names past it, all counted
      {"mixed", 2, 4, 0, 2},               // a later small listing clears the flag
  };
  for (const auto &c : cases) {
    ASSERT_EQ(vhsmb1c_list("Media", c.folder), c.visible) << c.folder << vhsmb1c_last_error();
    EXPECT_EQ(vhsmb1c_entry_count(), c.kept) << c.folder;
    EXPECT_EQ(vhsmb1c_list_truncated(), c.cut) << c.folder;
    EXPECT_EQ(vhsmb1c_list_hidden_count(), c.hidden) << c.folder;
  }
  // A failed listing keeps the last one, and its flag.
  ASSERT_EQ(vhsmb1c_list("Media", "over"), 50000);
  EXPECT_LT(vhsmb1c_list("Media", "none"), 0);
  EXPECT_EQ(vhsmb1c_list_truncated(), 1);
}

TEST_F(Entries, SharesCarryTypeAndComment) {
  ASSERT_EQ(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_share_name(0), "Media");
  EXPECT_EQ(vhsmb1c_share_type(0), 0) << "a disk tree";
  EXPECT_STREQ(vhsmb1c_share_comment(0), "read-only share");
  EXPECT_EQ(vhsmb1c_shares_truncated(), 0);
  for (int i : {-1, 1, 300}) {
    EXPECT_EQ(vhsmb1c_share_type(i), -1) << i;
    EXPECT_STREQ(vhsmb1c_share_comment(i), "") << i;
  }
}

// A listener whose backlog takes the connection and never answers: only
// the time-out ends the logon.
TEST_F(Entries, TheTimeOutSetterBoundsTheWaitForAReply) {
  for (int bad : {0, -1, -30000}) EXPECT_EQ(vhsmb1c_set_timeout(bad), VHSMB1C_E_ARG) << bad;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
  vhsmb1c_use_sockets();
  ASSERT_EQ(vhsmb1c_set_timeout(200), 0);
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", ntohs(a.sin_port), "", "u", "p"), VHSMB1C_E_NETWORK);
  EXPECT_EQ(g_s.timeout_ms, 200) << "the setting survives the failed connect";

  // With a deadline shorter than the time-out, the deadline ends the call.
  for (int bad : {-1, -30000, 86400001}) {
    EXPECT_EQ(vhsmb1c_set_deadline(bad), VHSMB1C_E_ARG) << bad;
    EXPECT_EQ(g_s.deadline_ms, 0) << "unchanged";
  }
  ASSERT_EQ(vhsmb1c_set_deadline(86400000), 0);
  ASSERT_EQ(vhsmb1c_set_timeout(20000), 0);
  ASSERT_EQ(vhsmb1c_set_deadline(150), 0);
  EXPECT_EQ(vhsmb1c_connect("127.0.0.1", ntohs(a.sin_port), "", "u", "p"), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhsmb1c_last_error(), "the call did not finish within its deadline of 150 ms");
  EXPECT_EQ(g_s.deadline_ms, 150) << "the setting survives the failed connect";
  ASSERT_EQ(vhsmb1c_set_deadline(0), 0);
  close(s);
}

}  // namespace
