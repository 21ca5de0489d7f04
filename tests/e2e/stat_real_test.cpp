// vhsmb1c_stat against a private Samba and impacket's server: the entry of
// a file and of a folder (at the root and below it) agrees in size,
// modification time and kind with the entry its folder's listing gives, and
// with the file on disk; a missing path is not found.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

struct copy {
  bool found = false;
  long long size = 0, mtime_ms = 0;
  int folder = 0;
};

// The entry named name in the listing of folder of share.
copy listed(const char *share, const char *folder, const char *name) {
  copy c;
  EXPECT_GE(vhsmb1c_list(share, folder), 0) << vhsmb1c_last_error();
  for (int i = 0; i < vhsmb1c_entry_count(); i++) {
    vhsmb1c_entry e;
    if (vhsmb1c_entry_get(i, &e) != 0 || std::strcmp(e.name, name) != 0) continue;
    c = {true, e.size, e.mtime_ms, e.folder};
  }
  return c;
}

long long mtime_ms_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -2;
  return (long long)st.st_mtime * 1000;
}

void fill(const std::string &root) {
  ASSERT_TRUE(vhbtest::write_file(root + "/clip.mkv", "0123456789"));
  ASSERT_TRUE(vhbtest::make_dirs(root + "/Shows"));
  ASSERT_TRUE(vhbtest::write_file(root + "/Shows/ep1.mkv", std::string(4097, 'e')));
}

// Every case of the tree fill made, on share.
void expect_agreement(const char *share, const std::string &root) {
  struct path_case {
    const char *path, *folder, *name;
    long long size;
    int is_folder;
  };
  const path_case cases[] = {
      {"clip.mkv", "", "clip.mkv", 10, 0},
      {"Shows", "", "Shows", -1, 1},
      {"Shows/ep1.mkv", "Shows", "ep1.mkv", 4097, 0},
  };
  for (const path_case &c : cases) {
    SCOPED_TRACE(c.path);
    vhsmb1c_entry e;
    ASSERT_EQ(vhsmb1c_stat(share, c.path, &e), 0) << vhsmb1c_last_error();
    EXPECT_STREQ(e.name, c.name);
    const long long size = e.size, mtime = e.mtime_ms;
    const int folder = e.folder;
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(folder, c.is_folder);
    if (!c.is_folder) {
      EXPECT_EQ(mtime, mtime_ms_of(root + "/" + c.path));
    }
    const copy want = listed(share, c.folder, c.name);
    ASSERT_TRUE(want.found);
    EXPECT_EQ(size, want.size);
    EXPECT_EQ(mtime, want.mtime_ms);
    EXPECT_EQ(folder, want.folder);
  }
  vhsmb1c_entry e;
  EXPECT_EQ(vhsmb1c_stat(share, "nothere.mkv", &e), VHSMB1C_E_NOTFOUND) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_stat(share, "Shows/nothere", &e), VHSMB1C_E_NOTFOUND) << vhsmb1c_last_error();
}

class RealStat : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_disconnect(); }
};

TEST_F(RealStat, SambaAgreesWithItsListing) {
  vhbtest::samba_server smb(vhbtest::one_share("auto"));
  VHB_REQUIRE_PEER(smb);
  const std::string root = smb.share_path("media");
  fill(root);
  ASSERT_TRUE(vhbtest::connect_default(smb));
  expect_agreement("media", root);
}

TEST_F(RealStat, ImpacketAgreesWithItsListing) {
  vhbtest::impacket_server imp;
  VHB_REQUIRE_PEER(imp);
  const std::string root = imp.share_path();
  fill(root);
  const auto &o = imp.options();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << imp.read_log();
  expect_agreement("SHARE", root);
}

}  // namespace
