// Trace switches: looked up at every call, one line each, newline added only
// when the format lacks one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vhb_util/vhb_util.h"

namespace {
std::string run(void (*f)()) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(Trace, FollowsEnvironmentAtEachCall) {
  unsetenv("VHSMB1C_TRACE");
  unsetenv("VHSMB1C_DBG");
  EXPECT_EQ(vhb_trace_on(), 0);
  EXPECT_EQ(run([] { vhb_trace("[neg] idx=%d\n", 0); }), "");
  EXPECT_EQ(run([] { vhb_dbg("[find] %s\n", "x"); }), "");

  setenv("VHSMB1C_TRACE", "", 1);  // present counts, whatever the value
  EXPECT_EQ(vhb_trace_on(), 1);
  EXPECT_EQ(run([] { vhb_trace("[neg] idx=%d sec=0x%02x\n", 3, 0x0f); }), "[neg] idx=3 sec=0x0f\n");
  EXPECT_EQ(run([] { vhb_trace("[ss] uid=%u", 7u); }), "[ss] uid=7\n");
  EXPECT_EQ(run([] { vhb_trace("%s", ""); }), "\n");
  EXPECT_EQ(run([] { vhb_dbg("[find] %s\n", "x"); }), "") << "DBG follows its own variable";

  setenv("VHSMB1C_DBG", "1", 1);
  unsetenv("VHSMB1C_TRACE");
  EXPECT_EQ(run([] { vhb_trace("[neg]\n"); }), "");
  EXPECT_EQ(run([] { vhb_dbg("[find] %s", "x"); }), "[find] x\n");
  unsetenv("VHSMB1C_DBG");
  EXPECT_EQ(run([] { vhb_dbg("[find]\n"); }), "");
}
