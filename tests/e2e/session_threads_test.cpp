// Sessions in threads against two private Samba instances (server signing
// auto and mandatory) and the fake served on a loopback TCP port by its
// listener thread: 2, 4 and 8 threads, each with its own session,
// interleave listings and whole-file reads of different files for a few
// rounds; and one session shared by four threads reads four ranges of one
// file. Every listed size and every byte read is checked. The rounds are
// few so that the ThreadSanitizer build (ctest -R Threads) runs them in
// seconds.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_listener.h"
#include "support/peers.h"
#include "vhsmb1c.h"

namespace {

constexpr int kFiles = 6;
constexpr int kRounds = 3;
constexpr size_t kSharedSize = 1024 * 1024 + 333;
constexpr int kSharers = 4;

// Content of file k: 12-byte records "kk:nnnnnnnn;" (every record differs,
// so a misplaced or repeated piece shows), cut to n bytes; printable, so the
// fake's tree can hold it as text.
std::string content(int k, size_t n) {
  std::string s;
  s.reserve(n + 16);
  char rec[16];
  for (size_t i = 0; s.size() < n; i++) {
    snprintf(rec, sizeof rec, "%02d:%08zu;", k, i);
    s += rec;
  }
  s.resize(n);
  return s;
}

std::string file_name(int k) {
  return "file" + std::to_string(k) + ".bin";
}

size_t file_size(int k) {
  return 100000 + 1237 * (size_t)k;
}

struct peer {
  std::string name;
  int port = 0;
  std::string user, pass, share;
  bool up = false;
  std::string why;
};

bool fill_samba(const vhbtest::samba_server &smb) {
  const std::string dir = smb.share_path("media");
  bool ok = vhbtest::write_file(dir + "/shared.bin", content(99, kSharedSize));
  for (int k = 0; k < kFiles; k++)
    ok = ok && vhbtest::write_file(dir + "/" + file_name(k), content(k, file_size(k)));
  return ok;
}

std::string fake_tree() {
  std::string t = R"({"users":[{"name":"alice","pass":"pw1"}],"shares":[{"name":"Media","root":[)";
  t += R"({"name":"shared.bin","text":")" + content(99, kSharedSize) + "\"}";
  for (int k = 0; k < kFiles; k++)
    t += R"(,{"name":")" + file_name(k) + R"(","text":")" + content(k, file_size(k)) + "\"}";
  return t + "]}]}";
}

enum { kSambaAuto, kSambaMandatory, kFake };
const char *const kPeerNames[] = {"samba_auto", "samba_mandatory", "fake"};

// The peers of this test program, each started on its first use and kept
// for the rest of the program (one test per process runs under ctest).
class Peers {
 public:
  const peer &get(int which) {
    peer &p = peers_[which];
    if (p.name.empty()) start(which, &p);
    return p;
  }
  void stop() {
    fake_.reset();
    for (auto &s : smb_) s.reset();
    for (peer &p : peers_) p = peer{};
  }

 private:
  void start(int which, peer *p) {
    p->name = kPeerNames[which];
    if (which == kFake) {
      p->user = "alice";
      p->pass = "pw1";
      p->share = "Media";
      if (vhsmb1c_use_fake(fake_tree().c_str()) != 0) {
        p->why = vhsmb1c_last_error();
        return;
      }
      vhsmb1c_use_sockets();
      fake_ = std::make_unique<vhbtest::FakeListener>();
      p->port = fake_->port();
      p->up = fake_->listening();
      p->why = fake_->why_not();
      return;
    }
    vhbtest::samba_options o;
    o.signing = which == kSambaAuto ? "auto" : "mandatory";
    vhbtest::share media;
    media.name = "media";
    o.shares = {media};
    smb_[which] = std::make_unique<vhbtest::samba_server>(o);
    const vhbtest::samba_server &smb = *smb_[which];
    p->port = smb.port();
    p->user = o.user;
    p->pass = o.password;
    p->share = "media";
    p->up = smb.running() && fill_samba(smb);
    p->why = smb.running() ? "could not write the share's files" : smb.why_not();
  }
  peer peers_[3];
  std::unique_ptr<vhbtest::samba_server> smb_[2];
  std::unique_ptr<vhbtest::FakeListener> fake_;
};

Peers g_peers;

// A session logged on to p, or null with the reason in *err.
vhsmb1c_sess *logged_on(const peer &p, std::string *err) {
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) {
    *err = "no session";
    return nullptr;
  }
  if (vhsmb1c_sess_connect(s, "127.0.0.1", p.port, "", p.user.c_str(), p.pass.c_str()) != 0) {
    *err = std::string("connect: ") + vhsmb1c_sess_last_error(s);
    vhsmb1c_sess_free(s);
    return nullptr;
  }
  return s;
}

// The share's root as its own session lists it: every file with its size.
std::string check_listing(vhsmb1c_sess *s, const peer &p) {
  const int n = vhsmb1c_sess_list(s, p.share.c_str(), "");
  if (n < 0) return std::string("list: ") + vhsmb1c_sess_last_error(s);
  int found = 0;
  for (int i = 0; i < vhsmb1c_sess_entry_count(s); i++) {
    vhsmb1c_entry e{};
    if (vhsmb1c_sess_entry_get(s, i, &e) != 0) return "entry_get failed";
    for (int k = 0; k < kFiles; k++)
      if (file_name(k) == e.name) {
        if (e.size != (long long)file_size(k)) return file_name(k) + ": listed size differs";
        found++;
      }
  }
  return found == kFiles ? "" : "listing: " + std::to_string(found) + " of the files";
}

