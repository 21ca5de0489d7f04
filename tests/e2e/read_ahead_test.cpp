// The read-ahead end to end, over TCP to the fake's listener: sequential
// read_at calls of 32 KiB through a whole file, byte for byte, in far fewer
// requests than calls (and one request per call with the setting 0); a
// close and a disconnect with reads in flight, after which the session
// reads on; and the connection lost with reads in flight (the fake's
// "drop_after" switch), with reconnect on (every call succeeds, bytes equal
// the file) and off (the call that needs the lost bytes fails as a lost
// connection does).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/scenario_world.h"
#include "support/fake_listener.h"
#include "vhsmb1c.h"

namespace {

// Node ids fix the synthetic bytes: Media 1001, film.bin 1002.
const char *kDoc = R"({
  "users": [{"name": "root", "pass": "pw1"}],
  "shares": [{"name": "Media", "root": [
    {"name": "film.bin", "size": 3000017, "mtime": 1600000000}
  ]}]
})";
constexpr uint64_t kFilmId = 1002;
constexpr long long kFilmSize = 3000017;
constexpr int kCall = 32768;
constexpr int kAhead = 1 << 20;

class ReadAheadFake : public ::testing::Test {
 protected:
  void SetUp() override {
    vhsmb1c_sess *t = vhsmb1c_sess_new();
    ASSERT_EQ(vhsmb1c_sess_use_fake(t, kDoc), 0);
    vhsmb1c_sess_free(t);
    listener_ = std::make_unique<vhbtest::FakeListener>();
    ASSERT_TRUE(listener_->listening()) << listener_->why_not();
    s_ = vhsmb1c_sess_new();
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    vhsmb1c_fake_set_fault("drop_after", 0);
    vhsmb1c_sess_free(s_);
    listener_.reset();
  }
  void connect(int ahead, int reconnect) {
    ASSERT_EQ(vhsmb1c_sess_set_read_ahead(s_, ahead), 0);
    ASSERT_EQ(vhsmb1c_sess_set_reconnect(s_, reconnect), 0);
    ASSERT_EQ(vhsmb1c_sess_connect(s_, "127.0.0.1", listener_->port(), "", "root", "pw1"), 0)
        << vhsmb1c_sess_last_error(s_);
  }
  // n calls of kCall bytes from *at on handle h, every byte checked; the
  // first failure's code, or 0.
  int read_on(int h, long long *at, int n) {
    std::vector<unsigned char> b(kCall);
    for (int i = 0; i < n && *at < kFilmSize; i++) {
      const int got = vhsmb1c_sess_read_at(s_, h, *at, b.data(), kCall);
      if (got < 0) return got;
      EXPECT_GT(got, 0);
      if (got <= 0) return VHSMB1C_E_PROTOCOL;
      for (int j = 0; j < got; j++) {
        if (b[(size_t)j] != vhbscen::synthetic_byte(kFilmId, (uint64_t)(*at + j))) {
          ADD_FAILURE() << "byte " << *at + j;
          return VHSMB1C_E_PROTOCOL;
        }
      }
      *at += got;
    }
    return 0;
  }
  std::unique_ptr<vhbtest::FakeListener> listener_;
  vhsmb1c_sess *s_ = nullptr;
};

