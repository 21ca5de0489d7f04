// vhsmb1c_read_full through a handle, against the scripted window server
// of the engine tests (signed, 8 reads in flight, answered shuffled): whole
// file, ranges across the recorded end (nothing is asked past it), lengths
// that are not a multiple of the read size, 0 at and after the end and for
// an empty length, argument and handle errors sending nothing, no data
// before the recorded end (a file that ended early on the server, a reply
// without data) as an error, and a connection lost mid-window: the call
// fails and every later one reports the lost connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vhb_sess/window_server.h"
#include "vhsmb1c.h"
#include "vhsmb1c/exported_internal.h"

namespace {

using namespace wintest;
using vhbtest::Accept;
using vhbtest::Converse;

constexpr uint64_t K = 4096;
constexpr long long kSize = 300000 + 77;  // not a multiple of the read size

class ReadFull : public SessTest {
 protected:
  void SetUp() override {
    vhb_ensure();  // later calls must not clear what the test sets up
    SessTest::SetUp();
    server_opts o;
    o.sign = true;
    o.ord = order::kShuffled;
    o.window = 8;
    o.create_size = (uint64_t)kSize;
    srv = std::make_unique<WindowServer>(o);
    peer = std::make_unique<LoopbackPeer>(std::vector<PeerStep>{
        Accept(), Converse([this](vhbtest::PeerConn &pc) { srv->serve(pc); })});
    ASSERT_TRUE(peer->listening()) << peer->why_not();
    connect_logged_on(peer->port());
    g_s.max_buffer = (unsigned)K + 64;
    g_s.server_caps = 0;
    g_s.max_mpx = 8;
    g_s.signing_on = 1;
    g_s.extsec = 1;
    memcpy(g_s.session_key, mac_key().data(), 16);
    g_s.sign_seq = 2;
    h = vhsmb1c_open("MEDIA", "f.bin");
    ASSERT_GT(h, 0) << vhsmb1c_last_error();
    ASSERT_EQ(vhsmb1c_size(h), kSize);
  }
  // The reads the server saw from index `from` on, as (offset, count), sorted.
  std::vector<std::pair<uint64_t, unsigned>> reads_since(size_t from) {
    std::vector<std::pair<uint64_t, unsigned>> v;
    const std::vector<read_seen> all = srv->reads();
    for (size_t i = from; i < all.size(); i++) v.push_back({all[i].off, all[i].max_count});
    std::sort(v.begin(), v.end());
    return v;
  }

  std::unique_ptr<WindowServer> srv;
  std::unique_ptr<LoopbackPeer> peer;
  int h = 0;
};

TEST_F(ReadFull, RangesAreReadWholeAndStopAtTheRecordedSize) {
  const struct {
    long long off;
    int len;
    int want;
  } cases[] = {
      {0, (int)kSize, (int)kSize},
      {0, (int)kSize + 100000, (int)kSize},
      {kSize - 1000, 5000, 1000},
      {12345, 100001, 100001},
      {kSize - 1, 1, 1},
      {4 * (long long)K - 1, 2 * (int)K + 2, 2 * (int)K + 2},
      {kSize, 10, 0},
      {kSize + 1, 10, 0},
      {1LL << 40, 10, 0},
      {500, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.off) + " " + std::to_string(c.len));
    const size_t before = srv->reads().size();
    std::vector<unsigned char> buf((size_t)c.len + 64, 0xA5);
    vhb_set_error("untouched");
    ASSERT_EQ(vhsmb1c_read_full(h, c.off, buf.data(), c.len), c.want) << vhsmb1c_last_error();
    EXPECT_STREQ(vhsmb1c_last_error(), "untouched");
    for (int i = 0; i < c.want; i++)
      ASSERT_EQ(buf[(size_t)i], content((uint64_t)c.off + (uint64_t)i)) << i;
    EXPECT_TRUE(std::all_of(buf.begin() + c.want, buf.end(), [](unsigned char b) {
      return b == 0xA5;
    })) << "nothing is written past the bytes read";
    // Exactly the range cut into reads: nothing past the recorded size.
    std::vector<std::pair<uint64_t, unsigned>> want;
    for (long long p = 0; p < c.want; p += (long long)K)
      want.push_back(
          {(uint64_t)(c.off + p), (unsigned)std::min<long long>((long long)K, c.want - p)});
    EXPECT_EQ(reads_since(before), want);
  }
  EXPECT_LE(srv->max_waiting(), 8u);
  EXPECT_EQ(g_s.broken, 0);
  EXPECT_TRUE(srv->errors().empty()) << srv->errors()[0];
}

