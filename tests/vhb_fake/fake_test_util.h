/* Helpers for the fake server's tests: loading a document and walking the
 * loaded tree by child index or by name. */
#ifndef VHB_FAKE_TEST_UTIL_H
#define VHB_FAKE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vhb_fake/fake_internal.h"

namespace faketest {

/* Loads a document and checks that the load result and loaded flag agree. */
inline int load(const std::string &json) {
  const int r = vhb_fake_load(json.c_str());
  EXPECT_EQ(vhb_fake_loaded(), r == 0 ? 1 : 0);
  return r;
}

inline vhb_fnode *share_root(int i) {
  if (i < 0 || i >= g_fake.nsh) return nullptr;
  return g_fake.sh[i].root;
}

/* The node reached by following child indexes from share i's root. */
inline vhb_fnode *node_at(int share, const std::vector<size_t> &path) {
  vhb_fnode *n = share_root(share);
  for (size_t k : path) {
    if (!n || k >= n->nkids) return nullptr;
    n = n->kids[k];
  }
  return n;
}

inline std::vector<std::string> kid_names(const vhb_fnode *d) {
  std::vector<std::string> v;
  for (size_t i = 0; d && i < d->nkids; i++) v.push_back(d->kids[i]->name);
  return v;
}

/* A document with one share "s" whose top folder holds the given entries. */
inline std::string one_share(const std::string &entries) {
  return R"({"shares":[{"name":"s","root":[)" + entries + "]}]}";
}

}  // namespace faketest

#endif
