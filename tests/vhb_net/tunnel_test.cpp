// The host HTTP tunnel against a host record written here: the request the
// host sees (URL, content type, base64 body), every status rule, lenient and
// refused bodies, and that every text the host returns is released exactly
// once through its free_buf.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "net_test_util.h"

using namespace nettest;

namespace {

// Plays the host behind the tunnel and is passed to both callbacks as ctx. A test sets rc, code,
// body and err beforehand; h_post records the request and hands out copies of the texts, and
// h_free ticks them off. It must outlive the Tunnel that points to it.
struct FakeHost {
  int rc = 0;
  long code = 200;
  // No value leaves the output pointer null, while an empty string hands out an allocated empty
  // text. The tunnel treats the two differently: a null body with status 200 is a protocol error,
  // an empty one is an empty reply.
  std::optional<std::string> body;
  std::optional<std::string> err;
  // What the library sent.
  int posts = 0;
  std::string url, sent, ct;
  bool preset_ok = true;
  // Texts handed out and released.
  int handed = 0;
  int freed = 0;
  // Counts alone could hide a mistake: releasing one text twice and another not at all still gives
  // 2 handed and 2 freed. The set of live pointers tells these apart.
  std::set<void *> live;

  // The copy comes from strdup, so it has to end in free(), either through h_free or directly by
  // the library when the record has no free_buf.
  char *give(const std::string &s) {
    char *p = strdup(s.c_str());
    live.insert(p);
    handed++;
    return p;
  }
};

int h_post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *code,
           char **oe) {
  FakeHost *h = static_cast<FakeHost *>(ctx);
  h->posts++;
  h->url = url;
  h->sent = body;
  h->ct = ct;
  // This has to be read before the outputs are filled in below; it records whether the library
  // cleared all three before calling.
  h->preset_ok = *ob == nullptr && *code == 0 && *oe == nullptr;
  if (h->body) *ob = h->give(*h->body);
  if (h->err) *oe = h->give(*h->err);
  *code = h->code;
  // The texts are handed out even when rc reports a failure, so the library has to release them on
  // that path too.
  return h->rc;
}

void h_free(void *ctx, void *p) {
  FakeHost *h = static_cast<FakeHost *>(ctx);
  h->freed++;
  // erase returns 1 for a text still held and 0 for one already released or never handed out.
  EXPECT_EQ(h->live.erase(p), 1u) << "released a text that is not live";
  free(p);
}

std::string b64(const std::string &s) {
  char *t = vhb_b64enc(s.data(), s.size());
  std::string r = t ? t : "";
  free(t);
  return r;
}

// The last line gets a CRLF as well. The 200-byte message used below encodes to 268 characters,
// giving three lines of 76 and one of 40.
std::string wrap76(const std::string &s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i += 76) r += s.substr(i, 76) + "\r\n";
  return r;
}

// Owns both the host record and the transport built from it, so the record stays in place until
// the destructor has closed the transport.
struct Tunnel {
  velkanor_io rec{};
  vhb_io io{};
  explicit Tunnel(FakeHost *h, bool with_free = true) {
    rec.ctx = h;
    rec.http_post = h_post;
    rec.free_buf = with_free ? h_free : nullptr;
    EXPECT_EQ(vhb_net_io_from_velkanor(&io, &rec), 0);
  }
  ~Tunnel() {
    if (io.close) io.close(io.ctx);
  }
};

// A null want_error means success; want_reply then chooses between the whole message and an empty
// reply.
struct tunnel_case {
  const char *name;
  int rc;
  long code;
  std::optional<std::string> body;
  std::optional<std::string> err;
  int want;
  const char *want_error;
  bool want_reply;  // reply equals the message
};

