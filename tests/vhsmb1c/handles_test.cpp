// The file handle interface against a small scripted server: handle numbers
// and the 64-slot table (the 65th file closed again on the server), how
// share and path combine, reads bounded by the recorded size, argument and
// handle errors, and what a disconnect leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vhb_sess/file_test_util.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

using namespace filetest;
using vhbtest::Accept;

// Each test works out how many requests it will cause and passes that number to start(). It then
// compares three views of the same work: the return codes of the vhsmb1c_ calls, the client's
// record g_s, and the requests srv noted.
class Handles : public SessTest {
 protected:
  void SetUp() override {
    vhb_ensure();  // later calls must not clear what the test sets up
    SessTest::SetUp();
    // The numbers are the tree ids the server hands out, so a request on MEDIA must carry tid 7.
    srv.shares = {{"MEDIA", 7}, {"OTHER", 8}};
    srv.files = {{"Movies\\a.mkv", 100}, {"big.bin", 300000}, {"empty", 0}};
    // 70 small files are more than the 64 slots, so the table can be filled with a different file
    // in each slot.
    for (int i = 0; i < 70; i++) srv.files["f" + std::to_string(i)] = 10;
  }
  // A logged-on session on a peer answering n requests with srv.
  void start(int n) {
    std::vector<PeerStep> script{Accept()};
    for (PeerStep &s : srv.steps(n)) script.push_back(std::move(s));
    peer = std::make_unique<LoopbackPeer>(std::move(script));
    // A failed ASSERT returns from start() here, so no connect is tried on a peer that is not
    // listening.
    ASSERT_TRUE(peer->listening()) << peer->why_not();
    connect_logged_on(peer->port());
  }
  // Counts the tree connect and the opens too, not only reads; after one successful open on a new
  // session it is 2.
  size_t sent() { return srv.requests().size(); }

  // Declared before peer, so it is destroyed after it: the peer's script is made of steps taken
  // from srv.
  MiniServer srv;
  std::unique_ptr<LoopbackPeer> peer;
};

TEST_F(Handles, OpenNeedsALoggedOnSession) {
  EXPECT_EQ(vhsmb1c_open("MEDIA", "Movies/a.mkv"), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_last_error(), "not connected");
}

TEST_F(Handles, OpenRefusesBadNamesBeforeSending) {
  // Only the flag is set and there is no connection. It takes the open past the "not connected"
  // check, so that the name checks are what refuses the call.
  g_s.authenticated = 1;
  const std::string long81(81, 's'), long80(80, 's');
  // long81_dir is 83 bytes, of which the 81 before the slash are the share: the limit must apply
  // to that part.
  const std::string long_path(2100, 'p'), long81_dir = long81 + "/x";
  struct {
    const char *share;
    const char *path;
    // Null where the wording is not pinned; the loop then only asks that some new error text
    // replaced the marker.
    const char *text;
  } cases[] = {
      {nullptr, "a", "empty share name"},
      {"", "a", "empty share name"},
      {"/\\/", "a", "the path does not name a share"},
      {long81.c_str(), "a", "share name longer than 80 bytes"},
      {long81_dir.c_str(), "a", "share name longer than 80 bytes"},
      {"MEDIA", "", "empty file path"},
      {"MEDIA", nullptr, "empty file path"},
      {"MEDIA", "../secret", nullptr},
      {"MEDIA/..", "a", nullptr},
      {"MEDIA", long_path.c_str(), nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.share ? c.share : "(null)");
    vhb_set_error("untouched");
    EXPECT_EQ(vhsmb1c_open(c.share, c.path), VHSMB1C_E_ARG);
    if (c.text)
      EXPECT_STREQ(vhsmb1c_last_error(), c.text);
    else
      EXPECT_STRNE(vhsmb1c_last_error(), "untouched");
  }
  EXPECT_EQ(g_s.frames_sent, 0) << "nothing is sent for a refused name";
  EXPECT_EQ(g_s.n_handles, 0);
}

