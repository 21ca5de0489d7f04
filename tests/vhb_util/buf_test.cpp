// vhb_buf growth rule, formatted appends around the 512-byte stack pass, the
// frozen state after a failed growth, and the wipe and wiping free.
#include <gtest/gtest.h>

#include <string>

#include "vhb_util/vhb_util.h"

namespace {
struct Buf {
  vhb_buf b{};
  ~Buf() { vhb_buf_free(&b); }
};
}  // namespace

TEST(Buf, ZeroByteAppendAllocatesEmptyText) {
  Buf t;
  vhb_buf_put(&t.b, nullptr, 0);
  ASSERT_NE(t.b.p, nullptr);
  EXPECT_EQ(t.b.cap, 256u);
  EXPECT_EQ(t.b.n, 0u);
  EXPECT_STREQ(t.b.p, "");
  EXPECT_EQ(t.b.oom, 0);
}

TEST(Buf, GrowthDoublesWhenNulNoLongerFits) {
  Buf t;
  std::string s(255, 'q');
  vhb_buf_put(&t.b, s.data(), s.size());
  EXPECT_EQ(t.b.cap, 256u);
  EXPECT_EQ(t.b.n, 255u);
  vhb_buf_byte(&t.b, 'r');
  EXPECT_EQ(t.b.cap, 512u);
  EXPECT_EQ(t.b.n, 256u);
  EXPECT_EQ(std::string(t.b.p), s + "r");
  // One append that needs several doublings at once.
  std::string big(3000, 'z');
  vhb_buf_str(&t.b, big.c_str());
  EXPECT_EQ(t.b.cap, 4096u);
  EXPECT_EQ(t.b.n, 3256u);
  EXPECT_EQ(t.b.p[t.b.n], '\0');
}

TEST(Buf, ByteTakesLowEightBits) {
  Buf t;
  vhb_buf_byte(&t.b, 0x1FF);
  vhb_buf_byte(&t.b, -1);
  ASSERT_EQ(t.b.n, 2u);
  EXPECT_EQ((unsigned char)t.b.p[0], 0xFF);
  EXPECT_EQ((unsigned char)t.b.p[1], 0xFF);
}

TEST(Buf, PrintfAppendsWholeText) {
  for (size_t len : {0u, 1u, 510u, 511u, 512u, 513u, 5000u}) {
    SCOPED_TRACE(len);
    Buf t;
    vhb_buf_str(&t.b, "pre:");
    std::string body(len, 'm');
    if (len) body[len - 1] = 'E';
    vhb_buf_printf(&t.b, "%s", body.c_str());
    EXPECT_EQ(t.b.oom, 0);
    EXPECT_EQ(t.b.n, 4 + len);
    EXPECT_EQ(std::string(t.b.p), "pre:" + body);
  }
}

TEST(Buf, PrintfLongTextUsesArgumentsTwice) {
  Buf t;
  std::string pad(600, '-');
  vhb_buf_printf(&t.b, "%s|%d|%s", pad.c_str(), 42, "end");
  EXPECT_EQ(std::string(t.b.p), pad + "|42|end");
}

TEST(Buf, FailedGrowthFreezesContent) {
  Buf t;
  vhb_buf_str(&t.b, "keep");
  std::string fill(300, 'f');  // forces growth past 256
  vhb_buf_test_fail_next_alloc();
  vhb_buf_str(&t.b, fill.c_str());
  ASSERT_EQ(t.b.oom, 1);
  const size_t cap = t.b.cap;
  const char *p = t.b.p;
  auto unchanged = [&] {
    EXPECT_EQ(t.b.oom, 1);
    EXPECT_EQ(t.b.n, 4u);
    EXPECT_EQ(t.b.cap, cap);
    EXPECT_EQ(t.b.p, p);
    EXPECT_STREQ(t.b.p, "keep");
  };
  unchanged();
  // Every append kind, including ones that would fit without growing.
  vhb_buf_byte(&t.b, 'x');
  unchanged();
  vhb_buf_put(&t.b, "yz", 2);
  unchanged();
  vhb_buf_put(&t.b, "", 0);
  unchanged();
  vhb_buf_str(&t.b, "w");
  unchanged();
  vhb_buf_printf(&t.b, "%d", 7);
  unchanged();
  vhb_buf_printf(&t.b, "%s", fill.c_str());
  unchanged();

  vhb_buf_free(&t.b);
  EXPECT_EQ(t.b.p, nullptr);
  EXPECT_EQ(t.b.n, 0u);
  EXPECT_EQ(t.b.cap, 0u);
  EXPECT_EQ(t.b.oom, 0);
  vhb_buf_str(&t.b, "again");
  EXPECT_EQ(t.b.oom, 0);
  EXPECT_STREQ(t.b.p, "again");
}

