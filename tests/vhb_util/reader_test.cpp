// Bounded reader: in-range reads decode little- and big-endian fields; any
// read past the end yields zeros/null, sets `bad`, and `bad` stays set.
#include <gtest/gtest.h>

#include <cstring>

#include "vhb_util/vhb_util.h"

// Checks the bounded reader against one ten-byte array in which each byte equals its offset plus
// one, so an expected value shows which bytes were read and in what order. The field tests move a
// single cursor through the array, while the past-the-end table makes a fresh reader for each row,
// because a failed read spoils a reader for good. Later tests cut windows out of a reader with
// vhb_rd_sub. The last group calls the plain arithmetic checks vhb_range_ok and vhb_count_fits,
// which take no reader.
static const uint8_t k_bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

TEST(Reader, DecodesFields) {
  vhb_rd r = vhb_rd_make(k_bytes, sizeof k_bytes);
  EXPECT_EQ(vhb_rd_u8(&r), 0x01);
  EXPECT_EQ(vhb_rd_u16(&r), 0x0302);
  EXPECT_EQ(vhb_rd_u16be(&r), 0x0405);
  // One byte and two 2-byte fields have been consumed, so 10 - 5 leaves 5.
  EXPECT_EQ(vhb_rd_left(&r), 5u);
  vhb_rd_seek(&r, 0);
  EXPECT_EQ(vhb_rd_u32(&r), 0x04030201u);
  EXPECT_EQ(vhb_rd_u32be(&r), 0x05060708u);
  vhb_rd_seek(&r, 1);
  EXPECT_EQ(vhb_rd_u64(&r), 0x0908070605040302ull);
  EXPECT_EQ(r.bad, 0);
}

