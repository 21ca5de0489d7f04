// The NTLMv2 time stamp as built where time_t has 32 bits (the clock source
// compiled again without the 64-bit definitions, on 32-bit glibc targets):
// it reads the kernel's 64-bit clock and gives the same seconds as time().
#include <gtest/gtest.h>

#include <ctime>

#include "vhb_net/vhb_net.h"

namespace {

TEST(ClockTime32, StampIsTheWallClockInSeconds) {
  const long long before = static_cast<long long>(time(nullptr));
  const long long now = vhb_unix_now();
  const long long after = static_cast<long long>(time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
