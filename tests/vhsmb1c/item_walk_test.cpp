// Items of a listing one by one: item i is exactly the i-th element of the
// listing text, for listings of every kind of record and for listings the
// fake server answers; the items follow every new listing, a failed one and
// a disconnect; and a walk over 50000 items runs through.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vhb_sess/search_util.h"
#include "vhb_util/vhb_json.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

// Each item of the "items" array written compactly, from one parse of the
// whole text; an item that cannot be written stays "". Empty for a text
// that does not parse or has no such array.
std::vector<std::string> fresh_items(const char *text) {
  std::vector<std::string> out;
  vhb_jdoc d;
  if (vhb_json_parse(&d, text, strlen(text)) != 0) return out;
  const vhb_jval *items = vhb_json_get(&d, "items");
  if (!items || !items->IsArray()) return out;
  for (rapidjson::SizeType k = 0; k < items->Size(); k++) {
    vhb_buf b{};
    const bool ok = vhb_json_write(&b, &(*items)[k]) == 0 && b.p;
    out.push_back(ok ? std::string(b.p, b.n) : std::string());
    vhb_buf_free(&b);
  }
  return out;
}

// Whether one of the items starts with `head`.
bool has(const std::vector<std::string> &items, const std::string &head) {
  return std::any_of(items.begin(), items.end(),
                     [&head](const std::string &t) { return t.rfind(head, 0) == 0; });
}

// Every index, the ones around the ends and the extremes of int; and the
// items joined by commas are the listing text.
void expect_walk(const std::vector<std::string> &want) {
  const int n = (int)want.size();
  std::string joined;
  for (int i = 0; i < n; i++) {
    const std::string item = vhsmb1c_item_json(i);
    ASSERT_EQ(item, want[i]) << i;
    joined += (i ? "," : "") + item;
  }
  for (int i : {-1, n, n + 1, INT_MIN, INT_MAX}) EXPECT_STREQ(vhsmb1c_item_json(i), "") << i;
  EXPECT_EQ(std::string(vhsmb1c_list_json()), "{\"items\":[" + joined + "]}");
}

class ItemWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    vhb_ensure();
    // Tests of the engine in this program clear the record between cases.
    if (g_s.timeout_ms <= 0) g_s.timeout_ms = 30000;
  }
  void TearDown() override {
    vhsmb1c_disconnect();
    vhsmb1c_use_sockets();
  }
};

TEST_F(ItemWalk, RecordsOfEveryKind) {
  using searchtest::FeedItem;
  const std::vector<std::vector<FeedItem>> cases = {
      {},
      {{"a", 1}},
      {{"q\"\\\t\x01é", 0, 0, 0}, {"Dir", 4096, 1, 1}, {".hid", 1}, {"b", -5, -1, 0}},
      {{"日本", 1LL << 62, 9223372036854775807LL, 0}, {"$x", 1}, {"@y", 2}, {"z/\x7f", 3}},
      {{std::string(VHB_ITEM_NAME_MAX, 'n'), 1, 0, 0}, {"m", 2, 0, 1}},
  };
  for (const auto &items : cases) {
    SCOPED_TRACE(items.size());
    searchtest::install_listing("S", "a/b", items);
    const std::vector<std::string> want = fresh_items(vhsmb1c_list_json());
    // Hidden names are no items, and a file of a size no file has (as an
    // open refuses it) is left out of the listing.
    size_t visible = 0;
    for (const FeedItem &e : items)
      visible += vhsmb1c_is_hidden_name(e.name.c_str()) || (!e.dir && e.size < 0) ? 0 : 1;
    ASSERT_EQ(g_s.list.skipped,
              (int)std::count_if(items.begin(), items.end(),
                                 [](const FeedItem &e) { return !e.dir && e.size < 0; }));
    ASSERT_EQ(want.size(), visible) << vhsmb1c_list_json();
    expect_walk(want);
    expect_walk(want);  // the same again
  }
}

