// The tables keep their own sessions: a folder backend, a second backend on
// another server, content-handler calls and the default session of the
// plain calls, used at once and interleaved, each over its own connection
// (the fake's TCP listener, and a private Samba where one can run), each
// page checked against its own server.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters_test_util.h"
#include "support/fake_listener.h"
#include "support/peers.h"

namespace {

using adtest::call_list;
using adtest::call_stream;
using adtest::call_validate;
using adtest::error_of;
using adtest::reply;

const vhffa_backend *main_table() {
  return static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
}

// One page of a backend listing, its names and sizes copied out.
struct page_out {
  int rc = 0;
  std::vector<std::string> names;
  std::vector<long long> sizes;
  bool more = false;
  std::string next;
};

page_out page_of(const vhffa_backend *b, const char *path, const std::string &cursor, size_t cap) {
  std::vector<vhffa_item> items(cap);
  vhffa_page pg = {};
  pg.struct_size = sizeof pg;
  pg.cursor = cursor.c_str();
  pg.items = items.data();
  pg.cap = cap;
  page_out p;
  p.rc = b->list(b->ctx, path, &pg);
  if (p.rc != VHFFA_OK) return p;
  for (size_t i = 0; i < pg.count; i++) {
    p.names.push_back(items[i].name);
    p.sizes.push_back(items[i].size);
  }
  p.more = pg.more != 0;
  if (pg.next_cursor) p.next = pg.next_cursor;
  return p;
}

// The names of a handler list reply's items, in order.
std::vector<std::string> reply_names(const reply &r) {
  std::vector<std::string> v;
  rapidjson::Document d = adtest::parse(r.out);
  if (!d.IsObject() || !d.HasMember("items")) return v;
  for (const auto &e : d["items"].GetArray()) v.push_back(e["name"].GetString());
  return v;
}

// What a server itself lists in share/folder (visible entries, in its
// order): names and sizes, read on a session of its own. False when the
// listing fails.
bool server_listing(int port, const char *user, const char *pass, const char *share,
                    const char *folder, std::vector<std::string> *names,
                    std::map<std::string, long long> *sizes) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) return false;
  bool ok = vhsmb1c_sess_connect(s, "127.0.0.1", port, "", user, pass) == 0 &&
            vhsmb1c_sess_list(s, share, folder) >= 0;
  const int n = ok ? vhsmb1c_sess_entry_count(s) : 0;
  for (int i = 0; i < n; i++) {
    vhsmb1c_entry e = {};
    ok = ok && vhsmb1c_sess_entry_get(s, i, &e) == 0;
    if (!ok || e.hidden) continue;
    names->push_back(e.name);
    (*sizes)[e.name] = e.size;
  }
  vhsmb1c_sess_free(s);
  return ok && !names->empty();
}

// One backend paging through a folder of its server.
struct pager {
  const vhffa_backend *b;
  const char *path;  // the folder it lists
  size_t cap;        // items per page
  std::string stat;  // a file it stats between pages
  long long stat_size;
  std::string loc_prefix;         // how that file's locator begins: its server's port
  std::vector<std::string> want;  // the server's own listing
  std::map<std::string, long long> sizes;
  pager(const vhffa_backend *table, const char *folder, size_t per_page, std::string file,
        long long file_size, std::string prefix)
      : b(table),
        path(folder),
        cap(per_page),
        stat(std::move(file)),
        stat_size(file_size),
        loc_prefix(std::move(prefix)) {}
  // progress
  std::vector<std::string> got;
  std::string cursor;
  bool done = false;
  int pages = 0;

  // One page, checked against the server's listing, then a stat that goes
  // to the server.
  void step() {
    const page_out p = page_of(b, path, cursor, cap);
    ASSERT_EQ(p.rc, VHFFA_OK) << path << " page " << pages << ": " << vhsmb1c_last_error();
    ASSERT_EQ(p.names.size(), p.sizes.size());
    for (size_t i = 0; i < p.names.size(); i++) {
      ASSERT_EQ(sizes.count(p.names[i]), 1u) << p.names[i] << " is not on this server";
      EXPECT_EQ(p.sizes[i], sizes[p.names[i]]) << p.names[i];
      got.push_back(p.names[i]);
    }
    pages++;
    done = !p.more;
    cursor = p.next;
    vhffa_item it = {};
    ASSERT_EQ(b->stat(b->ctx, stat.c_str(), &it), VHFFA_OK) << stat << ": " << vhsmb1c_last_error();
    EXPECT_EQ(it.size, stat_size);
    ASSERT_NE(it.locator, nullptr);
    EXPECT_EQ(std::string(it.locator).rfind(loc_prefix, 0), 0u) << it.locator;
  }
};

