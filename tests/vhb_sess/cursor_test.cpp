// Listing cursors against a scripted folder server: one FIND_FIRST2 to
// begin, FIND_NEXT2 only when the page at hand is used up, FIND_CLOSE2 on an
// early end, the folder's open only to judge an empty or failed first
// answer, and a damaged page that fails the cursor as a whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "vhb_sess/scripted_servers.h"
#include "vhb_sess/sess_test_util.h"

namespace {

using namespace searchtest;
using vhbtest::Accept;

// FIND_FIRST2 and FIND_NEXT2 travel under one SMB command, TRANSACTION2 (0x32), so these two codes
// carry the subcommand in the low byte. Without it the expected request lists could not tell a
// begin from a next page.
constexpr unsigned kCreate = VHB_CMD_NT_CREATE_ANDX, kClose = VHB_CMD_CLOSE, kFirst = 0x3201,
                   kNext = 0x3202, kFindClose = VHB_CMD_FIND_CLOSE2;

class Cursor : public SessTest {
 protected:
  // The tests fill in the server's entries and its alter hook before this call, since the peer
  // works from srv through the pointer it gets here. The peer has to listen first because the
  // logon connects to its port.
  void run_with(FolderServer *srv, int steps) {
    peer_ = ServingPeer(srv, steps);
    // An ASSERT in a helper leaves the helper, not the test: when the peer does not listen, the
    // logon is skipped and the test body still runs on.
    ASSERT_TRUE(peer_->listening()) << peer_->why_not();
    connect_logged_on(peer_->port());
  }
  // Every entry name of the cursor, taken `cap` at a time; the code of a
  // failed take in *rc.
  std::vector<std::string> drain(int slot, size_t cap, int *rc) {
    std::vector<std::string> v;
    *rc = 0;
    // The bound keeps a cursor that gives entries without end from hanging the test.
    for (int guard = 0; guard < 100000; guard++) {
      size_t first = 0;
      const int n = vhb_cursor_take(&g_s, slot, cap, &first);
      // Zero is the end of the listing and a negative number an error; both land in *rc, so a
      // caller reads 0 as a listing that ran to its end.
      if (n <= 0) {
        *rc = n;
        break;
      }
      EXPECT_LE((size_t)n, cap);
      // A take hands out a range, not pointers: its entries have the indexes first to first + n -
      // 1, counted from the start of the listing and not from the page.
      for (int i = 0; i < n; i++)
        v.push_back(vhb_cursor_name(&g_s, slot, vhb_cursor_entry(&g_s, slot, first + i)));
    }
    return v;
  }
  std::unique_ptr<LoopbackPeer> peer_;
};

// The same names as the server's files(n), f0 to f(n-1), without "." and "..", which a cursor does
// not hand out.
std::vector<std::string> names(int n, const std::string &prefix = "f") {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back(prefix + std::to_string(i));
  return v;
}

TEST_F(Cursor, PagesAreAskedForOnlyWhenWanted) {
  FolderServer srv;
  srv.entries = files(450);
  run_with(&srv, 8);
  int slot = -1;
  ASSERT_EQ(vhb_cursor_begin(&g_s, kTid, "music", &slot), 0) << vhb_error();
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kFirst})) << "a begin is one request";
  EXPECT_EQ(rd16(t2_params(srv.requests()[0]), 2), (unsigned)VHB_CURSOR_FIRST_COUNT)
      << "the first page asks for few entries, so that it comes soon";
  // The first page holds "." and ".." and 198 files: they come without
  // another request, at most cap at a time.
  size_t first = 0;
  ASSERT_EQ(vhb_cursor_take(&g_s, slot, 150, &first), 150);
  EXPECT_EQ(first, 0u);
  // Asked for 150 again, the cursor gives the 198 - 150 = 48 entries left of the page and stops
  // there: a take does not send a request to fill up its count.
  ASSERT_EQ(vhb_cursor_take(&g_s, slot, 150, &first), 48);
  EXPECT_EQ(first, 150u);
  EXPECT_STREQ(vhb_cursor_name(&g_s, slot, vhb_cursor_entry(&g_s, slot, 197)), "f197");
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kFirst}));
  int rc = 0;
  std::vector<std::string> rest = drain(slot, 1000, &rc);
  EXPECT_EQ(rc, 0) << vhb_error();
  std::vector<std::string> want = names(450);
  // The first 198 names went out in the two takes above, so the drain must begin at f198 and give
  // the other 252, with no name lost or doubled at the page border.
  want.erase(want.begin(), want.begin() + 198);
  EXPECT_EQ(rest, want);
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kFirst, kNext, kNext}));
  EXPECT_EQ(rd16(srv.requests()[1].bytes(), 2), (unsigned)VHB_SEARCH_COUNT) << "then whole pages";
  size_t at = 0;
  EXPECT_EQ(vhb_cursor_take(&g_s, slot, 5, &at), 0) << "the end stays the end";
  vhb_cursor_end(&g_s, slot);
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kFirst, kNext, kNext}))
      << "a search the server ended is not closed again";
  EXPECT_EQ(vhb_cursor_entry(&g_s, slot, 0), nullptr);
}

