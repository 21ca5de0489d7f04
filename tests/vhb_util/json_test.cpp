// The JSON helper: strict iterative parsing, first-key-wins lookup, integer
// detection, type-checked reads, compact output into a vhb_buf, and the
// wiping allocator documents are parsed with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "vhb_util/vhb_json.h"

namespace {
// Texts are parsed into a vhb_jdoc, then read through the lookup and typed getters or replayed
// into the compact writer, whose output lands in a vhb_buf. Lookups return pointers into the
// document, so it has to outlive them, and getters are handed a lookup's result directly, with a
// null result counting as a failed read. The last two tests exercise the allocator, first by
// direct calls and then through a document big enough to make the parser grow.
int parse(vhb_jdoc *d, const std::string &s) {
  return vhb_json_parse(d, s.data(), s.size());
}
}  // namespace

TEST(Json, StrictParse) {
  struct Case {
    const char *label;
    std::string text;
    int rc;
  };
  // Rows with an embedded NUL pass an explicit length, since a plain literal would end at the NUL
  // and hide the bytes after it. ED A0 80 would encode the surrogate U+D800, and C0 80 is a
  // two-byte spelling of NUL; both are refused.
  const Case cases[] = {
      {"object", "{\"a\":[1,2,{\"b\":null}],\"c\":\"x\"}", 0},
      {"scalar root", "42", 0},
      {"surrounding whitespace", " \t\r\n[1] \n", 0},
      {"valid UTF-8 string", "\"caf\xC3\xA9\"", 0},
      {"empty text", "", -1},
      {"only whitespace", "   ", -1},
      {"line comment", "// c\n{}", -1},
      {"block comment", "{/* c */}", -1},
      {"trailing comma in array", "[1,2,]", -1},
      {"trailing comma in object", "{\"a\":1,}", -1},
      {"garbage after root", "{} x", -1},
      {"second root", "[1] [2]", -1},
      {"NUL then garbage after root", std::string("{}\0garbage", 10), -1},
      {"NUL after root", std::string("1\0", 2), -1},
      {"invalid UTF-8 byte", "\"\xFF\"", -1},
      {"overlong UTF-8", "\"\xC0\x80\"", -1},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", -1},
      {"truncated UTF-8", "\"\xC3\"", -1},
      {"single quotes", "'a'", -1},
      {"unquoted key", "{a:1}", -1},
      {"NaN", "NaN", -1},
      {"leading zero", "01", -1},
      {"unterminated", "[1,2", -1},
      {"raw control char in string", "\"a\001b\"", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    vhb_jdoc d;
    EXPECT_EQ(parse(&d, c.text), c.rc);
  }
  vhb_jdoc d;
  EXPECT_EQ(vhb_json_parse(&d, nullptr, 0), -1);
  EXPECT_EQ(vhb_json_parse(nullptr, "1", 1), -1);
  // The length bounds the text: what follows is never read.
  EXPECT_EQ(vhb_json_parse(&d, "[1]]]]", 3), 0);
}

TEST(Json, DeepNestingDoesNotRecurse) {
  // Deep enough that one stack frame per level would risk exhausting the stack. The broken text
  // lacks just one closing bracket, so its error shows only after all levels have been opened.
  const size_t depth = 100000;
  std::string s(depth, '[');
  s += std::string(depth, ']');
  vhb_jdoc d;
  ASSERT_EQ(parse(&d, s), 0);
  EXPECT_TRUE(d.IsArray());
  std::string broken(depth, '[');
  broken += std::string(depth - 1, ']');
  vhb_jdoc e;
  EXPECT_EQ(parse(&e, broken), -1);
}

TEST(Json, GetFirstDuplicateWins) {
  vhb_jdoc d;
  ASSERT_EQ(parse(&d, "{\"k\":1,\"k\":2,\"s\":\"v\",\"\":3}"), 0);
  int64_t v = 0;
  // Both values of "k" are in the text; 1 shows that the lookup stops at the first.
  ASSERT_EQ(vhb_json_int64(vhb_json_get(&d, "k"), &v), 0);
  EXPECT_EQ(v, 1);
  // An empty name is a real key, unlike the null name below, which finds nothing.
  ASSERT_EQ(vhb_json_int64(vhb_json_get(&d, ""), &v), 0);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(vhb_json_get(&d, "missing"), nullptr);
  EXPECT_EQ(vhb_json_get(&d, "K"), nullptr);
  EXPECT_EQ(vhb_json_get(&d, nullptr), nullptr);
  EXPECT_EQ(vhb_json_get(nullptr, "k"), nullptr);
  // Not an object: no lookup, no assertion.
  EXPECT_EQ(vhb_json_get(vhb_json_get(&d, "s"), "k"), nullptr);
  // An array root is not searched for a matching object inside it.
  vhb_jdoc a;
  ASSERT_EQ(parse(&a, "[{\"k\":1}]"), 0);
  EXPECT_EQ(vhb_json_get(&a, "k"), nullptr);
}

TEST(Json, IntegerDetection) {
  struct Case {
    const char *text;
    int is_int;
    int fits_int64;
    int64_t value;
  };
  // Three groups: values that fit int64_t; 2^63 to 2^64 - 1, which are integers but cannot be read
  // as int64_t; and the rest, where 2^64 no longer counts as an integer. 1.0 and 1e3 are whole in
  // value but not written as integers.
  const Case cases[] = {
      {"1", 1, 1, 1},
      {"-1", 1, 1, -1},
      {"0", 1, 1, 0},
      {"9223372036854775807", 1, 1, INT64_MAX},
      {"-9223372036854775808", 1, 1, INT64_MIN},
      {"9223372036854775808", 1, 0, 0},
      {"18446744073709551615", 1, 0, 0},
      {"18446744073709551616", 0, 0, 0},
      {"1.0", 0, 0, 0},
      {"1e3", 0, 0, 0},
      {"-0.5", 0, 0, 0},
      {"\"1\"", 0, 0, 0},
      {"true", 0, 0, 0},
      {"null", 0, 0, 0},
      {"[1]", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    vhb_jdoc d;
    ASSERT_EQ(parse(&d, c.text), 0);
    EXPECT_EQ(vhb_json_is_integer(&d), c.is_int);
    // A marker that no row expects, so a failed read that still wrote to v would show.
    int64_t v = 12345;
    EXPECT_EQ(vhb_json_int64(&d, &v), c.fits_int64 ? 0 : -1);
    EXPECT_EQ(v, c.fits_int64 ? c.value : 12345);
  }
  EXPECT_EQ(vhb_json_is_integer(nullptr), 0);
}

TEST(Json, Strings) {
  vhb_jdoc d;
  ASSERT_EQ(parse(&d, "{\"s\":\"a\\u0000b\\u00e9\",\"n\":5}"), 0);
  size_t len = 0;
  const char *s = vhb_json_str(vhb_json_get(&d, "s"), &len);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::string(s, len), std::string("a\0b\xC3\xA9", 5));
  EXPECT_EQ(vhb_json_str(vhb_json_get(&d, "n"), &len), nullptr);
  EXPECT_EQ(vhb_json_str(nullptr, &len), nullptr);
}

TEST(Json, WriterIsCompact) {
  vhb_buf b{};
  // The sink holds a pointer to b, so b must outlive the writer and is freed only after the last
  // use of its text.
  vhb_json_out out{&b};
  vhb_json_writer w(out);
  w.StartObject();
  w.Key("items");
  w.StartArray();
  w.Int64(-7);
  w.Uint64(UINT64_MAX);
  w.Bool(true);
  w.Null();
  w.String("q\"\\\n\x01");
  w.EndArray();
  w.Key("e");
  w.StartObject();
  w.EndObject();
  w.EndObject();
  // True only once the root object has been closed; a missing EndObject would fail here.
  EXPECT_TRUE(w.IsComplete());
  ASSERT_EQ(b.oom, 0);
  EXPECT_EQ(std::string(b.p, b.n),
            "{\"items\":[-7,18446744073709551615,true,null,\"q\\\"\\\\\\n\\u0001\"],\"e\":{}}");
  // The text written is strict JSON that parses back.
  vhb_jdoc d;
  EXPECT_EQ(vhb_json_parse(&d, b.p, b.n), 0);
  vhb_buf_free(&b);
}

TEST(Json, ParsedDocumentWritesBackCompact) {
  vhb_jdoc d;
  ASSERT_EQ(parse(&d, "{ \"a\" : [ 1 , 2 ] ,\n \"b\" : { } }"), 0);
  vhb_buf b{};
  vhb_json_out out{&b};
  vhb_json_writer w(out);
  // Accept replays the document as writer events, so the spaces and line break of the source have
  // no way into the output.
  ASSERT_TRUE(d.Accept(w));
  EXPECT_STREQ(b.p, "{\"a\":[1,2],\"b\":{}}");
  vhb_buf_free(&b);
}

// The wiping allocator under the parser: sizes kept in the block header carry
// every byte across a Realloc, in both directions, and the edge cases follow
// RapidJSON's allocator rules (null for zero bytes, Realloc to zero frees).
TEST(Json, WipingAllocatorKeepsContents) {
  vhb_json_alloc a;
  EXPECT_EQ(a.Malloc(0), nullptr);
  // Adding a block header to SIZE_MAX would wrap to a small size, so the request must fail rather
  // than return a short block.
  EXPECT_EQ(a.Malloc(SIZE_MAX), nullptr);
  vhb_json_alloc::Free(nullptr);
  struct {
    size_t from, to;
  } const cases[] = {{1, 1}, {5, 300}, {300, 5}, {4096, 70000}, {70000, 4096}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    char *p = static_cast<char *>(a.Realloc(nullptr, 0, c.from));
    ASSERT_NE(p, nullptr);
    // The caller's pointer lies behind the header, so the header's size must keep it aligned for
    // any standard type.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u);
    // The pattern repeats only every 256 bytes, so contents moved by a few bytes, such as a
    // header's length, do not match.
    for (size_t i = 0; i < c.from; i++) p[i] = static_cast<char>(i * 7 + 1);
    char *q = static_cast<char *>(a.Realloc(p, c.from, c.to));
    ASSERT_NE(q, nullptr);
    // Only the smaller size survives: for 300 -> 5 just five bytes are compared.
    for (size_t i = 0; i < std::min(c.from, c.to); i++)
      ASSERT_EQ(q[i], static_cast<char>(i * 7 + 1)) << i;
    // An exact-size block: writing all of it is in bounds.
    memset(q, 0, c.to);
    // This also releases the block, so the loop needs no separate Free.
    EXPECT_EQ(a.Realloc(q, c.to, 0), nullptr);
  }
}

// Documents larger than the pool's first chunk and the parse stacks' first
// capacity read back whole: their growth goes through the allocator.
TEST(Json, LargeDocumentsThroughTheWipingAllocator) {
  const std::string big(200000, 'x');
  std::string text = "{\"big\":\"" + big + "\",\"list\":[";
  // The first element goes without a comma, giving "s0","s1" and so on up to "s4999".
  for (int i = 0; i < 5000; i++) text += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  text += "]}";
  vhb_jdoc d;
  ASSERT_EQ(parse(&d, text), 0);
  size_t len = 0;
  const char *s = vhb_json_str(vhb_json_get(&d, "big"), &len);
  ASSERT_NE(s, nullptr);
  // Read after the whole list was parsed, so the growth that followed must have left this string
  // intact.
  EXPECT_EQ(std::string(s, len), big);
  const vhb_jval *list = vhb_json_get(&d, "list");
  ASSERT_TRUE(list && list->IsArray());
  ASSERT_EQ(list->Size(), 5000u);
  EXPECT_STREQ((*list)[4999].GetString(), "s4999");
}
