/* The built-in known-answer self-test passes on a correct build and is
 * repeatable (it keeps no state between runs). */
#include <gtest/gtest.h>

#include "vhb_crypto/vhb_crypto.h"

TEST(CryptoSelftest, PassesOnCorrectBuild) {
  EXPECT_EQ(vhb_selftest_run(), 0);
  EXPECT_EQ(vhb_selftest_run(), 0);
}
