// Browsing real servers through the public interface: the share list with
// the administrative names left out, share roots and subfolders, a folder
// that takes several search pages, hidden names, names outside ASCII, a path
// that names a file and a missing one, against a private Samba with signing
// auto and mandatory, and impacket's server for the share list and a small
// folder (its later search pages are malformed, so its folders stay small).
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

// One listed entry without its name, which is the map key, and without the hidden flag, which
// listing() checks itself.
struct item {
  std::string path;
  bool folder = false;
  long long size = 0;
  long long mtime_ms = 0;
};

// The last listing by name, each item checked to carry exactly the six
// members in order.
std::map<std::string, item> listing() {
  std::map<std::string, item> out;
  rapidjson::Document d;
  d.Parse(vhsmb1c_list_json());
  EXPECT_FALSE(d.HasParseError()) << vhsmb1c_list_json();
  // EXPECT only records a failure, and rapidjson's accessors assert on a missing member or a wrong
  // type. Returning an empty map lets the caller's own comparison fail instead.
  if (d.HasParseError() || !d.IsObject() || !d.HasMember("items") || !d["items"].IsArray())
    return out;
  static const char *const keys[] = {"name", "path", "folder", "size", "mtime_ms", "hidden"};
  for (const auto &v : d["items"].GetArray()) {
    EXPECT_EQ(v.MemberCount(), 6u);
    int k = 0;
    // The bound on k keeps a surplus member from reading past the end of keys; the count check
    // above has already reported it.
    for (auto m = v.MemberBegin(); m != v.MemberEnd() && k < 6; ++m, ++k)
      EXPECT_STREQ(m->name.GetString(), keys[k]);
    // Hidden names are counted apart and never listed, so a true flag here would mean that one
    // slipped through.
    EXPECT_FALSE(v["hidden"].GetBool());
    item it;
    it.path = v["path"].GetString();
    it.folder = v["folder"].GetBool();
    it.size = v["size"].GetInt64();
    it.mtime_ms = v["mtime_ms"].GetInt64();
    // A repeated name overwrites the earlier entry, so duplicates show up as a map smaller than
    // the count vhsmb1c_list returned.
    out[v["name"].GetString()] = it;
  }
  return out;
}

std::set<std::string> names_of(const std::map<std::string, item> &m) {
  std::set<std::string> s;
  for (const auto &kv : m) s.insert(kv.first);
  return s;
}

// Runs a new enumeration, then reads its names by index. A negative result skips the loop and
// gives an empty vector.
std::vector<std::string> shares_listed() {
  std::vector<std::string> v;
  const int n = vhsmb1c_shares();
  EXPECT_GE(n, 0) << vhsmb1c_last_error();
  for (int i = 0; i < n; i++) v.push_back(vhsmb1c_share_name(i));
  // The index just past the last share must give an empty string, not a null pointer.
  EXPECT_STREQ(vhsmb1c_share_name(n), "");
  return v;
}

// Whole seconds scaled to milliseconds: an st_mtime of 100 gives 100000, so the fraction of a
// second is dropped. The -2 for a failed stat makes the caller's comparison fail.
long long mtime_ms_of(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -2;
  return (long long)st.st_mtime * 1000;
}

// The library's calls take no handle, so transport and session are global; each test sets the
// socket transport before it starts and again when it ends.
class RealBrowse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_sockets(), 0); }
  void TearDown() override { vhsmb1c_use_sockets(); }
};

// The parameter is Samba's signing setting. Each test starts its own server with it, so files made
// by one test are not seen by another.
class SambaBrowse : public RealBrowse, public ::testing::WithParamInterface<const char *> {
 protected:
  static vhbtest::samba_options options(const std::string &signing) {
    vhbtest::samba_options o;
    o.signing = signing;
    vhbtest::share media, docs, many;
    media.name = "media";
    media.guest_ok = true;
    docs.name = "Docs";
    many.name = "many";
    o.shares = {media, docs, many};
    return o;
  }
  // A failed ASSERT leaves only this helper, not the calling test; the test then stops at its own
  // first ASSERT on a listing.
  void connect(const vhbtest::samba_server &smb) {
    const auto &o = smb.options();
    ASSERT_EQ(vhsmb1c_connect("127.0.0.1", smb.port(), "", o.user.c_str(), o.password.c_str()), 0)
        << vhsmb1c_last_error() << "\n"
        << smb.read_log();
  }
};

TEST_P(SambaBrowse, SharesLeaveTheAdministrativeNamesOut) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  connect(smb);
  std::vector<std::string> got = shares_listed();
  // The order of shares in the reply is up to the server, so the names are sorted before
  // comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Docs", "many", "media"}))
      << "IPC$ is on every Samba share list and must be left out";
  // A second enumeration replaces the table rather than adding to it.
  EXPECT_EQ(vhsmb1c_shares(), 3) << vhsmb1c_last_error();
}

