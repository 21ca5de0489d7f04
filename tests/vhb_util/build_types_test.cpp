// The build's 64-bit file offsets and times: 32-bit glibc targets default to
// 32 bits, which cannot reach past 2 GiB in a file or past January 2038.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <ctime>

namespace {

TEST(Build, FileOffsetsAndTimesAreSixtyFourBits) {
  EXPECT_EQ(sizeof(off_t), 8u);
#if !defined(__ANDROID__)
  EXPECT_EQ(sizeof(time_t), 8u);  // Android's 32-bit ABI keeps 32 bits
#endif
}

}  // namespace
