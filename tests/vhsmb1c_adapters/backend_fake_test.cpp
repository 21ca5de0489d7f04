// The folder backend against the fake server over the fake transport: the
// table, open with and without a share, paging with cursors, the cache, a
// junk cursor and one past the end, the cancel flag, stat of every kind of
// path, locators and close.
#include <cstring>
#include <string>
#include <vector>

#include "adapters_test_util.h"

namespace {

const vhffa_backend *table() {
  return static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
}

constexpr int TRANS2 = 0x32;

std::string cfg(const std::string &extra = "") {
  return std::string(R"({"HostName":"fake")") + (extra.empty() ? "" : "," + extra) + "}";
}

struct page {
  std::vector<vhffa_item> items;
  vhffa_page pg = {};
  int rc = 0;
  explicit page(size_t cap, const char *cursor = nullptr) : items(cap ? cap : 1) {
    for (auto &it : items) {
      memset(&it, 0, sizeof it);
      it.struct_size = sizeof it;
      it.year = 1999;
    }
    pg.struct_size = sizeof pg;
    pg.cursor = cursor;
    pg.items = items.data();
    pg.cap = cap;
    pg.count = 12345;
    pg.more = 7;
    pg.next_cursor = "untouched";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (size_t i = 0; i < pg.count && i < items.size(); i++)
      v.push_back(items[i].name ? items[i].name : "(null)");
    return v;
  }
};

int list(const char *path, page *p) {
  return p->rc = table()->list(table()->ctx, path, &p->pg);
}

class BackendFake : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0) << vhsmb1c_last_error(); }
  void TearDown() override {
    table()->close(table()->ctx);
    vhsmb1c_use_sockets();
  }
  void open(const std::string &c = cfg()) {
    ASSERT_EQ(table()->open(table()->ctx, c.c_str()), VHFFA_OK) << c << " " << vhsmb1c_last_error();
  }
};

TEST(BackendTable, FieldsAndTheSameTableTwice) {
  const vhffa_backend *b = table();
  ASSERT_NE(b, nullptr);
  const auto *n = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend_new());
  ASSERT_NE(n, nullptr);
  for (const vhffa_backend *t : {b, n}) {
    EXPECT_EQ(t->struct_size, sizeof(vhffa_backend));
    EXPECT_STREQ(t->id, "smb1");
    EXPECT_EQ(t->capabilities, 2u);
    ASSERT_NE(t->ctx, nullptr);
    EXPECT_EQ(adtest::ctx_of(t)->sess, nullptr) << "no session before open";
    EXPECT_TRUE(t->open && t->list && t->stat && t->locator && t->close);
  }
  EXPECT_EQ(vhsmb1c_vhffa_backend(), static_cast<const void *>(b));
  // A new table is another table with another context.
  EXPECT_NE(static_cast<const void *>(n), static_cast<const void *>(b));
  EXPECT_NE(n->ctx, b->ctx);
  vhsmb1c_vhffa_backend_free(n);
  // The library's own table and null are left alone.
  vhsmb1c_vhffa_backend_free(b);
  vhsmb1c_vhffa_backend_free(nullptr);
  EXPECT_STREQ(b->id, "smb1");
}