TEST_F(Handles, ShareAndPathCombineIntoOneFile) {
  start(3);
  const int h1 = vhsmb1c_open("/MEDIA/", "Movies\\a.mkv");
  ASSERT_GT(h1, 0) << vhsmb1c_last_error();
  // The lower-case share must find the tree already connected for MEDIA, and the folder given with
  // it goes in front of the path. The three requests and the equal name bytes below check both.
  const int h2 = vhsmb1c_open("media\\Movies", "a.mkv");
  ASSERT_GT(h2, 0) << vhsmb1c_last_error();
  EXPECT_NE(h1, h2);
  EXPECT_EQ(vhsmb1c_size(h1), 100);
  EXPECT_EQ(vhsmb1c_size(h2), 100);
  const auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u) << "one tree connect, two opens";
  EXPECT_EQ(reqs[0].cmd(), 0x75u);
  for (int i = 1; i <= 2; i++) {
    EXPECT_EQ(reqs[i].cmd(), 0xA2u);
    EXPECT_EQ(reqs[i].tid(), 7u);
    // The name is UTF-16 with a two-byte terminator. The leading zero byte is padding: header 32,
    // word count 1, 24 words (48) and byte count 2 end at offset 83, so one byte makes the text
    // start on an even offset.
    EXPECT_EQ(reqs[i].bytes(),
              std::string(1, '\0') + utf16("Movies\\a.mkv") + std::string(2, '\0'));
    // Byte 39 of the parameter words is where CreateOptions starts; 0x40 is
    // FILE_NON_DIRECTORY_FILE.
    EXPECT_EQ(rd32(reqs[i].words(), 39), 0x40u) << "a file, not a directory";
  }
  EXPECT_EQ(g_s.handles[0].tid, 7u);
  EXPECT_EQ(g_s.handles[0].mtime_ms, 1700000000000LL);
  EXPECT_EQ(g_s.n_handles, 2);
}

TEST_F(Handles, SixtyFourHandlesThenTheFileIsClosedAgain) {
  // Tree, 65 opens, the CLOSE of the 65th, close of handle 3, open again.
  start(1 + 65 + 1 + 1 + 1);
  int hs[64];
  for (int i = 0; i < 64; i++) {
    const std::string f = "f" + std::to_string(i);
    hs[i] = vhsmb1c_open("MEDIA", f.c_str());
    ASSERT_GT(hs[i], 0) << vhsmb1c_last_error();
    // Compared with every earlier handle, not just the last, so any two of the 64 are known to
    // differ.
    for (int k = 0; k < i; k++) ASSERT_NE(hs[k], hs[i]);
    ASSERT_TRUE(g_s.handles[i].used) << "the lowest free slot is taken";
  }
  EXPECT_EQ(g_s.n_handles, 64);
  // The open itself goes out and succeeds on the server before the call is refused, so the client
  // must send a CLOSE or the server would keep a file open that no handle names.
  EXPECT_EQ(vhsmb1c_open("MEDIA", "f64"), VHSMB1C_E_LIMIT);
  EXPECT_STREQ(vhsmb1c_last_error(), "too many open files (64)");
  auto reqs = srv.requests();
  // Index 0 is the tree connect, 1 to 64 are the opens that filled the table, 65 is the refused
  // open and 66 its CLOSE.
  ASSERT_EQ(reqs.size(), 67u);
  EXPECT_EQ(reqs[65].cmd(), 0xA2u);
  EXPECT_EQ(reqs[66].cmd(), 0x04u) << "the refused file is closed on the server";
  // This server numbers its opens from 1, so the 65th has file id 65, and hs[2], the third, has 3
  // further down.
  EXPECT_EQ(rd16(reqs[66].words(), 0), 65u);
  EXPECT_EQ(reqs[66].tid(), 7u);
  EXPECT_EQ(srv.open_count(), 64u);
  EXPECT_EQ(g_s.n_handles, 64);

  vhsmb1c_close(hs[2]);
  EXPECT_EQ(g_s.n_handles, 63);
  reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 68u);
  EXPECT_EQ(reqs[67].cmd(), 0x04u);
  EXPECT_EQ(rd16(reqs[67].words(), 0), 3u);
  EXPECT_EQ(vhsmb1c_size(hs[2]), VHSMB1C_E_ARG);
  EXPECT_FALSE(g_s.handles[2].used);
  const int again = vhsmb1c_open("MEDIA", "f65");
  EXPECT_GT(again, 0) << vhsmb1c_last_error();
  // The file lands in the slot hs[2] had, yet gets another number; otherwise an old copy of hs[2]
  // would reach f65.
  EXPECT_NE(again, hs[2]);
  EXPECT_TRUE(g_s.handles[2].used) << "the lowest free slot is reused";
  EXPECT_EQ(vhsmb1c_size(hs[2]), VHSMB1C_E_ARG) << "the old number names no file";
  EXPECT_EQ(srv.open_count(), 64u);
}

