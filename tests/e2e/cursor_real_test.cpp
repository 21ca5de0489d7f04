// Listing cursors against the fake served over TCP and a private Samba
// (signing auto and mandatory), on one set of folders made once: 0, 1,
// 1023, 1024, 1025, 20000 and 120000 entries. The cursor's pages, taken a
// few entries or many at a time, equal the whole listing's entries (up to
// its bound) and the server's own count beyond; hidden names are flagged,
// "." and ".." never come; two cursors interleave; one abandoned halfway
// leaves the session usable and (the fake's counters) no search open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fake_listener.h"
#include "support/peers.h"
#include "vhb_fake/fake_internal.h"
#include "vhsmb1c.h"

namespace {

constexpr int kFindClose2 = 0x34;
const int kSizes[] = {0, 1, 1023, 1024, 1025, 20000, 120000};

struct Entry {
  std::string name;
  long long size, mtime;
  int folder, hidden;
  bool operator==(const Entry &o) const {
    return name == o.name && size == o.size && mtime == o.mtime && folder == o.folder &&
           hidden == o.hidden;
  }
};
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << e.name << "|" << e.size << "|" << e.mtime << "|" << e.folder << "|" << e.hidden;
}

// The whole listing's entries, hidden ones included, in the server's order.
std::vector<Entry> whole(vhsmb1c_sess *s, const std::string &folder) {
  std::vector<Entry> v;
  const int rc = vhsmb1c_sess_list(s, "data", folder.c_str());
  EXPECT_GE(rc, 0) << vhsmb1c_sess_last_error(s);
  const int n = vhsmb1c_sess_entry_count(s);
  for (int i = 0; i < n; i++) {
    vhsmb1c_entry e;
    EXPECT_EQ(vhsmb1c_sess_entry_get(s, i, &e), 0);
    v.push_back({e.name, e.size, e.mtime_ms, e.folder, e.hidden});
  }
  return v;
}

// Takes up to `cap` entries from cursor c: their count, or a code.
int take(vhsmb1c_sess *s, int c, int cap, std::vector<Entry> *out) {
  std::vector<vhsmb1c_entry> buf((size_t)cap);
  const int n = vhsmb1c_sess_list_next(s, c, buf.data(), cap);
  for (int i = 0; i < n; i++)
    out->push_back({buf[i].name, buf[i].size, buf[i].mtime_ms, buf[i].folder, buf[i].hidden});
  return n;
}

// Every entry of a fresh cursor on folder, `cap` at a time.
std::vector<Entry> streamed(vhsmb1c_sess *s, const std::string &folder, int cap) {
  std::vector<Entry> v;
  const int c = vhsmb1c_sess_list_begin(s, "data", folder.c_str());
  EXPECT_GT(c, 0) << vhsmb1c_sess_last_error(s);
  if (c <= 0) return v;
  for (int guard = 0; guard < 1000000; guard++) {
    const int n = take(s, c, cap, &v);
    EXPECT_GE(n, 0) << vhsmb1c_sess_last_error(s);
    EXPECT_LE(n, cap);
    if (n <= 0) break;
  }
  vhsmb1c_sess_list_end(s, c);
  return v;
}

// The folders the Samba shares, made once (Cursors::make_folders).
std::string g_dir;

bool make_folder(const std::string &path, int n) {
  if (!vhbtest::make_dirs(path)) return false;
  for (int i = 0; i < n; i++) {
    const std::string f = path + "/f" + std::to_string(i);
    const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    close(fd);
  }
  return true;
}

std::string fake_tree() {
  std::string t = R"({"users":[{"name":"alice","pass":"pw1"}],"shares":[{"name":"data","root":[)";
  for (int n : kSizes)
    t += R"({"name":"s)" + std::to_string(n) + R"(","generate":)" + std::to_string(n) +
         R"(,"prefix":"f"},)";
  t += R"({"name":"hid","children":[{"name":".a","size":1},{"name":"$b","children":[]},)"
       R"({"name":"@c","size":3},{"name":"d","size":4}]},{"name":"file.txt","text":"x"}]}]})";
  return t;
}

enum Kind { FAKE, SAMBA_AUTO, SAMBA_MANDATORY };

