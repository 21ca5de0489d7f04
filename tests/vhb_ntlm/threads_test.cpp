// The random source and the pinned client challenge from several threads at
// once: draws never repeat, and a challenge pinned while others draw is
// taken whole, never half of the old value and half of the new.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "vhb_ntlm/vhb_ntlm.h"

namespace {

constexpr int kThreads = 4;

TEST(NtlmRandomThreads, DrawsFromSeveralThreadsNeverRepeat) {
  constexpr int kDraws = 2000;
  std::vector<std::vector<std::array<uint8_t, 16>>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&got, t] {
      got[t].resize(kDraws);
      for (auto &d : got[t]) vhb_random_bytes(d.data(), d.size());
    });
  for (std::thread &t : ts) t.join();
  std::set<std::array<uint8_t, 16>> all;
  for (const auto &v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), (size_t)kThreads * kDraws);
}

TEST(NtlmRandomThreads, APinnedChallengeIsTakenWhole) {
  const uint8_t a[8] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  const uint8_t b[8] = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  vhb_ntlm_test_fix_client_challenge(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); i++) {
        uint8_t cc[8];
        vhb_ntlm_client_challenge(cc);
        if (memcmp(cc, a, 8) != 0 && memcmp(cc, b, 8) != 0) torn++;
      }
    });
  for (int i = 0; i < 20000; i++) vhb_ntlm_test_fix_client_challenge(i % 2 ? a : b);
  stop = true;
  for (std::thread &t : ts) t.join();
  vhb_ntlm_test_fix_client_challenge(nullptr);
  EXPECT_EQ(torn.load(), 0);
  uint8_t x[8], y[8];
  vhb_ntlm_client_challenge(x);
  vhb_ntlm_client_challenge(y);
  EXPECT_NE(memcmp(x, y, 8), 0) << "unpinned, the challenge is random again";
}

}  // namespace
