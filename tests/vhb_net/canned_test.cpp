// The canned socket record: URL splitting, and how posts map onto TCP
// connections to a scripted loopback peer (a NEGOTIATE opens a connection,
// later frames to the same server reuse it, a new server or a failed
// exchange starts over), alone and under the tunnel transport.
#include <stdlib.h>

#include <cstring>

#include "net_test_util.h"
#include "support/loopback_peer.h"

using namespace nettest;
using namespace vhbtest;

namespace {

struct url_case {
  std::string url;
  // The size of the host buffer as told to the parser, with room for the NUL included: with 5,
  // abcd fits and abcde is refused rather than cut.
  size_t hn;
  int want;
  std::string host;
  int port;
};

TEST(ParseSmbUrl, Cases) {
  // 255 characters and the NUL just fill a buffer of 256; one more is refused.
  const std::string h255(255, 'a'), h256(256, 'a');
  const url_case cases[] = {
      {"smbrpc://h:445/frame", 256, 0, "h", 445},
      {"smbrpc://files.example:139/x/y", 256, 0, "files.example", 139},
      {"smbrpc://h:445/", 256, 0, "h", 445},
      {"smbrpc://h:1/frame", 256, 0, "h", 1},
      {"smbrpc://h:65535/frame", 256, 0, "h", 65535},
      {"smbrpc://[::1]:445/frame", 256, 0, "::1", 445},
      {"smbrpc://[fe80::1%eth0]:8445/frame", 256, 0, "fe80::1%eth0", 8445},
      {"smbrpc://fe80::1:139/frame", 256, 0, "fe80::1", 139},  // last colon separates
      {"smbrpc://::1:445/frame", 256, 0, "::1", 445},
      {"smbrpc://" + h255 + ":445/frame", 256, 0, h255, 445},
      {"smbrpc://" + h256 + ":445/frame", 256, -1, "", 0},
      {"smbrpc://abcd:445/frame", 5, 0, "abcd", 445},
      {"smbrpc://abcde:445/frame", 5, -1, "", 0},
      {"smbrpc://h:445", 256, -1, "", 0},  // no slash after the authority
      {"smbrpc:///frame", 256, -1, "", 0},
      {"smbrpc://:445/frame", 256, -1, "", 0},  // empty host
      {"smbrpc://h/frame", 256, -1, "", 0},     // no port
      {"smbrpc://h:/frame", 256, -1, "", 0},
      {"smbrpc://h:0/frame", 256, -1, "", 0},
      {"smbrpc://h:65536/frame", 256, -1, "", 0},
      {"smbrpc://h:99999999999999999999/frame", 256, -1, "", 0},
      {"smbrpc://h:+445/frame", 256, -1, "", 0},
      {"smbrpc://h:44a/frame", 256, -1, "", 0},
      {"smbrpc://[::1:445/frame", 256, -1, "", 0},  // unclosed bracket
      {"smbrpc://[]:445/frame", 256, -1, "", 0},
      {"smbrpc://[::1]/frame", 256, -1, "", 0},  // bracketed without port
      {"http://h:445/frame", 256, -1, "", 0},
      {"SMBRPC://h:445/frame", 256, -1, "", 0},
      {"smbrpc:/h:445/frame", 256, -1, "", 0},
      {"", 256, -1, "", 0},
  };
  for (const url_case &c : cases) {
    // The longest hosts would swamp the trace, so it shows only the first 60 characters.
    SCOPED_TRACE(c.url.substr(0, 60));
    // Larger than any size passed in, so the limit under test is the one the parser is told and
    // not the array's own.
    char host[300];
    strcpy(host, "unchanged");
    int port = -7;
    EXPECT_EQ(vhb_canned_parse_url(c.url.c_str(), host, c.hn, &port), c.want);
    if (c.want == 0) {
      EXPECT_EQ(std::string(host), c.host);
      EXPECT_EQ(port, c.port);
    } else {
      // A refused URL must leave both outputs alone, also when the fault is found late, as with a
      // good host before a bad port.
      EXPECT_STREQ(host, "unchanged");
      EXPECT_EQ(port, -7);
    }
  }
  char host[8];
  int port;
  EXPECT_EQ(vhb_canned_parse_url(nullptr, host, sizeof host, &port), -1);
  // The URL itself is fine; a buffer without room even for the NUL is what refuses it.
  EXPECT_EQ(vhb_canned_parse_url("smbrpc://h:1/", host, 0, &port), -1);
}

std::string b64(const std::string &s) {
  // The encoder hands over a heap string, or null on failure, which becomes an empty string here.
  char *t = vhb_b64enc(s.data(), s.size());
  std::string r = t ? t : "";
  free(t);
  return r;
}

std::string unb64(const char *t) {
  vhb_buf b{};
  EXPECT_EQ(vhb_b64dec(t, &b), 0);
  // Copied out before the buffer is freed.
  std::string r = buf_str(b);
  vhb_buf_free(&b);
  return r;
}

std::string url_for(int port) {
  return "smbrpc://127.0.0.1:" + std::to_string(port) + "/frame";
}

// One post through the canned record; the reply (decoded) or the error text.
struct PostResult {
  int rc;
  // Stays 0 when the post fails, since the record writes it only on success.
  long code;
  std::string reply;
  std::string err;
};

PostResult post(const std::string &url, const std::string &msg) {
  const velkanor_io *x = vhb_canned_socket();
  // Both start as null, because a failed post leaves the reply unset and the code below tells the
  // outcomes apart by the pointers.
  char *ob = nullptr, *oe = nullptr;
  long code = 0;
  const std::string body = b64(msg);
  PostResult r;
  r.rc = x->http_post(x->ctx, url.c_str(), body.c_str(), "application/x-smb1-nbss+base64", &ob,
                      &code, &oe);
  r.code = code;
  if (ob) r.reply = unb64(ob);
  if (oe) r.err = oe;
  // Both are released through the record that allocated them. A failed post has no reply, so
  // free_buf has to accept null.
  x->free_buf(x->ctx, ob);
  x->free_buf(x->ctx, oe);
  return r;
}

class CannedSocket : public ::testing::Test {
 protected:
  // The record is one object shared by all tests, so a connection left open would be reused by the
  // next test's first frame other than a NEGOTIATE.
  void TearDown() override { vhb_canned_drop(vhb_canned_socket()); }
};

TEST_F(CannedSocket, RecordIsConstantAndGetIsRefused) {
  const velkanor_io *x = vhb_canned_socket();
  ASSERT_EQ(x, vhb_canned_socket());
  // Its ctx is its state, and a copy is no record of the library's.
  EXPECT_EQ(x->ctx, vhb_canned_state_of(x));
  // The copy has the same ctx and functions but is not recognised, so the lookup goes by the
  // record's address. Pass the pointer on, never a copy.
  const velkanor_io copy = *x;
  EXPECT_EQ(vhb_canned_state_of(&copy), nullptr);
  ASSERT_NE(x->http_get, nullptr);
  ASSERT_NE(x->free_buf, nullptr);
  char *ob = strdup("stale"), *oe = nullptr;
  // The call overwrites ob with null without freeing what it pointed to, so the old string is kept
  // here for the free below.
  char *stale = ob;
  long code = 7;
  EXPECT_EQ(x->http_get(x->ctx, "smbrpc://h:445/frame", &ob, &code, &oe), -1);
  EXPECT_EQ(ob, nullptr);
  ASSERT_NE(oe, nullptr);
  EXPECT_STREQ(oe, "smbrpc transport: GET is not used");
  x->free_buf(x->ctx, oe);
  free(stale);
}

TEST_F(CannedSocket, RefusesBadUrlAndBadBody) {
  const velkanor_io *x = vhb_canned_socket();
  // Nothing is set up to listen on the port named, yet the last two cases complain of the body: it
  // is decoded before a connection is tried.
  struct {
    const char *url;
    const char *body;
    const char *want;
  } cases[] = {{"smbrpc://h/frame", "AAAA", "bad smbrpc url"},
               {"smbrpc://127.0.0.1:445/frame", "AA\tAA", "bad base64 body"},
               {"smbrpc://127.0.0.1:445/frame", "AA*A", "bad base64 body"}};
  for (auto &c : cases) {
    char *ob = nullptr, *oe = nullptr;
    long code = 0;
    EXPECT_EQ(x->http_post(x->ctx, c.url, c.body, "", &ob, &code, &oe), -1);
    EXPECT_EQ(ob, nullptr);
    ASSERT_NE(oe, nullptr);
    EXPECT_STREQ(oe, c.want);
    EXPECT_EQ(code, 0);  // left untouched on failure
    x->free_buf(x->ctx, oe);
  }
  // Without a place for the error text the failure is only the result.
  char *ob = nullptr;
  long code = 0;
  EXPECT_EQ(x->http_post(x->ctx, "nope", "", "", &ob, &code, nullptr), -1);
}

TEST_F(CannedSocket, ConnectFailureIsReported) {
  RefusingPort rp;
  PostResult r = post(url_for(rp.port()), smb_msg(40, VHB_CMD_NEGOTIATE));
  EXPECT_EQ(r.rc, -1);
  // Either wording is accepted, and only as a prefix, since the system's reason follows in the
  // brackets. An rfind from position 0 is a test for how the string begins.
  EXPECT_TRUE(r.err.rfind("connection refused (", 0) == 0 ||
              r.err.rfind("connect failed (", 0) == 0)
      << r.err;
}

TEST_F(CannedSocket, NegotiateOpensAConnectionAndLaterFramesReuseIt) {
  const std::string n1 = smb_msg(40, VHB_CMD_NEGOTIATE, 1), s2 = smb_msg(50, 0x73, 2),
                    t3 = smb_msg(60, 0x75, 3), n4 = smb_msg(45, VHB_CMD_NEGOTIATE, 4);
  const std::string r1 = smb_msg(36, VHB_CMD_NEGOTIATE, 11), r2 = smb_msg(37, 0x73, 12),
                    r3 = smb_msg(38, 0x75, 13), r4 = smb_msg(39, VHB_CMD_NEGOTIATE, 14);
  // The 4 added to each length is the NBSS header in front of every message. The second Accept
  // stands before the fourth message, so the script completes only if that NEGOTIATE opens a new
  // connection.
  LoopbackPeer peer({Accept(), Expect(4 + n1.size()), Send(nbss(r1)), Expect(4 + s2.size()),
                     Send(nbss(r2)), Expect(4 + t3.size()), Send(nbss(r3)), Accept(),
                     Expect(4 + n4.size()), Send(nbss(r4))});
  ASSERT_TRUE(peer.listening());
  const std::string url = url_for(peer.port());
  const std::pair<const std::string *, const std::string *> seq[] = {
      {&n1, &r1}, {&s2, &r2}, {&t3, &r3}, {&n4, &r4}};
  for (auto &p : seq) {
    PostResult r = post(url, *p.first);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.reply, *p.second);
  }
  // The peer runs its script on its own, so its records are read only once it has finished.
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.errors().empty()) << peer.errors()[0];
  EXPECT_EQ(peer.accepted(), 2);
  // Three frames arrived on the first connection in order and without anything between them; the
  // fourth is alone on the second.
  EXPECT_EQ(peer.received(0), nbss(n1) + nbss(s2) + nbss(t3));
  EXPECT_EQ(peer.received(1), nbss(n4));
}