// Pages x and y in turn, `between` after each page, until both are through.
void page_both(pager *x, pager *y, const std::function<void()> &between) {
  for (int round = 0; round < 64 && !(x->done && y->done); round++) {
    for (pager *p : {x, y}) {
      if (p->done) continue;
      p->step();
      if (::testing::Test::HasFatalFailure()) return;
      between();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  for (pager *p : {x, y}) {
    EXPECT_TRUE(p->done) << p->path;
    EXPECT_EQ(p->got, p->want) << p->path;
    EXPECT_GT(p->pages, 1) << p->path << ": the pages did not interleave";
  }
}

class TableSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adtest::load_tree()) << vhsmb1c_last_error();
    fake_ = std::make_unique<vhbtest::FakeListener>();
    ASSERT_TRUE(fake_->listening()) << fake_->why_not();
  }
  void TearDown() override {
    main_table()->close(main_table()->ctx);
    vhsmb1c_disconnect();
    vhsmb1c_fake_set_fault("no_signing", 0);
    fake_.reset();
  }
  // alice on the listener, the extra keys first.
  std::string fake_cfg(const std::string &extra = "") const {
    return "{" + (extra.empty() ? "" : extra + ",") + R"("HostName":"127.0.0.1","ServerPort":)" +
           std::to_string(fake_->port()) + R"(,"UserName":"alice","Password":"pw1"})";
  }
  std::unique_ptr<vhbtest::FakeListener> fake_;
};

// A handler call between two listings of an open backend leaves the backend
// logged on: its next listing and stat reach the server.
TEST_F(TableSessions, TheBackendListsOnAfterAHandlerCall) {
  const vhffa_backend *b = main_table();
  ASSERT_EQ(b->open(b->ctx, fake_cfg(R"("Path":"Media")").c_str()), VHFFA_OK)
      << vhsmb1c_last_error();
  page_out p = page_of(b, "Movies", "", 8);
  ASSERT_EQ(p.rc, VHFFA_OK);
  EXPECT_EQ(p.names, (std::vector<std::string>{"Sub", "a.mkv", "b.mkv", "q\"uote \xc3\xbc.txt"}));

  const reply r = call_list(nullptr, fake_cfg(), "Media/five");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(reply_names(r), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

  p = page_of(b, "mix", "", 8);
  ASSERT_EQ(p.rc, VHFFA_OK) << vhsmb1c_last_error();
  EXPECT_EQ(p.names, (std::vector<std::string>{"a.bin", "b", "c.bin", "d.bin"}));
  vhffa_item it = {};
  ASSERT_EQ(b->stat(b->ctx, "Movies/b.mkv", &it), VHFFA_OK) << vhsmb1c_last_error();
  EXPECT_EQ(it.size, 5);
}

// "Signing" means the same to the handler as to the backend's open and to
// connect_json, against a server that cannot sign.
TEST_F(TableSessions, TheHandlerHonoursSigningAsTheBackendDoes) {
  ASSERT_EQ(vhsmb1c_fake_set_fault("no_signing", 1), 0);
  const struct {
    const char *extra;
    int handler_rc;
    int backend_rc;
  } rows[] = {
      {"", 0, VHFFA_OK},
      {R"("Signing":"Supported")", 0, VHFFA_OK},
      {R"("Signing":"Required")", VHRCH_E_NOTSUPPORTED, VHFFA_E_UNSUPPORTED},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.extra);
    const std::string cfg = fake_cfg(row.extra);
    vhsmb1c_sess *s = vhsmb1c_sess_new();
    ASSERT_NE(s, nullptr);
    const int direct = vhsmb1c_sess_connect_json(s, cfg.c_str());
    const std::string why = direct ? vhsmb1c_sess_last_error(s) : "";
    vhsmb1c_sess_free(s);

    const reply l = call_list(nullptr, cfg, "Media");
    EXPECT_EQ(l.rc, row.handler_rc) << l.out;
    if (row.handler_rc) {
      EXPECT_EQ(error_of(l), why);
    }
    EXPECT_EQ(call_validate(nullptr, cfg).rc, row.handler_rc);
    EXPECT_EQ(call_stream(nullptr, cfg.c_str(), R"({"path":"Media/root.txt"})").rc, row.handler_rc);
    EXPECT_EQ(main_table()->open(main_table()->ctx, cfg.c_str()), row.backend_rc);
    if (row.backend_rc) {
      EXPECT_EQ(vhsmb1c_last_error(), why);
    }
    main_table()->close(main_table()->ctx);
    EXPECT_EQ(direct != 0, row.backend_rc != 0);
  }
}

