// How the transports reach the fake server: the fake link's frame with its
// checks and dump files, the canned fake record's post with its error texts,
// and telling the library's own records apart.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fake_wire.h"
#include "vhb_fake/vhb_fake.h"
#include "vhb_net/net_internal.h"
#include "vhsmb1c.h"

namespace {

// 1 for the library's own socket record, 2 for its own fake record, 0 for
// any other record (a copy of one included).
int own_face(const velkanor_io *io) {
  const vhb_canned_state *st = vhb_canned_state_of(io);
  if (!st) return 0;
  return st->peer == &VHB_CANNED_SOCKET ? 1 : st->peer == &VHB_CANNED_FAKE ? 2 : 0;
}

using fw::bytes;

const char *kTree = R"({"shares":[{"name":"s"}]})";

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class FakeHookup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vhb_fake_load(kTree), 0);
    ASSERT_EQ(vhb_fake_link_io(&io), 0);
    char tmpl[] = "/tmp/vhb-hookup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    io.close(io.ctx);  // the table's connection on the fake
    unsetenv("VHSMB1C_DUMP");
    unsetenv("VHSMB1C_DUMPREP");
    for (const char *f : {"/all", "/req", "/rep"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    vhb_fake_load(nullptr);
  }
  // One exchange over the fake transport: the code, the reply in *rep.
  int frame(const bytes &req, bytes *rep) {
    vhb_buf b{};
    const int rc = vhb_net_frame(&io, req.data(), req.size(), &b, nullptr, 1000);
    rep->assign(b.p, b.p + b.n);
    vhb_buf_free(&b);
    return rc;
  }
  vhb_io io{};
  std::string dir;
};

TEST_F(FakeHookup, TheBranchUnframesTheServersAnswer) {
  const bytes req = fw::negotiate();
  const bytes produced = fw::raw(req);
  ASSERT_EQ(vhb_fake_load(kTree), 0);  // the same fresh state again
  bytes rep;
  ASSERT_EQ(frame(req, &rep), 0) << vhb_error();
  EXPECT_EQ(rep, fw::slice(produced, 4, produced.size() - 4));
}

// The server hands over whole messages: a sink offered is never used.
TEST_F(FakeHookup, TheBranchLeavesTheSinkAlone) {
  const bytes req = fw::negotiate();
  const bytes produced = fw::raw(req);
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  unsigned char out[256];
  memset(out, '#', sizeof out);
  vhb_sink sink{};
  sink.buf = out;
  sink.cap = sizeof out;
  sink.place = [](vhb_sink *, const unsigned char *, size_t, size_t, size_t *at) {
    *at = 40;
    return 0;
  };
  sink.got = sink.at = 9;
  vhb_buf b{};
  ASSERT_EQ(vhb_net_frame(&io, req.data(), req.size(), &b, &sink, 1000), 0) << vhb_error();
  EXPECT_EQ(bytes(b.p, b.p + b.n), fw::slice(produced, 4, produced.size() - 4));
  vhb_buf_free(&b);
  EXPECT_EQ(sink.got, 0u);
  EXPECT_EQ(sink.at, 0u);
  for (unsigned char c : out) ASSERT_EQ(c, '#');
}

TEST_F(FakeHookup, TheBranchRefusesWhatIsNoReply) {
  bytes rep;
  struct {
    const char *why;
    bytes req;
    int garbage;
  } const cases[] = {
      {"the fake server produced no reply", bytes(20, 0xFF), 0},
      {"the fake server produced no reply", {}, 0},
      {"fake reply too short", fw::negotiate(), 1},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(vhb_fake_fault("garbage", c.garbage), 0);
    EXPECT_EQ(frame(c.req, &rep), VHSMB1C_E_PROTOCOL);
    EXPECT_STREQ(vhb_error(), c.why);
  }
  ASSERT_EQ(vhb_fake_load("[]"), -1);
  EXPECT_EQ(frame(fw::negotiate(), &rep), VHSMB1C_E_PROTOCOL);
  EXPECT_STREQ(vhb_error(), "the fake server produced no reply");
}

// One bare message as the dump files hold it: NBSS header, then the bytes.
std::string framed(const bytes &m) {
  std::string s(4, '\0');
  s[1] = (char)(uint8_t)(m.size() >> 16);
  s[2] = (char)(uint8_t)(m.size() >> 8);
  s[3] = (char)(uint8_t)m.size();
  return s + std::string(m.begin(), m.end());
}

