// "ReadAhead" through the two tables: the session a content-handler call
// connects (vhb_rch_setup, which every handler call runs) and the session a
// backend opens take the key's setting over the default session's, against
// the fake over TCP. With it set, 32 KiB sequential reads keep READ_ANDX
// requests in flight ahead of the caller and read the file in about size /
// read size requests; with it 0 (or absent while the default is 0) every
// call is its one request. Every byte is checked. A value out of range is
// refused by both tables with the settings text (settings_doors_test).
#include <memory>
#include <string>
#include <vector>

#include "adapters_test_util.h"
#include "support/fake_listener.h"

namespace {

// Node ids fix the synthetic bytes: Media 1001, film.bin 1002.
const char *kDoc = R"({
  "users": [{"name": "alice", "pass": "pw1"}],
  "shares": [{"name": "Media", "root": [
    {"name": "film.bin", "size": 1000003, "mtime": 1600000000}
  ]}]
})";
constexpr uint64_t kFilmId = 1002;
constexpr long long kFilmSize = 1000003;
constexpr int kCall = 32768;
constexpr int kFakeRead = 65280;  // the fake's largest read
constexpr int kAhead = 1 << 20;

const vhffa_backend *backend() {
  return static_cast<const vhffa_backend *>(vhsmb1c_vhffa_backend());
}

// The default session's read-ahead, the key's text (null: no key), and
// whether the table's session reads ahead.
struct door_case {
  int dflt;
  const char *key;
  bool ahead;
};
const door_case kCases[] = {
    {0, "1048576", true},
    {0, "\"262144\"", true},
    {kAhead, "0", false},
    {0, nullptr, false},
};

class ReadAheadDoors : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adtest::load_tree(kDoc)) << vhsmb1c_last_error();
    listener_ = std::make_unique<vhbtest::FakeListener>();
    ASSERT_TRUE(listener_->listening()) << listener_->why_not();
  }
  void TearDown() override {
    backend()->close(backend()->ctx);
    vhsmb1c_set_read_ahead(0);
    listener_.reset();
  }
  std::string settings(const door_case &c) const {
    std::string s = R"({"HostName":"127.0.0.1","UserName":"alice","Password":"pw1","ServerPort":)" +
                    std::to_string(listener_->port());
    if (c.key) s += std::string(R"(,"ReadAhead":)") + c.key;
    return s + "}";
  }
  std::unique_ptr<vhbtest::FakeListener> listener_;
};

// Reads film.bin whole on session s in 32 KiB calls, every byte checked,
// and compares the requests with what the case expects.
void read_film(vhsmb1c_sess *s, const door_case &c) {
  const int h = vhsmb1c_sess_open(s, "Media", "film.bin");
  ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
  std::vector<unsigned char> b(kCall);
  const long long before = vhsmb1c_sess_frame_count(s);
  long long at = 0;
  for (int call = 1; at < kFilmSize && call < 1000; call++) {
    const int n = vhsmb1c_sess_read_at(s, h, at, b.data(), kCall);
    ASSERT_GT(n, 0) << at << ": " << vhsmb1c_sess_last_error(s);
    for (int j = 0; j < n; j++)
      ASSERT_EQ(b[(size_t)j], vhbtest::fake_synthetic_byte(kFilmId, (uint64_t)(at + j)))
          << "byte " << at + j;
    at += n;
    // After its second call the handle has reads in flight ahead of it.
    if (call == 2) {
      const long long sent = vhsmb1c_sess_frame_count(s) - before;
      if (c.ahead)
        EXPECT_GT(sent, 3) << "reads ahead of the caller";
      else
        EXPECT_EQ(sent, 2);
    }
  }
  EXPECT_EQ(at, kFilmSize);
  const long long requests = vhsmb1c_sess_frame_count(s) - before;
  if (c.ahead)
    EXPECT_LE(requests, (kFilmSize + kFakeRead - 1) / kFakeRead + 2)
        << "reads of the window's size";
  else
    EXPECT_EQ(requests, (kFilmSize + kCall - 1) / kCall) << "one READ_ANDX per call";
  vhsmb1c_sess_close(s, h);
}

TEST_F(ReadAheadDoors, TheHandlersCallSessionTakesTheKey) {
  for (const door_case &c : kCases) {
    SCOPED_TRACE(settings(c));
    ASSERT_EQ(vhsmb1c_set_read_ahead(c.dflt), 0);
    std::vector<char> out(4096, '\x7f');
    vhb_rch_call call;
    ASSERT_EQ(vhb_rch_setup(&call, nullptr, settings(c).c_str(), out.data(), (int)out.size()), 0)
        << out.data();
    read_film(call.s, c);
    vhb_rch_call_end(&call);
  }
}

TEST_F(ReadAheadDoors, TheBackendsSessionTakesTheKey) {
  for (const door_case &c : kCases) {
    SCOPED_TRACE(settings(c));
    ASSERT_EQ(vhsmb1c_set_read_ahead(c.dflt), 0);
    ASSERT_EQ(backend()->open(backend()->ctx, settings(c).c_str()), VHFFA_OK)
        << vhsmb1c_last_error();
    read_film(adtest::ctx_of(backend())->sess, c);
    backend()->close(backend()->ctx);
  }
}

}  // namespace