TEST_F(Cursor, AnEarlyEndClosesTheSearchAndTheDropClosesTheRest) {
  FolderServer srv;
  // Far more files than a first page holds, so both searches are still open on the server when
  // they are ended.
  srv.entries = files(900);
  run_with(&srv, 8);
  int a = -1, b = -1;
  ASSERT_EQ(vhb_cursor_begin(&g_s, kTid, "one", &a), 0) << vhb_error();
  ASSERT_EQ(vhb_cursor_begin(&g_s, kTid, "two", &b), 0) << vhb_error();
  EXPECT_NE(a, b);
  vhb_cursor_end(&g_s, a);
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kFirst, kFirst, kFindClose}));
  // The first word of FIND_CLOSE2 is the search id; a wrong one would leave the server's search
  // open.
  EXPECT_EQ(rd16(srv.requests()[2].words(), 0), kSid);
  vhb_sess_drop(&g_s);
  const auto cmds = srv.commands();
  // The drop may send further requests after the close, so the count is a lower bound. Entries 0
  // to 2 are the two begins and the close of the first cursor, which makes index 3 the drop's
  // first request.
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[3], kFindClose) << "the drop closes the open search first";
  for (vhb_cursor *c : g_s.cursors) EXPECT_EQ(c, nullptr);
}

TEST_F(Cursor, ADamagedPageFailsTheCursorWithNothingHalfTaken) {
  FolderServer srv;
  srv.entries = files(450);
  // The second page's first entry points inside itself.
  srv.alter = [](const Req &q, int idx, const std::string &) {
    // An empty string leaves the server's normal answer in place. Index 0 is the begin, so the
    // damage hits the first FIND_NEXT2.
    if (idx != 1) return std::string();
    std::vector<Entry> v = files(3, "x");
    v[1].next = 10;
    return trans_reply(q, fn_params(3, false), page_bytes(v));
  };
  run_with(&srv, 8);
  int slot = -1;
  ASSERT_EQ(vhb_cursor_begin(&g_s, kTid, "d", &slot), 0) << vhb_error();
  int rc = 0;
  const std::vector<std::string> got = drain(slot, 1000, &rc);
  EXPECT_EQ(rc, VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhb_error(), "FIND_NEXT2 data holds a damaged entry");
  // The drain's first take returns 198 names, its second asks for the damaged page and gets the
  // error. A cursor that kept entries up to the damage would show here as extra "x" names.
  EXPECT_EQ(got, names(198)) << "only the first page's entries, none of the damaged one";
  EXPECT_EQ(srv.commands(), (std::vector<unsigned>{kFirst, kNext, kFindClose}))
      << "the search left open by a page the client refused is closed";
  size_t first = 0;
  // The failure sticks: a later take repeats the code under a text of its own and sends nothing,
  // as the request count of 3 below confirms.
  EXPECT_EQ(vhb_cursor_take(&g_s, slot, 10, &first), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhb_error(), "the listing failed before; begin it again to list the folder");
  vhb_cursor_end(&g_s, slot);
  EXPECT_EQ(srv.commands().size(), 3u) << "nothing more to close";
}

TEST_F(Cursor, TheFolderOpenJudgesAnEmptyOrRefusedFirstAnswer) {
  struct {
    const char *what;
    uint32_t first_status;  // 0: the normal page
    uint32_t create_status;
    int rc;
    // Null means that the exact code and text are left open and just a failure is required; an
    // empty text marks the begin that succeeds, whose error text is not compared.
    const char *text;
    std::vector<unsigned> cmds;
  } cases[] = {
      {"an empty folder", 0xC000000Fu, 0, 0, "", {kFirst, kCreate, kClose}},
      {"a missing folder answered NO_SUCH_FILE",
       0xC000000Fu,
       0xC0000034u,
       VHSMB1C_E_NOTFOUND,
       "OPEN DIR: OBJECT_NAME_NOT_FOUND",
       {kFirst, kCreate}},
      {"a refused search of a folder that opens",
       0xC0000022u,
       0,
       VHSMB1C_E_AUTH,
       "FIND_FIRST2: ACCESS_DENIED",
       {kFirst, kCreate, kClose}},
      {"a refused search of a path that does not open",
       0xC000003Au,
       0xC0000103u,
       VHSMB1C_E_NOTFOUND,
       nullptr,
       {kFirst, kCreate}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share g_s, so each one needs a session without the connection and cursors of the
    // case before.
    vhb_sess_reset(&g_s);
    FolderServer srv;
    srv.entries = files(3);
    srv.create_status = c.create_status;
    const uint32_t st = c.first_status;
    srv.alter = [st](const Req &q, int idx, const std::string &) {
      // The begin alone gets the error status. The open and close that follow are answered
      // normally, with create_status deciding whether the folder opens.
      return idx == 0 ? err_reply(q, st) : std::string();
    };
    run_with(&srv, 4);
    int slot = -1;
    const int rc = vhb_cursor_begin(&g_s, kTid, "d", &slot);
    if (c.rc == VHSMB1C_E_NOTFOUND && !c.text) {
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, c.rc) << vhb_error();
    }
    if (c.text && c.text[0]) {
      EXPECT_STREQ(vhb_error(), c.text);
    }
    // The close appears exactly where the open succeeded; a refused open gives no handle to close.
    // No FIND_CLOSE2 is due either, as the first answer was an error and opened no search.
    EXPECT_EQ(srv.commands(), c.cmds);
    if (rc == 0) {
      size_t first = 0;
      EXPECT_EQ(vhb_cursor_take(&g_s, slot, 4, &first), 0);
      vhb_cursor_end(&g_s, slot);
    } else {
      for (vhb_cursor *cur : g_s.cursors) EXPECT_EQ(cur, nullptr) << "a failed begin keeps none";
    }
  }
}

