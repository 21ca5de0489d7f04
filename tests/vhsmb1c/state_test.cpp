// Library state through the public interface: lazy initialisation of the
// session record, version and error texts, the last-reply queries, the kept
// text and the exported self-test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

// Runs in a freshly started copy of the test binary ("threadsafe" death-test
// style re-executes it), so nothing else has touched the library yet.
void first_use_in_fresh_process() {
  bool ok = vhsmb1c_last_code() == 0 && vhsmb1c_last_status() == 0 &&
            std::strcmp(vhsmb1c_last_error(), "") == 0 && g_s.timeout_ms == 30000;
  // Every other byte of the record is still zero.
  vhb_sess copy;
  std::memcpy(&copy, &g_s, sizeof copy);
  copy.timeout_ms = 0;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&copy);
  for (size_t i = 0; i < sizeof copy; i++) ok = ok && b[i] == 0;
  // A second query changes nothing.
  g_s.port = 1234;
  ok = ok && vhsmb1c_last_code() == 0 && g_s.port == 1234 && g_s.timeout_ms == 30000;
  std::_Exit(ok ? 0 : 1);
}

TEST(LibraryState, FirstCallZeroFillsTheRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_use_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

TEST(LibraryState, VersionAndErrorTexts) {
  EXPECT_STREQ(vhsmb1c_version(), "1.0.1");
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

TEST(LibraryState, SelftestPassesOnThisBuild) {
  EXPECT_EQ(vhsmb1c_selftest(), VHSMB1C_OK);
  EXPECT_STREQ(vhsmb1c_status_name(0xC000006Du), "LOGON_FAILURE");
}

}  // namespace