TEST_P(SambaBrowse, RootsSubfoldersAndHiddenNames) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::string root = smb.share_path("media");
  ASSERT_TRUE(vhbtest::write_file(root + "/a.mp3", "12345"));
  ASSERT_TRUE(vhbtest::make_dirs(root + "/Music/Jazz"));
  ASSERT_TRUE(vhbtest::write_file(root + "/Music/Jazz/take five.flac", std::string(4096, 'x')));
  ASSERT_TRUE(vhbtest::make_dirs(root + "/Music/Jazz/.git"));
  // Names starting with a dollar or an at sign are hidden as names starting with a dot are, and
  // the rule covers files and folders: .git is a folder, these two are files.
  ASSERT_TRUE(vhbtest::write_file(root + "/Music/Jazz/$RECYCLE.BIN", ""));
  ASSERT_TRUE(vhbtest::write_file(root + "/Music/Jazz/@eaDir", ""));
  ASSERT_TRUE(vhbtest::write_file(root + "/.hidden", "h"));
  ASSERT_TRUE(vhbtest::make_dirs(root + "/Empty"));
  connect(smb);

  // The return value counts visible entries only: Empty, Music and a.mp3. The dot file goes into
  // the separate hidden count.
  ASSERT_EQ(vhsmb1c_list("media", ""), 3) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 1);
  auto m = listing();
  ASSERT_EQ(names_of(m), (std::set<std::string>{"Empty", "Music", "a.mp3"}));
  EXPECT_EQ(m["a.mp3"].path, "a.mp3") << "at the share root the path is the name";
  EXPECT_FALSE(m["a.mp3"].folder);
  EXPECT_EQ(m["a.mp3"].size, 5);
  EXPECT_EQ(m["a.mp3"].mtime_ms, mtime_ms_of(root + "/a.mp3"));
  EXPECT_TRUE(m["Music"].folder);
  // A folder reports -1, which keeps it apart from an empty file of size 0.
  EXPECT_EQ(m["Music"].size, -1);

  // The share may continue with folders, and the path below it.
  ASSERT_EQ(vhsmb1c_list("media/Music", "Jazz"), 1) << vhsmb1c_last_error();
  // .git, $RECYCLE.BIN and @eaDir, which leaves the one music file visible. The count belongs to
  // this listing and does not add to the earlier 1.
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 3);
  m = listing();
  ASSERT_EQ(m.size(), 1u);
  // The entry's path joins the folders from both arguments and drops the share: "media/Music" with
  // "Jazz" gives "Music/Jazz/" before the name.
  EXPECT_EQ(m["take five.flac"].path, "Music/Jazz/take five.flac");
  EXPECT_EQ(m["take five.flac"].size, 4096);
  // Copied into a string before the next library call. With a single entry, the list text must be
  // exactly that entry's text inside the items array.
  const std::string first = vhsmb1c_item_json(0);
  EXPECT_EQ(std::string(vhsmb1c_list_json()), "{\"items\":[" + first + "]}");

  // Backslashes, a leading separator and a null path are accepted as well. An empty folder is a
  // success with 0 entries, and the hidden count of 0 shows that "." and ".." are not counted.
  ASSERT_EQ(vhsmb1c_list("\\media\\Empty", nullptr), 0) << vhsmb1c_last_error();
  EXPECT_STREQ(vhsmb1c_list_json(), "{\"items\":[]}");
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 0);
}

TEST_P(SambaBrowse, AThousandEntriesTakeSeveralPages) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  const std::vector<std::string> made =
      vhbtest::make_many_entries(smb.share_path("many") + "/big", 1000);
  ASSERT_EQ(made.size(), 1000u);
  connect(smb);
  // The counter also includes the logon's frames, so the listing's cost is the difference taken
  // right around the call.
  const long long before = vhsmb1c_frame_count();
  ASSERT_EQ(vhsmb1c_list("many", "big"), 1000) << vhsmb1c_last_error();
  const long long frames = vhsmb1c_frame_count() - before;
  // TREE_CONNECT, NT_CREATE, CLOSE and the pages: 1000 entries need more
  // than one 65535-byte page, and fewer than the five that pages of 200
  // entries in one 16 KiB frame took.
  EXPECT_GE(frames, 3 + 2);
  // Three fixed exchanges plus two to four pages allow 5 to 7 frames; 8 would mean that the search
  // took five pages again.
  EXPECT_LE(frames, 3 + 4);
  const auto m = listing();
  // Together with the returned count of 1000 this rules out entries repeated or lost at a page
  // boundary, since a repeated one would leave another name missing.
  EXPECT_EQ(names_of(m), std::set<std::string>(made.begin(), made.end()));
  for (const auto &kv : m) {
    ASSERT_EQ(kv.second.path, "big/" + kv.first);
    ASSERT_EQ(kv.second.size, (long long)kv.first.size()) << "each file holds its own name";
  }
  // Listing again gives the same folder: every search was closed at its end.
  for (int i = 0; i < 3; i++) ASSERT_EQ(vhsmb1c_list("many", "big"), 1000) << vhsmb1c_last_error();
}