TEST(Reader, EveryReadPastTheEndIsBad) {
  struct Case {
    const char *name;
    size_t at;  // offset to start from
    // Returns 0 when the call was refused as expected. Value reads pass their zero straight
    // through, and status calls map -1 to 0, so one comparison serves every row.
    int (*read)(vhb_rd *);
  };
  const Case cases[] = {
      {"u8 at end", 10, [](vhb_rd *r) { return (int)vhb_rd_u8(r); }},
      {"u16 one short", 9, [](vhb_rd *r) { return (int)vhb_rd_u16(r); }},
      {"u16be one short", 9, [](vhb_rd *r) { return (int)vhb_rd_u16be(r); }},
      {"u32 one short", 7, [](vhb_rd *r) { return (int)vhb_rd_u32(r); }},
      {"u32be one short", 7, [](vhb_rd *r) { return (int)vhb_rd_u32be(r); }},
      {"u64 one short", 3, [](vhb_rd *r) { return (int)(vhb_rd_u64(r) != 0); }},
      {"bytes one short", 5, [](vhb_rd *r) { return vhb_rd_bytes(r, 6) ? 1 : 0; }},
      {"copy one short", 5,
       [](vhb_rd *r) {
         // The 0xEE fill shows whether a refused copy wrote to the output before it noticed the
         // shortage.
         uint8_t out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
         int rc = vhb_rd_copy(r, out, 6);
         return rc == -1 && out[0] == 0xEE ? 0 : 1;
       }},
      {"skip one short", 5, [](vhb_rd *r) { return vhb_rd_skip(r, 6) == -1 ? 0 : 1; }},
      {"huge length", 1, [](vhb_rd *r) { return vhb_rd_bytes(r, SIZE_MAX) ? 1 : 0; }},
      {"seek past end", 0, [](vhb_rd *r) { return vhb_rd_seek(r, 11) == -1 ? 0 : 1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    vhb_rd r = vhb_rd_make(k_bytes, sizeof k_bytes);
    // Offset 10 equals the size and must be accepted here. Otherwise the first row would see a
    // flag set by the seek and not by the read under test.
    ASSERT_EQ(vhb_rd_seek(&r, c.at), 0);
    EXPECT_EQ(c.read(&r), 0);
    EXPECT_EQ(r.bad, 1);
    // Sticky: even a read that would fit now yields nothing.
    vhb_rd_seek(&r, 0);
    EXPECT_EQ(vhb_rd_u8(&r), 0);
    EXPECT_EQ(vhb_rd_bytes(&r, 1), nullptr);
    EXPECT_EQ(vhb_rd_left(&r), 0u);
    EXPECT_EQ(r.bad, 1);
  }
}

TEST(Reader, ExactEndIsFine) {
  vhb_rd r = vhb_rd_make(k_bytes, sizeof k_bytes);
  ASSERT_EQ(vhb_rd_skip(&r, 6), 0);
  EXPECT_EQ(vhb_rd_u32(&r), 0x0A090807u);
  EXPECT_EQ(vhb_rd_left(&r), 0u);
  EXPECT_EQ(vhb_rd_skip(&r, 0), 0);
  EXPECT_EQ(vhb_rd_seek(&r, 10), 0);
  EXPECT_EQ(r.bad, 0);
  // A null base with length zero is an empty reader, not a bad one. Only asking it for a byte sets
  // the flag.
  vhb_rd e = vhb_rd_make(nullptr, 0);
  EXPECT_EQ(vhb_rd_skip(&e, 0), 0);
  EXPECT_EQ(e.bad, 0);
  EXPECT_EQ(vhb_rd_u8(&e), 0);
  EXPECT_EQ(e.bad, 1);
}

TEST(Reader, SubReader) {
  vhb_rd r = vhb_rd_make(k_bytes, sizeof k_bytes);
  vhb_rd_skip(&r, 7);  // the sub-reader's offsets are absolute, not relative to r.off
  // The window covers offsets 2 to 4, the bytes 03 04 05.
  vhb_rd s = vhb_rd_sub(&r, 2, 3);
  EXPECT_EQ(s.bad, 0);
  EXPECT_EQ(vhb_rd_left(&s), 3u);
  EXPECT_EQ(vhb_rd_u8(&s), 0x03);
  EXPECT_EQ(vhb_rd_u16(&s), 0x0504);
  EXPECT_EQ(vhb_rd_u8(&s), 0);  // the bytes after the window are not reachable
  EXPECT_EQ(s.bad, 1);
  // The window has its own flag, so overrunning it leaves the parent usable.
  EXPECT_EQ(r.bad, 0);

  struct Range {
    size_t off, len;
    int ok;
  };
  // Offset 10 with length 0 is the last legal range, while offset 11 is refused even when empty.
  // In {2, SIZE_MAX - 1} the sum wraps to 0, so a plain off + len <= 10 test would let it through.
  const Range ranges[] = {{0, 10, 1},       {10, 0, 1},       {9, 1, 1},
                          {9, 2, 0},        {11, 0, 0},       {1, SIZE_MAX, 0},
                          {SIZE_MAX, 1, 0}, {SIZE_MAX, 0, 0}, {2, SIZE_MAX - 1, 0}};
  for (const Range &g : ranges) {
    SCOPED_TRACE(testing::Message() << g.off << "+" << g.len);
    vhb_rd t = vhb_rd_sub(&r, g.off, g.len);
    EXPECT_EQ(t.bad, !g.ok);
    EXPECT_EQ(vhb_rd_left(&t), g.ok ? g.len : 0u);
  }
}

TEST(Reader, RangeOkCannotOverflow) {
  EXPECT_TRUE(vhb_range_ok(0, 0, 0));
  EXPECT_TRUE(vhb_range_ok(SIZE_MAX, 0, SIZE_MAX));
  EXPECT_TRUE(vhb_range_ok(0, SIZE_MAX, SIZE_MAX));
  EXPECT_FALSE(vhb_range_ok(1, SIZE_MAX, SIZE_MAX));
  EXPECT_FALSE(vhb_range_ok(SIZE_MAX, SIZE_MAX, 100));  // off + len wraps to 99
  EXPECT_FALSE(vhb_range_ok(2, SIZE_MAX - 1, 100));     // off + len wraps to 0
  EXPECT_FALSE(vhb_range_ok(101, 0, 100));
  EXPECT_TRUE(vhb_range_ok(100, 0, 100));
  EXPECT_FALSE(vhb_range_ok(50, 51, 100));
  EXPECT_TRUE(vhb_range_ok(50, 50, 100));
}

// The count check computed in 32-bit arithmetic, as on armhf, against the
// exact answer: a multiplying check (count * size <= left) accepts each of
// the wrapping rows below.
TEST(Reader, CountFitsAt32Bits) {
  struct {
    // Wider than 32 bits on purpose: 0x1FFFFFFFF cut down to 32 bits becomes 0xFFFFFFFF and would
    // seem to fit its row.
    uint64_t count;
    uint32_t size, left;
  } rows[] = {
      {0x15555556u, 12, 8},
      {0x15555556u, 12, 0xFFFFFFFFu},
      {0x2AAAAAABu, 12, 4},
      {0x40000000u, 12, 0},
      {0x40000000u, 4, 100},
      {0x80000000u, 2, 0},
      {0xFFFFFFFFu, 94, 0xFFFFFFA2u},
      {0x1FFFFFFFFu, 1, 0xFFFFFFFFu},
      {0, 12, 0},
      {1, 0, 5},
      {3, 12, 36},
      {3, 12, 35},
      {0x15555555u, 12, 0xFFFFFFFCu},
      {0x15555555u, 12, 0xFFFFFFFBu},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << " x " << r.size << " in " << r.left);
    // The product is taken in 64 bits, where no row can wrap. For example, 0x15555556 * 12 is
    // 0x100000008, which 32-bit arithmetic would see as 8. A size of zero is never a fit, although
    // its product would be.
    const bool exact = r.size != 0 && r.count * r.size <= r.left;
    EXPECT_EQ(vhb_count_fits<uint32_t>(r.count, r.size, r.left) != 0, exact);
    EXPECT_EQ(vhb_count_fits<size_t>(r.count, r.size, r.left) != 0, exact);
  }
}

TEST(Reader, SubOfBadReaderIsBad) {
  vhb_rd r = vhb_rd_make(k_bytes, sizeof k_bytes);
  // Skipping 11 of 10 bytes fails and marks r, so even the valid range 0 to 2 must give a bad
  // window.
  vhb_rd_skip(&r, 11);
  vhb_rd s = vhb_rd_sub(&r, 0, 2);
  EXPECT_EQ(s.bad, 1);
  EXPECT_EQ(vhb_rd_u8(&s), 0);
}
