// Items of a listing one by one: every index answers what a fresh parse of
// the whole listing text gives, for texts written by the engine and for
// hand-made ones; what is kept between calls follows every new listing, a
// failed one and a disconnect; and a walk over 50000 items runs through.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vhb_util/vhb_json.h"
#include "vhsmb1c.h"
#include "vhsmb1c/vhsmb1c_api.h"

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

// Every index, the ones around the ends and the extremes of int.
void expect_walk(const std::vector<std::string> &want) {
  const int n = (int)want.size();
  for (int i = 0; i < n; i++) ASSERT_EQ(std::string(vhsmb1c_item_json(i)), want[i]) << i;
  for (int i : {-1, n, n + 1, INT_MIN, INT_MAX}) EXPECT_STREQ(vhsmb1c_item_json(i), "") << i;
}

// A listing text put in place by hand, announced as a new text.
void set_listing(const std::string &text) {
  free(g_s.list.json);
  g_s.list.json = strdup(text.c_str());
  vhb_list_changed();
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

TEST_F(ItemWalk, HandMadeTextsAnswerAsAFreshParse) {
  std::string deep = "{\"items\":[1,";
  for (int i = 0; i < 300; i++) deep += "[";
  for (int i = 0; i < 300; i++) deep += "]";
  deep += ",3]}";
  struct {
    std::string text;
    int kind;  // after the first item call
  } cases[] = {
      {"{\"items\":[{\"name\":\"a\",\"size\":1},{\"name\":\"q\\\"\\\\\\t\\u0001é\",\"x\":[]}]}",
       VHB_ITEMS_SPANS},
      {"{\"items\":[{\"a\":1}]}  \n", VHB_ITEMS_SPANS},
      {"{\"items\":[{\"a\":1}],\"items\":[{\"b\":2},{\"c\":3}]}", VHB_ITEMS_SPANS},
      {"{ \"items\" : [ {\"a\": 1} , {\"b\":[1, 2]} ] }", VHB_ITEMS_PARSED},
      {"{\"items\":[{\"name\":\"\\u00e9\\/\"}]}", VHB_ITEMS_PARSED},
      {"{\"items\":[1,2.50,\"s\",null,true,{\"k\":[{}]},-0]}", VHB_ITEMS_PARSED},
      {"{\"other\":1,\"items\":[{\"a\":1},2]}", VHB_ITEMS_PARSED},
      {"{\"items\":[{\"a\":1},{\"b\":2}x", VHB_ITEMS_SPANS},
      {deep, VHB_ITEMS_PARSED},
      {"{\"items\":[]}", VHB_ITEMS_SPANS},
      {"{\"items\":{}}", VHB_ITEMS_SPANS},
      {"[1,2]", VHB_ITEMS_SPANS},
      {"{\"items\":[\"\xff\"]}", VHB_ITEMS_SPANS},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    set_listing(c.text);
    EXPECT_EQ(vhb_items_kind(), VHB_ITEMS_NONE) << "nothing is built before it is asked for";
    const std::vector<std::string> want = fresh_items(c.text.c_str());
    expect_walk(want);
    EXPECT_EQ(vhb_items_kind(), c.kind);
    expect_walk(want);  // a second walk from what was kept
  }
  // The deep item alone cannot be written; its neighbours can.
  set_listing(deep);
  EXPECT_STREQ(vhsmb1c_item_json(0), "1");
  EXPECT_STREQ(vhsmb1c_item_json(1), "");
  EXPECT_STREQ(vhsmb1c_item_json(2), "3");
}

TEST_F(ItemWalk, AnIndexWithoutAnItemReleasesNothing) {
  set_listing("{\"items\":[{\"a\":1},{\"b\":2}]}");
  const char *a = vhsmb1c_item_json(0);
  ASSERT_STREQ(a, "{\"a\":1}");
  EXPECT_STREQ(vhsmb1c_item_json(2), "");
  EXPECT_STREQ(vhsmb1c_item_json(-1), "");
  EXPECT_STREQ(a, "{\"a\":1}") << "still the kept text";
  const char *b = vhsmb1c_item_json(1);
  EXPECT_STREQ(b, "{\"b\":2}");
  EXPECT_NE(a, b) << "each item is a text of its own, not a piece of the listing";
  const char *again = vhsmb1c_item_json(1);
  EXPECT_STREQ(again, "{\"b\":2}");
  free(g_s.list.json);
  g_s.list.json = nullptr;
  EXPECT_STREQ(vhsmb1c_item_json(0), "") << "no listing";
  EXPECT_STREQ(again, "{\"b\":2}") << "and the kept text stays";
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

TEST_F(ItemWalk, WhatIsKeptFollowsTheListingText) {
  connect_fake();
  ASSERT_EQ(vhsmb1c_list("Media", "odd"), 3) << vhsmb1c_last_error();
  const std::vector<std::string> odd = fresh_items(vhsmb1c_list_json());
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_TRUE(has(odd, "{\"name\":\"q\\\"b\\\\c\\tt\\u0001é😀\",")) << odd[0];
  expect_walk(odd);
  EXPECT_EQ(vhb_items_kind(), VHB_ITEMS_SPANS) << "the engine's text is served from its own bytes";

  ASSERT_EQ(vhsmb1c_list("Media", "xs"), 3) << vhsmb1c_last_error();
  EXPECT_EQ(vhb_items_kind(), VHB_ITEMS_NONE) << "a new listing makes what was kept stale";
  const std::vector<std::string> xs = fresh_items(vhsmb1c_list_json());
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_TRUE(has(xs, "{\"name\":\"x0\",")) << xs[0];
  expect_walk(xs);

  EXPECT_LT(vhsmb1c_list("Media", "none"), 0) << "a folder that is not there";
  EXPECT_EQ(vhb_items_kind(), VHB_ITEMS_SPANS) << "a failed listing leaves the text and its items";
  expect_walk(xs);

  vhsmb1c_disconnect();
  EXPECT_STREQ(vhsmb1c_list_json(), "[]");
  EXPECT_STREQ(vhsmb1c_item_json(0), "") << "the drop forgets the listing";
  EXPECT_EQ(vhb_items_kind(), VHB_ITEMS_NONE);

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
  EXPECT_EQ(vhb_items_kind(), VHB_ITEMS_SPANS);
}

}  // namespace
