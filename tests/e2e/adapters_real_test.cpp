// The host adapters against a private Samba: the content handler validates
// with and without a share in its settings, maps a refused password to
// VHRCH_E_AUTH, lists share roots and folders with locators and gives the
// stream URL and size of a real file; the folder backend pages, stats a file and gives its locator.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

// The return code and text of one handler call, kept together so that a failed expectation can
// print the text, which holds the error object when the call was refused.
struct reply {
  int rc = 0;
  std::string out;
};

// One mebibyte for each handler reply. The helpers below allocate a zero-filled buffer of this
// size and pass the same number as its capacity, so the text reads as empty if the handler writes
// nothing.
constexpr int kCap = 1 << 20;

// Uses EXPECT because gtest's ASSERT cannot return from a function that has a result. The document
// is returned even after a parse error, with the raw text in the failure message.
rapidjson::Document parse(const std::string &s) {
  rapidjson::Document d;
  d.Parse(s.c_str(), s.size());
  EXPECT_FALSE(d.HasParseError()) << s;
  return d;
}

// One Samba serves the whole suite, since the tests only read from its shares. The library's
// session is global, so the tests also check that the adapters leave none open.
class AdaptersSamba : public ::testing::Test {
 protected:
  // Leaves ok_ false when the server does not run. SetUp checks the peer before ok_, so a server
  // that did not start is not reported as a failure to build files.
  static void SetUpTestSuite() {
    vhbtest::samba_options o;
    vhbtest::share media, docs;
    media.name = "media";
    docs.name = "Docs";
    o.shares = {media, docs};
    smb_ = std::make_unique<vhbtest::samba_server>(o);
    if (!smb_->running()) return;
    const std::string root = smb_->share_path("media");
    // The chain stops at the first failure. The tests rely on these contents: sizes 5 and 70000,
    // an empty Jazz folder, and a dot name that must not appear in the listing of Music.
    ok_ = vhbtest::write_file(root + "/a.mp3", "12345") &&
          vhbtest::make_dirs(root + "/Music/Jazz") &&
          vhbtest::write_pattern_file(root + "/Music/take five.flac", 70000) &&
          vhbtest::write_file(root + "/Music/.hidden", "h");
  }
  // Ends the server after the last test of the suite instead of leaving it to static destruction
  // at program exit.
  static void TearDownTestSuite() { smb_.reset(); }
  void SetUp() override {
    VHB_REQUIRE_PEER(*smb_);
    ASSERT_TRUE(ok_) << "could not build the share's files";
    ASSERT_EQ(vhsmb1c_use_sockets(), 0);
  }

  static std::string port() { return std::to_string(smb_->port()); }
  // An empty argument selects the account's own password, so this helper cannot express an empty
  // one. User and password go into the JSON unescaped and must hold no quote or backslash.
  static std::string settings(const std::string &password = "") {
    const auto &o = smb_->options();
    return R"({"HostName":"127.0.0.1","ServerPort":)" + port() + R"(,"UserName":")" + o.user +
           R"(","Password":")" + (password.empty() ? o.password : password) + R"("})";
  }
  // The path follows the port directly: "/media" names a share, while "" ends the URL after the
  // port and names none. User and password are not percent-encoded, so they must hold no URL
  // delimiters.
  static std::string url_settings(const std::string &path) {
    const auto &o = smb_->options();
    return R"({"FullUrl":"smb://)" + o.user + ":" + o.password + "@127.0.0.1:" + port() + path +
           R"("})";
  }
  static reply validate(const std::string &s) {
    std::vector<char> buf(kCap, 0);
    reply r;
    r.rc = vhrch_get()->validate(nullptr, s.c_str(), buf.data(), kCap);
    r.out = buf.data();
    return r;
  }
  // The settings name no share, so the folder's first component does: "" asks for the shares,
  // "media" for a share root and "media/Music" for a folder below it.
  static reply list(const std::string &s, const char *folder) {
    std::vector<char> buf(kCap, 0);
    reply r;
    r.rc = vhrch_get()->list(nullptr, s.c_str(), folder, buf.data(), kCap);
    r.out = buf.data();
    return r;
  }
  // The entry is a JSON object with a path and, optionally, the locator from an earlier listing.
  static reply stream(const std::string &s, const std::string &entry) {
    std::vector<char> buf(kCap, 0);
    reply r;
    r.rc = vhrch_get()->stream_url(nullptr, s.c_str(), entry.c_str(), buf.data(), kCap);
    r.out = buf.data();
    return r;
  }

  // Static because gtest builds a new fixture object for each test while the server has to outlive
  // them.
  static std::unique_ptr<vhbtest::samba_server> smb_;
  static bool ok_;
};

std::unique_ptr<vhbtest::samba_server> AdaptersSamba::smb_;
bool AdaptersSamba::ok_ = false;

TEST_F(AdaptersSamba, ValidateWithAndWithoutAShare) {
  for (const std::string &s : {settings(), url_settings("/media"), url_settings("")}) {
    const reply r = validate(s);
    ASSERT_EQ(r.rc, 0) << s << " " << r.out << "\n" << smb_->read_log();
    rapidjson::Document d = parse(r.out);
    EXPECT_STREQ(d["RuntimeType"].GetString(), "SMBCIFS");
    EXPECT_EQ(std::string(d["ID"].GetString()).size(), 36u);
    // Validation logs on but must not keep the global session, so a share enumeration right after
    // it finds none.
    EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
  }
}