TEST_P(SambaBrowse, NamesOutsideAscii) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  // The folder's own name is outside ASCII too, so the conversion is tested in the path sent as
  // well as in the names received.
  const std::string dir = smb.share_path("Docs") + "/Ünïcødé 日本";
  const std::vector<std::string> made = vhbtest::make_non_ascii_entries(dir);
  ASSERT_FALSE(made.empty());
  connect(smb);
  ASSERT_EQ(vhsmb1c_list("Docs", "Ünïcødé 日本"), (int)made.size()) << vhsmb1c_last_error();
  const auto m = listing();
  EXPECT_EQ(names_of(m), std::set<std::string>(made.begin(), made.end()));
  for (const auto &kv : m) {
    EXPECT_EQ(kv.second.path, "Ünïcødé 日本/" + kv.first);
    // The size counts the UTF-8 bytes of the name, not its characters: 日本 is two characters but
    // six bytes.
    EXPECT_EQ(kv.second.size, (long long)kv.first.size());
  }
}

TEST_P(SambaBrowse, AFileAndAMissingPathAreRefusedAndTheListingStays) {
  vhbtest::samba_server smb(options(GetParam()));
  VHB_REQUIRE_PEER(smb);
  ASSERT_TRUE(vhbtest::write_file(smb.share_path("media") + "/song.mp3", "abc"));
  connect(smb);
  ASSERT_EQ(vhsmb1c_list("media", ""), 1) << vhsmb1c_last_error();
  // Keeps a copy of the good listing to compare with after the refusals, which must not clear or
  // replace it.
  const std::string before = vhsmb1c_list_json();

  // The path exists but is no folder, so the code is the protocol error and not the not-found one.
  EXPECT_EQ(vhsmb1c_list("media", "song.mp3"), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN DIR: NOT_A_DIRECTORY");
  EXPECT_EQ(vhsmb1c_list_json(), before);
  EXPECT_EQ(vhsmb1c_list("media", "no/such/folder"), VHSMB1C_E_NOTFOUND);
  // Searching backwards from position 0 tests for a prefix. With the parent folders missing too,
  // the rest of the status name is left open, whereas the single missing name below has one exact
  // text.
  EXPECT_EQ(std::string(vhsmb1c_last_error()).rfind("OPEN DIR: OBJECT_", 0), 0u)
      << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list("media", "missing"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN DIR: OBJECT_NAME_NOT_FOUND");
  EXPECT_EQ(vhsmb1c_list_json(), before);
  // An unknown share already fails at the tree connect, before any folder is opened, so the error
  // text names that step and the share.
  EXPECT_EQ(vhsmb1c_list("noshare", ""), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "TREE_CONNECT noshare: BAD_NETWORK_NAME");
  // The session is still good after the refusals.
  EXPECT_EQ(vhsmb1c_list("media", nullptr), 1) << vhsmb1c_last_error();
}

// Runs each SambaBrowse test twice, once for each signing setting.
INSTANTIATE_TEST_SUITE_P(Samba, SambaBrowse, ::testing::Values("auto", "mandatory"));

TEST_F(RealBrowse, ImpacketSharesAndASmallFolder) {
  vhbtest::impacket_server imp;
  VHB_REQUIRE_PEER(imp);
  const std::string root = imp.share_path();
  ASSERT_TRUE(vhbtest::write_file(root + "/clip.mkv", "0123456789"));
  ASSERT_TRUE(vhbtest::make_dirs(root + "/Shows"));
  ASSERT_TRUE(vhbtest::write_file(root + "/Shows/ep1.mkv", "e1"));
  ASSERT_TRUE(vhbtest::write_file(root + "/.DS_Store", ""));
  const auto &o = imp.options();
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", imp.port(), "", o.user.c_str(), o.password.c_str()), 0)
      << vhsmb1c_last_error() << "\n"
      << imp.read_log();

  // A vector suffices without sorting because just one share is expected; any administrative share
  // in the reply would make the comparison fail.
  EXPECT_EQ(shares_listed(), std::vector<std::string>{"SHARE"}) << imp.read_log();

  ASSERT_EQ(vhsmb1c_list("SHARE", ""), 2) << vhsmb1c_last_error() << "\n" << imp.read_log();
  // The .DS_Store file, which shows that the dot rule does not depend on Samba.
  EXPECT_EQ(vhsmb1c_list_hidden_count(), 1);
  auto m = listing();
  ASSERT_EQ(names_of(m), (std::set<std::string>{"Shows", "clip.mkv"}));
  EXPECT_EQ(m["clip.mkv"].size, 10);
  EXPECT_EQ(m["clip.mkv"].mtime_ms, mtime_ms_of(root + "/clip.mkv"));
  EXPECT_TRUE(m["Shows"].folder);

  // The folder comes with the share and the path is null, yet the entry's path still begins below
  // the share.
  ASSERT_EQ(vhsmb1c_list("SHARE/Shows", nullptr), 1) << vhsmb1c_last_error();
  m = listing();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["ep1.mkv"].path, "Shows/ep1.mkv");
}

}  // namespace