TEST_F(ItemWalk, AnIndexWithoutAnItemReleasesNothing) {
  searchtest::install_listing("S", "", {{"a", 1}, {"b", 2}});
  const std::string ta =
      "{\"name\":\"a\",\"path\":\"a\",\"folder\":false,\"size\":1,"
      "\"mtime_ms\":-1,\"hidden\":false}";
  const std::string tb =
      "{\"name\":\"b\",\"path\":\"b\",\"folder\":false,\"size\":2,"
      "\"mtime_ms\":-1,\"hidden\":false}";
  const char *a = vhsmb1c_item_json(0);
  ASSERT_EQ(std::string(a), ta);
  EXPECT_STREQ(vhsmb1c_item_json(2), "");
  EXPECT_STREQ(vhsmb1c_item_json(-1), "");
  EXPECT_EQ(std::string(a), ta) << "still the kept text";
  const char *b = vhsmb1c_item_json(1);
  EXPECT_EQ(std::string(b), tb);
  EXPECT_NE(a, b) << "each item is a text of its own, not a piece of the listing";
  const char *again = vhsmb1c_item_json(1);
  EXPECT_EQ(std::string(again), tb);
  vhb_listing_free(&g_s.list);
  EXPECT_STREQ(vhsmb1c_item_json(0), "") << "no listing";
  EXPECT_STREQ(vhsmb1c_list_json(), "[]");
  EXPECT_EQ(std::string(again), tb) << "and the kept text stays";
}

// ---- over the fake server ------------------------------------------------------

const char *kTree = R"({
  "users": [{"name": "u", "pass": "p"}],
  "shares": [{"name": "Media", "root": [
    {"name": "odd", "children": [
      {"name": "q\"b\\c\tt\u0001é😀", "size": 9},
      {"name": "Sub", "children": []},
      {"name": "zero", "size": 0},
      {"name": ".hid", "size": 1}
    ]},
    {"name": "xs", "generate": 3, "prefix": "x"},
    {"name": "ys", "generate": 3, "prefix": "y"},
    {"name": "big", "generate": 50000}
  ]}]
})";

void connect_fake() {
  ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
}

TEST_F(ItemWalk, ItemsFollowTheListing) {
  connect_fake();
  ASSERT_EQ(vhsmb1c_list("Media", "odd"), 3) << vhsmb1c_last_error();
  const std::vector<std::string> odd = fresh_items(vhsmb1c_list_json());
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_TRUE(has(odd, "{\"name\":\"q\\\"b\\\\c\\tt\\u0001é😀\",")) << odd[0];
  expect_walk(odd);

  ASSERT_EQ(vhsmb1c_list("Media", "xs"), 3) << vhsmb1c_last_error();
  const std::vector<std::string> xs = fresh_items(vhsmb1c_list_json());
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_TRUE(has(xs, "{\"name\":\"x0\",")) << xs[0];
  expect_walk(xs);

  EXPECT_LT(vhsmb1c_list("Media", "none"), 0) << "a folder that is not there";
  expect_walk(xs);

  vhsmb1c_disconnect();
  EXPECT_STREQ(vhsmb1c_list_json(), "[]");
  EXPECT_STREQ(vhsmb1c_item_json(0), "") << "the drop forgets the listing";

  // A listing of the same length after the drop may well get the freed
  // block back; its items must still be its own.
  ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
  ASSERT_EQ(vhsmb1c_list("Media", "ys"), 3) << vhsmb1c_last_error();
  const std::vector<std::string> ys = fresh_items(vhsmb1c_list_json());
  ASSERT_EQ(ys.size(), 3u);
  ASSERT_EQ(ys[0].size(), xs[0].size());
  EXPECT_TRUE(has(ys, "{\"name\":\"y0\",")) << ys[0];
  expect_walk(ys);

  // The same folder again is a new text with the same items.
  ASSERT_EQ(vhsmb1c_list("Media", "ys"), 3) << vhsmb1c_last_error();
  expect_walk(ys);
}

TEST_F(ItemWalk, AWalkOverFiftyThousandItems) {
  connect_fake();
  ASSERT_EQ(vhsmb1c_list("Media", "big"), 50000) << vhsmb1c_last_error();
  const std::vector<std::string> want = fresh_items(vhsmb1c_list_json());
  ASSERT_EQ(want.size(), 50000u);
  EXPECT_TRUE(has(want, "{\"name\":\"f49999\",\"path\":\"big/f49999\","));
  expect_walk(want);
}

}  // namespace