TEST_F(ReadFull, ArgumentsAndHandlesAreCheckedBeforeSending) {
  unsigned char buf[8];
  const struct {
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
      {h, 0, nullptr, 0, 0, "untouched"},
      {0, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
      {h + 1, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
      {65, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
      {-5, 0, buf, 4, VHSMB1C_E_ARG, "bad handle"},
  };
  const size_t sent = srv->requests();
  for (const auto &c : cases) {
    vhb_set_error("untouched");
    EXPECT_EQ(vhsmb1c_read_full(c.h, c.off, c.buf, c.len), c.rc);
    EXPECT_STREQ(vhsmb1c_last_error(), c.text);
  }
  EXPECT_EQ(srv->requests(), sent) << "none of these reached the server";
}

// A read before the size recorded at open that gets no data is an error,
// whether the server's file ended sooner (END_OF_FILE) or a reply carried
// no data: taking it for the end would hand the caller half a file. The
// stream stays in step, and what the server does return still reads.
TEST_F(ReadFull, NoDataBeforeTheRecordedSizeIsAnError) {
  const std::string of = " of a file of " + std::to_string(kSize) + " bytes";
  const long long cut = kSize - 5000;
  const struct {
    const char *name;
    bool full;            // vhsmb1c_read_full, else vhsmb1c_read_at
    long long file_size;  // on the server (-1: as recorded)
    std::vector<act> acts;
    long long off;
    int len;
    int rc;
    long long at;  // where the error says the data stopped
  } cases[] = {
      {"read_full, the file ended sooner", true, cut, {}, 0, (int)kSize, VHSMB1C_E_PROTOCOL, cut},
      {"read_full, a byte before it ended", true, cut, {}, cut - 1, 100, VHSMB1C_E_PROTOCOL, cut},
      {"read_full, a reply without data",
       true,
       -1,
       {{12 * K, fault::kNoData}},
       0,
       (int)kSize,
       VHSMB1C_E_PROTOCOL,
       12 * (long long)K},
      {"read_full, END_OF_FILE mid-file",
       true,
       -1,
       {{3 * K, fault::kEof}},
       K,
       5 * (int)K,
       VHSMB1C_E_PROTOCOL,
       3 * (long long)K},
      {"read_at, the file ended sooner", false, cut, {}, cut, 100, VHSMB1C_E_PROTOCOL, cut},
      {"read_at, a reply without data",
       false,
       -1,
       {{7 * K, fault::kNoData}},
       7 * K,
       100,
       VHSMB1C_E_PROTOCOL,
       7 * (long long)K},
      {"read_at, END_OF_FILE mid-file",
       false,
       -1,
       {{2 * K, fault::kEof}},
       2 * K,
       10,
       VHSMB1C_E_PROTOCOL,
       2 * (long long)K},
      {"read_at, a short reply is no error", false, cut, {}, cut - 1, 100, 1, 0},
      {"read_full at the recorded end", true, cut, {}, kSize, 100, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    srv->set_file_size(c.file_size < 0 ? UINT64_MAX : (uint64_t)c.file_size);
    srv->set_acts(c.acts);
    std::vector<unsigned char> buf((size_t)c.len, 0);
    vhb_set_error("untouched");
    const int rc = c.full ? vhsmb1c_read_full(h, c.off, buf.data(), c.len)
                          : vhsmb1c_read_at(h, c.off, buf.data(), c.len);
    EXPECT_EQ(rc, c.rc);
    if (c.rc < 0) {
      EXPECT_EQ(vhsmb1c_last_error(),
                "the server returned no data at offset " + std::to_string(c.at) + of);
    } else {
      EXPECT_STREQ(vhsmb1c_last_error(), "untouched");
      for (int i = 0; i < rc; i++) ASSERT_EQ(buf[(size_t)i], content((uint64_t)c.off + i)) << i;
    }
    EXPECT_EQ(g_s.broken, 0) << "no reply is outstanding";
  }
  srv->set_file_size(UINT64_MAX);
  srv->set_acts({});
  std::vector<unsigned char> buf(100, 0);
  EXPECT_EQ(vhsmb1c_read_full(h, 0, buf.data(), 100), 100) << vhsmb1c_last_error();
  EXPECT_TRUE(srv->errors().empty()) << srv->errors()[0];
}

TEST_F(ReadFull, AConnectionLostMidWindowEndsTheSession) {
  srv->close_after(3);
  std::vector<unsigned char> buf((size_t)kSize, 0);
  const int rc = vhsmb1c_read_full(h, 0, buf.data(), (int)kSize);
  EXPECT_EQ(rc, VHSMB1C_E_NETWORK);
  const std::string text = vhsmb1c_last_error();
  EXPECT_TRUE(lost_texts().count(text)) << text;
  EXPECT_EQ(g_s.broken, 1);
  const size_t sent = srv->requests();
  const char *lost = "the connection to the server was lost; connect again";
  EXPECT_EQ(vhsmb1c_read_full(h, 0, buf.data(), 10), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_last_error(), lost);
  EXPECT_EQ(vhsmb1c_read_at(h, 0, buf.data(), 10), VHSMB1C_E_NOSESSION);
  EXPECT_STREQ(vhsmb1c_last_error(), lost);
  EXPECT_EQ(srv->requests(), sent);
}

}  // namespace
