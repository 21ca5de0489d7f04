// Library state through the public interface: version and error texts, the
// last-reply queries, the kept text and the exported self-test (the lazy
// initialisation is tested in tests/first_use, in a process of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

TEST(LibraryState, VersionAndErrorTexts) {
  // The project's version in CMakeLists.txt, the one the library's file
  // name carries (tests/install compares the installed names).
  EXPECT_STREQ(vhsmb1c_version(), VHB_PROJECT_VERSION);
  unsigned major = 0, minor = 0, patch = 0;
  char rest = 0;
  EXPECT_EQ(std::sscanf(vhsmb1c_version(), "%u.%u.%u%c", &major, &minor, &patch, &rest), 3);
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {0, "ok"},
      {-1, "network error"},
      {-3, "authentication error"},
      {-9, "buffer too small"},
      {-11, "out of memory"},
      {-12, "unknown error"},
      {1, "unknown error"},
      {5, "unknown error"},
      {-2147483647 - 1, "unknown error"},
  };
  for (const auto &c : cases) EXPECT_STREQ(vhsmb1c_strerror(c.code), c.text) << c.code;
}

TEST(LibraryState, LastErrorIsTheThreadText) {
  EXPECT_EQ(vhb_fail(VHSMB1C_E_ARG, "url: bad port"), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "url: bad port");
}

TEST(LibraryState, LastCodeAndStatusReadTheRecord) {
  vhsmb1c_last_code();
  g_s.last_code = VHSMB1C_E_AUTH;
  g_s.last_status = 0xC000006Du;
  EXPECT_EQ(vhsmb1c_last_code(), VHSMB1C_E_AUTH);
  EXPECT_EQ(vhsmb1c_last_status(), 0xC000006Du);
  g_s.last_code = 0;
  g_s.last_status = 0;
}

TEST(LibraryState, KeepHoldsOneTextAtATime) {
  char *a = strdup("{\"a\":1}");
  EXPECT_EQ(vhb_keep(a), a);
  char *b = strdup("{\"b\":2}");
  EXPECT_EQ(vhb_keep(b), b);  // releases a (the sanitizer build catches a leak)
  EXPECT_STREQ(vhb_keep(nullptr), "");
}

TEST(LibraryState, FakeTreeWarningsAndWhereATreeIsRefused) {
  const char *tree = R"({"shares":[{"name":"S","root":[{"name":"a","sise":5}]}]})";
  ASSERT_EQ(vhsmb1c_use_fake(tree), 0) << vhsmb1c_last_error();
  const std::string want = "unknown key \"sise\" in S/a, ignored\n";
  EXPECT_EQ(vhsmb1c_fake_warnings(nullptr, 0), want.size());
  char all[128], cut[8];
  EXPECT_EQ(vhsmb1c_fake_warnings(all, sizeof all), want.size());
  EXPECT_EQ(all, want);
  EXPECT_EQ(vhsmb1c_fake_warnings(cut, sizeof cut), want.size());
  EXPECT_EQ(std::string(cut), want.substr(0, 7));
  // A refused tree has no warnings; its error text says where it fails.
  EXPECT_EQ(vhsmb1c_use_fake("{\"shares\":[\n  {\"name\":}]}"), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(),
               "fake tree JSON is invalid: line 2, column 11 (byte 22): Invalid value.");
  EXPECT_EQ(vhsmb1c_fake_warnings(all, sizeof all), 0u);
  EXPECT_STREQ(all, "");
  ASSERT_EQ(vhsmb1c_use_fake(R"({"shares":[{"name":"S"}]})"), 0);
  EXPECT_EQ(vhsmb1c_fake_warnings(all, sizeof all), 0u);
}

TEST(LibraryState, SelftestPassesOnThisBuild) {
  EXPECT_EQ(vhsmb1c_selftest(), VHSMB1C_OK);
  EXPECT_STREQ(vhsmb1c_status_name(0xC000006Du), "LOGON_FAILURE");
}

}  // namespace
