/* Built against a copy of the crypto sources with one primitive deliberately
 * broken (VHB_TEST_BREAK_*): the self-test must fail and name the first vector
 * that uses the broken primitive (VHB_EXPECT_SELFTEST). */
#include <gtest/gtest.h>

#include "vhb_crypto/vhb_crypto.h"

#ifndef VHB_EXPECT_SELFTEST
#error "VHB_EXPECT_SELFTEST must name the expected self-test result"
#endif

TEST(CryptoSelftestBroken, NamesFirstFailingVector) {
  EXPECT_EQ(vhb_selftest_run(), VHB_EXPECT_SELFTEST);
  EXPECT_EQ(vhb_selftest_run(), VHB_EXPECT_SELFTEST) << "a second run must give the same answer";
}
