// The tables keep their own sessions: a folder backend, a second backend on
// another server, content-handler calls and the default session of the
// plain calls, used at once and interleaved, each over its own connection
// (the fake's TCP listener, and a private Samba where one can run), each
// page checked against its own server.
#include <string>
#include <vector>

#include "adapters_test_util.h"
#include "support/fake_listener.h"

namespace {

using adtest::call_list;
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

}  // namespace