TEST_F(Handles, ReadsStopAtTheRecordedSize) {
  start(3 + 3);
  const int h = vhsmb1c_open("MEDIA", "Movies/a.mkv");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  const int e = vhsmb1c_open("MEDIA", "empty");
  ASSERT_GT(e, 0) << vhsmb1c_last_error();
  // 3 at this point: the tree connect and two opens. Only the last three cases below add to it.
  const size_t base = sent();
  char buf[256];

  struct {
    long long off;
    int len;
    int rc;
    unsigned asked;  // MaxCount on the wire, 0: no request
  } cases[] = {
      {100, 10, 0, 0},                           // at the end
      {101, 10, 0, 0},                           // past it
      {1LL << 40, 10, 0, 0}, {90, 100, 10, 10},  // the tail only
      {0, 100, 100, 100},    {40, 7, 7, 7},
  };
  size_t expect_sent = base;
  for (auto &c : cases) {
    SCOPED_TRACE(c.off);
    // The marker shows where writing stopped: the byte just after the returned count must still be
    // '#'. The longest read is 100 bytes, so that byte is inside the buffer.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(vhsmb1c_read_at(h, c.off, buf, c.len), c.rc) << vhsmb1c_last_error();
    for (int i = 0; i < c.rc; i++) ASSERT_EQ(buf[i], file_byte((uint64_t)c.off + i)) << i;
    EXPECT_EQ(buf[c.rc], '#');
    // Where nothing is asked, expect_sent stays as it was, and the check after this block proves
    // that the client answered from the recorded size alone.
    if (c.asked) {
      expect_sent++;
      const auto reqs = srv.requests();
      ASSERT_EQ(reqs.size(), expect_sent);
      // In the read request's words the offset's low half is at byte 6 and MaxCount at byte 10.
      // For offset 90 and length 100 the count is cut to 100 - 90 = 10.
      EXPECT_EQ(rd16(reqs.back().words(), 10), c.asked);
      EXPECT_EQ(rd32(reqs.back().words(), 6), (uint32_t)c.off);
    }
    EXPECT_EQ(sent(), expect_sent);
  }
  EXPECT_EQ(vhsmb1c_read_at(e, 0, buf, 10), 0) << "an empty file reads nothing";
  EXPECT_EQ(sent(), expect_sent);
}

TEST_F(Handles, ALargeReadIsOneShortRead) {
  start(3);
  const int h = vhsmb1c_open("MEDIA", "big.bin");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  std::string buf(300000, '\0');
  const int n = vhsmb1c_read_at(h, 5, buf.data(), (int)buf.size());
  // One request, one reply: 16580 bytes although 300000 were wanted and the file has more. The 64
  // comes off the buffer size as in read_full_test.cpp, where a buffer of 4096 + 64 gives reads of
  // 4096.
  ASSERT_EQ(n, 16644 - 64) << vhsmb1c_last_error();
  for (int i = 0; i < n; i++) ASSERT_EQ(buf[(size_t)i], file_byte(5 + (uint64_t)i)) << i;
}

