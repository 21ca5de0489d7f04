// Per-thread error text: code and text set together, cut at 511 bytes,
// never cleared by success, invisible to other threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "vhb_util/vhb_util.h"

// Texts are set through vhb_fail or vhb_set_error and read back with vhb_error on the same thread.
// Each test sets its own text before reading it on the main thread, because one left by an earlier
// test would still be there.
TEST(Error, FailReturnsCodeAndSetsText) {
  EXPECT_EQ(vhb_fail(VHSMB1C_E_ARG, "url: bad port"), -6);
  EXPECT_STREQ(vhb_error(), "url: bad port");
  EXPECT_EQ(vhb_fail(0, "code %d passes through", 0), 0);
  EXPECT_STREQ(vhb_error(), "code 0 passes through");
  EXPECT_EQ(vhb_fail(VHSMB1C_E_LIMIT, "too many open files (%d)", 64), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhb_error(), "too many open files (64)");
}

TEST(Error, TextIsPerThread) {
  vhb_fail(VHSMB1C_E_ARG, "url: bad port");
  std::string seen_fresh, seen_own;
  std::thread t([&] {
    // Read before this thread sets anything: it must be empty although the main thread already
    // holds a text.
    seen_fresh = vhb_error();
    vhb_set_error("other thread");
    seen_own = vhb_error();
  });
  t.join();
  EXPECT_EQ(seen_fresh, "");
  EXPECT_EQ(seen_own, "other thread");
  EXPECT_STREQ(vhb_error(), "url: bad port");
}

TEST(Error, LongTextIsCutAt511) {
  std::string msg(600, 'x');
  // Cycling letters make a shifted cut visible, which a run of one letter would hide.
  for (size_t i = 0; i < msg.size(); i++) msg[i] = (char)('a' + i % 26);
  vhb_set_error("%s", msg.c_str());
  EXPECT_EQ(std::string(vhb_error()), msg.substr(0, 511));
}

TEST(Error, SuccessDoesNotClear) {
  vhb_fail(VHSMB1C_E_NETWORK, "connect failed");
  vhb_rd r = vhb_rd_make("ab", 2);  // unrelated successful work
  EXPECT_EQ(vhb_rd_u16(&r), 0x6261);
  EXPECT_EQ(vhb_utf8_to_utf16le("x", nullptr, 0, nullptr), -1);  // low-level -1, no wording
  EXPECT_STREQ(vhb_error(), "connect failed");
}

TEST(Error, OwnTextAsArgument) {
  vhb_fail(VHSMB1C_E_AUTH, "logon refused");
  // The argument is the text being replaced, so formatting must finish before the old text is
  // overwritten.
  vhb_fail(VHSMB1C_E_AUTH, "connect: %s", vhb_error());
  EXPECT_STREQ(vhb_error(), "connect: logon refused");
}
