// The dispatcher against malformed requests: the requests of real client
// sessions (recorded through the tunnel) are cut at every length and have
// bytes overwritten and flipped at random, each replayed on top of the
// valid requests before it and followed by those after it. Nothing may read
// outside a request (the sanitizer build checks) and every answer must be a
// well-formed frame for the request's command.
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fake_wire.h"
#include "vhsmb1c.h"

namespace {

using fw::bytes;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}],
  "shares": [{"name": "Media", "root": [
    {"name": "dir", "children": [{"name": "a", "size": 5}, {"name": "b", "text": "bb"},
                                 {"name": "c", "size": 70000}]},
    {"name": "f.bin", "size": 100000}
  ]}]
})";

using switches = std::vector<std::pair<const char *, int>>;

std::vector<bytes> *g_rec = nullptr;

int rec_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
             char **oe) {
  vhb_buf b{};
  if (vhb_b64dec(body ? body : "", &b) == 0) g_rec->push_back(bytes(b.p, b.p + b.n));
  vhb_buf_free(&b);
  const velkanor_io *f = vhsmb1c_io_fake();
  return f->http_post(ctx, url, body, ct, ob, code, oe);
}
void rec_free(void *, void *p) {
  free(p);
}
const velkanor_io kRecorder = {nullptr, nullptr, rec_post, rec_free};

void apply(const switches &sw) {
  for (const auto &s : sw) ASSERT_EQ(vhb_fake_fault(s.first, s.second), 0);
}

// The requests of one client visit: logon, shares, a paged listing, reads.
std::vector<bytes> record(const switches &sw) {
  std::vector<bytes> rec;
  g_rec = &rec;
  EXPECT_EQ(vhsmb1c_use_fake(kTree), 0);
  apply(sw);
  EXPECT_EQ(vhsmb1c_use_io(&kRecorder), 0);
  EXPECT_EQ(vhsmb1c_connect("h", 0, "", "alice", "pw1"), 0) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_shares(), 1) << vhsmb1c_last_error();
  EXPECT_EQ(vhsmb1c_list("Media", "dir"), 3) << vhsmb1c_last_error();
  const int h = vhsmb1c_open("Media", "f.bin");
  char buf[64];
  EXPECT_EQ(vhsmb1c_read_at(h, 99990, buf, sizeof buf), 10);
  vhsmb1c_close(h);
  EXPECT_LT(vhsmb1c_open("Media", "dir"), 0);
  vhsmb1c_disconnect();
  vhsmb1c_use_sockets();
  g_rec = nullptr;
  return rec;
}

// An answer is nothing, or one NBSS frame holding an SMB1 reply to cmd.
void check_answer(const bytes &req, const bytes &out) {
  if (out.empty()) return;
  ASSERT_GE(out.size(), 37u);
  ASSERT_EQ(out[0], 0);
  const size_t n = ((size_t)out[1] << 16) | ((size_t)out[2] << 8) | out[3];
  ASSERT_EQ(n + 4, out.size());
  ASSERT_EQ(out[4], 0xFF);
  ASSERT_EQ(out[8], req[4]);
  ASSERT_EQ(out[13] & 0x80, 0x80);  // a reply
}

// Fresh state, the valid requests before i, the mutant, the ones after i.
void run_mutant(const std::vector<bytes> &rec, size_t i, const bytes &mutant, const switches &sw) {
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  apply(sw);
  for (size_t k = 0; k < i; k++) (void)fw::raw(rec[k]);
  check_answer(mutant, fw::raw(mutant));
  for (size_t k = i + 1; k < rec.size(); k++) check_answer(rec[k], fw::raw(rec[k]));
}

class FakeRobust : public ::testing::TestWithParam<switches> {
 protected:
  void TearDown() override {
    vhsmb1c_use_sockets();
    vhb_fake_load(nullptr);
  }
};

TEST_P(FakeRobust, MalformedRequestsNeitherCrashNorReadOutside) {
  const switches sw = GetParam();
  const std::vector<bytes> rec = record(sw);
  // Logon, IPC$, srvsvc, bind, enum, close, tree, folder, searches, file,
  // read, close, a refused open, logoff, two tree disconnects.
  ASSERT_GE(rec.size(), 18u);
  // Replayed on a fresh server, the recorded visit reaches its read again.
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  apply(sw);
  int reads = 0;
  for (const bytes &r : rec) {
    const bytes m = fw::send(r);
    if (r[4] != 0x2E) continue;
    reads++;
    EXPECT_EQ(fw::status(m), 0u);
    EXPECT_EQ(fw::r16(m, 43), 10u);
  }
  EXPECT_EQ(reads, 1);
  std::mt19937 rng(1234567);
  size_t mutants = 0;
  for (size_t i = 0; i < rec.size(); i++) {
    SCOPED_TRACE("request " + std::to_string(i) + ", command " + std::to_string(rec[i][4]));
    const bytes &r = rec[i];
    // Every truncation.
    for (size_t len = 0; len < r.size(); len++, mutants++)
      ASSERT_NO_FATAL_FAILURE(run_mutant(rec, i, bytes(r.begin(), r.begin() + (long)len), sw));
    // Lengths, counts and offsets at their extremes, word by word.
    for (size_t at = 32; at + 1 < r.size() && at < 160; at++)
      for (unsigned v : {0x0000u, 0xFFFFu, 0x8001u}) {
        bytes m = r;
        m[at] = (uint8_t)v;
        m[at + 1] = (uint8_t)(v >> 8);
        ASSERT_NO_FATAL_FAILURE(run_mutant(rec, i, m, sw));
        mutants++;
      }
    // Random bytes in random places.
    for (int k = 0; k < 48; k++, mutants++) {
      bytes m = r;
      const int flips = 1 + (int)(rng() % 4);
      for (int f = 0; f < flips; f++) m[rng() % m.size()] = (uint8_t)rng();
      ASSERT_NO_FATAL_FAILURE(run_mutant(rec, i, m, sw));
    }
  }
  EXPECT_GT(mutants, 5000u);
}

const switches kExtended = {{"page", 1}};
const switches kSigned = {{"page", 2}, {"sign_required", 1}};
const switches kPlain = {{"no_extsec", 1}, {"page", 2}};
std::string session_name(const ::testing::TestParamInfo<switches> &info) {
  static const char *const names[] = {"Extended", "Signed", "Plain"};
  return names[info.index];
}
INSTANTIATE_TEST_SUITE_P(Sessions, FakeRobust, ::testing::Values(kExtended, kSigned, kPlain),
                         session_name);

// Frames that are nothing but a header and random bytes, for every command.
TEST(FakeRobustRandom, EveryCommandWithRandomBodies) {
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  ASSERT_TRUE(fw::logon("alice", "pw1").ok);
  std::mt19937 rng(99);
  for (unsigned cmd = 0; cmd < 256; cmd++) {
    for (int k = 0; k < 24; k++) {
      bytes body(rng() % 120);
      for (uint8_t &b : body) b = (uint8_t)rng();
      fw::hdr h;
      h.tid = k % 3 == 0 ? 0xFF01 : 1;
      h.flags2 = k % 2 ? fw::F2_UNICODE : fw::F2_OEM;
      bytes req = fw::request(cmd, {}, {}, h);
      req.resize(32);
      req.insert(req.end(), body.begin(), body.end());
      ASSERT_NO_FATAL_FAILURE(check_answer(req, fw::raw(req)));
    }
    // Logging off is one of the commands; stay logged on for the rest.
    if (!fw::logon("alice", "pw1").ok) ADD_FAILURE() << "logon after command " << cmd;
  }
}

}  // namespace