TEST_F(Handles, ReadArgumentsAndBadHandles) {
  start(2);
  const int h = vhsmb1c_open("MEDIA", "Movies/a.mkv");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  // The next slot's number, the same slot's number of another generation.
  const int next = h + 1, same_slot = h + 64;
  char buf[8];
  // The null buffer with length 0 fixes the order of the checks: it passes the first one and gets
  // the text about the length. The handle rows have good arguments otherwise, so only the handle
  // can be at fault.
  struct {
    int h;
    long long off;
    void *buf;
    int len;
    int rc;
    const char *text;
  } cases[] = {
      {h, -1, buf, 4, VHSMB1C_E_ARG, "bad offset, length or buffer"},
      {h, 0, buf, -1, VHSMB1C_E_ARG, "bad offset, length or buffer"},
      {h, 0, nullptr, 4, VHSMB1C_E_ARG, "bad offset, length or buffer"},
      {h, 0, nullptr, 0, VHSMB1C_E_ARG, "read length must be positive"},
      {h, 0, buf, 0, VHSMB1C_E_ARG, "read length must be positive"},
      {0, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
      {next, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
      {same_slot, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
      {-5, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(vhsmb1c_read_at(c.h, c.off, c.buf, c.len), c.rc);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
  }
  for (int bad : {0, next, same_slot, h - 1, -1}) {
    EXPECT_EQ(vhsmb1c_size(bad), VHSMB1C_E_ARG) << bad;
    EXPECT_STREQ(vhsmb1c_last_error(), "bad handle");
  }
  EXPECT_EQ(sent(), 2u) << "none of these reached the server";

  // Close gives no result that is checked here, so the marker text is how a complaint would show.
  vhb_set_error("untouched");
  for (int bad : {0, next, same_slot, -1}) vhsmb1c_close(bad);
  EXPECT_STREQ(vhsmb1c_last_error(), "untouched") << "closing a handle that is not open is silent";
  EXPECT_EQ(sent(), 2u);
  EXPECT_EQ(g_s.n_handles, 1);
}

TEST_F(Handles, OpenFailuresTakeNoSlot) {
  // Four answers are enough only if the MEDIA tree survives the failed open: tree MEDIA, open
  // missing.mkv, tree NOPE, open f1.
  start(4);
  EXPECT_EQ(vhsmb1c_open("MEDIA", "missing.mkv"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "OPEN FILE: OBJECT_NAME_NOT_FOUND");
  EXPECT_EQ(vhsmb1c_last_status(), 0xC0000034u);
  EXPECT_EQ(vhsmb1c_open("NOPE", "a"), VHSMB1C_E_NOTFOUND);
  EXPECT_STREQ(vhsmb1c_last_error(), "TREE_CONNECT NOPE: BAD_NETWORK_NAME");
  EXPECT_EQ(g_s.n_handles, 0);
  for (const vhb_handle_slot &s : g_s.handles) EXPECT_FALSE(s.used);
  EXPECT_GT(vhsmb1c_open("MEDIA", "f1"), 0) << vhsmb1c_last_error();
  EXPECT_TRUE(g_s.handles[0].used) << "the first slot was free";
}

TEST_F(Handles, DisconnectInvalidatesHandlesAndTheFrameCountGoesOn) {
  start(2 + 2);  // tree, open, then LOGOFF and TREE_DISCONNECT
  // The count runs on across sessions, so only differences from this value mean anything.
  const long long before = vhsmb1c_frame_count();
  const int h = vhsmb1c_open("MEDIA", "Movies/a.mkv");
  ASSERT_GT(h, 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_frame_count(), before + 2);
  vhsmb1c_disconnect();
  // After a disconnect the handle itself is gone, hence an argument error. A connection that was
  // lost but not disconnected reports VHSMB1C_E_NOSESSION instead, as read_full_test.cpp checks.
  EXPECT_EQ(vhsmb1c_size(h), VHSMB1C_E_ARG);
  EXPECT_STREQ(vhsmb1c_last_error(), "bad handle");
  char b[4];
  EXPECT_EQ(vhsmb1c_read_at(h, 0, b, 4), VHSMB1C_E_ARG);
  EXPECT_EQ(g_s.n_handles, 0);
  EXPECT_EQ(vhsmb1c_frame_count(), before + 4) << "the drop's requests count, nothing resets";
  EXPECT_EQ((size_t)(vhsmb1c_frame_count() - before), sent());
}

}  // namespace

// A handle names one open of one session: once its session is gone, or it
// was closed and its slot taken by another file, it is "bad handle", never
// the other file's bytes, and the new handle reads its own file.
class StaleHandles : public ::testing::Test {
 protected:
  // The two texts differ in content and in length (10 and 11 bytes), so a handle that reached the
  // wrong file would show in either.
  static constexpr const char *kTree = R"({"shares": [{"name": "S", "root": [
      {"name": "one.txt", "text": "first file"},
      {"name": "two.txt", "text": "SECOND FILE"}]}]})";

  void SetUp() override {
    ASSERT_EQ(vhsmb1c_use_fake(kTree), 0) << vhsmb1c_last_error();
    connect();
  }
  void TearDown() override { vhsmb1c_disconnect(); }
  // Static, so that the captureless lambdas in NoneReadsAnotherFile, kept as plain function
  // pointers, can call it without a fixture object.
  static void connect() {
    ASSERT_EQ(vhsmb1c_connect("fake", 0, "", "", ""), 0) << vhsmb1c_last_error();
  }
  static int open(const char *name) {
    const int h = vhsmb1c_open("S", name);
    // EXPECT rather than ASSERT, because ASSERT works only in functions that return void.
    EXPECT_GT(h, 0) << vhsmb1c_last_error();
    return h;
  }
  // Every call on a handle refuses the stale one alike.
  static void expect_bad(int h) {
    char buf[32];
    EXPECT_EQ(vhsmb1c_size(h), VHSMB1C_E_ARG) << h;
    EXPECT_STREQ(vhsmb1c_last_error(), "bad handle");
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(vhsmb1c_read_at(h, 0, buf, sizeof buf), VHSMB1C_E_ARG) << h;
    EXPECT_STREQ(vhsmb1c_last_error(), "bad handle");
    EXPECT_EQ(vhsmb1c_read_full(h, 0, buf, 5), VHSMB1C_E_ARG) << h;
    EXPECT_STREQ(vhsmb1c_last_error(), "bad handle");
    EXPECT_EQ(buf[0], '#') << "no byte of another file";
  }
  // For an open handle on a file of at most 64 bytes, the size of the buffer.
  static std::string read_all(int h) {
    char buf[64];
    const int n = vhsmb1c_read_full(h, 0, buf, (int)vhsmb1c_size(h));
    EXPECT_GE(n, 0) << vhsmb1c_last_error();
    return n < 0 ? "" : std::string(buf, (size_t)n);
  }
};

