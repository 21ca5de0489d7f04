// The folder backend's streamed pages against the fake over the fake link:
// the first page of a 120000-entry folder is one search request, paging
// goes through all of it on one search, a jump back runs a fresh search to
// its entry, open searches are bounded (the oldest closed, its cursor
// restarted), and the cancel flag and close end the searches (the fake's
// counters).
#include <algorithm>
#include <string>
#include <vector>

#include "adapters_test_util.h"
#include "vhb_fake/fake_internal.h"

namespace {

constexpr int TRANS2 = 0x32, FIND_CLOSE2 = 0x34;

std::string tree() {
  std::string t = R"({"guest":true,"shares":[{"name":"data","root":[)"
                  R"({"name":"big","generate":120000,"prefix":"f"})";
  for (int i = 0; i < 6; i++)
    t += R"(,{"name":"d)" + std::to_string(i) + R"(","generate":300,"prefix":"e"})";
  return t + "]}]}";
}

struct Pager {
  const vhffa_backend *t = static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend_new());
  std::vector<vhffa_item> items;
  vhffa_page pg{};
  std::string next;
  ~Pager() { vhsmb1c_vhffa_backend_free(t); }
  // One page of cap items from cursor (empty: the first); the names.
  int list(const std::string &path, const std::string &cursor, size_t cap,
           std::vector<std::string> *names, const volatile int *cancel = nullptr) {
    items.assign(cap, vhffa_item{});
    for (auto &it : items) it.struct_size = sizeof it;
    pg = vhffa_page{};
    pg.struct_size = sizeof pg;
    pg.cursor = cursor.c_str();
    pg.items = items.data();
    pg.cap = cap;
    pg.cancel = cancel;
    const int rc = t->list(t->ctx, path.c_str(), &pg);
    if (names)
      for (size_t i = 0; i < pg.count; i++) names->push_back(items[i].name);
    next = pg.more && pg.next_cursor ? pg.next_cursor : "";
    return rc;
  }
};

// Entries from to to of a folder of 300 generated names, in the fake's
// order (byte-wise).
std::vector<std::string> names_e(int from, int to) {
  std::vector<std::string> v;
  for (int i = 0; i < 300; i++) v.push_back("e" + std::to_string(i));
  std::sort(v.begin(), v.end());
  return std::vector<std::string>(v.begin() + from, v.begin() + to);
}

class BackendStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(tree().c_str()), 0) << vhsmb1c_last_error();
    ASSERT_EQ(p.t->open(p.t->ctx, R"({"HostName":"fake","Path":"data"})"), VHFFA_OK)
        << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_fake_set_fault("reset_counts", 1), 0);
  }
  void TearDown() override { vhsmb1c_use_sockets(); }
  Pager p;
};

TEST_F(BackendStream, TheFirstPageIsOneSearchAndPagingReachesEveryEntry) {
  std::vector<std::string> got;
  ASSERT_EQ(p.list("big", "", 100, &got), VHFFA_OK) << vhsmb1c_last_error();
  // The fake's first reply holds 50 entries, "." and ".." among them: the
  // page holds the other 48 and waits for no second reply.
  EXPECT_EQ(got.size(), 48u);
  EXPECT_EQ(vhsmb1c_fake_calls(TRANS2), 1) << "one FIND_FIRST2 and nothing else";
  EXPECT_EQ(vhsmb1c_fake_calls(0xA2), 0) << "no open of the folder";
  EXPECT_EQ(vhsmb1c_fake_calls(0x75), 0) << "the share's tree was connected at open";
  ASSERT_EQ(p.next, "48");
  size_t pages = 1;
  while (!p.next.empty() && pages < 10000) {
    const std::string c = p.next;
    ASSERT_EQ(p.list("big", c, 997, &got), VHFFA_OK) << c << " " << vhsmb1c_last_error();
    pages++;
  }
  ASSERT_EQ(got.size(), 120000u) << "no bound of 50000 through the backend";
  EXPECT_EQ(got.front(), "f0");
  EXPECT_EQ(vhb_fake_searches_open(), 0) << "the search ended with the folder";
  EXPECT_EQ(p.pg.more, 0);
  // Each page continued the one search: every reply is a search page.
  EXPECT_LE(vhsmb1c_fake_calls(TRANS2), 120002 / 50 + 2);
}

TEST_F(BackendStream, AJumpBackRunsAFreshSearchToItsEntry) {
  std::vector<std::string> a, b;
  ASSERT_EQ(p.list("d0", "", 100, &a), VHFFA_OK);
  for (int guard = 0; !p.next.empty() && guard < 10; guard++) {
    const std::string c = p.next;
    ASSERT_EQ(p.list("d0", c, 100, &a), VHFFA_OK);
  }
  EXPECT_EQ(a, names_e(0, 300));
  const long long searches = vhsmb1c_fake_calls(TRANS2);
  EXPECT_EQ(searches, 300 / 50 + 1) << "one search, page after page";
  ASSERT_EQ(p.list("d0", "120", 30, &b), VHFFA_OK);
  EXPECT_EQ(b, names_e(120, 150));
  EXPECT_GT(vhsmb1c_fake_calls(TRANS2), searches) << "a fresh search";
  EXPECT_EQ(p.next, "150");
}

TEST_F(BackendStream, OpenSearchesAreBoundedAndTheOldestRestarts) {
  std::vector<std::string> first;
  for (int i = 0; i <= F_MAX_SEARCHES; i++) {
    std::vector<std::string> got;
    ASSERT_EQ(p.list("d" + std::to_string(i), "", 10, &got), VHFFA_OK);
    if (i == 0) first = got;
    EXPECT_LE(vhb_fake_searches_open(), F_MAX_SEARCHES);
  }
  EXPECT_EQ(vhb_fake_searches_open(), F_MAX_SEARCHES);
  EXPECT_EQ(vhsmb1c_fake_calls(FIND_CLOSE2), 1) << "the oldest search was closed";
  // Its cursor still works: a fresh search to entry 10.
  std::vector<std::string> got;
  ASSERT_EQ(p.list("d0", "10", 10, &got), VHFFA_OK);
  EXPECT_EQ(got, names_e(10, 20));
  EXPECT_EQ(first, names_e(0, 10));
  p.t->close(p.t->ctx);
  EXPECT_EQ(vhb_fake_searches_open(), 0) << "close ends every search";
}

TEST_F(BackendStream, CancelEndsTheSearch) {
  std::vector<std::string> got;
  ASSERT_EQ(p.list("d1", "", 10, &got), VHFFA_OK);
  EXPECT_EQ(vhb_fake_searches_open(), 1);
  volatile int flag = 1;
  EXPECT_EQ(p.list("d1", "10", 10, &got, &flag), VHFFA_E_CANCELLED);
  EXPECT_EQ(vhb_fake_searches_open(), 0);
  // The same cursor afterwards: a fresh search serves it.
  std::vector<std::string> again;
  ASSERT_EQ(p.list("d1", "10", 10, &again), VHFFA_OK);
  EXPECT_EQ(again, names_e(10, 20));
}

}  // namespace
