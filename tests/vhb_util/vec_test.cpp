// The realloc-backed growable array: doubling from 16, overflow refusal that
// keeps the old block.
#include <gtest/gtest.h>

#include "vhb_util/vhb_util.h"

namespace {
struct Rec {
  int a;
  double b;
};
}  // namespace

TEST(Vec, PushGrowsByDoubling) {
  vhb_vec<Rec> v;
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(vhb_vec_push(&v, Rec{i, i * 0.5}), 0);
    size_t want_cap = v.n <= 16 ? 16 : v.n <= 32 ? 32 : v.n <= 64 ? 64 : 128;
    ASSERT_EQ(v.cap, want_cap) << "after " << v.n;
  }
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(v.p[i].a, i);
    EXPECT_EQ(v.p[i].b, i * 0.5);
  }
  vhb_vec_free(&v);
  EXPECT_EQ(v.p, nullptr);
  EXPECT_EQ(v.n, 0u);
  EXPECT_EQ(v.cap, 0u);
}

TEST(Vec, ReserveJumpsToCoveringPowerOfTwo) {
  vhb_vec<int> v;
  ASSERT_EQ(vhb_vec_reserve(&v, 1000), 0);
  EXPECT_EQ(v.cap, 1024u);
  ASSERT_EQ(vhb_vec_reserve(&v, 10), 0);  // never shrinks
  EXPECT_EQ(v.cap, 1024u);
  vhb_vec_free(&v);
}

TEST(Vec, OverflowKeepsOldBlock) {
  vhb_vec<Rec> v;
  ASSERT_EQ(vhb_vec_push(&v, Rec{7, 1.0}), 0);
  Rec *old = v.p;
  // Element count times size would overflow size_t.
  EXPECT_EQ(vhb_vec_reserve(&v, SIZE_MAX / sizeof(Rec) + 1), -1);
  // Doubling itself would overflow.
  EXPECT_EQ(vhb_vec_reserve(&v, SIZE_MAX), -1);
  EXPECT_EQ(v.p, old);
  EXPECT_EQ(v.cap, 16u);
  EXPECT_EQ(v.n, 1u);
  EXPECT_EQ(v.p[0].a, 7);
  vhb_vec_free(&v);
  void *p = nullptr;
  size_t cap = 0;
  EXPECT_EQ(vhb_vec_grow_raw(&p, &cap, 1, 0), -1);  // zero-sized elements
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cap, 0u);
}