TEST_F(FakeHookup, DumpFilesOfTheBranch) {
  setenv("VHSMB1C_DUMP", (dir + "/all").c_str(), 1);
  setenv("VHSMB1C_DUMPREP", (dir + "/rep").c_str(), 1);
  const bytes req = fw::negotiate(), req2 = fw::request(0x71, {}, {});
  bytes rep, rep2;
  ASSERT_EQ(frame(req, &rep), 0);
  ASSERT_EQ(frame(req2, &rep2), 0);
  EXPECT_EQ(rep2.size(), 32u + 3u);  // TREE_DISCONNECT: no words, no bytes
  // The one dump writer of every transport: requests and replies each once,
  // NBSS-framed; the fake link writes no dump of its own.
  EXPECT_EQ(slurp(dir + "/all"), framed(req) + framed(req2));
  EXPECT_EQ(slurp(dir + "/rep"), framed(rep) + framed(rep2));
  struct stat st {};
  EXPECT_NE(stat((dir + "/req").c_str(), &st), 0);
  for (const char *f : {"/all", "/rep"}) {
    ASSERT_EQ(stat((dir + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // A frame the server does not answer: its request is dumped, no reply.
  const std::string reps = slurp(dir + "/rep"), all = slurp(dir + "/all");
  const bytes junk(10, 1);
  EXPECT_NE(frame(junk, &rep), 0);
  EXPECT_EQ(slurp(dir + "/all"), all + framed(junk));
  EXPECT_EQ(slurp(dir + "/rep"), reps);
}

// One post through the canned fake record.
struct post_result {
  int rc;
  long code;
  std::string body, err;
};
post_result post(const char *url, const char *body) {
  const velkanor_io *r = vhsmb1c_io_fake();
  char *ob = reinterpret_cast<char *>(1), *oe = nullptr;
  long code = 0;
  post_result p{};
  p.rc = r->http_post(r->ctx, url, body, "application/x-smb1-nbss+base64", &ob, &code, &oe);
  p.code = code;
  if (ob) p.body = ob;
  if (oe) p.err = oe;
  r->free_buf(r->ctx, ob);
  r->free_buf(r->ctx, oe);
  return p;
}

TEST_F(FakeHookup, TheCannedRecordAnswersPosts) {
  const bytes req = fw::negotiate();
  char *b64 = vhb_b64enc(req.data(), req.size());
  ASSERT_NE(b64, nullptr);
  const bytes produced = fw::raw(req);
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  post_result p = post("smbrpc://any.host:445/frame", b64);
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.code, 200);
  vhb_buf dec{};
  ASSERT_EQ(vhb_b64dec(p.body.c_str(), &dec), 0);
  EXPECT_EQ(bytes(dec.p, dec.p + dec.n), fw::slice(produced, 4, produced.size() - 4));
  vhb_buf_free(&dec);

  struct {
    const char *url, *body;
    int garbage;
    const char *why;
  } const cases[] = {
      {"smbrpc://any.host/frame", b64, 0, "bad smbrpc url"},
      {"http://h:1/frame", b64, 0, "bad smbrpc url"},
      {"smbrpc://[::1]:445/frame", "not*base64", 0, "bad base64 body"},
      {"smbrpc://h:445/frame", nullptr, 0, "the fake server produced no reply"},
      {"smbrpc://h:445/frame", b64, 1, "fake reply too short"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(vhb_fake_fault("garbage", c.garbage), 0);
    p = post(c.url, c.body);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.err, c.why);
    EXPECT_TRUE(p.body.empty());
  }
  ASSERT_EQ(vhb_fake_load(nullptr), -1);
  p = post("smbrpc://h:445/frame", b64);
  EXPECT_EQ(p.rc, -1);
  EXPECT_EQ(p.err, "no fake tree loaded");
  free(b64);

  // GET is not part of the tunnel.
  const velkanor_io *r = vhsmb1c_io_fake();
  char *ob = nullptr, *oe = nullptr;
  long code = 0;
  EXPECT_EQ(r->http_get(r->ctx, "smbrpc://h:445/frame", &ob, &code, &oe), -1);
  EXPECT_EQ(ob, nullptr);
  ASSERT_NE(oe, nullptr);
  EXPECT_STREQ(oe, "smbrpc transport: GET is not used");
  r->free_buf(r->ctx, oe);
}

TEST_F(FakeHookup, OwnRecordsAreKnownByAddress) {
  EXPECT_EQ(own_face(vhsmb1c_io_socket()), 1);
  EXPECT_EQ(own_face(vhsmb1c_io_fake()), 2);
  const velkanor_io copy = *vhsmb1c_io_fake();
  EXPECT_EQ(own_face(&copy), 0);
  EXPECT_EQ(own_face(nullptr), 0);
  EXPECT_EQ(vhsmb1c_io_fake(), vhsmb1c_io_fake());
  // A constant record's ctx is its own state, so a copy shares its
  // connection but is no record of the library's.
  EXPECT_EQ(vhsmb1c_io_fake()->ctx, vhb_canned_state_of(vhsmb1c_io_fake()));
}

}  // namespace
