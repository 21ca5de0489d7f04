// ASCII case folding and the single-star backtracking wildcard matcher.
#include <gtest/gtest.h>

#include <string>

#include "vhb_util/vhb_util.h"

TEST(Casecmp, Cases) {
  EXPECT_EQ(vhb_casecmp("ABC", "abc"), 0);
  EXPECT_EQ(vhb_casecmp("", ""), 0);
  EXPECT_EQ(vhb_casecmp("Film.MKV", "film.mkv"), 0);
  // Only A-Z fold: '@' (0x40) and '[' (0x5B) sit next to the capitals.
  EXPECT_NE(vhb_casecmp("@", "`"), 0);
  EXPECT_NE(vhb_casecmp("[", "{"), 0);
  // U+00C4 vs U+00E4 in UTF-8: C3 84 vs C3 A4, never folded.
  EXPECT_EQ(vhb_casecmp("\xC3\x84", "\xC3\xA4"), 0x84 - 0xA4);
  // Difference of folded, unsigned bytes.
  EXPECT_EQ(vhb_casecmp("abd", "ABC"), 'd' - 'c');
  EXPECT_EQ(vhb_casecmp("B", "a"), 'b' - 'a');
  EXPECT_EQ(vhb_casecmp("ab", "abc"), -'c');
  EXPECT_EQ(vhb_casecmp("\xFF", "a"), 0xFF - 'a');
}

TEST(Glob, Cases) {
  struct Case {
    const char *pat, *name;
    int want;
  };
  const Case cases[] = {
      {"*.mkv", "Film.MKV", 1},
      {"*.mkv", "Film.mkv.part", 0},
      {"*.mkv", ".mkv", 1},
      {"a?c", "abc", 1},
      {"a?c", "ac", 0},
      {"a?c", "abbc", 0},
      {"*", "", 1},
      {"**", "", 1},
      {"", "", 1},
      {"", "a", 0},
      {"?", "", 0},
      {"a*", "", 0},
      {"*", "anything at all", 1},
      {"a*b*c", "aXbYbZc", 1},
      {"a*b*c", "aXbYbZ", 0},
      {"a**b", "ab", 1},
      {"*a", "aaab", 0},
      {"*ab", "aab", 1},
      {"ABC", "abc", 1},
      {"?\xC3\xA4", "x\xC3\x84", 0},
      {"*?", "", 0},
      {"*?*", "x", 1},
      {"*.*", "README", 0},
      {"*.*", "a.b", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "'" << c.pat << "' vs '" << c.name << "'");
    EXPECT_EQ(vhb_glob_match(c.pat, c.name), c.want);
  }
}

TEST(Glob, ManyStarsStayPolynomial) {
  // Exponential backtracking would never finish this; the single remembered
  // star keeps it to pattern length times name length.
  std::string pat;
  for (int i = 0; i < 300; i++) pat += "*a";
  pat += "*b";
  const std::string miss(20000, 'a');
  EXPECT_EQ(vhb_glob_match(pat.c_str(), miss.c_str()), 0);
  EXPECT_EQ(vhb_glob_match(pat.c_str(), (miss + "b").c_str()), 1);
}
