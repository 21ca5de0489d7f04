// Engine sessions in several threads at once against the fake: each on a
// fake link of its own, or each through a canned record of its own (the
// socket record to the fake's TCP listener, the fake record in process),
// logging on, listing and reading different files round after round, every
// byte checked, while another thread reads the fake's counters and changes
// its page size. The TSan stage runs these ("Threads" in the suite names).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_test_util.h"
#include "support/fake_listener.h"
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhb_sess/vhb_sess.h"
#include "vhb_wire/vhb_wire.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c.h"

namespace {

// 1 for the library's own socket record, 2 for its own fake record, 0 for
// any other record (a copy of one included).
int own_face(const velkanor_io *io) {
  const vhb_canned_state *st = vhb_canned_state_of(io);
  if (!st) return 0;
  return st->peer == &VHB_CANNED_SOCKET ? 1 : st->peer == &VHB_CANNED_FAKE ? 2 : 0;
}

constexpr int kFiles = 3;   // files in each thread's folder
constexpr int kMany = 230;  // generated entries of the shared folder
constexpr int kMaxThreads = 8;
constexpr int kTimeoutMs = 10000;

// Content of file f of thread t: its own bytes, of a length that takes
// several reads (the fake answers at most its MaxBufferSize per read).
std::string content(int t, int f) {
  const size_t n = 1000 + 37000 * (size_t)f + 911 * (size_t)t;
  std::string s(n, '\0');
  uint32_t x = 0x9E3779B9u * (uint32_t)(t * kFiles + f + 1);
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = (char)('a' + (x >> 24) % 26);
  }
  return s;
}

std::string file_name(int f) {
  return "f" + std::to_string(f) + ".txt";
}

// One user per thread; a folder per thread with its files; a folder of
// generated entries every thread lists.
std::string tree() {
  std::string users, dirs;
  for (int t = 0; t < kMaxThreads; t++) {
    users += std::string(t ? "," : "") + R"({"name":"u)" + std::to_string(t) + R"(","pass":"p)" +
             std::to_string(t) + R"("})";
    dirs += R"(,{"name":"t)" + std::to_string(t) + R"(","children":[)";
    for (int f = 0; f < kFiles; f++)
      dirs += std::string(f ? "," : "") + R"({"name":")" + file_name(f) + R"(","text":")" +
              content(t, f) + R"("})";
    dirs += "]}";
  }
  return R"({"users":[)" + users +
         R"(],"shares":[{"name":"Media","root":[{"name":"many","generate":)" +
         std::to_string(kMany) + "}" + dirs + "]}]}";
}

// A zeroed engine session (the empty record) on the heap.
struct Sess {
  Sess() : s(static_cast<vhb_sess *>(calloc(1, sizeof(vhb_sess)))) {}
  ~Sess() {
    if (!s) return;
    vhb_sess_clear(s);
    free(s);
  }
  Sess(const Sess &) = delete;
  Sess &operator=(const Sess &) = delete;
  vhb_sess *s;
};

// What one session is told to reach: the fake link, or a tunnel over the
// record io to host:port.
struct Target {
  int mode = VHB_MODE_FAKE;
  const velkanor_io *io = nullptr;
  std::string host = "fake";
  int port = 0;
};

void set_up(vhb_sess *s, const Target &to, int t, int sign_mode) {
  s->mode = to.mode;
  s->fake_link = vhb_fake_link_io;
  s->host_io = to.io;
  snprintf(s->host, sizeof s->host, "%s", to.host.c_str());
  s->port = to.port;
  snprintf(s->user, sizeof s->user, "u%d", t);
  snprintf(s->pass, sizeof s->pass, "p%d", t);
  s->guest = 0;
  s->sign_mode = sign_mode;
  s->timeout_ms = kTimeoutMs;
}

// Logs session s on as thread t's user over a new transport. Empty, or
// what went wrong.
std::string logon(vhb_sess *s, const Target &to, int t, int sign_mode) {
  set_up(s, to, t, sign_mode);
  if (vhb_transport_rebuild(s) != 0) return "cannot build the transport";
  if (vhb_sess_ensure(s) != 0) return std::string("logon: ") + vhb_error();
  if (sign_mode == VHSMB1C_SIGNING_REQUIRED && !s->signing_on) return "the session does not sign";
  return "";
}