TEST(Tunnel, StatusAndBodyRules) {
  const std::string msg = smb_msg(200, 0x72, 3);  // base64 well over 76 characters
  const std::string good = b64(msg);
  // The rows also fix which rule wins: a non-zero rc fails the exchange even with status 200 and a
  // good body, and an error text alone does not spoil a good reply. Line breaks inside the base64
  // are accepted, but a tab is not.
  const tunnel_case cases[] = {
      {"reply", 0, 200, good, std::nullopt, 0, nullptr, true},
      {"reply with line breaks every 76 characters", 0, 200, wrap76(good), std::nullopt, 0, nullptr,
       true},
      {"reply alongside an error text", 0, 200, good, "warning", 0, nullptr, true},
      {"empty body", 0, 200, "", std::nullopt, 0, nullptr, false},
      {"no body", 0, 200, std::nullopt, std::nullopt, VHSMB1C_E_PROTOCOL,
       "transport returned a body that is not base64 NBSS", false},
      {"tab in the body", 0, 200, good.substr(0, 8) + "\t" + good.substr(8), std::nullopt,
       VHSMB1C_E_PROTOCOL, "transport returned a body that is not base64 NBSS", false},
      {"character outside both alphabets", 0, 200, "AAAA*AAA", std::nullopt, VHSMB1C_E_PROTOCOL,
       "transport returned a body that is not base64 NBSS", false},
      {"401", 0, 401, "denied", std::nullopt, VHSMB1C_E_AUTH,
       "transport refused credentials (HTTP 401)", false},
      {"403", 0, 403, std::nullopt, "forbidden", VHSMB1C_E_AUTH,
       "transport refused credentials (HTTP 403)", false},
      {"500", 0, 500, "oops", "server error", VHSMB1C_E_NETWORK, "transport status 500", false},
      {"404 without body", 0, 404, std::nullopt, std::nullopt, VHSMB1C_E_NETWORK,
       "transport status 404", false},
      {"host failure with texts", 7, 200, good, "host down", VHSMB1C_E_NETWORK, "transport failure",
       false},
      {"host failure without texts", -1, 0, std::nullopt, std::nullopt, VHSMB1C_E_NETWORK,
       "transport failure", false},
  };
  const std::string req = smb_msg(77, 0x73, 5);
  for (const tunnel_case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    h.rc = c.rc;
    h.code = c.code;
    h.body = c.body;
    h.err = c.err;
    {
      // The tunnel is closed at the end of this scope, before handed and freed are compared, so a
      // text released as late as close still counts.
      Tunnel t(&h);
      ASSERT_EQ(t.io.connect(t.io.ctx, "fileserver", 1234, 300), 0) << vhb_error();
      Buf rep;
      int r = vhb_net_frame(&t.io, u8(req), req.size(), &rep.b, nullptr, 300);
      EXPECT_EQ(r, c.want) << vhb_error();
      if (c.want_error) {
        EXPECT_STREQ(vhb_error(), c.want_error);
      } else {
        EXPECT_EQ(buf_str(rep.b), c.want_reply ? msg : std::string());
      }
    }
    EXPECT_EQ(h.posts, 1);
    EXPECT_TRUE(h.preset_ok);
    EXPECT_EQ(h.url, "smbrpc://fileserver:1234/frame");
    EXPECT_EQ(h.ct, "application/x-smb1-nbss+base64");
    // The posted text encodes the bare message without the 4-byte NBSS header: 77 bytes become 104
    // characters.
    EXPECT_EQ(h.sent, b64(req));
    EXPECT_EQ(h.handed, h.freed);
    EXPECT_TRUE(h.live.empty());
  }
}

// Zero is accepted here as a request for the default port, whereas the socket transport refuses
// it.
TEST(Tunnel, PortZeroMeans445) {
  FakeHost h;
  h.body = b64(smb_msg(32));
  Tunnel t(&h);
  ASSERT_EQ(t.io.connect(t.io.ctx, "srv", 0, 300), 0);
  Buf rep;
  // The temporary string lives until the end of the full expression, so the pointer taken from it
  // stays valid during the call.
  ASSERT_EQ(vhb_net_frame(&t.io, u8(smb_msg(40)), 40, &rep.b, nullptr, 300), 0) << vhb_error();
  EXPECT_EQ(h.url, "smbrpc://srv:445/frame");
}

TEST(Tunnel, EmptyRequestPostsAnEmptyBody) {
  FakeHost h;
  h.body = "";
  Tunnel t(&h);
  ASSERT_EQ(t.io.connect(t.io.ctx, "srv", 139, 300), 0);
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&t.io, nullptr, 0, &rep.b, nullptr, 300), 0) << vhb_error();
  EXPECT_EQ(h.sent, "");
  EXPECT_EQ(rep.b.n, 0u);
}

TEST(Tunnel, WithoutFreeBufTextsGoToFree) {
  // Released with free(): the leak checker of the sanitizer build sees any miss.
  FakeHost h;
  h.rc = 1;
  h.body = "body";
  h.err = "error";
  {
    Tunnel t(&h, false);
    ASSERT_EQ(t.io.connect(t.io.ctx, "srv", 445, 300), 0);
    Buf rep;
    EXPECT_EQ(vhb_net_frame(&t.io, u8(smb_msg(40)), 40, &rep.b, nullptr, 300), VHSMB1C_E_NETWORK);
    EXPECT_STREQ(vhb_error(), "transport failure");
  }
  // freed counts calls to h_free only, so it stays 0 although two texts were handed out.
  EXPECT_EQ(h.freed, 0);
  EXPECT_EQ(h.handed, 2);
}

// In each case just one thing is wrong: no host record, a record without http_post, or no place
// for the result. The byte comparison at the end shows that a refused build leaves the target
// untouched.
TEST(Tunnel, BuildRefusesARecordWithoutPost) {
  velkanor_io no_post{};
  velkanor_io ok{};
  ok.http_post = h_post;
  vhb_io io;
  memset(&io, 0x5a, sizeof io);
  const vhb_io before = io;
  struct {
    vhb_io *io;
    const velkanor_io *x;
  } cases[] = {{&io, nullptr}, {&io, &no_post}, {nullptr, &ok}};
  for (auto &c : cases) {
    vhb_set_error("untouched");
    EXPECT_EQ(vhb_net_io_from_velkanor(c.io, c.x), VHSMB1C_E_ARG);
    EXPECT_STREQ(vhb_error(), "io without http_post");
  }
  EXPECT_EQ(memcmp(&io, &before, sizeof io), 0);
}