// The whole file in 32 KiB calls: with read-ahead in far fewer requests
// than calls, without it one request per call; the end reads as the end.
TEST_F(ReadAheadFake, SequentialCallsReadTheFileInFewerRequests) {
  for (const int ahead : {kAhead, 0}) {
    SCOPED_TRACE(ahead);
    connect(ahead, 0);
    const int h = vhsmb1c_sess_open(s_, "Media", "film.bin");
    ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s_);
    const long long before = vhsmb1c_sess_frame_count(s_);
    long long at = 0;
    ASSERT_EQ(read_on(h, &at, 1000), 0) << vhsmb1c_sess_last_error(s_);
    EXPECT_EQ(at, kFilmSize);
    const long long requests = vhsmb1c_sess_frame_count(s_) - before;
    const long long calls = (kFilmSize + kCall - 1) / kCall;
    if (ahead) {
      // The fake takes reads of 65280 bytes at most: about size / read
      // size requests, not one per call.
      EXPECT_LE(requests, (kFilmSize + 65279) / 65280 + 2) << "reads of the window's size";
    } else {
      EXPECT_EQ(requests, calls) << "one READ_ANDX per call";
    }
    unsigned char b[8];
    EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, kFilmSize - 1, b, 8), 1);
    EXPECT_EQ(b[0], vhbscen::synthetic_byte(kFilmId, (uint64_t)kFilmSize - 1));
    EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, kFilmSize, b, 8), 0);
    EXPECT_EQ(vhsmb1c_sess_read_at(s_, h, kFilmSize + 100, b, 8), 0);
    vhsmb1c_sess_close(s_, h);
    vhsmb1c_sess_disconnect(s_);
  }
}

// A close and a disconnect while reads are in flight: the session goes on
// reading byte for byte (a stray reply would be refused as answering no
// request).
TEST_F(ReadAheadFake, CloseAndDisconnectWithReadsInFlight) {
  connect(kAhead, 0);
  int h = vhsmb1c_sess_open(s_, "Media", "film.bin");
  ASSERT_GT(h, 0);
  long long at = 0;
  ASSERT_EQ(read_on(h, &at, 3), 0);
  vhsmb1c_sess_close(s_, h);
  h = vhsmb1c_sess_open(s_, "Media", "film.bin");
  ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s_);
  at = 100000;
  ASSERT_EQ(read_on(h, &at, 3), 0) << vhsmb1c_sess_last_error(s_);
  vhsmb1c_sess_disconnect(s_);
  connect(kAhead, 0);
  h = vhsmb1c_sess_open(s_, "Media", "film.bin");
  ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s_);
  at = 5;
  ASSERT_EQ(read_on(h, &at, 40), 0) << vhsmb1c_sess_last_error(s_);
}

// The connection lost with reads in flight, after k more requests: with
// reconnect on the reads go on byte for byte to the end, what was in flight
// asked again; off, a call fails as a lost connection does and the session
// stays broken.
TEST_F(ReadAheadFake, ConnectionLostWithReadsInFlight) {
  for (const int k : {1, 2, 3, 5}) {
    for (const int reconnect : {3, 0}) {
      SCOPED_TRACE("cut after " + std::to_string(k) + (reconnect ? ", reconnect on" : ", off"));
      connect(kAhead, reconnect);
      const int h = vhsmb1c_sess_open(s_, "Media", "film.bin");
      ASSERT_GT(h, 0);
      long long at = 0;
      ASSERT_EQ(read_on(h, &at, 3), 0) << vhsmb1c_sess_last_error(s_);
      ASSERT_EQ(vhsmb1c_fake_set_fault("drop_after", k), 0);
      const int rc = read_on(h, &at, 1000);
      vhsmb1c_fake_set_fault("drop_after", 0);
      if (reconnect) {
        EXPECT_EQ(rc, 0) << vhsmb1c_sess_last_error(s_);
        EXPECT_EQ(at, kFilmSize);
        EXPECT_GE(vhsmb1c_sess_reconnects(s_), 1);
      } else {
        EXPECT_TRUE(rc == VHSMB1C_E_NETWORK || rc == VHSMB1C_E_NOSESSION)
            << rc << " " << vhsmb1c_sess_last_error(s_);
        unsigned char b[4];
        EXPECT_LT(vhsmb1c_sess_read_at(s_, h, 0, b, 4), 0) << "the session stays broken";
      }
      vhsmb1c_sess_close(s_, h);
      vhsmb1c_sess_disconnect(s_);
    }
  }
}

}  // namespace
