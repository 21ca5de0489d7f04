// The library's lazy initialisation of the session record, in an executable
// of its own: the one test here makes the process's first library call, in
// any order, with any filter and under an emulator that cannot re-execute
// the binary (which a death test would need).
#include <gtest/gtest.h>

#include <cstring>

#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

TEST(LibraryState, FirstCallZeroFillsTheRecord) {
  // Before any call the record is as the loader left it.
  EXPECT_EQ(g_s.timeout_ms, 0);
  EXPECT_EQ(vhsmb1c_last_code(), 0);
  EXPECT_EQ(vhsmb1c_last_status(), 0u);
  EXPECT_STREQ(vhsmb1c_last_error(), "");
  EXPECT_EQ(g_s.timeout_ms, 30000);
  // Each call marks when it began (a call's deadline counts from there).
  EXPECT_GT(g_s.call_start_ms, 0);
  // Every other byte of the record is still zero.
  vhb_sess copy;
  std::memcpy(static_cast<void *>(&copy), &g_s, sizeof copy);
  copy.timeout_ms = 0;
  copy.call_start_ms = 0;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&copy);
  size_t nonzero = 0;
  for (size_t i = 0; i < sizeof copy; i++) nonzero += b[i] != 0;
  EXPECT_EQ(nonzero, 0u);
  // A second query initialises nothing again.
  g_s.port = 1234;
  EXPECT_EQ(vhsmb1c_last_code(), 0);
  EXPECT_EQ(g_s.port, 1234);
  EXPECT_EQ(g_s.timeout_ms, 30000);
  g_s.port = 0;
}

}  // namespace
