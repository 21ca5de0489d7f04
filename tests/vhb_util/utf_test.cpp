// UTF-16LE <-> UTF-8: malformed units and sequences, exact buffer limits, and
// a round trip over random valid code points.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vhb_util/vhb_util.h"

using Bytes = std::vector<uint8_t>;

TEST(Utf16To8, Cases) {
  struct Case {
    const char *label;
    // Raw bytes, low byte of each unit first, and not 16-bit units, so that a row can end in half
    // a unit as {'a', 0, 'b'} does.
    Bytes in;
    int rc;  // expected return: length or -1
    std::string out;
  };
  // A zero unit is refused because the result is a NUL-terminated string, which would otherwise
  // appear to end after the 'a'. The surrogate rows cover each way a pair can be broken: low
  // first, high at the end, and high followed by something that is not low.
  const Case cases[] = {
      {"empty", {}, 0, ""},
      {"ascii", {'h', 0, 'i', 0}, 2, "hi"},
      {"two-byte", {0xE9, 0x00}, 2, "\xC3\xA9"},
      {"three-byte", {0xAC, 0x20}, 3, "\xE2\x82\xAC"},
      {"U+FFFF", {0xFF, 0xFF}, 3, "\xEF\xBF\xBF"},
      {"pair D83D DE00", {0x3D, 0xD8, 0x00, 0xDE}, 4, "\xF0\x9F\x98\x80"},
      {"pair DBFF DFFF", {0xFF, 0xDB, 0xFF, 0xDF}, 4, "\xF4\x8F\xBF\xBF"},
      {"odd length", {'a', 0, 'b'}, -1, ""},
      {"lone low surrogate", {0x00, 0xDC, 'a', 0}, -1, ""},
      {"high surrogate last", {'a', 0, 0x3D, 0xD8}, -1, ""},
      {"high then non-low", {0x3D, 0xD8, 'a', 0}, -1, ""},
      {"high then high", {0x3D, 0xD8, 0x3D, 0xD8}, -1, ""},
      {"embedded zero unit", {'a', 0, 0, 0, 'b', 0}, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    char out[32];
    // For the empty row data() may be null, so the call has to succeed on a length of zero without
    // reading its input.
    int rc = vhb_utf16_to_utf8(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_EQ(rc, c.rc);
    if (rc >= 0) {
      EXPECT_EQ(std::string(out, (size_t)rc), c.out);
      // The returned length leaves out the terminator, which sits right behind the text.
      EXPECT_EQ(out[rc], '\0');
    }
  }
}

TEST(Utf16To8, CapacityCountsTheNul) {
  const Bytes in = {'a', 0, 0x3D, 0xD8, 0x00, 0xDE};  // "a" + 4-byte emoji = 5 bytes
  char out[8];
  // A capacity of 5 holds the text but not its NUL, so it is still refused; 6 is the first that
  // works.
  for (size_t cap = 0; cap <= 5; cap++) {
    SCOPED_TRACE(cap);
    EXPECT_EQ(vhb_utf16_to_utf8(in.data(), in.size(), out, cap), -1);
  }
  EXPECT_EQ(vhb_utf16_to_utf8(in.data(), in.size(), out, 6), 5);
  EXPECT_STREQ(out, "a\xF0\x9F\x98\x80");
  EXPECT_EQ(vhb_utf16_to_utf8(in.data(), 0, out, 1), 0);
  EXPECT_EQ(vhb_utf16_to_utf8(in.data(), 0, out, 0), -1);
}

TEST(Utf8To16, Cases) {
  struct Case {
    const char *label;
    const char *in;
    // Only 0 or -1 here, unlike the other direction; the length in bytes comes back through the
    // last argument.
    int rc;
    Bytes out;
  };
  // The overlong rows carry a small value in too many bytes. C0 AF holds the payload bits 00000
  // and 101111, which make 0x2F, the slash.
  const Case cases[] = {
      {"empty", "", 0, {}},
      {"ascii", "hi", 0, {'h', 0, 'i', 0}},
      {"C3 A9", "\xC3\xA9", 0, {0xE9, 0x00}},
      {"E2 82 AC", "\xE2\x82\xAC", 0, {0xAC, 0x20}},
      {"F0 9F 98 80", "\xF0\x9F\x98\x80", 0, {0x3D, 0xD8, 0x00, 0xDE}},
      {"F4 8F BF BF (U+10FFFF)", "\xF4\x8F\xBF\xBF", 0, {0xFF, 0xDB, 0xFF, 0xDF}},
      // Overlong forms would smuggle a NUL or a '/' past the path checks.
      {"overlong C0 80 (NUL)", "\xC0\x80", -1, {}},
      {"overlong C0 AF ('/')", "..\xC0\xAF..", -1, {}},
      {"overlong E0 80 AF", "\xE0\x80\xAF", -1, {}},
      {"overlong F0 8F BF BF", "\xF0\x8F\xBF\xBF", -1, {}},
      {"shortest 2-byte C2 80", "\xC2\x80", 0, {0x80, 0x00}},
      {"shortest 3-byte E0 A0 80", "\xE0\xA0\x80", 0, {0x00, 0x08}},
      {"shortest 4-byte F0 90 80 80", "\xF0\x90\x80\x80", 0, {0x00, 0xD8, 0x00, 0xDC}},
      {"ED A0 80 surrogate", "\xED\xA0\x80", -1, {}},
      {"ED BF BF surrogate", "\xED\xBF\xBF", -1, {}},
      {"F4 90 80 80 above U+10FFFF", "\xF4\x90\x80\x80", -1, {}},
      {"F7 BF BF BF", "\xF7\xBF\xBF\xBF", -1, {}},
      {"lead then end", "a\xC3", -1, {}},
      {"three-byte lead, one continuation, end", "\xE2\x82", -1, {}},
      {"bad continuation", "\xC3\x41", -1, {}},
      {"continuation as lead", "\x80", -1, {}},
      {"F8 lead", "\xF8\x88\x80\x80\x80", -1, {}},
      {"FF byte", "\xFF", -1, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t out[16];
    // A marker no row can produce, since out holds 16 bytes; it shows whether a failed call stored
    // a length.
    size_t n = 999;
    EXPECT_EQ(vhb_utf8_to_utf16le(c.in, out, sizeof out, &n), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(out, out + n), c.out);
    } else {
      EXPECT_EQ(n, 999u) << "length stored on failure";
    }
    // Validity follows the same rules as the conversion.
    EXPECT_EQ(vhb_utf8_valid(c.in), c.rc == 0 ? 1 : 0);
  }
  // Null is not treated as the empty string, which is valid.
  EXPECT_EQ(vhb_utf8_valid(nullptr), 0);
}

TEST(Utf8To16, CapacityIsExact) {
  const char *s = "a\xF0\x9F\x98\x80";  // 2 + 4 bytes of UTF-16
  uint8_t out[8];
  size_t n = 0;
  // The UTF-16 side has no terminator, so exactly 6 bytes are enough. Capacities 2 to 5 have room
  // for the 'a' but not for the whole pair, and the call must fail there too.
  for (size_t cap = 0; cap < 6; cap++) {
    SCOPED_TRACE(cap);
    EXPECT_EQ(vhb_utf8_to_utf16le(s, out, cap, &n), -1);
  }
  EXPECT_EQ(vhb_utf8_to_utf16le(s, out, 6, &n), 0);
  EXPECT_EQ(n, 6u);
  // With nothing to write and no terminator to add, a null output of capacity 0 is accepted.
  EXPECT_EQ(vhb_utf8_to_utf16le("", nullptr, 0, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(vhb_utf8_to_utf16le(nullptr, out, 8, &n), -1);
}

TEST(Utf, RoundTripRandom) {
  // The fixed seed repeats the same sequence on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  auto pick = [&]() -> uint32_t {
    switch (rng() % 4) {
      case 0:
        // Starts at 1 because a zero unit is refused by vhb_utf16_to_utf8.
        return 1 + rng() % 0x7F;
      case 1:
        return 0x80 + rng() % (0x800 - 0x80);
      case 2: {
        uint32_t v = 0x800 + rng() % (0x10000 - 0x800);
        // Surrogates are not code points, so the range D800 to DFFF is moved down to D000 to D7FF.
        return (v >= 0xD800 && v <= 0xDFFF) ? v - 0x800 : v;
      }
      default:
        return 0x10000 + rng() % (0x110000 - 0x10000);
    }
  };
  for (int iter = 0; iter < 500; iter++) {
    // At most 39 code points of 4 bytes each, 156 bytes in either encoding, so the 256-byte
    // buffers below never run short.
    std::vector<uint32_t> cps(rng() % 40);
    for (auto &v : cps) v = pick();
    // Reference encodings, built independently of the code under test.
    Bytes u16;
    std::string ref8;
    for (uint32_t v : cps) {
      if (v < 0x80) {
        ref8 += (char)v;
      } else if (v < 0x800) {
        ref8 += (char)(0xC0 | (v >> 6));
        ref8 += (char)(0x80 | (v & 0x3F));
      } else if (v < 0x10000) {
        ref8 += (char)(0xE0 | (v >> 12));
        ref8 += (char)(0x80 | ((v >> 6) & 0x3F));
        ref8 += (char)(0x80 | (v & 0x3F));
      } else {
        ref8 += (char)(0xF0 | (v >> 18));
        ref8 += (char)(0x80 | ((v >> 12) & 0x3F));
        ref8 += (char)(0x80 | ((v >> 6) & 0x3F));
        ref8 += (char)(0x80 | (v & 0x3F));
      }
      auto unit = [&](uint32_t u) {
        u16.push_back((uint8_t)u);
        u16.push_back((uint8_t)(u >> 8));
      };
      if (v < 0x10000) {
        unit(v);
      } else {
        // U+1F600 less 0x10000 is 0xF600. Its upper bits 0x3D give D83D, and its lower ten bits
        // 0x200 give DE00.
        unit(0xD800 + ((v - 0x10000) >> 10));
        unit(0xDC00 + ((v - 0x10000) & 0x3FF));
      }
    }
    char u8[256];
    int len = vhb_utf16_to_utf8(u16.data(), u16.size(), u8, sizeof u8);
    ASSERT_GE(len, 0);
    // Building the string from the bare pointer stops at the first NUL, so this also proves the
    // terminator is in the right place.
    ASSERT_EQ(std::string(u8), ref8);
    ASSERT_EQ(ref8.size(), (size_t)len);
    uint8_t back[256];
    size_t n = 0;
    ASSERT_EQ(vhb_utf8_to_utf16le(u8, back, sizeof back, &n), 0);
    ASSERT_EQ(Bytes(back, back + n), u16);
  }
}