class Cursors : public ::testing::TestWithParam<Kind> {
 protected:
  // The folders are made once in the test's working folder (the build
  // tree), under a temporary name renamed into place when complete, so
  // that the test processes ctest runs side by side share one copy.
  static void make_folders() {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return;
    const std::string dir = std::string(cwd) + "/cursor-folders-1";
    if (access((dir + "/done").c_str(), F_OK) == 0) {
      g_dir = dir;
      return;
    }
    std::string tmpl = dir + ".tmp-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    bool ok = true;
    for (int n : kSizes) ok = ok && make_folder(tmpl + "/s" + std::to_string(n), n);
    ok = ok && vhbtest::make_dirs(tmpl + "/hid/$b") && vhbtest::write_file(tmpl + "/hid/.a", "a") &&
         vhbtest::write_file(tmpl + "/hid/@c", "ccc") &&
         vhbtest::write_file(tmpl + "/hid/d", "dddd") &&
         vhbtest::write_file(tmpl + "/file.txt", "x") && vhbtest::write_file(tmpl + "/done", "");
    if (ok && rename(tmpl.c_str(), dir.c_str()) == 0) {
      g_dir = dir;
      return;
    }
    vhbtest::run_command({"rm", "-rf", tmpl}, "", 120000);
    if (access((dir + "/done").c_str(), F_OK) == 0) g_dir = dir;
  }
  void SetUp() override {
    if (GetParam() == FAKE) {
      ASSERT_EQ(vhsmb1c_use_fake(fake_tree().c_str()), 0) << vhsmb1c_last_error();
      ASSERT_EQ(vhsmb1c_use_sockets(), 0);
      fake_ = std::make_unique<vhbtest::FakeListener>();
      ASSERT_TRUE(fake_->listening()) << fake_->why_not();
      port_ = fake_->port();
      user_ = "alice";
      pass_ = "pw1";
      return;
    }
    if (g_dir.empty()) make_folders();
    ASSERT_FALSE(g_dir.empty()) << "the test folders could not be made";
    vhbtest::samba_options o;
    o.signing = GetParam() == SAMBA_AUTO ? "auto" : "mandatory";
    vhbtest::share d;
    d.name = "data";
    d.path = g_dir;
    o.shares = {d};
    smb_ = std::make_unique<vhbtest::samba_server>(o);
    VHB_REQUIRE_PEER(*smb_);
    port_ = smb_->port();
    user_ = o.user;
    pass_ = o.password;
  }
  void TearDown() override {
    for (vhsmb1c_sess *s : made_) vhsmb1c_sess_free(s);
    fake_.reset();
    smb_.reset();
  }
  vhsmb1c_sess *session() {
    vhsmb1c_sess *s = vhsmb1c_sess_new();
    EXPECT_NE(s, nullptr);
    made_.push_back(s);
    EXPECT_EQ(vhsmb1c_sess_connect(s, "127.0.0.1", port_, "", user_.c_str(), pass_.c_str()), 0)
        << vhsmb1c_sess_last_error(s);
    return s;
  }
  bool fake() const { return GetParam() == FAKE; }

  std::unique_ptr<vhbtest::FakeListener> fake_;
  std::unique_ptr<vhbtest::samba_server> smb_;
  std::vector<vhsmb1c_sess *> made_;
  int port_ = 0;
  std::string user_, pass_;
};

TEST_P(Cursors, PagesEqualTheWholeListingOrTheServersCount) {
  vhsmb1c_sess *s = session();
  const int caps[] = {1, 7, 1000};
  int row = 0;
  for (int n : kSizes) {
    SCOPED_TRACE("folder of " + std::to_string(n));
    const std::string folder = "s" + std::to_string(n);
    const int cap = caps[row++ % 3];
    const std::vector<Entry> got = streamed(s, folder, n >= 20000 ? 1000 : cap);
    if (n <= 50000) {
      const std::vector<Entry> want = whole(s, folder);
      ASSERT_EQ(want.size(), (size_t)n);
      ASSERT_EQ(got, want);
    } else {
      ASSERT_EQ(got.size(), (size_t)n) << "the server's own count, past the listing's bound";
      std::set<std::string> names;
      for (const Entry &e : got) names.insert(e.name);
      EXPECT_EQ(names.size(), (size_t)n);
      EXPECT_TRUE(names.count("f0") && names.count("f" + std::to_string(n - 1)));
    }
    if (fake()) {
      EXPECT_EQ(vhb_fake_searches_open(), 0) << "a search run to its end is closed";
    }
  }
}

