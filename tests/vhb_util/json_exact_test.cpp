// The exact writer of the JSON helper: every byte's escape (checked against
// a rule written out here, not the library's table), and compact rewriting
// of parsed values with those escapes, numbers kept, depth bounded.
#include <gtest/gtest.h>

#include <rapidjson/stringbuffer.h>

#include <string>

#include "vhb_util/vhb_json.h"

namespace {

// The text is copied out by b.n before the free, so a NUL inside it survives. The fallback to ""
// covers a buffer that never allocated, since a std::string must not be built from a null pointer.
std::string escaped(const std::string &s) {
  vhb_buf b{};
  vhb_json_escape(&b, s.data(), s.size());
  std::string out(b.p ? b.p : "", b.n);
  vhb_buf_free(&b);
  return out;
}

// Parses the text and writes the value back through the exact writer. A parse failure is recorded
// but does not stop the helper. The writer's result reaches the caller only through rc, so a case
// that expects a refusal has to pass it.
std::string rewritten(const std::string &text, int *rc = nullptr) {
  vhb_jdoc d;
  EXPECT_EQ(vhb_json_parse(&d, text.data(), text.size()), 0) << text;
  vhb_buf b{};
  const int r = vhb_json_write(&b, &d);
  if (rc) *rc = r;
  std::string out(b.p ? b.p : "", b.n);
  vhb_buf_free(&b);
  return out;
}

TEST(JsonExact, EveryByte) {
  for (int c = 0; c < 256; c++) {
    std::string want;
    switch (c) {
      case '\t':
        want = "\\t";
        break;
      case '\n':
        want = "\\n";
        break;
      case '\r':
        want = "\\r";
        break;
      case '"':
        want = "\\\"";
        break;
      case '\\':
        want = "\\\\";
        break;
      default:
        if (c < 0x20) {
          char u[8];
          snprintf(u, sizeof u, "\\u%04x", c);
          want = u;
        } else {
          // Bytes from 0x80 up are expected unchanged even though one alone is not valid UTF-8.
          want = std::string(1, (char)c);
        }
    }
    EXPECT_EQ(escaped(std::string(1, (char)c)), want) << c;
  }
  EXPECT_EQ(escaped(std::string("a\0b", 3)), "a\\u0000b") << "the length counts, not a NUL";
  EXPECT_EQ(escaped("x/y é 日 😀 \x7f"), "x/y é 日 😀 \x7f");
  EXPECT_EQ(escaped("\x08\x0c\x1f"), "\\u0008\\u000c\\u001f") << "no \\b, \\f or capitals";
  EXPECT_EQ(escaped(""), "");
}

// The content handler's style is RapidJSON's Writer, byte for byte: every
// byte alone, and strings with quotes, backslashes, controls, non-ASCII and
// bytes that are no UTF-8 (which the writer passes on as they are).
TEST(JsonExact, TheRapidStyleIsRapidJsonsWriter) {
  // String() writes the surrounding quotes too, so both lambdas return a complete JSON string.
  auto rapid = [](const std::string &s) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    return std::string(sb.GetString(), sb.GetSize());
  };
  auto ours = [](const std::string &s) {
    vhb_buf b{};
    vhb_json_string(&b, s.data(), s.size(), VHB_JSON_RAPID);
    std::string out(b.p ? b.p : "", b.n);
    vhb_buf_free(&b);
    return out;
  };
  for (int c = 0; c < 256; c++) {
    const std::string one(1, (char)c);
    EXPECT_EQ(ours(one), rapid(one)) << c;
  }
  const std::string cases[] = {
      "",
      "plain.mkv",
      "q\"uo\"te",
      "back\\slash\\",
      std::string("nul\0in", 6),
      "\b\f\n\r\t\x01\x1a\x1f\x7f",
      "é日😀 x/y",
      "\\u00e9 \\\" \\n",
      "\xc3\x28 \xed\xa0\x80 \xf0\x9f \xff",
  };
  for (const std::string &s : cases) EXPECT_EQ(ours(s), rapid(s)) << s;
  EXPECT_EQ(ours("\x08\x0c\x1a"), "\"\\b\\f\\u001A\"") << "not the exact form";
}

TEST(JsonExact, RewritesParsedValues) {
  EXPECT_EQ(rewritten(" { \"a\" : [ 1 , -2 , 18446744073709551615 , true , false , null ] ,"
                      " \"b\\/\\b\" : \"\\u00e9\\f\" , \"c\" : { } , \"d\" : [ ] } "),
            "{\"a\":[1,-2,18446744073709551615,true,false,null],\"b/\\u0008\":\"é\\u000c\","
            "\"c\":{},\"d\":[]}");
  EXPECT_EQ(rewritten("9223372036854775807"), "9223372036854775807");
  EXPECT_EQ(rewritten("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(rewritten("1.5"), "1.5");
  // The surrogate pair comes back as one four-byte UTF-8 character.
  EXPECT_EQ(rewritten("\"\\ud83d\\ude00\""), "\"😀\"");

  // One array too many for the writer, yet rewritten() still expects the parse to succeed, so the
  // bound tested is the writer's. Dropping one bracket from each string leaves exactly
  // VHB_JSON_MAX_DEPTH arrays.
  std::string deep(VHB_JSON_MAX_DEPTH + 1, '['), close(VHB_JSON_MAX_DEPTH + 1, ']');
  int rc = 0;
  rewritten(deep + close, &rc);
  EXPECT_EQ(rc, -1) << "deeper than the bound";
  rewritten(deep.substr(1) + close.substr(1), &rc);
  EXPECT_EQ(rc, 0) << "at the bound";
  EXPECT_EQ(vhb_json_write(nullptr, nullptr), -1);
}

}  // namespace