TEST(Buf, FailedFirstAllocationLeavesNullBuffer) {
  Buf t;
  vhb_buf_test_fail_next_alloc();
  vhb_buf_byte(&t.b, 'a');
  EXPECT_EQ(t.b.oom, 1);
  EXPECT_EQ(t.b.p, nullptr);
  EXPECT_EQ(t.b.cap, 0u);
  // The hook fires once: the next buffer grows normally.
  Buf u;
  vhb_buf_byte(&u.b, 'a');
  EXPECT_EQ(u.b.oom, 0);
  EXPECT_STREQ(u.b.p, "a");
}

TEST(Buf, FailedLongPrintfGrowthChangesNothing) {
  Buf t;
  vhb_buf_str(&t.b, "abc");
  std::string big(1000, 'B');
  vhb_buf_test_fail_next_alloc();
  vhb_buf_printf(&t.b, "%s", big.c_str());
  EXPECT_EQ(t.b.oom, 1);
  EXPECT_EQ(t.b.n, 3u);
  EXPECT_STREQ(t.b.p, "abc");
}

TEST(Buf, ImpossibleSizeSetsOomWithoutAllocating) {
  Buf t;
  vhb_buf_str(&t.b, "x");
  // Larger than any reachable capacity: refused by the size rule, not by realloc.
  if constexpr (sizeof(size_t) > 4)
    vhb_buf_put(&t.b, t.b.p, (size_t)1 << 33);
  else
    vhb_buf_put(&t.b, t.b.p, SIZE_MAX / 2);
  EXPECT_EQ(t.b.oom, 1);
  EXPECT_EQ(t.b.n, 1u);
  EXPECT_EQ(t.b.cap, 256u);
  EXPECT_STREQ(t.b.p, "x");
  Buf u;
  vhb_buf_str(&u.b, "y");
  vhb_buf_put(&u.b, u.b.p, SIZE_MAX);  // n + extra + 1 would wrap
  EXPECT_EQ(u.b.oom, 1);
  EXPECT_STREQ(u.b.p, "y");
}

TEST(Buf, AppendOfOwnBytesSurvivesGrowth) {
  Buf t;
  std::string s(200, 'a');
  s[0] = 'S';
  vhb_buf_str(&t.b, s.c_str());
  vhb_buf_put(&t.b, t.b.p, t.b.n);  // 400 bytes: grows (and may move) mid-append
  EXPECT_EQ(t.b.cap, 512u);
  EXPECT_EQ(std::string(t.b.p, t.b.n), s + s);
}

// The wipe zeroes exactly the bytes it is given.
TEST(Buf, UtilWipeZeroesOnlyItsRange) {
  struct {
    size_t off, n;
  } const cases[] = {{0, 0}, {0, 1}, {3, 17}, {0, 64}, {63, 1}};
  for (const auto &c : cases) {
    std::string s(64, '\xA5');
    vhb_util_wipe(&s[c.off], c.n);
    for (size_t i = 0; i < s.size(); i++)
      EXPECT_EQ(s[i], i >= c.off && i < c.off + c.n ? '\0' : '\xA5') << c.off << "+" << c.n;
  }
  vhb_util_wipe(nullptr, 8);  // nothing to do, no fault
}

// A wiping free leaves the record as empty as vhb_buf_free does, whatever
// state the buffer was in, and the record can be used again.
TEST(Buf, WipeFreeEmptiesTheRecord) {
  for (int state = 0; state < 3; state++) {
    SCOPED_TRACE(state);
    vhb_buf b{};
    if (state >= 1) vhb_buf_str(&b, std::string(700, 's').c_str());  // grown past 256
    if (state == 2) b.oom = 1;
    vhb_buf_wipe_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
    EXPECT_EQ(b.cap, 0u);
    EXPECT_EQ(b.oom, 0);
    vhb_buf_str(&b, "again");
    EXPECT_STREQ(b.p, "again");
    vhb_buf_wipe_free(&b);
  }
}

TEST(Buf, LengthFieldsAreFilledOnceTheirContentIsComplete) {
  Buf t;
  vhb_buf_byte(&t.b, 0x05);
  const size_t at16 = vhb_buf_hole(&t.b, 2);
  const size_t at24 = vhb_buf_hole(&t.b, 3);
  const size_t at32 = vhb_buf_hole(&t.b, 4);
  EXPECT_EQ(at16, 1u);
  EXPECT_EQ(at24, 3u);
  EXPECT_EQ(at32, 6u);
  EXPECT_EQ(std::string(t.b.p, t.b.n), std::string("\x05", 1) + std::string(9, '\0'));
  vhb_buf_str(&t.b, "body");
  vhb_buf_set16(&t.b, at16, 0xBEEF);
  vhb_buf_set24be(&t.b, at24, 0x012345);
  vhb_buf_set32(&t.b, at32, (uint32_t)t.b.n);
  EXPECT_EQ(std::string(t.b.p, t.b.n),
            std::string("\x05\xEF\xBE\x01\x23\x45\x0E\x00\x00\x00", 10) + "body");
  // A field that does not lie inside the buffer is left alone.
  vhb_buf_set32(&t.b, t.b.n - 2, 0xFFFFFFFFu);
  vhb_buf_set16(&t.b, (size_t)-1, 0xFFFF);
  EXPECT_EQ(std::string(t.b.p + 10, 4), "body");
}
