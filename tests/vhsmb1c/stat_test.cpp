// vhsmb1c_stat over the fake server: a path's entry agrees with the entry
// its folder's listing gives for it (files, folders, hidden names, a share
// that continues with folders, the root), a missing path is not found, a
// stat of one file in a folder of 50000 entries asks the path query and no
// search, and a server without the query is answered from the parent's
// listing with the same entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vhsmb1c.h"

namespace {

// The tests lean on this shape: odd has exactly three children, one of them an empty file and one
// a dot name, and big gets 50000 generated entries such as f12345. The mtime values are in
// seconds, while entries report milliseconds.
const char *kTree = R"({
  "users": [{"name": "u", "pass": "p"}],
  "shares": [{"name": "Media", "root": [
    {"name": "odd", "mtime": 1600000000, "children": [
      {"name": "zero", "size": 0, "mtime": 1650000000},
      {"name": ".hid", "size": 3, "mtime": 1700000000},
      {"name": "Sub", "children": []}
    ]},
    {"name": "clip.mkv", "size": 123456789, "mtime": 1700000001},
    {"name": "big", "generate": 50000}
  ]}]
})";

// SMB1 command codes, under which the fake server counts the requests it receives.
constexpr int kTrans2 = 0x32;
constexpr int kNtCreate = 0xA2;
constexpr int kFindClose2 = 0x34;

class Stat : public ::testing::Test {
 protected:
  // The fake has to be installed before the connect, which would otherwise go out over the real
  // transport.
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
  }
  // Runs after a failed assertion too, so a fault set by one test doesn't reach the next. The
  // disconnect comes while the fake is still in place, and may be the second one, as one test
  // disconnects by itself.
  void TearDown() override {
    vhsmb1c_fake_set_fault("no_path_info", 0);
    vhsmb1c_disconnect();
    vhsmb1c_use_sockets();
  }
};

// The entry named name in the listing of folder (of share), copied.
struct copy {
  std::string name;
  long long size, mtime_ms;
  int folder, hidden;
};
// False means either that the listing failed or that the name isn't in it. The name is copied into
// a std::string because the entry holds only a pointer to it.
bool listed(const char *share, const char *folder, const char *name, copy *out) {
  if (vhsmb1c_list(share, folder) < 0) return false;
  for (int i = 0; i < vhsmb1c_entry_count(); i++) {
    vhsmb1c_entry e;
    if (vhsmb1c_entry_get(i, &e) != 0 || std::strcmp(e.name, name) != 0) continue;
    *out = {e.name, e.size, e.mtime_ms, e.folder, e.hidden};
    return true;
  }
  return false;
}

void expect_same(const vhsmb1c_entry &e, const copy &want) {
  EXPECT_EQ(e.name, want.name);
  EXPECT_EQ(e.size, want.size);
  EXPECT_EQ(e.mtime_ms, want.mtime_ms);
  EXPECT_EQ(e.folder, want.folder);
  EXPECT_EQ(e.hidden, want.hidden);
}

struct path_case {
  const char *share, *path;   // what stat is given
  const char *folder, *name;  // where the listing shows it
};
// The rows also vary the spelling: "Media/odd" with "Sub" and "\\odd\\Sub\\" must both reach the
// entry Sub that the listing of odd shows.
const path_case kPaths[] = {
    {"Media", "clip.mkv", "", "clip.mkv"},    {"Media", "odd", "", "odd"},
    {"Media", "odd/zero", "odd", "zero"},     {"Media", "odd/.hid", "odd", ".hid"},
    {"Media/odd", "Sub", "odd", "Sub"},       {"Media", "\\odd\\Sub\\", "odd", "Sub"},
    {"Media", "big/f12345", "big", "f12345"},
};

// A failed ASSERT leaves only this function; the calling test carries on.
void stat_agrees_with_the_listing() {
  for (const path_case &c : kPaths) {
    SCOPED_TRACE(std::string(c.share) + " " + c.path);
    vhsmb1c_entry e;
    ASSERT_EQ(vhsmb1c_stat(c.share, c.path, &e), 0) << vhsmb1c_last_error();
    const vhsmb1c_entry got = e;
    // Copied before the listing below, since e.name is a pointer and another call on the same
    // session may change what it points to. kept is then pointed at this copy.
    const std::string name = e.name;
    copy want;
    ASSERT_TRUE(listed("Media", c.folder, c.name, &want)) << vhsmb1c_last_error();
    vhsmb1c_entry kept = got;
    kept.name = name.c_str();
    expect_same(kept, want);
  }
}

TEST_F(Stat, AnEntryAgreesWithItsFoldersListing) {
  stat_agrees_with_the_listing();
}

TEST_F(Stat, AServerWithoutThePathQueryIsAnsweredFromTheParentsListing) {
  ASSERT_EQ(vhsmb1c_fake_set_fault("no_path_info", 1), 0);
  stat_agrees_with_the_listing();
  // The comparison above made many requests of its own, so the counts start again for the single
  // stat that follows.
  ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 1), 0);
  vhsmb1c_entry e;
  ASSERT_EQ(vhsmb1c_stat("Media", "odd/zero", &e), 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_fake_calls(kNtCreate), 1) << "the parent folder is listed";
  // The three children of odd: this way of answering replaces the session's current listing.
  EXPECT_EQ(vhsmb1c_entry_count(), 3) << "its listing is the session's";
}