// Lists thread t's folder and the shared one, then reads every file of
// its folder whole. Empty, or the first difference.
std::string browse_and_read(vhb_sess *s, int t) {
  unsigned tid = 0;
  if (vhb_tree_find_or_connect(s, "Media", &tid) != 0) return std::string("tree: ") + vhb_error();
  const std::string dir = "t" + std::to_string(t);
  if (vhb_query_directory_all(s, "Media", dir.c_str(), tid) != 0)
    return std::string("list: ") + vhb_error();
  if (s->list.n_items != kFiles) return dir + " lists " + std::to_string(s->list.n_items);
  for (int f = 0; f < kFiles; f++) {
    const vhb_item *it = vhb_listing_item(&s->list, (size_t)f);
    if (!it || vhb_item_name(&s->list, it) != file_name(f) ||
        it->size != (long long)content(t, f).size())
      return dir + ": entry " + std::to_string(f) + " differs";
  }
  if (vhb_query_directory_all(s, "Media", "many", tid) != 0)
    return std::string("list many: ") + vhb_error();
  if (s->list.n_items != kMany) return "many lists " + std::to_string(s->list.n_items);
  for (int f = 0; f < kFiles; f++) {
    const std::string want = content(t, f);
    const std::string rel = dir + "/" + file_name(f);
    unsigned fid = 0;
    long long size = 0;
    if (vhb_create_file(s, tid, rel.c_str(), VHB_OPEN_FILE, &fid, &size, nullptr, "OPEN FILE") != 0)
      return std::string("open: ") + vhb_error();
    std::string got(want.size() + 16, '#');
    size_t n = 0;
    const int rc = vhb_read_span(s, tid, fid, 0, got.data(), got.size(), &n);
    const int cr = vhb_do_close(s, tid, fid);
    if (rc != 0) return std::string("read: ") + vhb_error();
    if (cr != 0) return std::string("close: ") + vhb_error();
    if (size != (long long)want.size() || n != want.size() || got.compare(0, n, want) != 0)
      return rel + ": the bytes differ";
  }
  return "";
}

// Thread t's rounds on its own session: a logon, the listings and reads,
// then an end that varies (a logoff, a bare reset, a transport built anew
// over the connected one, then a reset), so every way a connection ends
// lets its transport go.
std::string rounds(const Target &to, int t, int n_rounds) {
  Sess sess;
  if (!sess.s) return "no memory";
  const int sign = t % 2 ? VHSMB1C_SIGNING_REQUIRED : VHSMB1C_SIGNING_DEFAULT;
  for (int r = 0; r < n_rounds; r++) {
    std::string why = logon(sess.s, to, t, sign);
    if (why.empty()) why = browse_and_read(sess.s, t);
    if (!why.empty())
      return "thread " + std::to_string(t) + " round " + std::to_string(r) + ": " + why;
    switch (r % 3) {
      case 0:
        vhb_sess_drop(sess.s);
        break;
      case 1:
        vhb_sess_reset(sess.s);
        break;
      default:
        if (vhb_transport_rebuild(sess.s) != 0) return "cannot rebuild the transport";
        vhb_sess_reset(sess.s);
        break;
    }
  }
  return "";
}

// Runs `threads` threads of rounds at once, and a watcher that reads the
// counters (which only grow) and switches the page size, until they end.
// Returns the threads' failures.
std::vector<std::string> run_all(const std::vector<Target> &to, int n_rounds) {
  const int n = (int)to.size();
  std::vector<std::string> why(n);
  std::atomic<int> left{n};
  std::string watch_why;
  std::thread watcher([&] {
    long long last = 0;
    // Bounded: the workers end within their time-outs, long before this.
    for (int i = 0; i < 200000 && left.load() > 0; i++) {
      const long long c = vhb_fake_count(VHB_CMD_READ_ANDX);
      if (c < last) watch_why = "the READ_ANDX count went back";
      last = c;
      if (vhb_fake_fault("page", i % 2 ? 7 : 0) != 0) watch_why = "the page switch was refused";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (left.load() > 0) watch_why = "the workers did not end";
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < n; t++)
    workers.emplace_back([&, t] {
      why[t] = rounds(to[t], t, n_rounds);
      left--;
    });
  for (std::thread &w : workers) w.join();
  watcher.join();
  if (!watch_why.empty()) why.push_back(watch_why);
  return why;
}

class FakeThreads : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(faketest::load(tree()), 0); }
  void TearDown() override { vhb_fake_load(nullptr); }
};

// Each thread's fake link is a connection of its own: no NEGOTIATE, logon
// or signing of one disturbs another, and every frame is counted.
TEST_P(FakeThreads, EachSessionOnItsOwnFakeLink) {
  const int n = GetParam();
  constexpr int kRounds = 4;
  const std::vector<Target> to(n);
  for (const std::string &w : run_all(to, kRounds)) EXPECT_EQ(w, "");
  EXPECT_EQ(vhb_fake_count(VHB_CMD_NEGOTIATE), (long long)n * kRounds)
      << "one NEGOTIATE per logon, none lost";
}