// Opens file k, reads it whole with one read_full and a piece with read_at,
// and compares every byte.
std::string check_file(vhsmb1c_sess *s, const peer &p, int k) {
  const int h = vhsmb1c_sess_open(s, p.share.c_str(), file_name(k).c_str());
  if (h <= 0) return "open " + file_name(k) + ": " + vhsmb1c_sess_last_error(s);
  const std::string want = content(k, file_size(k));
  std::string got(want.size() + 8, '#');
  std::string err;
  const int n = vhsmb1c_sess_read_full(s, h, 0, got.data(), (int)got.size());
  if (n != (int)want.size() || got.compare(0, want.size(), want) != 0)
    err = file_name(k) + ": read_full gave " + std::to_string(n) + " bytes, or other bytes";
  char piece[777];
  const long long off = 4321 + 97 * k;
  const int m = vhsmb1c_sess_read_at(s, h, off, piece, sizeof piece);
  if (err.empty() && (m <= 0 || want.compare((size_t)off, (size_t)m, piece, (size_t)m) != 0))
    err = file_name(k) + ": read_at gave other bytes";
  vhsmb1c_sess_close(s, h);
  return err;
}

class SessionThreads : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  static void TearDownTestSuite() { g_peers.stop(); }
  void SetUp() override {
    const peer &p = g_peers.get(std::get<0>(GetParam()));
    VHB_REQUIRE_PEER_IF(p.up, p.name + ": " + p.why);
  }
};

class SharedSessionThreads : public ::testing::TestWithParam<int> {
 protected:
  static void TearDownTestSuite() { g_peers.stop(); }
  void SetUp() override {
    const peer &p = g_peers.get(GetParam());
    VHB_REQUIRE_PEER_IF(p.up, p.name + ": " + p.why);
  }
};

TEST_P(SessionThreads, EachThreadItsOwnSession) {
  const peer &p = g_peers.get(std::get<0>(GetParam()));
  const int threads = std::get<1>(GetParam());
  std::vector<std::string> errors((size_t)threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&p, t, &errors] {
      std::string &err = errors[(size_t)t];
      vhsmb1c_sess *s = logged_on(p, &err);
      if (!s) return;
      for (int r = 0; r < kRounds && err.empty(); r++) {
        err = check_listing(s, p);
        if (err.empty()) err = check_file(s, p, (t + r) % kFiles);
      }
      vhsmb1c_sess_free(s);
    });
  for (std::thread &th : pool) th.join();
  for (int t = 0; t < threads; t++) EXPECT_EQ(errors[(size_t)t], "") << "thread " << t;
}

TEST_P(SharedSessionThreads, FourThreadsReadFourRangesOfOneFile) {
  const peer &p = g_peers.get(GetParam());
  std::string err;
  vhsmb1c_sess *s = logged_on(p, &err);
  ASSERT_NE(s, nullptr) << err;
  const int h = vhsmb1c_sess_open(s, p.share.c_str(), "shared.bin");
  ASSERT_GT(h, 0) << vhsmb1c_sess_last_error(s);
  const std::string want = content(99, kSharedSize);
  const size_t quarter = kSharedSize / kSharers;
  std::vector<std::string> errors(kSharers);
  std::vector<std::thread> pool;
  for (int t = 0; t < kSharers; t++)
    pool.emplace_back([&, t] {
      const size_t from = quarter * (size_t)t;
      const size_t to = t + 1 == kSharers ? kSharedSize : from + quarter;
      const size_t step = 40000 + 777 * (size_t)t;
      std::string buf(step, '#');
      for (size_t off = from; off < to && errors[(size_t)t].empty();) {
        const int want_n = (int)std::min(step, to - off);
        // Whole pieces and single requests by turns.
        const int n = (off / step) % 2 == 0
                          ? vhsmb1c_sess_read_full(s, h, (long long)off, buf.data(), want_n)
                          : vhsmb1c_sess_read_at(s, h, (long long)off, buf.data(), want_n);
        if (n <= 0 || want.compare(off, (size_t)n, buf, 0, (size_t)n) != 0)
          errors[(size_t)t] =
              "at " + std::to_string(off) + ": " + std::to_string(n) + " bytes, or other bytes";
        else
          off += (size_t)n;
      }
    });
  for (std::thread &th : pool) th.join();
  for (int t = 0; t < kSharers; t++) EXPECT_EQ(errors[(size_t)t], "") << "thread " << t;
  EXPECT_EQ(vhsmb1c_sess_size(s, h), (long long)kSharedSize);
  EXPECT_STREQ(vhsmb1c_sess_last_error(s), "");
  vhsmb1c_sess_free(s);
}

INSTANTIATE_TEST_SUITE_P(Peers, SessionThreads,
                         ::testing::Combine(::testing::Values(kSambaAuto, kSambaMandatory, kFake),
                                            ::testing::Values(2, 4, 8)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>> &i) {
                           return std::string(kPeerNames[std::get<0>(i.param)]) + "_" +
                                  std::to_string(std::get<1>(i.param));
                         });

INSTANTIATE_TEST_SUITE_P(Peers, SharedSessionThreads,
                         ::testing::Values(kSambaAuto, kSambaMandatory, kFake),
                         [](const ::testing::TestParamInfo<int> &i) {
                           return std::string(kPeerNames[i.param]);
                         });

}  // namespace
