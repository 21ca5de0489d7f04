// The requests that end a session, as their builders write them: a tree
// disconnect with neither words nor bytes, a logoff with the two AndX words
// of a request that chains nothing and no bytes.
#include <gtest/gtest.h>

#include <string>

#include "vhb_sess/sess_internal.h"

namespace {

std::string as_string(const vhb_buf &b) {
  return b.p ? std::string(b.p, b.n) : std::string();
}

TEST(TeardownBuilders, RequestsCarryTheirStandardWords) {
  const struct {
    const char *what;
    void (*build)(vhb_msg *);
    unsigned cmd;
    std::string words;
  } cases[] = {
      {"TREE_DISCONNECT", vhb_tree_disconnect_request, VHB_CMD_TREE_DISCONNECT, ""},
      {"LOGOFF_ANDX", vhb_logoff_request, VHB_CMD_LOGOFF_ANDX, std::string("\xFF\x00\x00\x00", 4)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_msg m{};
    c.build(&m);
    EXPECT_EQ(m.cmd, c.cmd);
    EXPECT_EQ(as_string(m.words), c.words);
    EXPECT_EQ(m.bytes.n, 0u);
    EXPECT_FALSE(m.words.oom || m.bytes.oom);
    vhb_msg_free(&m);
  }
}

}  // namespace