// The host name limit is tested from both sides: 256 characters are refused and 255 accepted. Even
// the successful connect posts nothing.
TEST(Tunnel, ConnectContactsNobodyAndChecksTheAddress) {
  FakeHost h;
  Tunnel t(&h);
  EXPECT_EQ(t.io.connect(t.io.ctx, "", 445, 300), -1);
  EXPECT_EQ(t.io.connect(t.io.ctx, nullptr, 445, 300), -1);
  EXPECT_EQ(t.io.connect(t.io.ctx, "srv", 65536, 300), -1);
  EXPECT_EQ(t.io.connect(t.io.ctx, std::string(256, 'h').c_str(), 445, 300), -1);
  EXPECT_EQ(t.io.connect(t.io.ctx, std::string(255, 'h').c_str(), 445, 300), 0);
  EXPECT_EQ(h.posts, 0);
}

TEST(Tunnel, FrameBeforeConnectFails) {
  FakeHost h;
  // A valid reply is ready, so the failure can only come from the absent connect.
  h.body = b64(smb_msg(32));
  Tunnel t(&h);
  Buf rep;
  EXPECT_EQ(vhb_net_frame(&t.io, u8(smb_msg(40)), 40, &rep.b, nullptr, 300), VHSMB1C_E_NETWORK);
  EXPECT_EQ(h.posts, 0);
}

TEST(Tunnel, TableWithoutContextPostsNothing) {
  FakeHost h;
  h.body = b64(smb_msg(32));
  Tunnel t(&h);
  ASSERT_EQ(t.io.connect(t.io.ctx, "srv", 445, 300), 0);
  // Only the copy loses its context; t.io keeps its own, so the destructor can still close it.
  vhb_io bare = t.io;
  bare.ctx = nullptr;
  Buf rep;
  EXPECT_EQ(vhb_net_frame(&bare, u8(smb_msg(40)), 40, &rep.b, nullptr, 300), VHSMB1C_E_NETWORK);
  EXPECT_STREQ(vhb_error(), "no transport installed");
  EXPECT_EQ(h.posts, 0);
}

// The tunnel's frames go through the one dump writer: each request and each
// reply once, NBSS-framed; a sink offered is left unused.
TEST(Tunnel, DumpsEachRequestAndReplyOnceAndLeavesTheSinkAlone) {
  // mkdtemp replaces the X characters in place, which is why this is a writable array.
  char tmpl[] = "/tmp/vhb-net-tdump-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, q = dir + "/q", r = dir + "/r";
  setenv("VHSMB1C_DUMP", q.c_str(), 1);
  setenv("VHSMB1C_DUMPREP", r.c_str(), 1);
  FakeHost h;
  const std::string reply = smb_msg(48);
  h.body = b64(reply);
  const std::string req = smb_msg(45);
  {
    Tunnel t(&h);
    ASSERT_EQ(t.io.connect(t.io.ctx, "srv", 445, 300), 0);
    Buf rep;
    unsigned char data[64];
    vhb_sink sink{};
    sink.buf = data;
    sink.cap = sizeof data;
    // If this placement were used, the 48-byte reply would be cut at offset 40, and the comparison
    // with the whole reply would fail.
    sink.place = [](vhb_sink *, const unsigned char *, size_t, size_t, size_t *at) {
      *at = 40;
      return 0;
    };
    // Starting from 7 shows that the exchange resets the count even though the tunnel does not use
    // the sink.
    sink.got = 7;
    EXPECT_EQ(vhb_net_frame(&t.io, u8(req), req.size(), &rep.b, &sink, 300), 0) << vhb_error();
    EXPECT_EQ(buf_str(rep.b), reply);
    EXPECT_EQ(sink.got, 0u);
    EXPECT_EQ(vhb_net_frame(&t.io, u8(req), req.size(), &rep.b, nullptr, 300), 0) << vhb_error();
  }
  // The variables belong to the whole process, so they are removed before later tests can write
  // dumps.
  unsetenv("VHSMB1C_DUMP");
  unsetenv("VHSMB1C_DUMPREP");
  auto slurp = [](const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  // Two exchanges leave two frames in each file: 2 * (4 + 45) = 98 bytes of requests and 2 * (4 +
  // 48) = 104 of replies.
  EXPECT_EQ(slurp(q), nbss(req) + nbss(req));
  EXPECT_EQ(slurp(r), nbss(reply) + nbss(reply));
  struct stat st;
  ASSERT_EQ(stat(r.c_str(), &st), 0);
  // The mask picks the group and other permission bits: mode 0600 passes, while 0644 would leave
  // 044.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  unlink(q.c_str());
  unlink(r.c_str());
  // rmdir removes only an empty directory, so both files go first.
  rmdir(dir.c_str());
}

}  // namespace
