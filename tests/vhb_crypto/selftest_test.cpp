/* The built-in known-answer self-test passes on a correct build and is
 * repeatable (it keeps no state between runs), also from several threads at
 * once. */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vhb_crypto/vhb_crypto.h"

TEST(CryptoSelftest, PassesOnCorrectBuild) {
  EXPECT_EQ(vhb_selftest_run(), 0);
  EXPECT_EQ(vhb_selftest_run(), 0);
}

TEST(CryptoSelftestThreads, FourThreadsAtOnceAllPass) {
  constexpr int kThreads = 4, kRuns = 50;
  std::vector<int> failed(kThreads, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&failed, t] {
      for (int i = 0; i < kRuns; i++)
        if (vhb_selftest_run() != 0) failed[t]++;
    });
  for (std::thread &t : ts) t.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failed[t], 0) << "thread " << t;
}