TEST_F(Stat, TheRootMissingPathsAndBadArguments) {
  vhsmb1c_entry e;
  ASSERT_EQ(vhsmb1c_stat("Media", "", &e), 0) << vhsmb1c_last_error();
  EXPECT_STREQ(e.name, "");
  EXPECT_EQ(e.folder, 1);
  EXPECT_EQ(e.size, -1);
  // Both ways of answering, by the query and by the parent's listing, must give the same codes,
  // even where the parent itself is missing.
  for (const int refuse : {0, 1}) {
    SCOPED_TRACE(refuse);
    ASSERT_EQ(vhsmb1c_fake_set_fault("no_path_info", refuse), 0);
    EXPECT_EQ(vhsmb1c_stat("Media", "nothere", &e), VHSMB1C_E_NOTFOUND);
    EXPECT_EQ(vhsmb1c_stat("Media", "odd/nothere", &e), VHSMB1C_E_NOTFOUND);
    EXPECT_EQ(vhsmb1c_stat("Media", "nothere/x", &e), VHSMB1C_E_NOTFOUND);
    ASSERT_EQ(vhsmb1c_stat("Media", "", &e), 0) << vhsmb1c_last_error();
    EXPECT_EQ(e.folder, 1);
  }
  EXPECT_EQ(vhsmb1c_stat("Media", "clip.mkv", nullptr), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_stat("", "clip.mkv", &e), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_stat("Nope", "clip.mkv", &e), VHSMB1C_E_NOTFOUND);
  // The arguments below are valid ones, so the missing session is the only reason left to refuse.
  vhsmb1c_disconnect();
  EXPECT_EQ(vhsmb1c_stat("Media", "clip.mkv", &e), VHSMB1C_E_NOSESSION);
}

TEST_F(Stat, AFileInAFolderOfFiftyThousandEntriesIsOneQueryNotTheFolder) {
  vhsmb1c_entry e;
  // Done before the counts are reset, so that the cost of connecting to the share isn't charged to
  // the stat being measured.
  ASSERT_EQ(vhsmb1c_stat("Media", "big", &e), 0) << vhsmb1c_last_error();  // the tree is connected
  ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 1), 0);
  ASSERT_EQ(vhsmb1c_stat("Media", "big/f49999", &e), 0) << vhsmb1c_last_error();
  EXPECT_STREQ(e.name, "f49999");
  EXPECT_EQ(e.folder, 0);
  EXPECT_GE(e.size, 0);
  long long all = 0;
  // Adds up all 256 values of the one-byte command code. A total of 2 shows that nothing but the
  // two path queries was sent.
  for (int c = 0; c < 256; c++) all += vhsmb1c_fake_calls(c);
  EXPECT_EQ(vhsmb1c_fake_calls(kTrans2), 2) << "the two levels of the path query";
  EXPECT_EQ(vhsmb1c_fake_calls(kNtCreate), 0) << "no open of the folder for a search";
  EXPECT_EQ(vhsmb1c_fake_calls(kFindClose2), 0);
  EXPECT_EQ(all, 2);
  // The listing of the same folder takes many pages.
  ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 1), 0);
  ASSERT_EQ(vhsmb1c_list("Media", "big"), 50000) << vhsmb1c_last_error();
  // More than 20 requests for 50000 entries, against two for the stat.
  EXPECT_GT(vhsmb1c_fake_calls(kTrans2), 20);
}

TEST_F(Stat, TheSessionFormKeepsItsOwnName) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  ASSERT_NE(s, nullptr);
  // With a null tree this session is served the one from SetUp, as the stat of odd/zero below
  // needs.
  ASSERT_EQ(vhsmb1c_sess_use_fake(s, nullptr), 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_sess_connect(s, "fake", 0, "", "u", "p"), 0) << vhsmb1c_sess_last_error(s);
  vhsmb1c_entry a, b;
  ASSERT_EQ(vhsmb1c_sess_stat(s, "Media", "odd/zero", &a), 0) << vhsmb1c_sess_last_error(s);
  // The order is the test: a.name is read only after the default session's stat, so a name buffer
  // shared between sessions would show "clip.mkv" in both.
  ASSERT_EQ(vhsmb1c_stat("Media", "clip.mkv", &b), 0) << vhsmb1c_last_error();
  EXPECT_STREQ(a.name, "zero") << "another session's stat leaves it";
  EXPECT_STREQ(b.name, "clip.mkv");
  EXPECT_EQ(a.size, 0);
  EXPECT_EQ(a.mtime_ms, 1650000000000LL);
  EXPECT_EQ(b.size, 123456789);
  EXPECT_EQ(vhsmb1c_sess_stat(nullptr, "Media", "clip.mkv", &b), VHSMB1C_E_ARG);
  vhsmb1c_sess_free(s);
}

}  // namespace