TEST_F(CannedSocket, AnotherServerStartsOver) {
  const std::string neg = smb_msg(40, VHB_CMD_NEGOTIATE), x = smb_msg(40, 0x73),
                    y = smb_msg(41, 0x75);
  const std::string r = smb_msg(36);
  // 44 and 45 are the 40 and 41 byte messages with their 4 byte headers.
  LoopbackPeer a({Accept(), Expect(44), Send(nbss(r)), Accept(), Expect(45), Send(nbss(r))});
  LoopbackPeer b({Accept(), Expect(44), Send(nbss(r))});
  ASSERT_TRUE(a.listening() && b.listening());
  EXPECT_EQ(post(url_for(a.port()), neg).rc, 0);
  // No connection to b yet: a frame other than NEGOTIATE simply connects one.
  PostResult rb = post(url_for(b.port()), x);
  EXPECT_EQ(rb.rc, 0) << rb.err;
  // The frame is no NEGOTIATE, so an open connection to a would have carried it. The second accept
  // shows that the record keeps one connection at a time and gave this one up for b.
  PostResult ra = post(url_for(a.port()), y);
  EXPECT_EQ(ra.rc, 0) << ra.err;
  ASSERT_TRUE(a.wait_done() && b.wait_done());
  EXPECT_EQ(a.accepted(), 2);
  EXPECT_EQ(b.accepted(), 1);
  EXPECT_EQ(b.received(0), nbss(x));
  EXPECT_EQ(a.received(1), nbss(y));
}

