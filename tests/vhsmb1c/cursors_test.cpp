// The listing cursor calls over the fake link, default session forms: bad
// numbers and arrays, what list_more says before and after each page, the
// cursor leaving the session's listing alone, a connection lost under an
// open cursor (the cursor fails for good, a new begin reconnects), and the
// bound of 16 cursors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

const char *kTree = R"({
  "users": [{"name": "u", "pass": "p"}],
  "shares": [{"name": "Media", "root": [
    {"name": "small", "children": [{"name": "a", "size": 1}, {"name": ".h", "size": 2}]},
    {"name": "pages", "generate": 120}
  ]}]
})";

class Cursors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "u", "p"), 0) << vhsmb1c_last_error();
  }
  void TearDown() override {
    vhsmb1c_fake_set_fault("drop_after", 0);
    vhsmb1c_set_reconnect(0);
    vhsmb1c_disconnect();
    vhsmb1c_use_sockets();
  }
};

TEST_F(Cursors, NumbersArraysAndWhatIsLeft) {
  vhsmb1c_entry e[64];
  EXPECT_EQ(vhsmb1c_list_next(0, e, 1), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_list_next(12345, e, 1), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "bad listing cursor");
  EXPECT_EQ(vhsmb1c_list_more(-3), VHSMB1C_E_ARG);
  vhsmb1c_list_end(12345);  // ignored
  ASSERT_EQ(vhsmb1c_list("Media", "small"), 1);
  const int c = vhsmb1c_list_begin("Media", "pages");
  ASSERT_GT(c, 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list_next(c, nullptr, 1), VHSMB1C_E_ARG);
  EXPECT_EQ(vhsmb1c_list_next(c, e, 0), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "bad entry array");
  // The fake's pages hold 50 entries, "." and ".." among the first.
  EXPECT_EQ(vhsmb1c_list_more(c), 2);
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), 48);
  EXPECT_STREQ(e[0].name, "f0");
  EXPECT_EQ(vhsmb1c_list_more(c), 1) << "the rest must come from the server";
  const long long frames = vhsmb1c_frame_count();
  EXPECT_EQ(vhsmb1c_list_next(c, e, 10), 10);
  EXPECT_EQ(vhsmb1c_frame_count(), frames + 1) << "one FIND_NEXT2";
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), 40);
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), 22);
  EXPECT_EQ(vhsmb1c_list_more(c), 0);
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), 0);
  EXPECT_EQ(vhsmb1c_list_cursor_skipped(c), 0);
  vhsmb1c_list_end(c);
  EXPECT_EQ(vhsmb1c_list_more(c), VHSMB1C_E_ARG) << "an ended cursor";
  // The cursor left the last listing as it was.
  EXPECT_EQ(vhsmb1c_entry_count(), 2);
  vhsmb1c_entry first;
  ASSERT_EQ(vhsmb1c_entry_get(0, &first), 0);
  EXPECT_TRUE(std::string(first.name) == "a" || std::string(first.name) == ".h");
  // A disconnect ends the cursors: their numbers name nothing after it.
  const int d = vhsmb1c_list_begin("Media", "small");
  ASSERT_GT(d, 0);
  vhsmb1c_disconnect();
  EXPECT_EQ(vhsmb1c_list_next(d, e, 4), VHSMB1C_E_ARG);
}

TEST_F(Cursors, ALostConnectionFailsTheCursorAndABeginReconnects) {
  vhsmb1c_set_reconnect(2);
  const int c = vhsmb1c_list_begin("Media", "pages");
  ASSERT_GT(c, 0) << vhsmb1c_last_error();
  vhsmb1c_entry e[64];
  ASSERT_EQ(vhsmb1c_list_next(c, e, 64), 48);
  ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", 1), 0);  // the next frame goes unanswered
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), VHSMB1C_E_NETWORK);
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), VHSMB1C_E_NETWORK) << "the cursor stays failed";
  EXPECT_STREQ(vhsmb1c_last_error(),
               "the listing failed before; begin it again to list the folder");
  EXPECT_EQ(vhsmb1c_list_more(c), 0);
  const long long before = vhsmb1c_reconnects();
  const int again = vhsmb1c_list_begin("Media", "pages");
  ASSERT_GT(again, 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_reconnects(), before + 1);
  EXPECT_EQ(vhsmb1c_list_next(again, e, 64), 48);
  EXPECT_EQ(vhsmb1c_list_next(c, e, 64), VHSMB1C_E_NETWORK) << "the old one does not go on";
  vhsmb1c_list_end(c);
  vhsmb1c_list_end(again);
}

TEST_F(Cursors, SixteenAtOnce) {
  std::vector<int> open;
  for (int i = 0; i < 16; i++) {
    const int c = vhsmb1c_list_begin("Media", "small");
    ASSERT_GT(c, 0) << i << " " << vhsmb1c_last_error();
    for (int o : open) EXPECT_NE(o, c);
    open.push_back(c);
  }
  EXPECT_EQ(vhsmb1c_list_begin("Media", "small"), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhsmb1c_last_error(), "too many listings open (16)");
  vhsmb1c_list_end(open[3]);
  const int c = vhsmb1c_list_begin("Media", "small");
  ASSERT_GT(c, 0);
  EXPECT_NE(c, open[3]) << "a slot taken again gets a new number";
  vhsmb1c_entry e[4];
  EXPECT_EQ(vhsmb1c_list_next(open[3], e, 4), VHSMB1C_E_ARG);
  ASSERT_EQ(vhsmb1c_list_next(c, e, 4), 2);
  EXPECT_EQ(e[0].hidden + e[1].hidden, 1);
}

}  // namespace
