// FNV-1a 64 with a caller-supplied start value.
#include <gtest/gtest.h>

#include "vhb_util/vhb_util.h"

static const uint64_t k_basis = 0xcbf29ce484222325ull;

TEST(Fnv, KnownValues) {
  EXPECT_EQ(vhb_fnv1a64(nullptr, 0, 0x1234), 0x1234u);
  EXPECT_EQ(vhb_fnv1a64("", 0, k_basis), k_basis);
  EXPECT_EQ(vhb_fnv1a64("a", 1, k_basis), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(vhb_fnv1a64("foobar", 6, k_basis), 0x85944171f73967e8ull);
  // A start value of zero is taken as given, not replaced by the basis.
  EXPECT_EQ(vhb_fnv1a64("a", 1, 0), 0x61ull * 0x100000001b3ull);
}

TEST(Fnv, ContinuesAcrossPieces) {
  uint64_t h = vhb_fnv1a64("foo", 3, k_basis);
  EXPECT_EQ(vhb_fnv1a64("bar", 3, h), vhb_fnv1a64("foobar", 6, k_basis));
}