INSTANTIATE_TEST_SUITE_P(Threads, FakeThreads, ::testing::Values(2, 4, 8));

class CannedRecordThreads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(faketest::load(tree()), 0); }
  void TearDown() override {
    srv.reset();
    for (velkanor_io *r : socks) vhsmb1c_io_socket_free(r);
    for (velkanor_io *r : fakes) vhsmb1c_io_fake_free(r);
    vhb_fake_load(nullptr);
  }
  // Targets over n new socket records to a listener of the fake, or over n
  // new fake records; none when they cannot be made.
  std::vector<Target> over_sockets(int n) {
    srv = std::make_unique<vhbtest::FakeListener>();
    EXPECT_TRUE(srv->listening()) << srv->why_not();
    if (!srv->listening()) return {};
    std::vector<Target> to;
    for (int i = 0; i < n; i++) {
      socks.push_back(vhsmb1c_io_socket_new());
      EXPECT_NE(socks.back(), nullptr);
      to.push_back({VHB_MODE_IO, socks.back(), "127.0.0.1", srv->port()});
    }
    return to;
  }
  std::vector<Target> over_fakes(int n) {
    std::vector<Target> to;
    for (int i = 0; i < n; i++) {
      fakes.push_back(vhsmb1c_io_fake_new());
      EXPECT_NE(fakes.back(), nullptr);
      to.push_back({VHB_MODE_IO, fakes.back(), "fake", 445});
    }
    return to;
  }
  std::unique_ptr<vhbtest::FakeListener> srv;
  std::vector<velkanor_io *> socks, fakes;
};

// Two sessions each on a record of its own, one logged on after the other:
// the first still works, since the second's NEGOTIATE opened a connection
// of the second record only. On one shared record it would find its
// connection replaced.
TEST_F(CannedRecordThreads, EachRecordKeepsItsOwnConnection) {
  for (bool sockets : {true, false}) {
    SCOPED_TRACE(sockets ? "socket records" : "fake records");
    const std::vector<Target> to = sockets ? over_sockets(2) : over_fakes(2);
    ASSERT_EQ(to.size(), 2u);
    Sess a, b;
    ASSERT_EQ(logon(a.s, to[0], 0, VHSMB1C_SIGNING_REQUIRED), "");
    ASSERT_EQ(logon(b.s, to[1], 1, VHSMB1C_SIGNING_DEFAULT), "");
    EXPECT_EQ(browse_and_read(a.s, 0), "");
    EXPECT_EQ(browse_and_read(b.s, 1), "");
    EXPECT_EQ(browse_and_read(a.s, 0), "");
    vhb_sess_drop(a.s);
    vhb_sess_drop(b.s);
  }
}

// Two threads, each with its own socket record to the listener, and two
// with their own fake record, all at once.
TEST_F(CannedRecordThreads, TwoRecordsOfEachKindFromTheirOwnThreads) {
  std::vector<Target> to = over_sockets(2);
  for (const Target &t : over_fakes(2)) to.push_back(t);
  ASSERT_EQ(to.size(), 4u);
  for (const std::string &w : run_all(to, 3)) EXPECT_EQ(w, "");
}

// The records made for a host are the library's own, each apart from the
// constant ones; a free of anything else is ignored.
TEST_F(CannedRecordThreads, NewRecordsAreOwnAndFreedAlone) {
  velkanor_io *s = vhsmb1c_io_socket_new();
  velkanor_io *f = vhsmb1c_io_fake_new();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(s, vhsmb1c_io_socket());
  EXPECT_EQ(own_face(s), 1);
  EXPECT_EQ(own_face(f), 2);
  const velkanor_io copy = *s;
  EXPECT_EQ(own_face(&copy), 0) << "a copy is a host record";
  EXPECT_NE(vhb_canned_state_of(s), vhb_canned_state_of(vhsmb1c_io_socket()));
  // Each free takes its own kind only.
  vhsmb1c_io_socket_free(f);
  vhsmb1c_io_fake_free(s);
  vhsmb1c_io_socket_free(nullptr);
  vhsmb1c_io_socket_free(const_cast<velkanor_io *>(vhsmb1c_io_socket()));
  vhsmb1c_io_fake_free(const_cast<velkanor_io *>(vhsmb1c_io_fake()));
  EXPECT_EQ(own_face(vhsmb1c_io_socket()), 1);
  EXPECT_EQ(own_face(vhsmb1c_io_fake()), 2);
  vhsmb1c_io_socket_free(s);
  vhsmb1c_io_fake_free(f);
}

}  // namespace