TEST_P(Cursors, HiddenNamesAreFlaggedAndTheDotsNeverCome) {
  vhsmb1c_sess *s = session();
  std::vector<Entry> got = streamed(s, "hid", 2);
  ASSERT_EQ(got, whole(s, "hid"));
  std::set<std::string> hidden, shown;
  for (const Entry &e : got) (e.hidden ? hidden : shown).insert(e.name);
  EXPECT_EQ(hidden, (std::set<std::string>{".a", "$b", "@c"}));
  EXPECT_EQ(shown, (std::set<std::string>{"d"}));
  // A missing folder and a file are refused as the whole listing refuses them.
  for (const char *path : {"nothing", "file.txt", "s1/f0"}) {
    SCOPED_TRACE(path);
    const int list_rc = vhsmb1c_sess_list(s, "data", path);
    const std::string list_text = vhsmb1c_sess_last_error(s);
    ASSERT_LT(list_rc, 0);
    EXPECT_EQ(vhsmb1c_sess_list_begin(s, "data", path), list_rc);
    EXPECT_EQ(vhsmb1c_sess_last_error(s), list_text);
  }
}

TEST_P(Cursors, InterleavedAbandonedAndTheSessionReused) {
  vhsmb1c_sess *s = session();
  const std::vector<Entry> want_a = whole(s, "s20000"), want_b = whole(s, "s1025");
  const int a = vhsmb1c_sess_list_begin(s, "data", "s20000");
  const int b = vhsmb1c_sess_list_begin(s, "data", "s1025");
  ASSERT_GT(a, 0) << vhsmb1c_sess_last_error(s);
  ASSERT_GT(b, 0) << vhsmb1c_sess_last_error(s);
  std::vector<Entry> got_a, got_b;
  for (int guard = 0, na = 1, nb = 1; (na > 0 || nb > 0) && guard < 100000; guard++) {
    if (na > 0) na = take(s, a, 300, &got_a);
    if (nb > 0) nb = take(s, b, 100, &got_b);
    ASSERT_GE(na, 0) << vhsmb1c_sess_last_error(s);
    ASSERT_GE(nb, 0) << vhsmb1c_sess_last_error(s);
  }
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
  vhsmb1c_sess_list_end(s, a);
  vhsmb1c_sess_list_end(s, b);
  std::vector<vhsmb1c_entry> buf(4);
  EXPECT_EQ(vhsmb1c_sess_list_next(s, a, buf.data(), 4), VHSMB1C_E_ARG) << "an ended cursor";
  EXPECT_STREQ(vhsmb1c_sess_last_error(s), "bad listing cursor");

  // Abandoned halfway: its end closes the server's search.
  const long long closes = vhsmb1c_fake_calls(kFindClose2);
  const int c = vhsmb1c_sess_list_begin(s, "data", "s20000");
  ASSERT_GT(c, 0) << vhsmb1c_sess_last_error(s);
  std::vector<Entry> part;
  while (part.size() < 3000) ASSERT_GT(take(s, c, 500, &part), 0) << vhsmb1c_sess_last_error(s);
  EXPECT_EQ(std::vector<Entry>(want_a.begin(), want_a.begin() + (long)part.size()), part);
  if (fake()) {
    EXPECT_EQ(vhb_fake_searches_open(), 1);
  }
  vhsmb1c_sess_list_end(s, c);
  if (fake()) {
    EXPECT_EQ(vhsmb1c_fake_calls(kFindClose2), closes + 1);
    EXPECT_EQ(vhb_fake_searches_open(), 0);
  }
  // The session goes on: a whole listing, and cursors left open when it is
  // disconnected or freed are closed with it.
  EXPECT_EQ(vhsmb1c_sess_list(s, "data", "s1023"), 1023) << vhsmb1c_sess_last_error(s);
  ASSERT_GT(vhsmb1c_sess_list_begin(s, "data", "s20000"), 0);
  ASSERT_GT(vhsmb1c_sess_list_begin(s, "data", "s1025"), 0);
  if (fake()) {
    EXPECT_EQ(vhb_fake_searches_open(), 2);
  }
  vhsmb1c_sess_disconnect(s);
  if (fake()) {
    EXPECT_EQ(vhb_fake_searches_open(), 0);
  }
  vhsmb1c_sess *t = session();
  ASSERT_GT(vhsmb1c_sess_list_begin(t, "data", "s20000"), 0);
  const long long before = vhsmb1c_fake_calls(kFindClose2);
  vhsmb1c_sess_free(t);
  made_.pop_back();
  if (fake()) {
    EXPECT_EQ(vhsmb1c_fake_calls(kFindClose2), before + 1) << "the free closes the search";
    EXPECT_EQ(vhb_fake_searches_open(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, Cursors, ::testing::Values(FAKE, SAMBA_AUTO, SAMBA_MANDATORY),
                         [](const auto &i) {
                           return std::string(i.param == FAKE         ? "fake"
                                              : i.param == SAMBA_AUTO ? "samba_auto"
                                                                      : "samba_mandatory");
                         });

}  // namespace