TEST_F(CannedSocket, AFailedExchangeStartsOver) {
  const std::string neg = smb_msg(40, VHB_CMD_NEGOTIATE), x = smb_msg(40, 0x73);
  const std::string r = smb_msg(36);
  // The first answer is a bare header of type 0x82, which is no message, so the exchange fails
  // although the connection itself still works.
  LoopbackPeer peer(
      {Accept(), Expect(44), Send(hdr(0x82, 0)), Accept(), Expect(44), Send(nbss(r))});
  ASSERT_TRUE(peer.listening());
  PostResult f = post(url_for(peer.port()), neg);
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(f.err, "NBSS type byte 82");
  EXPECT_EQ(f.code, 0);
  // Again not a NEGOTIATE, which would have opened a connection anyway: only the failure before it
  // explains the second accept.
  PostResult ok = post(url_for(peer.port()), x);
  EXPECT_EQ(ok.rc, 0) << ok.err;
  EXPECT_EQ(ok.reply, r);
  ASSERT_TRUE(peer.wait_done());
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_EQ(peer.received(1), nbss(x));
}

TEST_F(CannedSocket, CarriesATunnelSessionAndClosesWithIt) {
  const std::string neg = smb_msg(40, VHB_CMD_NEGOTIATE), x = smb_msg(90, 0x73);
  const std::string r1 = smb_msg(36, VHB_CMD_NEGOTIATE), r2 = smb_msg(500, 0x73);
  LoopbackPeer peer(
      {Accept(), Expect(44), Send(nbss(r1)), Expect(94), Send(nbss(r2)), ReadUntilClose()});
  ASSERT_TRUE(peer.listening());
  vhb_io io{};
  // The table turns each frame into a post through the record, so the same TCP rules apply beneath
  // it.
  ASSERT_EQ(vhb_net_io_from_velkanor(&io, vhb_canned_socket()), 0);
  ASSERT_EQ(io.connect(io.ctx, "127.0.0.1", peer.port(), 300), 0);
  Buf rep;
  ASSERT_EQ(vhb_net_frame(&io, u8(neg), neg.size(), &rep.b, nullptr, 300), 0) << vhb_error();
  EXPECT_EQ(buf_str(rep.b), r1);
  // The same buffer takes the second reply, which replaces the first instead of being appended to
  // it. The peer expects these 94 bytes on the connection it already has.
  ASSERT_EQ(vhb_net_frame(&io, u8(x), x.size(), &rep.b, nullptr, 300), 0) << vhb_error();
  EXPECT_EQ(buf_str(rep.b), r2);
  io.close(io.ctx);
  // Has to follow the close, as the script's last step ends only when the connection does.
  ASSERT_TRUE(peer.wait_done());
  EXPECT_TRUE(peer.saw_close(0));
  EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(CannedSocket, TunnelReportsAFailedPostAsTransportFailure) {
  RefusingPort rp;
  vhb_io io{};
  ASSERT_EQ(vhb_net_io_from_velkanor(&io, vhb_canned_socket()), 0);
  // Succeeds although the port refuses: the tunnel opens no TCP connection here, so the failure
  // appears with the first frame.
  ASSERT_EQ(io.connect(io.ctx, "127.0.0.1", rp.port(), 300), 0);
  Buf rep;
  const std::string neg = smb_msg(40, VHB_CMD_NEGOTIATE);
  EXPECT_EQ(vhb_net_frame(&io, u8(neg), neg.size(), &rep.b, nullptr, 300), VHSMB1C_E_NETWORK);
  // The record's own text about the refused connection does not come through; callers of the
  // tunnel see this general one.
  EXPECT_STREQ(vhb_error(), "transport failure");
  io.close(io.ctx);
}

}  // namespace