// Two backends on two fake listeners page at once, a handler call between
// their pages: each page holds its own server's entries, and each stat's
// locator names its own server.
TEST_F(TableSessions, TwoBackendsOnTwoListenersPageAtOnce) {
  vhbtest::FakeListener other;
  ASSERT_TRUE(other.listening()) << other.why_not();
  const auto *second = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend_new());
  ASSERT_NE(second, nullptr);
  const std::string other_cfg = R"({"HostName":"127.0.0.1","ServerPort":)" +
                                std::to_string(other.port()) +
                                R"(,"UserName":"alice","Password":"pw1","Path":"Media"})";
  ASSERT_EQ(main_table()->open(main_table()->ctx, fake_cfg(R"("Path":"Media")").c_str()), VHFFA_OK)
      << vhsmb1c_last_error();
  ASSERT_EQ(second->open(second->ctx, other_cfg.c_str()), VHFFA_OK) << vhsmb1c_last_error();

  pager a{main_table(),   "five", 2,
          "Movies/b.mkv", 5,      "smb1://127.0.0.1/" + std::to_string(fake_->port()) + "/"};
  pager b{second,      "Movies", 1,
          "mix/d.bin", 4,        "smb1://127.0.0.1/" + std::to_string(other.port()) + "/"};
  ASSERT_TRUE(server_listing(fake_->port(), "alice", "pw1", "Media", "five", &a.want, &a.sizes));
  ASSERT_TRUE(server_listing(other.port(), "alice", "pw1", "Media", "Movies", &b.want, &b.sizes));
  int calls = 0;
  page_both(&a, &b, [&] {
    const reply r = call_list(nullptr, fake_cfg(), "Media/mix");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(reply_names(r), (std::vector<std::string>{"a.bin", "b", "c.bin", "d.bin"}));
    calls++;
  });
  EXPECT_EQ(calls, a.pages + b.pages);
  vhsmb1c_vhffa_backend_free(second);
}

