// Base64: padded standard output, the lenient decoder's skip and refuse
// rules, appending to existing content, and a round trip over random lengths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "vhb_util/vhb_util.h"

namespace {
// Two helpers turn the C results into std::string: enc frees the text the encoder allocated, and
// dec decodes into a buffer of its own and frees it whatever the result. The table tests go
// through these helpers, the buffer tests call the decoder directly so that existing content and
// failed growth stay visible, and the last test feeds the encoder's output back to the decoder.
std::string enc(const std::string &s) {
  char *t = vhb_b64enc(s.data(), s.size());
  EXPECT_NE(t, nullptr);
  std::string r = t ? t : "";
  free(t);
  return r;
}

// 0 and the decoded bytes, or -1.
int dec(const char *s, std::string *out) {
  vhb_buf b{};
  int rc = vhb_b64dec(s, &b);
  // Copied on failure too, so a test can see what a refused text left behind; b.p may still be
  // null when nothing was allocated.
  if (out) *out = b.p ? std::string(b.p, b.n) : std::string();
  vhb_buf_free(&b);
  return rc;
}
}  // namespace

TEST(Base64, Encode) {
  struct Case {
    std::string in, out;
  };
  // 0xFB 0xFF splits into the six-bit values 62, 63 and 60, hence "+/8" and one pad, so both
  // characters outside letters and digits are reached.
  const Case cases[] = {
      {"", ""},
      {"\xFF", "/w=="},
      {"\xFB\xFF", "+/8="},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case &c : cases) EXPECT_EQ(enc(c.in), c.out) << c.out;
}

TEST(Base64, Decode) {
  struct Case {
    const char *in;
    int rc;
    std::string out;
  };
  // A lone "Q" carries six bits, less than a byte, so it decodes to nothing yet succeeds. Space,
  // CR, LF and = are skipped wherever they stand; a tab is refused.
  const Case cases[] = {
      {"", 0, ""},
      {"/w==", 0, "\xFF"},
      {"/w", 0, "\xFF"},
      {"_w", 0, "\xFF"},
      {"-_8", 0, "\xFB\xFF"},
      {"+/8=", 0, "\xFB\xFF"},
      {"QQ", 0, "A"},
      {"Q", 0, ""},
      {"Zm9v\r\nYmFy\n", 0, "foobar"},
      {" Z m 9 v ", 0, "foo"},
      {"==Zm=9v==", 0, "foo"},
      {"Zm9v\tYmFy", -1, ""},
      {"Zm9v.", -1, ""},
      {"Zm9v\x80", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(dec(c.in, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
    } else {
      EXPECT_EQ(out, "") << "a refused text appended bytes";
    }
  }
  EXPECT_EQ(dec(nullptr, nullptr), -1);
}

TEST(Base64, DecodeAppends) {
  vhb_buf b{};
  vhb_buf_str(&b, "head:");
  ASSERT_EQ(vhb_b64dec("Zm9v", &b), 0);
  ASSERT_EQ(vhb_b64dec("YmFy", &b), 0);
  EXPECT_EQ(std::string(b.p, b.n), "head:foobar");
  EXPECT_EQ(b.p[b.n], '\0');
  vhb_buf_free(&b);
}

TEST(Base64, DecodeIntoFailedBufferFails) {
  vhb_buf b{};
  vhb_buf_str(&b, "x");
  vhb_buf_test_fail_next_alloc();
  // 404 bytes do not fit the first 256-byte block, so this append has to grow and meets the armed
  // failure.
  vhb_buf_put(&b, std::string(400, 'y').data(), 400);
  ASSERT_EQ(b.oom, 1);
  EXPECT_EQ(vhb_b64dec("Zm9v", &b), -1);
  EXPECT_STREQ(b.p, "x");
  vhb_buf_free(&b);
  // Growth failing during the decode itself.
  vhb_buf c{};
  std::string big(2000, 'A');
  vhb_buf_test_fail_next_alloc();
  EXPECT_EQ(vhb_b64dec(big.c_str(), &c), -1);
  EXPECT_EQ(c.oom, 1);
  vhb_buf_free(&c);
}

TEST(Base64, RoundTripWithLineBreaks) {
  std::mt19937 rng(777);
  for (size_t len = 0; len <= 300; len++) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (char &ch : data) ch = (char)(rng() & 0xFF);
    std::string t = enc(data);
    // Rounds up to whole groups of three: length 4 gives 6 / 3 * 4 = 8 characters.
    ASSERT_EQ(t.size(), (len + 2) / 3 * 4);
    ASSERT_EQ(t.find_first_of("\r\n"), std::string::npos);
    std::string out;
    ASSERT_EQ(dec(t.c_str(), &out), 0);
    ASSERT_EQ(out, data);
    // The same text wrapped every 76 characters, as MIME bodies are.
    std::string wrapped;
    for (size_t i = 0; i < t.size(); i += 76) wrapped += t.substr(i, 76) + "\r\n";
    ASSERT_EQ(dec(wrapped.c_str(), &out), 0);
    ASSERT_EQ(out, data);
  }
}