TEST_F(AdaptersSamba, WrongPasswordIsAuth) {
  const reply r = validate(settings("not-the-password"));
  EXPECT_EQ(r.rc, VHRCH_E_AUTH) << r.out;
  rapidjson::Document d = parse(r.out);
  ASSERT_TRUE(d.IsObject() && d.HasMember("error"));
  EXPECT_NE(std::string(d["error"].GetString()), "");
}

TEST_F(AdaptersSamba, SharesShareRootAndFolderWithLocators) {
  reply r = list(settings(), "");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::set<std::string> shares;
  rapidjson::Document top = parse(r.out);
  for (const auto &e : top["items"].GetArray()) {
    shares.insert(e["name"].GetString());
    EXPECT_TRUE(e["folder"].GetBool());
    EXPECT_FALSE(e.HasMember("locator"));
  }
  // Sets make the comparison independent of the server's order, and exact equality also shows that
  // IPC$ is left out.
  EXPECT_EQ(shares, (std::set<std::string>{"Docs", "media"}));

  const std::string base = "smb1://127.0.0.1/" + port() + "/media/";
  r = list(settings(), "media");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::set<std::string> names;
  rapidjson::Document root = parse(r.out);
  for (const auto &e : root["items"].GetArray()) {
    const std::string name = e["name"].GetString();
    names.insert(name);
    if (name == "a.mp3") {
      EXPECT_STREQ(e["path"].GetString(), "a.mp3");
      EXPECT_EQ(e["size"].GetInt64(), 5);
      EXPECT_EQ(e["locator"].GetString(), base + "a.mp3");
    } else {
      EXPECT_TRUE(e["folder"].GetBool()) << name;
      EXPECT_FALSE(e.HasMember("locator")) << name;
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"Music", "a.mp3"}));

  r = list(settings(), "media/Music");
  ASSERT_EQ(r.rc, 0) << r.out;
  rapidjson::Document d = parse(r.out);
  // The reply's own path repeats the request with its share, whereas the entries' paths start
  // below the share, as in "Music/take five.flac".
  EXPECT_STREQ(d["path"].GetString(), "media/Music");
  names.clear();
  for (const auto &e : d["items"].GetArray()) {
    const std::string name = e["name"].GetString();
    names.insert(name);
    EXPECT_EQ(std::string(e["path"].GetString()), "Music/" + name);
    if (name == "take five.flac") {
      EXPECT_EQ(e["size"].GetInt64(), 70000);
      EXPECT_EQ(e["locator"].GetString(), base + "Music/take five.flac");
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"Jazz", "take five.flac"}));
}

TEST_F(AdaptersSamba, StreamUrlAndSizeOfARealFile) {
  const std::string url = "smb1://127.0.0.1/" + port() + "/media/Music/take five.flac";
  reply r = stream(settings(), R"({"path":"media/Music/take five.flac"})");
  ASSERT_EQ(r.rc, 0) << r.out;
  // Comparing the whole text fixes the member order and spacing too, and shows that the space in
  // the name is not percent-encoded.
  EXPECT_EQ(r.out, R"({"url":")" + url + R"(","size":70000})");
  // The listed locator of the same file, read back by the fallback.
  r = stream(settings(), R"({"path":"take five.flac","locator":")" + url + R"("})");
  // This entry's path names neither share nor folder, so only its locator can lead to the file.
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out, R"({"url":")" + url + R"(","size":70000})");
  r = stream(settings(), R"({"path":"media/Music/missing.flac"})");
  EXPECT_EQ(r.rc, VHRCH_E_NOTFOUND) << r.out;
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
}

TEST_F(AdaptersSamba, BackendPagesStatsAndLocates) {
  const auto *b = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
  // Drops the closing brace of the settings and appends one more member before closing the object
  // again.
  const std::string cfg = settings().substr(0, settings().size() - 1) + R"(,"Path":"media/Music"})";
  ASSERT_EQ(b->open(b->ctx, cfg.c_str()), VHFFA_OK) << vhsmb1c_last_error();
  // Room for a single item forces paging: the two visible entries cannot arrive in one call.
  vhffa_item items[1] = {};
  vhffa_page pg = {};
  pg.items = items;
  pg.cap = 1;
  std::set<std::string> seen;
  // The bound keeps a backend that never clears the more flag from looping forever.
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(b->list(b->ctx, "", &pg), VHFFA_OK) << vhsmb1c_last_error();
    // The set copies each name before the next call refills the same item.
    for (size_t k = 0; k < pg.count; k++) seen.insert(items[k].name);
    if (!pg.more) break;
    pg.cursor = pg.next_cursor;
  }
  // The empty path lists the root of media, not Music, although the settings' Path goes on to that
  // folder.
  EXPECT_EQ(seen, (std::set<std::string>{"Music", "a.mp3"}));
  vhffa_item it = {};
  ASSERT_EQ(b->stat(b->ctx, "Music/take five.flac", &it), VHFFA_OK);
  EXPECT_EQ(it.size, 70000);
  EXPECT_EQ(it.fields, 0x21u);
  char loc[512];
  ASSERT_EQ(b->locator(b->ctx, "Music/take five.flac", loc, sizeof loc), VHFFA_OK);
  EXPECT_EQ(std::string(loc), "smb1://127.0.0.1/" + port() + "/media/Music/take five.flac");
  b->close(b->ctx);
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
}

}  // namespace