TEST_F(BackendFake, OpenRefusals) {
  EXPECT_EQ(table()->open(table()->ctx, nullptr), VHFFA_E_CONFIG);
  // Every refused setting is a configuration error, as in the handler.
  EXPECT_EQ(table()->open(table()->ctx, "{}"), VHFFA_E_CONFIG);
  EXPECT_EQ(table()->open(table()->ctx, cfg(R"("Path":"///")").c_str()), VHFFA_E_CONFIG);
  EXPECT_EQ(table()->open(table()->ctx, R"({"HostName":"not-fake"})"), VHFFA_E_IO);
  page p(4);
  EXPECT_EQ(list("", &p), VHFFA_E_NOSESSION);
}

TEST_F(BackendFake, RootListsSharesThenAShareBecomesTheBackendsShare) {
  open();
  page p(8);
  ASSERT_EQ(list(nullptr, &p), VHFFA_OK);
  ASSERT_EQ(p.names(), (std::vector<std::string>{"Media", "Other"}));
  for (size_t i = 0; i < p.pg.count; i++) {
    EXPECT_EQ(p.items[i].fields, 0u);
    EXPECT_EQ(p.items[i].is_folder, 1);
    EXPECT_EQ(p.items[i].size, -1);
    EXPECT_EQ(p.items[i].mtime_ms, -1);
    EXPECT_STREQ(p.items[i].path, p.items[i].name);
    EXPECT_EQ(p.items[i].year, 1999);  // never written
    EXPECT_EQ(p.items[i].struct_size, sizeof(vhffa_item));
  }
  EXPECT_EQ(p.pg.more, 0);
  EXPECT_EQ(p.pg.next_cursor, nullptr);

  page m(8);
  ASSERT_EQ(list("Media", &m), VHFFA_OK);
  EXPECT_EQ(m.names(), (std::vector<std::string>{"Movies", "five", "mix", "root.txt"}));
  EXPECT_STREQ(adtest::ctx_of(table())->share, "Media");
  // Once the share is set, a path is a folder inside it, a leading share
  // name dropped.
  page a(8), b(8), o(8);
  ASSERT_EQ(list("Movies", &a), VHFFA_OK);
  // The next listing replaces the cache the names point into: copy them first.
  const std::vector<std::string> in_movies = a.names();
  EXPECT_EQ(in_movies, (std::vector<std::string>{"Sub", "a.mkv", "b.mkv", "q\"uote \xc3\xbc.txt"}));
  ASSERT_EQ(list("Media/Movies", &b), VHFFA_OK);
  EXPECT_EQ(b.names(), in_movies);
  EXPECT_EQ(list("Other/x", &o), VHFFA_E_NOTFOUND);
  EXPECT_EQ(o.pg.count, 12345u);  // a failed page is left as it was
}

TEST_F(BackendFake, FileItemFields) {
  open(cfg(R"("Path":"Media/Movies")"));
  EXPECT_STREQ(adtest::ctx_of(table())->share, "Media");
  page p(8);
  ASSERT_EQ(list("Movies", &p), VHFFA_OK);
  ASSERT_EQ(p.pg.count, 4u);
  const vhffa_item &sub = p.items[0], &a = p.items[1];
  EXPECT_STREQ(sub.path, "Movies/Sub");
  EXPECT_EQ(sub.is_folder, 1);
  EXPECT_EQ(sub.fields, static_cast<unsigned>(VHFFA_FIELD_MTIME));  // a folder's size is -1
  EXPECT_EQ(sub.size, -1);
  EXPECT_STREQ(a.path, "Movies/a.mkv");
  EXPECT_EQ(a.is_folder, 0);
  EXPECT_EQ(a.fields, static_cast<unsigned>(VHFFA_FIELD_SIZE | VHFFA_FIELD_MTIME));
  EXPECT_EQ(a.size, 1234);
  EXPECT_EQ(a.mtime_ms, 1600000000000LL);
  EXPECT_EQ(a.locator, nullptr);
  // An item's path lists again, one level further down, and so on.
  const std::string sub_path = sub.path;
  page d(8);
  ASSERT_EQ(list(sub_path.c_str(), &d), VHFFA_OK);
  ASSERT_EQ(d.names(), (std::vector<std::string>{"deep.txt"}));
  EXPECT_STREQ(d.items[0].path, "Movies/Sub/deep.txt");
  page d2(8);
  ASSERT_EQ(list("Media/Movies/Sub", &d2), VHFFA_OK) << "a leading share is dropped";
  EXPECT_EQ(d2.names(), (std::vector<std::string>{"deep.txt"}));
  // The root of an open with a Path is the root of its share.
  page r(8);
  ASSERT_EQ(list("/", &r), VHFFA_OK);
  EXPECT_EQ(r.names(), (std::vector<std::string>{"Movies", "five", "mix", "root.txt"}));
}

TEST_F(BackendFake, PagingWithCursorsOnOneSearch) {
  open(cfg(R"("Path":"Media")"));
  page p1(2);
  ASSERT_EQ(list("five", &p1), VHFFA_OK);
  EXPECT_EQ(p1.names(), (std::vector<std::string>{"f0", "f1"}));
  ASSERT_EQ(p1.pg.more, 1);
  ASSERT_STREQ(p1.pg.next_cursor, "2");
  const long long searches = vhsmb1c_fake_calls(TRANS2);

  page p2(2, "2");
  ASSERT_EQ(list("five", &p2), VHFFA_OK);
  EXPECT_EQ(p2.names(), (std::vector<std::string>{"f2", "f3"}));
  ASSERT_EQ(p2.pg.more, 1);
  ASSERT_STREQ(p2.pg.next_cursor, "4");
  page p3(2, "4");
  ASSERT_EQ(list("five", &p3), VHFFA_OK);
  EXPECT_EQ(p3.names(), (std::vector<std::string>{"f4"}));
  EXPECT_EQ(p3.pg.more, 0);
  EXPECT_EQ(p3.pg.next_cursor, nullptr);
  EXPECT_EQ(p3.items[0].size, 4);
  EXPECT_EQ(vhsmb1c_fake_calls(TRANS2), searches) << "paging went on with the same search";
  // The same path again without a cursor is a jump back: a fresh search.
  page again(8);
  ASSERT_EQ(list("five", &again), VHFFA_OK);
  EXPECT_EQ(again.pg.count, 5u);
  EXPECT_EQ(again.pg.more, 0);
  EXPECT_EQ(vhsmb1c_fake_calls(TRANS2), searches + 1);

  // A cursor past the end: an empty last page.
  for (const char *c : {"5", "99", "18446744073709551615"}) {
    page past(2, c);
    ASSERT_EQ(list("five", &past), VHFFA_OK) << c;
    EXPECT_EQ(past.pg.count, 0u) << c;
    EXPECT_EQ(past.pg.more, 0) << c;
    EXPECT_EQ(past.pg.next_cursor, nullptr) << c;
  }

  // Trailing junk: listed afresh, served from the leading digits.
  page junk(2, "2x");
  ASSERT_EQ(list("five", &junk), VHFFA_OK);
  EXPECT_EQ(junk.names(), (std::vector<std::string>{"f2", "f3"}));
  EXPECT_STREQ(junk.pg.next_cursor, "4");
  EXPECT_GT(vhsmb1c_fake_calls(TRANS2), searches);
  // No digits at all: afresh from 0.
  page none(2, "x");
  ASSERT_EQ(list("five", &none), VHFFA_OK);
  EXPECT_EQ(none.names(), (std::vector<std::string>{"f0", "f1"}));
  // A cursor for a path that is not cached lists that path afresh.
  page other(8, "1");
  ASSERT_EQ(list("mix", &other), VHFFA_OK);
  EXPECT_EQ(other.names(), (std::vector<std::string>{"b", "c.bin", "d.bin"}));
}

TEST_F(BackendFake, CancelFlag) {
  open(cfg(R"("Path":"Media")"));
  // Raised from the start: nothing filled, more and next_cursor untouched.
  volatile int flag = 1;
  page p(8);
  p.pg.cancel = &flag;
  EXPECT_EQ(list("mix", &p), VHFFA_E_CANCELLED);
  EXPECT_EQ(p.pg.count, 0u);
  EXPECT_EQ(p.pg.more, 7);
  EXPECT_STREQ(p.pg.next_cursor, "untouched");
  // Raised while the page fills: the flag here is the is_folder field of the
  // second item, which becomes 1 when the folder "b" (index 1) is filled, so
  // the check before the third entry stops the page with two items filled.
  page q(8);
  q.items[1].is_folder = 0;
  q.pg.cancel = &q.items[1].is_folder;
  EXPECT_EQ(list("mix", &q), VHFFA_E_CANCELLED);
  EXPECT_EQ(q.pg.count, 2u);
  EXPECT_STREQ(q.items[1].name, "b");
  // Lowered again: the whole page.
  flag = 0;
  page r(8);
  r.pg.cancel = &flag;
  EXPECT_EQ(list("mix", &r), VHFFA_OK);
  EXPECT_EQ(r.pg.count, 4u);
}

TEST_F(BackendFake, StatOfRootShareFolderAndFile) {
  open();
  vhffa_item it;
  memset(&it, 0, sizeof it);
  ASSERT_EQ(table()->stat(table()->ctx, "/", &it), VHFFA_OK);
  EXPECT_STREQ(it.name, "");
  EXPECT_STREQ(it.path, "/");
  EXPECT_EQ(it.is_folder, 1);
  EXPECT_EQ(it.fields, 0u);
  // No share yet: a share alone is a folder, anything below it is refused.
  ASSERT_EQ(table()->stat(table()->ctx, "/Media", &it), VHFFA_OK);
  EXPECT_STREQ(it.name, "Media");
  EXPECT_STREQ(it.path, "/Media");
  EXPECT_EQ(it.is_folder, 1);
  EXPECT_EQ(table()->stat(table()->ctx, "Media/Movies", &it), VHFFA_E_NOTFOUND);
  EXPECT_EQ(table()->stat(table()->ctx, "///", &it), VHFFA_E_NOTFOUND);

  open(cfg(R"("Path":"Media")"));
  ASSERT_EQ(table()->stat(table()->ctx, "Media/", &it), VHFFA_OK);
  EXPECT_STREQ(it.name, "Media");
  EXPECT_EQ(it.is_folder, 1);
  it.locator = "kept";
  ASSERT_EQ(table()->stat(table()->ctx, "Movies/Sub", &it), VHFFA_OK);
  EXPECT_STREQ(it.name, "Sub");
  EXPECT_STREQ(it.path, "Movies/Sub");
  EXPECT_EQ(it.is_folder, 1);
  EXPECT_EQ(it.fields, 0u);
  EXPECT_EQ(it.size, -1);
  EXPECT_EQ(it.mtime_ms, -1);
  EXPECT_STREQ(it.locator, "kept");  // a folder leaves the locator alone

  for (const char *path : {"Movies/a.mkv", "Media/Movies/a.mkv"}) {
    SCOPED_TRACE(path);
    memset(&it, 0, sizeof it);
    ASSERT_EQ(table()->stat(table()->ctx, path, &it), VHFFA_OK);
    EXPECT_STREQ(it.name, "a.mkv");
    EXPECT_STREQ(it.path, path);
    EXPECT_EQ(it.is_folder, 0);
    EXPECT_EQ(it.fields, 0x21u);
    EXPECT_EQ(it.size, 1234);
    EXPECT_EQ(it.mtime_ms, -1);
    EXPECT_STREQ(it.locator, "smb1://fake//Media/Movies/a.mkv");
  }
  const int code = vhsmb1c_sess_list(adtest::ctx_of(table())->sess, "Media", "Movies/none");
  ASSERT_LT(code, 0);
  EXPECT_EQ(table()->stat(table()->ctx, "Movies/none", &it), vhb_ffa_to_vhffa(code));
}

TEST_F(BackendFake, LocatorBoundsAndFolders) {
  char out[256];
  open(cfg(R"("ServerPort":445)"));
  EXPECT_EQ(table()->locator(table()->ctx, "Media/Movies/a.mkv", out, sizeof out),
            VHFFA_E_NOTFOUND);  // no share set yet

  open(cfg(R"("Path":"Media","ServerPort":445)"));
  EXPECT_EQ(table()->locator(table()->ctx, "/", out, sizeof out), VHFFA_E_ARG);
  EXPECT_EQ(table()->locator(table()->ctx, "Movies/a.mkv", nullptr, 10), VHFFA_E_ARG);
  EXPECT_EQ(table()->locator(table()->ctx, "Movies/a.mkv", out, 0), VHFFA_E_ARG);
  EXPECT_EQ(table()->locator(table()->ctx, "Media/", out, sizeof out), VHFFA_E_NOTFOUND);

  const std::string want = "smb1://fake/445/Media/Movies/a.mkv";
  memset(out, '#', sizeof out);
  EXPECT_EQ(table()->locator(table()->ctx, "Movies/a.mkv", out, want.size()), VHFFA_E_ARG);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(table()->locator(table()->ctx, "Movies/a.mkv", out, want.size() + 1), VHFFA_OK);
  EXPECT_EQ(out, want);
  EXPECT_EQ(table()->locator(table()->ctx, "Media/Movies/a.mkv", out, sizeof out), VHFFA_OK);
  EXPECT_EQ(out, want);

  // A folder cannot be opened, so it has no locator: the open's failure.
  const int code = vhsmb1c_sess_open(adtest::ctx_of(table())->sess, "Media", "Movies/Sub");
  ASSERT_LT(code, 0);
  memset(out, '#', sizeof out);
  EXPECT_EQ(table()->locator(table()->ctx, "Movies/Sub", out, sizeof out), vhb_ffa_to_vhffa(code));
  EXPECT_EQ(out[0], '#');
}

// A backend locator resolves in the content handler's stream fallback.
TEST_F(BackendFake, LocatorResolvesInTheStreamFallback) {
  for (const char *port : {"", R"("ServerPort":4455)"}) {
    SCOPED_TRACE(port);
    ASSERT_EQ(vhsmb1c_use_fake(adtest::kTree), 0);
    open(cfg(std::string(R"("Path":"Media")") + (port[0] ? "," : "") + port));
    char loc[256];
    ASSERT_EQ(table()->locator(table()->ctx, "Movies/b.mkv", loc, sizeof loc), VHFFA_OK);
    table()->close(table()->ctx);
    const std::string entry = R"({"path":"b.mkv","locator":)" + adtest::jstr(loc) + "}";
    const adtest::reply r = adtest::call_stream(nullptr, cfg(port).c_str(), entry.c_str());
    ASSERT_EQ(r.rc, 0) << r.out;
    rapidjson::Document d = adtest::parse(r.out);
    EXPECT_STREQ(d["url"].GetString(), loc);
    EXPECT_EQ(d["size"].GetInt64(), 5);
  }
}

// Names and paths of a page stay readable, unchanged, until the next list,
// also across a stat on a server without the path query (which lists the
// parent folder); the stat leaves the page's search open, so the next page
// continues it without a request.
TEST_F(BackendFake, PageTextsLiveUntilTheNextList) {
  open(cfg(R"("Path":"Media")"));
  page first(2);
  ASSERT_EQ(list("Media/Movies", &first), VHFFA_OK);
  auto texts = [](const page &p) {
    std::vector<std::string> v;
    for (size_t i = 0; i < p.pg.count; i++)
      v.push_back(std::string(p.items[i].name) + "|" + p.items[i].path);
    return v;
  };
  const std::vector<std::string> want = texts(first);
  ASSERT_EQ(want, (std::vector<std::string>{"Sub|Movies/Sub", "a.mkv|Movies/a.mkv"}));
  ASSERT_STREQ(first.pg.next_cursor, "2");
  ASSERT_EQ(vhsmb1c_fake_set_fault("no_path_info", 1), 0);
  vhffa_item st = {};
  st.struct_size = sizeof st;
  ASSERT_EQ(table()->stat(table()->ctx, "Movies/Sub/deep.txt", &st), VHFFA_OK);
  EXPECT_STREQ(st.name, "deep.txt");
  ASSERT_EQ(vhsmb1c_fake_set_fault("no_path_info", 0), 0);
  EXPECT_EQ(texts(first), want);
  page next(8, "2");
  ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 1), 0);
  ASSERT_EQ(list("Media/Movies", &next), VHFFA_OK);
  EXPECT_EQ(vhsmb1c_fake_calls(TRANS2), 0);
  EXPECT_EQ(texts(next),
            (std::vector<std::string>{"b.mkv|Movies/b.mkv",
                                      "q\"uote \u00fc.txt|Movies/q\"uote \u00fc.txt"}));
  EXPECT_EQ(next.pg.more, 0);
}

TEST_F(BackendFake, CloseDropsTheSession) {
  open(cfg(R"("Path":"Media")"));
  page p(4);
  ASSERT_EQ(list("", &p), VHFFA_OK);
  table()->close(table()->ctx);
  EXPECT_EQ(vhsmb1c_shares(), VHSMB1C_E_NOSESSION);
  page q(4);
  vhffa_item it = {};
  char out[64];
  EXPECT_EQ(list("", &q), VHFFA_E_NOSESSION);
  EXPECT_EQ(table()->stat(table()->ctx, "Movies/a.mkv", &it), VHFFA_E_NOSESSION);
  EXPECT_EQ(table()->locator(table()->ctx, "Movies/a.mkv", out, sizeof out), VHFFA_E_NOSESSION);
  EXPECT_EQ(adtest::ctx_of(table())->sess, nullptr) << "the session is freed";
  EXPECT_EQ(adtest::ctx_of(table())->share[0], '\0');
  EXPECT_EQ(adtest::ctx_of(table())->listed, 0);
  EXPECT_EQ(adtest::ctx_of(table())->list_n, 0u);
  EXPECT_EQ(adtest::ctx_of(table())->blocks.p, nullptr) << "the page texts are released";
  for (const vhb_ffa_search &f : adtest::ctx_of(table())->searches)
    EXPECT_EQ(f.cursor, 0) << "no search is left open";
  table()->close(table()->ctx);  // closing twice is harmless
}

}  // namespace