TEST_F(Cursor, BadSlotsCountsAndTheBound) {
  FolderServer srv;
  srv.entries = files(900);
  run_with(&srv, VHB_MAX_CURSORS + 2);
  size_t first = 0;
  // Slot 0 is in range but holds no cursor yet; the next two lines take the numbers just outside
  // the range on both sides.
  EXPECT_EQ(vhb_cursor_take(&g_s, 0, 1, &first), VHSMB1C_E_ARG);
  EXPECT_EQ(vhb_cursor_take(&g_s, -1, 1, &first), VHSMB1C_E_ARG);
  EXPECT_EQ(vhb_cursor_take(&g_s, VHB_MAX_CURSORS, 1, &first), VHSMB1C_E_ARG);
  int slot = -1;
  for (int i = 0; i < VHB_MAX_CURSORS; i++)
    ASSERT_EQ(vhb_cursor_begin(&g_s, kTid, "d", &slot), 0) << i << vhb_error();
  // Zero entries would look like the end of the listing, so a count of 0 has to be an argument
  // error.
  EXPECT_EQ(vhb_cursor_take(&g_s, slot, 0, &first), VHSMB1C_E_ARG) << "a count of 0";
  // The refused begin must leave the slots in use alone: the take after the lost connection still
  // reads 198 entries through this slot.
  EXPECT_EQ(vhb_cursor_begin(&g_s, kTid, "d", &slot), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhb_error(), "too many listings open (16)");
  EXPECT_EQ(srv.commands().size(), (size_t)VHB_MAX_CURSORS) << "refused before any request";
  // A lost connection: every cursor's next page fails, without a request.
  vhb_sess_reset_conn(&g_s);
  // Entries already received need no connection, so the page at hand is given out in full before
  // the loss is reported.
  EXPECT_EQ(vhb_cursor_take(&g_s, slot, 1000, &first), 198);
  EXPECT_EQ(vhb_cursor_take(&g_s, slot, 1000, &first), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "the connection was lost during the listing; begin it again");
  vhb_cursors_end(&g_s);
  EXPECT_EQ(srv.commands().size(), (size_t)VHB_MAX_CURSORS) << "searches of a lost connection";
}

}  // namespace

namespace {

// A search that never ends, with hidden names (which a caller showing
// visible entries never sees) or visible ones, fails the cursor at the
// request bound of a whole listing, and the cursor closes it.
TEST_F(Cursor, ASearchThatNeverEndsFailsAtTheRequestBound) {
  struct {
    const char *what;
    const char *prefix;  // each page's names
    int per_page;
  } cases[] = {
      {"one hidden name a page", ".again", 1},
      {"visible names", "more", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    vhb_sess_reset(&g_s);
    FolderServer srv;
    const int per_page = c.per_page;
    srv.alter = endless_pages(c.prefix, per_page);
    run_with(&srv, VHB_MAX_SEARCH_REQUESTS + 4);
    int slot = -1;
    ASSERT_EQ(vhb_cursor_begin(&g_s, kTid, "loop", &slot), 0) << vhb_error();
    int rc = 0;
    const std::vector<std::string> got = drain(slot, 1000, &rc);
    EXPECT_EQ(rc, VHSMB1C_E_PROTOCOL);
    // The left side is a C string and the right a std::string, so this compares the text, not
    // pointers.
    EXPECT_EQ(vhb_error(), "the search does not end after " +
                               std::to_string(VHB_MAX_SEARCH_REQUESTS) + " requests");
    // The bound counts requests, not entries, and the begin is one of them: one FIND_FIRST2 and
    // VHB_MAX_SEARCH_REQUESTS - 1 FIND_NEXT2, each page giving per_page names, hidden ones
    // included.
    EXPECT_EQ(got.size(), (size_t)VHB_MAX_SEARCH_REQUESTS * (size_t)per_page);
    const auto cmds = srv.commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kFirst), 1);
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), kNext), VHB_MAX_SEARCH_REQUESTS - 1);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), kFindClose) << "the search the cursor gave up is closed";
    vhb_cursor_end(&g_s, slot);
    EXPECT_EQ(srv.commands().size(), cmds.size()) << "nothing more to close";
  }
}

}  // namespace