TEST_F(StaleHandles, NoneReadsAnotherFile) {
  const struct {
    const char *name;
    void (*renew)(int h);  // ends the first handle's validity
  } cases[] = {
      {"a reconnect", [](int) { connect(); }},
      {"a disconnect and a connect",
       [](int) {
         vhsmb1c_disconnect();
         connect();
       }},
      {"the fake loaded again",
       [](int) {
         ASSERT_EQ(vhsmb1c_use_fake(kTree), 0);
         connect();
       }},
      {"a close and the slot reused", [](int h) { vhsmb1c_close(h); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int old = open("one.txt");
    EXPECT_EQ(read_all(old), "first file");
    c.renew(old);
    // The old file was the only one open, so its slot is the lowest free one and the new file
    // takes it: the case where a stale number could hit another file.
    const int now = open("two.txt");
    EXPECT_NE(now, old);
    expect_bad(old);
    EXPECT_EQ(read_all(now), "SECOND FILE") << "the new handle reads its own file";
    vhb_set_error("untouched");
    vhsmb1c_close(old);
    EXPECT_STREQ(vhsmb1c_last_error(), "untouched");
    EXPECT_EQ(vhsmb1c_size(now), 11) << "closing the stale handle left the new one open";
    // Leaves no file open, so the next case starts from an empty table again.
    vhsmb1c_close(now);
  }
}

TEST_F(StaleHandles, AfterADisconnect) {
  const int h = open("one.txt");
  vhsmb1c_disconnect();
  expect_bad(h);
}

// Numbers stay positive and distinct from every live one however many opens
// went before, and each names its own slot.
TEST_F(StaleHandles, NumbersStayPositiveAndDistinct) {
  // Stays open throughout and holds its slot, so the loop's opens all reuse one other slot, 2000
  // times over.
  const int keep = open("one.txt");
  int last = 0;
  for (int i = 0; i < 2000; i++) {
    const int h = open("two.txt");
    ASSERT_GT(h, 0);
    ASSERT_NE(h, keep);
    ASSERT_NE(h, last);
    // Checked while h is open in the slot that last used to name, before the close frees it again.
    if (last > 0) expect_bad(last);
    vhsmb1c_close(h);
    last = h;
  }
  EXPECT_EQ(read_all(keep), "first file");
}