// A backend on the fake and one on a private Samba page at once, handler
// calls to both servers between their pages.
TEST_F(TableSessions, BackendsOnTheFakeAndOnSambaPageAtOnce) {
  vhbtest::samba_options o;
  vhbtest::share films;
  films.name = "Films";
  o.shares = {films};
  vhbtest::samba_server smb(o);
  VHB_REQUIRE_PEER(smb);
  const std::string root = smb.share_path("Films");
  for (int i = 0; i < 11; i++) {
    const std::string name = "s" + std::to_string(10 + i) + ".bin";
    ASSERT_TRUE(vhbtest::write_pattern_file(root + "/" + name, 100 + i, i));
  }
  ASSERT_TRUE(vhbtest::write_pattern_file(root + "/probe.bin", 777));
  const std::string smb_cfg = R"({"HostName":"127.0.0.1","ServerPort":)" +
                              std::to_string(smb.port()) + R"(,"UserName":")" + o.user +
                              R"(","Password":")" + o.password + R"(","Path":"Films"})";

  const auto *second = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend_new());
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(main_table()->open(main_table()->ctx, fake_cfg(R"("Path":"Media")").c_str()), VHFFA_OK)
      << vhsmb1c_last_error();
  ASSERT_EQ(second->open(second->ctx, smb_cfg.c_str()), VHFFA_OK) << vhsmb1c_last_error();

  pager a{main_table(),   "five", 2,
          "Movies/b.mkv", 5,      "smb1://127.0.0.1/" + std::to_string(fake_->port()) + "/"};
  pager b{second,      "",  3,
          "probe.bin", 777, "smb1://127.0.0.1/" + std::to_string(smb.port()) + "/Films/probe.bin"};
  ASSERT_TRUE(server_listing(fake_->port(), "alice", "pw1", "Media", "five", &a.want, &a.sizes));
  ASSERT_TRUE(server_listing(smb.port(), o.user.c_str(), o.password.c_str(), "Films", "", &b.want,
                             &b.sizes));
  // The server's own files, as written.
  std::vector<std::string> sorted = b.want;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted.size(), 12u);
  EXPECT_EQ(sorted.front(), "probe.bin");
  EXPECT_EQ(b.sizes["s20.bin"], 110);

  const std::string smb_plain = smb_cfg.substr(0, smb_cfg.find(R"(,"Path")")) + "}";
  bool to_samba = false;
  page_both(&a, &b, [&] {
    const reply r = to_samba ? call_list(nullptr, smb_plain, "Films")
                             : call_list(nullptr, fake_cfg(), "Media/mix");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(reply_names(r).size(), to_samba ? 12u : 4u) << r.out;
    to_samba = !to_samba;
  });
  vhsmb1c_vhffa_backend_free(second);
}

// A backend and the default session in use at once on one server: listings
// on the default session between the backend's pages, and handler calls
// (answered or failing), disturb neither.
TEST_F(TableSessions, ABackendAndTheDefaultSessionAtOnce) {
  ASSERT_EQ(vhsmb1c_connect("127.0.0.1", fake_->port(), "", "alice", "pw1"), 0)
      << vhsmb1c_last_error();
  const vhffa_backend *b = main_table();
  ASSERT_EQ(b->open(b->ctx, fake_cfg(R"("Path":"Media")").c_str()), VHFFA_OK)
      << vhsmb1c_last_error();
  pager a{b, "five", 1, "mix/c.bin", 3, "smb1://127.0.0.1/" + std::to_string(fake_->port()) + "/"};
  ASSERT_TRUE(server_listing(fake_->port(), "alice", "pw1", "Media", "five", &a.want, &a.sizes));

  // The default session's own listing between pages, read back in full.
  const auto default_lists = [] {
    ASSERT_EQ(vhsmb1c_list("Media", "Movies"), 4) << vhsmb1c_last_error();
    std::vector<std::string> names;
    for (int i = 0; i < vhsmb1c_entry_count(); i++) {
      vhsmb1c_entry e = {};
      ASSERT_EQ(vhsmb1c_entry_get(i, &e), 0);
      names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Sub", "a.mkv", "b.mkv",
                                               "q\"uote \xc3\xbc.txt"}));
  };
  const std::string cfg = fake_cfg();
  int round = 0;
  for (; round < 16 && !a.done; round++) {
    a.step();
    ASSERT_FALSE(HasFatalFailure());
    default_lists();
    ASSERT_FALSE(HasFatalFailure());
    // Handler calls of each outcome between the pages as well.
    EXPECT_EQ(call_list(nullptr, cfg, "Media/five").rc, 0);
    EXPECT_EQ(call_list(nullptr, cfg, "Nope/x").rc, VHRCH_E_NOTFOUND);
    EXPECT_EQ(call_validate(nullptr, "{}").rc, VHRCH_E_CONFIG);
    EXPECT_EQ(call_stream(nullptr, cfg.c_str(), R"({"path":"Media/nope.bin"})").rc,
              VHRCH_E_NOTFOUND);
    EXPECT_GT(vhsmb1c_shares(), 0) << "the default session is still logged on";
  }
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.got, a.want);
  EXPECT_EQ(a.pages, 5);
  // Closing the backend leaves the default session as it is.
  b->close(b->ctx);
  default_lists();
}

}  // namespace
