// Path normalisation: separators, refused components with their exact
// messages, the four size limits at their boundaries, and the output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vhb_util/vhb_util.h"

namespace {
std::string comp(size_t n, char c = 'a') {
  return std::string(n, c);
}

std::string join(size_t count, const std::string &part) {
  std::string s;
  // The separator goes before each part but the first, so the result has count - 1 of them and
  // none at either end.
  for (size_t i = 0; i < count; i++) s += (i ? "/" : "") + part;
  return s;
}
}  // namespace

TEST(Vpath, AcceptedInputs) {
  struct Case {
    const char *label;
    std::string in;
    std::string want;
  };
  // The longest component that is still accepted.
  const std::string c255 = comp(255);
  // 255 + 255 + 255 + 254 + 1 bytes and 4 separators: exactly 1024.
  const std::string p1024 = c255 + "/" + c255 + "/" + c255 + "/" + comp(254, 'b') + "/c";
  const Case cases[] = {
      {"empty", "", ""},
      {"only separators", "/\\//", ""},
      {"mixed separators", "/a//b\\c/", "a/b/c"},
      {"leading dot", ".hidden", ".hidden"},
      {"dots inside", "a.b/..c/x..y", "a.b/..c/x..y"},
      {"UTF-8 beyond ASCII passes", "caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80",
       "caf\xC3\xA9/\xE6\x97\xA5/\xF0\x9F\x98\x80"},
      {"255-byte component", c255, c255},
      {"64 components", join(64, "d"), join(64, "d")},
      {"1024-byte path", p1024, p1024},
      {"1024 bytes after collapsing separators", "\\\\" + p1024 + "//", p1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    char out[VHB_PATH_MAX + 2];
    ASSERT_EQ(vhb_vpath(c.in.c_str(), out, sizeof out), 0) << vhb_error();
    EXPECT_EQ(std::string(out), c.want);
  }
  // Guards the table itself: if the pieces of p1024 change, its rows would no longer sit on the
  // limit and would pass without testing it.
  ASSERT_EQ(p1024.size(), 1024u);
}

TEST(Vpath, NullNameIsRoot) {
  // One byte is all the root needs, and the 'x' proves that the NUL was really written.
  char out[1] = {'x'};
  ASSERT_EQ(vhb_vpath(nullptr, out, 1), 0);
  EXPECT_EQ(out[0], '\0');
}

TEST(Vpath, RefusedInputs) {
  struct Case {
    const char *label;
    std::string in;
    int code;
    const char *msg;
  };
  const std::string c255 = comp(255);
  const std::string p1025 = join(4, c255) + "/c";  // 1020 + 4 + 1 = 1025
  // Each message is compared exactly, so a row also fixes which rule answers first. "a/..." is
  // refused for its trailing dot and not as "..", and the 2049-byte name starting with ".." is
  // refused for its raw length before its components are looked at. The control byte is written as
  // \001 because \x01c would be read as the single byte 0x1C.
  const Case cases[] = {
      {"single dot", "a/./b", VHSMB1C_E_ARG, "\".\" is not a valid name component"},
      {"two dots", "a/../b", VHSMB1C_E_ARG, "\"..\" is not a valid name component"},
      {"only a dot", ".", VHSMB1C_E_ARG, "\".\" is not a valid name component"},
      {"three dots", "a/...", VHSMB1C_E_ARG, "name component ends in a dot or a space"},
      {"trailing dot", "a.", VHSMB1C_E_ARG, "name component ends in a dot or a space"},
      {"trailing space", "x/b ", VHSMB1C_E_ARG, "name component ends in a dot or a space"},
      {"256-byte component", comp(256), VHSMB1C_E_ARG, "name component longer than 255 bytes"},
      {"control byte", "a/b\001c", VHSMB1C_E_ARG, "control byte in a name component"},
      {"tab", "a\tb", VHSMB1C_E_ARG, "control byte in a name component"},
      {"DEL", "a\x7F", VHSMB1C_E_ARG, "control byte in a name component"},
      {"65 components", join(65, "d"), VHSMB1C_E_ARG, "deeper than 64 components"},
      {"1025-byte path", p1025, VHSMB1C_E_ARG, "path longer than 1024 bytes"},
      {"2049 bytes of separators", std::string(2049, '/'), VHSMB1C_E_ARG,
       "name longer than 2048 bytes"},
      {"2049 bytes starting with ..", ".." + std::string(2047, '/'), VHSMB1C_E_ARG,
       "name longer than 2048 bytes"},
      // Bytes that are not UTF-8 name nothing.
      {"not UTF-8", "a/\xFF\xFE", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      {"a lone continuation byte", "\x80x", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      {"an overlong slash", "a\xC0\xAF..", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      {"an overlong NUL", "a\xC0\x80", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      {"a surrogate", "\xED\xA0\x80", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      {"a sequence cut short", "x/\xE6\x97", VHSMB1C_E_ARG, "name is not valid UTF-8"},
      // Rule order: length before control byte before trailing dot.
      {"long and ends in dot", comp(256) + ".", VHSMB1C_E_ARG,
       "name component longer than 255 bytes"},
      {"control byte and trailing space", "a\x01 ", VHSMB1C_E_ARG,
       "control byte in a name component"},
      {"depth before length", join(65, "d"), VHSMB1C_E_ARG, "deeper than 64 components"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    char out[VHB_PATH_MAX + 2];
    // Fills the whole buffer so that the loop below can tell whether a refused name left any part
    // of a result behind.
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(vhb_vpath(c.in.c_str(), out, sizeof out), c.code);
    EXPECT_STREQ(vhb_error(), c.msg);
    for (char ch : out) ASSERT_EQ(ch, 'Z') << "output touched";
  }
}

TEST(Vpath, SeparatorsDoNotCountTowardDepthOrLength) {
  // 2048 bytes of input that normalise to 64 one-byte components.
  std::string in;
  // Each round adds five bytes, four separators and one letter, so 64 rounds make 320 bytes and
  // the padding supplies the other 1728. Counting raw separators would break the depth limit, and
  // counting raw bytes the path limit.
  for (int i = 0; i < 64; i++) in += "//\\/d";
  in += std::string(2048 - in.size(), '/');
  ASSERT_EQ(in.size(), 2048u);
  char out[VHB_PATH_MAX + 2];
  ASSERT_EQ(vhb_vpath(in.c_str(), out, sizeof out), 0) << vhb_error();
  EXPECT_EQ(std::string(out), join(64, "d"));
}

TEST(Vpath, OutputCapacity) {
  const char *in = "/share/dir/file.mkv";  // normalises to 18 bytes
  const size_t len = 18;
  char out[64];
  memset(out, 'Z', sizeof out);
  // 18 bytes hold the text but not its NUL, so the message asks for 19.
  EXPECT_EQ(vhb_vpath(in, out, len), VHSMB1C_E_BUFFER);
  EXPECT_STREQ(vhb_error(), "the name needs 19 bytes");
  EXPECT_EQ(out[0], 'Z');
  // A null output is reported as missing room whatever capacity is claimed, which lets a caller
  // learn the size needed.
  EXPECT_EQ(vhb_vpath(in, nullptr, 64), VHSMB1C_E_BUFFER);
  EXPECT_STREQ(vhb_error(), "the name needs 19 bytes");
  // Even the root, an empty result, needs the byte for its NUL.
  EXPECT_EQ(vhb_vpath("", out, 0), VHSMB1C_E_BUFFER);
  EXPECT_STREQ(vhb_error(), "the name needs 1 bytes");
  EXPECT_EQ(out[0], 'Z');
  ASSERT_EQ(vhb_vpath(in, out, len + 1), 0);
  EXPECT_STREQ(out, "share/dir/file.mkv");
  // The text fills out[0] to out[17] and the NUL is out[18], so out[19] must still hold the fill.
  EXPECT_EQ(out[len + 1], 'Z');  // nothing written past the NUL
}
