// The fake server's dispatcher at the byte level: which frames get an answer,
// counting, the "garbage" switch, refusals, the session check, the exact
// NEGOTIATE and CHALLENGE layouts, both kinds of logon, reply signatures and
// tree connects, all checked on the raw reply bytes.
#include <cstring>
#include <string>

#include "fake_wire.h"
#include "vhb_sess/sess_internal.h"

namespace {

using fw::bytes;

const char *kTree = R"({
  "users": [{"name": "alice", "pass": "pw1"}, {"name": "bob", "pass": "pw2"}],
  "shares": [
    {"name": "Media", "root": [{"name": "f.bin", "size": 12}]},
    {"name": "Second"}
  ]
})";
// The same tree, with guests let into every share.
const std::string kGuestTree = std::string(kTree).replace(1, 0, R"("guest": true,)");

constexpr uint32_t ST_MORE = 0xC0000016u, ST_LOGON = 0xC000006Du, ST_PARAM = 0xC000000Du,
                   ST_DENIED = 0xC0000022u, ST_NOT_SUPPORTED = 0xC00000BBu,
                   ST_DELETED = 0xC0000203u, ST_NOT_FOUND = 0xC0000034u,
                   ST_BAD_HANDLE = 0xC0000008u, ST_BAD_NAME = 0xC00000CCu;

class FakeDispatch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vhb_fake_load(kTree), 0); }
  void TearDown() override { vhb_fake_load(nullptr); }
};

// The CHALLENGE the fake sends: every byte, with the loaded tree's challenge.
bytes expected_challenge() {
  fw::out o;
  o.put("NTLMSSP", 8).u32(2).zeros(8).u32(0x00808205).put(g_fake_challenge, 8).zeros(8);
  o.u16(32).u16(32).u32(48);
  o.u16(2).u16(4).put("FAKE", 4).u16(1).u16(4).put("FAKE", 4);
  o.u16(7).u16(8).u64(0x01DA1747C66D0000ull).u16(0).u16(0);
  return o.b;
}

// The SPNEGO NegTokenInit of the NEGOTIATE reply: mechTypes naming NTLMSSP.
const bytes kHint = {0x60, 0x1C, 0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02,
                     0xA0, 0x12, 0x30, 0x10, 0xA0, 0x0E, 0x30, 0x0C, 0x06, 0x0A,
                     0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};

// What follows the security blob of a logon reply that starts its bytes at
// the odd offset 43 (4 words) or 41 (3 words) and whose blob is blob_n
// bytes: the native OS and LAN manager, and the domain without extended
// security, UTF-16 after a pad to an even offset, or 8-bit.
bytes native_strings(size_t at, size_t blob_n, bool unicode, bool extsec) {
  fw::out o;
  const char *names[] = {"Unix", "vhsmb1c fake", "FAKE"};
  for (int i = 0; i < (extsec ? 2 : 3); i++) {
    if (unicode) {
      if ((at + blob_n + o.b.size()) & 1) o.u8(0);
      o.put(fw::u16(names[i]));
    } else {
      o.put(names[i], strlen(names[i]) + 1);
    }
  }
  return o.b;
}

TEST_F(FakeDispatch, NothingAnswersWithoutATree) {
  ASSERT_EQ(vhb_fake_load("{"), -1);
  EXPECT_TRUE((fw::reconnect(), fw::raw(fw::negotiate())).empty());
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  EXPECT_FALSE((fw::reconnect(), fw::raw(fw::negotiate())).empty());
}

TEST_F(FakeDispatch, OnlySmbHeadersAreAnsweredAndCounted) {
  const bytes ng = fw::negotiate();
  bytes bad_magic = ng;
  bad_magic[0] = 0xFE;
  const bytes short_hdr(ng.begin(), ng.begin() + 31);
  const bytes bare_hdr(ng.begin(), ng.begin() + 32);  // no WordCount at all
  EXPECT_TRUE(fw::raw(bad_magic).empty());
  EXPECT_TRUE(fw::raw(short_hdr).empty());
  EXPECT_TRUE(fw::raw({}).empty());
  EXPECT_EQ(vhb_fake_count(0x72), 0);
  // A bare header is a request like any other: answered and counted.
  EXPECT_EQ(fw::status(fw::send(bare_hdr)), 0u);
  EXPECT_EQ(vhb_fake_count(0x72), 1);
}

TEST_F(FakeDispatch, GarbageAnswersRunDownUncounted) {
  ASSERT_EQ(vhb_fake_fault("garbage", 2), 0);
  for (int i = 0; i < 2; i++) {
    const bytes r = (fw::reconnect(), fw::raw(fw::negotiate()));
    EXPECT_EQ(std::string(r.begin(), r.end()), "garbage");
  }
  // Even a frame that is no SMB request uses up a garbage answer.
  ASSERT_EQ(vhb_fake_fault("garbage", 1), 0);
  EXPECT_EQ(fw::raw({1, 2, 3}).size(), 7u);
  const bytes m = fw::send_new(fw::negotiate());
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(vhb_fake_count(0x72), 1);
}

TEST_F(FakeDispatch, ModifyingCommandsAreRefusedUnknownOnesUnsupported) {
  struct {
    unsigned cmd;
    uint32_t st;
    unsigned flags2;
  } const cases[] = {
      {0x00, ST_DENIED, 0xC001}, {0x01, ST_DENIED, 0xC001},        {0x06, ST_DENIED, 0xC001},
      {0x07, ST_DENIED, 0xC001}, {0x08, ST_NOT_SUPPORTED, 0xC000}, {0xFF, ST_NOT_SUPPORTED, 0xC000},
      {0x03, ST_DENIED, 0xC001}, {0x09, ST_DENIED, 0xC001},        {0x0B, ST_DENIED, 0xC001},
      {0x0F, ST_DENIED, 0xC001}, {0x22, ST_DENIED, 0xC001},        {0x2C, ST_DENIED, 0xC001},
      {0xA5, ST_DENIED, 0xC001}, {0x0A, ST_NOT_SUPPORTED, 0xC000},
  };
  for (int pass = 0; pass < 2; pass++) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.cmd);
      const bytes m = fw::send(fw::request(c.cmd, {}, {}));
      EXPECT_EQ(fw::status(m), c.st);
      EXPECT_EQ(fw::flags2(m), c.flags2);
      EXPECT_EQ(fw::body(m), (bytes{0, 0, 0}));  // WordCount 0, ByteCount 0
      EXPECT_EQ(fw::wc(m), 0u);
    }
    // The same answers inside a session.
    ASSERT_TRUE(fw::logon("alice", "pw1").ok);
  }
  EXPECT_EQ(vhb_fake_count(0x07), 2);
  // Without UNICODE in the request the reply has none either.
  fw::hdr oem;
  oem.flags2 = fw::F2_OEM;
  EXPECT_EQ(fw::flags2(fw::send(fw::request(0x07, {}, {}, oem))), 0x4001u);
}

TEST_F(FakeDispatch, SessionCommandsWithoutASession) {
  fw::hdr h;
  struct {
    bytes req;
    uint32_t st;
  } const cases[] = {
      {fw::read(0x11, 0, 10, h), ST_DELETED},
      {fw::find_first("*", 10, h), ST_DELETED},
      {fw::request(0x74, {}, {}), ST_DELETED},
      {fw::tree_connect("Media"), ST_DELETED},
      {fw::create("f.bin", false, h), ST_DELETED},
      {fw::find_close(0x0101, h), ST_DELETED},
      {fw::write(0x11, fw::rpc(11, {}), h), ST_DELETED},
      {fw::check_directory("", h), ST_DELETED},
      {fw::pipe(0x11, fw::rpc(11, {}), h), ST_DELETED},
      {fw::close(0x11, h), ST_DELETED},
  };
  for (const auto &c : cases) {
    const bytes m = fw::send(c.req);
    EXPECT_EQ(fw::status(m), c.st) << std::hex << (unsigned)c.req[4];
  }
  // TREE_DISCONNECT and a CLOSE too short are refused like the others; ECHO
  // gets its one reply.
  EXPECT_EQ(fw::status(fw::send(fw::request(0x71, {}, {}))), ST_DELETED);
  const bytes echo = fw::send(fw::request(0x2B, {1, 0}, {'h', 'i', '!'}));
  EXPECT_EQ(fw::status(echo), 0u);
  EXPECT_EQ(fw::body(echo), (bytes{0x01, 0x01, 0x00, 0x03, 0x00, 'h', 'i', '!'}));
  EXPECT_TRUE(fw::raw(fw::request(0x2B, {0, 0}, {'x'})).empty()) << "an echo count of 0";
  bytes short_close = fw::close(0x11, h);
  short_close.resize(38);
  EXPECT_EQ(fw::status(fw::send(short_close)), ST_DELETED);
  EXPECT_EQ(vhb_fake_count(0x04), 2);
}

TEST_F(FakeDispatch, NegotiateWithExtendedSecurity) {
  const bytes m = fw::send_new(fw::negotiate());
  EXPECT_EQ(m[4], 0x72);
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(m[9], 0x90);
  EXPECT_EQ(fw::flags2(m), 0xC000u);
  EXPECT_EQ(fw::r16(m, 26), 0x1234u);  // PIDLow copied
  EXPECT_EQ(fw::r16(m, 30), 1u);       // MID copied
  // Capabilities: RAW_MODE, UNICODE, LARGE_FILES, NT_SMBS, STATUS32,
  // NT_FIND and EXTENDED_SECURITY; then the GUID and the SPNEGO hint.
  fw::out w;
  w.u8(17).u16(0).u8(0x07).u16(10).u16(1).u32(65535).u32(65536).u32(0).u32(0x8000025Du);
  w.u64(0x01DA1747C66D0000ull).u16(0).u8(0).u16(46);
  for (int i = 0; i < 8; i++) w.u8(0xED).u8(0x5E);
  w.put(kHint);
  EXPECT_EQ(fw::body(m), w.b);
  EXPECT_EQ(vhb_negtokeninit_ntlm(kHint.data(), kHint.size()), 1);
  // The reply says UNICODE to a request without it too: the server speaks it.
  fw::hdr oem;
  oem.flags2 = fw::F2_OEM;
  EXPECT_EQ(fw::flags2(fw::send_new(fw::negotiate(oem))), 0xC000u);
}

TEST_F(FakeDispatch, NegotiateChoosesNtLm012FromTheClientsDialects) {
  const auto dialects = [](const std::vector<std::string> &names) {
    bytes b;
    for (const std::string &n : names) {
      b.push_back(0x02);
      b.insert(b.end(), n.begin(), n.end());
      b.push_back(0);
    }
    return fw::request(0x72, {}, b);
  };
  struct {
    std::vector<std::string> names;
    unsigned index;
  } const cases[] = {
      {{"NT LM 0.12"}, 0},
      {{"PC NETWORK PROGRAM 1.0", "LANMAN1.0", "LM1.2X002", "NT LM 0.12", "SMB 2.002"}, 3},
      {{"SMB 2.002", "SMB 2.???", "NT LM 0.12"}, 2},
      {{std::string(100, 'x'), "NT LM 0.12"}, 1},
      {{"PC NETWORK PROGRAM 1.0", "SMB 2.002"}, 0xFFFF},
      {{}, 0xFFFF},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.names.size());
    const bytes m = fw::send_new(dialects(c.names));
    EXPECT_EQ(fw::status(m), 0u);
    EXPECT_EQ(fw::r16(m, 33), c.index);
    if (c.index == 0xFFFF) {
      EXPECT_EQ(fw::body(m), (bytes{0x01, 0xFF, 0xFF, 0x00, 0x00}));
    } else {
      EXPECT_EQ(fw::wc(m), 17u);
    }
  }
  // A list whose entries lack the buffer format byte names no dialect.
  const char bad[] = "NT LM 0.12";
  EXPECT_EQ(fw::r16(fw::send_new(fw::request(0x72, {}, bytes(bad, bad + sizeof bad))), 33),
            0xFFFFu);
}

TEST_F(FakeDispatch, NegotiateSwitches) {
  ASSERT_EQ(vhb_fake_fault("no_extsec", 1), 0);
  bytes m = fw::send_new(fw::negotiate());
  EXPECT_EQ(fw::r32(m, 52), 0x0000025Du);
  EXPECT_EQ(m[66], 8);
  // The challenge, then the domain in UTF-16 right after it.
  EXPECT_EQ(fw::r16(m, 67), 18u);
  fw::out x;
  x.put(g_fake_challenge, 8).put(fw::u16("FAKE"));
  EXPECT_EQ(fw::slice(m, 69, 18), x.b);
  EXPECT_EQ(m.size(), 87u);

  ASSERT_EQ(vhb_fake_fault("sign_required", 1), 0);
  EXPECT_EQ(fw::send_new(fw::negotiate())[35], 0x0F);
  ASSERT_EQ(vhb_fake_fault("sign_required", 0), 0);
  EXPECT_EQ(fw::send_new(fw::negotiate())[35], 0x07);
  // No signing offered, required or not.
  ASSERT_EQ(vhb_fake_fault("no_signing", 1), 0);
  EXPECT_EQ(fw::send_new(fw::negotiate())[35], 0x03);
  ASSERT_EQ(vhb_fake_fault("sign_required", 1), 0);
  EXPECT_EQ(fw::send_new(fw::negotiate())[35], 0x03);
  ASSERT_EQ(vhb_fake_fault("sign_required", 0), 0);
  ASSERT_EQ(vhb_fake_fault("no_signing", 0), 0);

  ASSERT_EQ(vhb_fake_fault("refuse_nt1", 1), 0);
  m = fw::send_new(fw::negotiate());
  EXPECT_EQ(fw::status(m), ST_NOT_SUPPORTED);
  EXPECT_EQ(fw::body(m), (bytes{0, 0, 0}));
}

TEST_F(FakeDispatch, FirstLegAnswersInTheClientsFraming) {
  ASSERT_EQ(fw::status(fw::send_new(fw::negotiate())), 0u);
  vhb_buf t1{};
  vhb_ntlm_build_type1(&t1);
  const bytes bare(t1.p, t1.p + t1.n);
  vhb_buf_free(&t1);
  bytes m = fw::send(fw::session_setup(bare));
  EXPECT_EQ(fw::status(m), ST_MORE);
  EXPECT_EQ(fw::uid(m), 0x4001u);
  EXPECT_EQ(fw::flags2(m), 0xC000u);
  // Session body: 4 words, Action 0, blob length, ByteCount, the bare
  // CHALLENGE and the native strings.
  const bytes native = native_strings(43, 80, true, true);
  fw::out w;
  w.u8(4).u8(0xFF).u8(0).u16(0).u16(0).u16(80).u16(80 + (unsigned)native.size());
  w.put(expected_challenge()).put(native);
  EXPECT_EQ(fw::body(m), w.b);

  // Again in SPNEGO: the answer unwraps to the same CHALLENGE.
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  fw::send_new(fw::negotiate());
  vhb_buf init{};
  vhb_spnego_wrap_type1(bare.data(), bare.size(), &init);
  m = fw::send(fw::session_setup(bytes(init.p, init.p + init.n)));
  vhb_buf_free(&init);
  ASSERT_EQ(fw::status(m), ST_MORE);
  const bytes blob = fw::slice(m, 43, fw::r16(m, 39));
  const uint8_t *tok = nullptr;
  size_t tn = 0;
  int raw = 1;
  ASSERT_EQ(vhb_spnego_unwrap_resp(blob.data(), blob.size(), &tok, &tn, &raw), 0);
  EXPECT_EQ(raw, 0);
  EXPECT_EQ(bytes(tok, tok + tn), expected_challenge());
}

TEST_F(FakeDispatch, FirstLegRefusals) {
  fw::send_new(fw::negotiate());
  EXPECT_EQ(fw::status(fw::send(fw::session_setup(bytes(40, 0x41)))), ST_PARAM);
  EXPECT_EQ(fw::status(fw::send(fw::session_setup({}))), ST_PARAM);
  // A SecurityBlobLength running past the request.
  bytes req = fw::session_setup(bytes(10, 0));
  req[33 + 14] = 200;
  const bytes m = fw::send(req);
  EXPECT_EQ(fw::status(m), ST_PARAM);
  EXPECT_EQ(fw::flags2(m), 0xC001u);
}

TEST_F(FakeDispatch, ExtendedLogonOutcomes) {
  const bytes done = {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00};
  struct {
    const char *user, *pass;
    bool spnego;
    uint32_t st;
    unsigned action;
  } const cases[] = {
      {"alice", "pw1", false, 0, 0},        {"ALICE", "pw1", true, 0, 0},
      {"aLiCe", "pw1", false, 0, 0},        {"alice", "pw2", true, ST_LOGON, 0},
      {"bob", "pw2", false, 0, 0},           // each user with their own password
      {"bob", "pw1", true, ST_LOGON, 0},     // not with another's
      {"carol", "pw1", false, ST_LOGON, 0},  // a name that is no user
      {"", "", true, ST_LOGON, 0},           // anonymous: no share takes guests
      {"alice", "", false, ST_LOGON, 0},     // a named account proves its (wrong) empty password
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    ASSERT_EQ(vhb_fake_load(kTree), 0);
    const fw::session s = fw::logon(c.user, c.pass, c.spnego);
    EXPECT_EQ(fw::status(s.last), c.st);
    if (c.st != 0) {
      EXPECT_EQ(fw::flags2(s.last), 0xC001u);
      EXPECT_EQ(fw::body(s.last), (bytes{0, 0, 0}));
      EXPECT_EQ(fw::status(fw::send(fw::tree_connect("Media"))), ST_DELETED);
      continue;
    }
    const bytes native = native_strings(43, 9, true, true);
    fw::out w;
    w.u8(4).u8(0xFF).u8(0).u16(0).u16(c.action).u16(9).u16(9 + (unsigned)native.size());
    w.put(done).put(native);
    EXPECT_EQ(fw::body(s.last), w.b);
    EXPECT_EQ(fw::uid(s.last), 0x4001u);
    fw::hdr h;
    h.uid = s.uid;
    EXPECT_EQ(fw::status(fw::send(fw::tree_connect("Media", h))), 0u);
  }
}

TEST_F(FakeDispatch, ASecondLegThatIsNoNtlmMessageFails) {
  fw::send_new(fw::negotiate());
  vhb_buf t1{};
  vhb_ntlm_build_type1(&t1);
  ASSERT_EQ(fw::status(fw::send(fw::session_setup(bytes(t1.p, t1.p + t1.n)))), ST_MORE);
  vhb_buf_free(&t1);
  EXPECT_EQ(fw::status(fw::send(fw::session_setup(bytes(60, 0x30)))), ST_LOGON);
  EXPECT_EQ(fw::status(fw::send(fw::tree_connect("Media"))), ST_DELETED);
}

TEST_F(FakeDispatch, LogonFailCountsSecondLegs) {
  ASSERT_EQ(vhb_fake_fault("logon_fail", 1), 0);
  fw::session s = fw::logon("alice", "pw1");
  EXPECT_EQ(fw::status(s.last), ST_LOGON);
  EXPECT_EQ(g_fake.logon_fail, 0);
  // The refused leg leaves the logon in its second leg: a NEGOTIATE message
  // sent now is taken as that leg, an anonymous one, which this tree (no
  // share takes guests) refuses.
  vhb_buf t1{};
  vhb_ntlm_build_type1(&t1);
  const bytes m = fw::send(fw::session_setup(bytes(t1.p, t1.p + t1.n)));
  vhb_buf_free(&t1);
  EXPECT_EQ(fw::status(m), ST_LOGON);
  // A new connection logs on normally.
  s = fw::logon("alice", "pw1");
  EXPECT_TRUE(s.ok);
}

using fw::plain_setup;

fw::plain_resp responses(const std::string &user, const std::string &pass) {
  return fw::plain_responses(user, pass, g_fake_challenge);
}

TEST_F(FakeDispatch, PlainLogonChecksTheProof) {
  struct {
    const char *user, *as, *pass;
    bool unicode;
    uint32_t st;
  } const cases[] = {
      {"alice", "alice", "pw1", true, 0},         {"ALICE", "ALICE", "pw1", false, 0},
      {"alice", "alice", "nope", true, ST_LOGON}, {"alice", "bob", "pw1", true, ST_LOGON},
      {"alice", "", "pw1", true, ST_LOGON},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.as) + "/" + c.pass);
    ASSERT_EQ(vhb_fake_load(kTree), 0);
    ASSERT_EQ(vhb_fake_fault("no_extsec", 1), 0);
    ASSERT_EQ(fw::status(fw::send_new(fw::negotiate())), 0u);
    const fw::plain_resp p = responses(c.user, c.pass);
    const bytes m = fw::send(plain_setup(c.as, p.lm, p.nt, c.unicode));
    EXPECT_EQ(fw::status(m), c.st);
    if (c.st == 0) {
      // Three words (no security blob), then the native strings and the domain.
      const bytes native = native_strings(41, 0, c.unicode, false);
      fw::out w;
      w.u8(3).u8(0xFF).u8(0).u16(0).u16(0).u16((unsigned)native.size()).put(native);
      EXPECT_EQ(fw::body(m), w.b);
    }
  }
  // No name and no NT response: anonymous, which no share of this tree
  // takes; a malformed response proves nothing either.
  ASSERT_EQ(vhb_fake_load(kTree), 0);
  ASSERT_EQ(vhb_fake_fault("no_extsec", 1), 0);
  fw::send_new(fw::negotiate());
  EXPECT_EQ(fw::status(fw::send(plain_setup("", {}, {}, true))), ST_LOGON);
  fw::send_new(fw::negotiate());
  EXPECT_EQ(fw::status(fw::send(plain_setup("alice", bytes(24, 0), bytes(43, 1), true))), ST_LOGON);
  // A request that does not parse is refused as such.
  // The request ending inside its responses.
  bytes cut = plain_setup("alice", bytes(24, 0), bytes(52, 1), true);
  cut.resize(61 + 30);
  EXPECT_EQ(fw::status(fw::send(cut)), ST_PARAM);
}

TEST_F(FakeDispatch, PlainLogonWithoutUsersTakesGuestsOnly) {
  ASSERT_EQ(vhb_fake_load(R"({"shares":[{"name":"s"}]})"), 0);
  ASSERT_EQ(vhb_fake_fault("no_extsec", 1), 0);
  fw::send_new(fw::negotiate());
  for (const char *pass : {"secret", ""}) {
    fw::plain_resp p = responses("anyone", pass);
    EXPECT_EQ(fw::status(fw::send(plain_setup("anyone", p.lm, p.nt, true))), ST_LOGON) << pass;
  }
  const bytes m = fw::send(plain_setup("", {}, {}, true));
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(fw::r16(m, 37), 1u);
}

// The signature field must hold MD5(key, message with seq in the field).
bool signed_with(const bytes &m, const bytes &key, unsigned seq) {
  return vhb_sign_check(key.data(), key.size(), seq, m.data(), m.size()) == 1;
}
// The request signed with sequence number seq, as a signing client sends it.
bytes signed_req(bytes req, const bytes &key, unsigned seq) {
  EXPECT_EQ(vhb_sign_frame(key.data(), key.size(), seq, req.data(), req.size()), 0);
  return req;
}

TEST_F(FakeDispatch, RepliesAreSignedWithTheNextSequenceNumber) {
  ASSERT_EQ(vhb_fake_fault("sign_required", 1), 0);
  const fw::session s = fw::logon("alice", "pw1");
  ASSERT_TRUE(s.ok);
  const bytes key(s.key, s.key + 16);
  // The reply that completes the logon is signed with 1.
  EXPECT_TRUE(signed_with(s.last, key, 1));
  EXPECT_TRUE(fw::flags2(s.last) & 0x0004);
  fw::hdr h;
  h.uid = s.uid;
  // Request 2 gets 3, request 4 gets 5, ... error replies included.
  const bytes good = fw::send(signed_req(fw::tree_connect("Media", h), key, 2));
  EXPECT_EQ(fw::status(good), 0u);
  EXPECT_TRUE(signed_with(good, key, 3));
  EXPECT_FALSE(signed_with(good, key, 2));
  EXPECT_TRUE(fw::flags2(good) & 0x0004);
  const bytes bad = fw::send(signed_req(fw::tree_connect("nope", h), key, 4));
  EXPECT_EQ(fw::status(bad), ST_BAD_NAME);
  EXPECT_TRUE(signed_with(bad, key, 5));
  EXPECT_TRUE(signed_with(fw::send(signed_req(fw::request(0x07, {}, {}, h), key, 6)), key, 7));
  // The LOGOFF reply is signed, and signing goes on after it.
  EXPECT_TRUE(signed_with(fw::send(signed_req(fw::request(0x74, {}, {}, h), key, 8)), key, 9));
  EXPECT_TRUE(signed_with(fw::send(signed_req(fw::request(0x71, {}, {}, h), key, 10)), key, 11));
  // A second NEGOTIATE ends the connection unanswered, session and
  // signing with it; a new connection starts unsigned.
  EXPECT_TRUE(fw::raw(fw::negotiate()).empty());
  EXPECT_EQ(g_fconn.have_session, 0);
  EXPECT_EQ(g_fconn.sign_active, 0);
  const bytes ng = fw::send(fw::negotiate());
  EXPECT_EQ(fw::status(ng), 0u);
  EXPECT_EQ(fw::slice(ng, 14, 8), bytes(8, 0));
  EXPECT_EQ(fw::slice(fw::send(fw::request(0x71, {}, {}, h)), 14, 8), bytes(8, 0));
}

// Signing offered (not required) starts when the logon asks for it with
// SECURITY_SIGNATURE, for a session that is no guest one, unless the server
// offers none.
TEST_F(FakeDispatch, ALogonThatAsksForSigningStartsIt) {
  struct {
    int no_signing, sign_required;
    bool ask;
    const char *user, *pass;
    bool signs;
  } const cases[] = {
      {0, 0, true, "alice", "pw1", true},  {0, 0, false, "alice", "pw1", false},
      {1, 0, true, "alice", "pw1", false}, {1, 1, true, "alice", "pw1", false},
      {0, 0, true, "", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.no_signing) + std::to_string(c.sign_required) +
                 std::to_string(c.ask) + c.user);
    ASSERT_EQ(vhb_fake_load(kGuestTree.c_str()), 0);
    ASSERT_EQ(vhb_fake_fault("no_signing", c.no_signing), 0);
    ASSERT_EQ(vhb_fake_fault("sign_required", c.sign_required), 0);
    const fw::session s = fw::logon(c.user, c.pass, true, fw::F2_UNICODE | (c.ask ? 0x0004 : 0));
    ASSERT_TRUE(s.ok);
    const bytes key(s.key, s.key + 16);
    fw::hdr h;
    h.uid = s.uid;
    const bytes tc = fw::send(signed_req(fw::tree_connect("Media", h), key, 2));
    EXPECT_EQ(fw::status(tc), 0u);
    if (c.signs) {
      EXPECT_TRUE(signed_with(s.last, key, 1));
      EXPECT_TRUE(signed_with(tc, key, 3));
    } else {
      EXPECT_EQ(fw::slice(s.last, 14, 8), bytes(8, 0));
      EXPECT_EQ(fw::slice(tc, 14, 8), bytes(8, 0));
      EXPECT_FALSE(fw::flags2(tc) & 0x0004);
    }
  }
}

TEST_F(FakeDispatch, AGarbageAnswerStillTakesASequenceNumber) {
  ASSERT_EQ(vhb_fake_fault("sign_required", 1), 0);
  const fw::session s = fw::logon("alice", "pw1");
  ASSERT_TRUE(s.ok);
  const bytes key(s.key, s.key + 16);
  ASSERT_EQ(vhb_fake_fault("garbage", 1), 0);
  EXPECT_EQ(fw::raw(signed_req(fw::tree_connect("Media"), key, 2)).size(), 7u);
  EXPECT_TRUE(signed_with(fw::send(signed_req(fw::tree_connect("Media"), key, 4)), key, 5));
}

// Requests of a signed session are checked as replies are: one unsigned,
// signed with another number or another key, or changed after signing gets
// no answer and ends the connection; a logon too. A guest session signs
// nothing, so nothing of it is checked.
TEST_F(FakeDispatch, RequestsOfASignedSessionMustVerify) {
  const auto fresh = [&](const char *user, const char *pass, bytes *key) {
    EXPECT_EQ(vhb_fake_load(kGuestTree.c_str()), 0);
    EXPECT_EQ(vhb_fake_fault("sign_required", 1), 0);
    const fw::session s = fw::logon(user, pass);
    EXPECT_TRUE(s.ok);
    key->assign(s.key, s.key + 16);
  };
  bytes key;
  fresh("alice", "pw1", &key);
  fw::hdr h;
  h.uid = VHB_FAKE_UID;
  const bytes tc = fw::tree_connect("Media", h);
  bytes changed = signed_req(tc, key, 2);
  changed.back() ^= 1;
  bytes other_key = key;
  other_key[0] ^= 1;
  const bytes anonymous = fw::session_setup(bytes{});
  const bytes refused[] = {tc, signed_req(tc, key, 4), signed_req(tc, other_key, 2), changed,
                           anonymous};
  for (const bytes &req : refused) {
    fresh("alice", "pw1", &key);
    vhb_buf out{};
    EXPECT_EQ(vhb_fake_conn_frame(&g_fconn, req.data(), req.size(), &out), -1);
    EXPECT_EQ(out.n, 0u);
    vhb_buf_free(&out);
  }
  fresh("alice", "pw1", &key);
  EXPECT_TRUE(signed_with(fw::send(signed_req(tc, key, 2)), key, 3));
  // A logon that verifies changes nothing of the signing session.
  const bytes again = fw::send(signed_req(anonymous, key, 4));
  EXPECT_EQ(fw::status(again), ST_DENIED);
  EXPECT_TRUE(signed_with(again, key, 5));
  EXPECT_TRUE(signed_with(fw::send(signed_req(tc, key, 6)), key, 7));
  // A guest under required signing: unsigned requests, unsigned replies.
  fresh("", "", &key);
  const bytes guest = fw::send(tc);
  EXPECT_EQ(fw::status(guest), 0u);
  EXPECT_EQ(fw::slice(guest, 14, 8), bytes(8, 0));
}

TEST_F(FakeDispatch, PlainSessionsSignWithKeyAndNtResponse) {
  ASSERT_EQ(vhb_fake_fault("no_extsec", 1), 0);
  ASSERT_EQ(vhb_fake_fault("sign_required", 1), 0);
  fw::send_new(fw::negotiate());
  const fw::plain_resp p = responses("alice", "pw1");
  const bytes done = fw::send(plain_setup("alice", p.lm, p.nt, true));
  ASSERT_EQ(fw::status(done), 0u);
  bytes key(p.key, p.key + 16);
  key.insert(key.end(), p.nt.begin(), p.nt.end());
  EXPECT_TRUE(signed_with(done, key, 1));
  EXPECT_TRUE(signed_with(fw::send(signed_req(fw::tree_connect("Media"), key, 2)), key, 3));
}

TEST_F(FakeDispatch, TreeConnects) {
  const fw::session s = fw::logon("alice", "pw1");
  ASSERT_TRUE(s.ok);
  struct {
    std::string share;
    uint32_t st;
    unsigned tid;
  } const cases[] = {
      {"IPC$", 0, 0xFF01}, {"ipc$", 0, 0xFF01},          {"Media", 0, 1},
      {"SECOND", 0, 2},    {"Third", ST_BAD_NAME, 0x77}, {"", ST_BAD_NAME, 0x77},
  };
  fw::hdr h;
  h.tid = 0x77;
  h.uid = s.uid;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.share);
    const bytes m = fw::send(fw::tree_connect(c.share, h));
    EXPECT_EQ(fw::status(m), c.st);
    EXPECT_EQ(fw::tid(m), c.tid);
    if (c.st == 0) {
      // Three words: no AndX, OptionalSupport; the service name.
      EXPECT_EQ(fw::wc(m), 3u);
      EXPECT_EQ(fw::r16(m, 33), 0x00FFu);
      const std::string svc = c.tid == 0xFF01 ? "IPC" : "A:";
      EXPECT_EQ(fw::slice(m, 41, svc.size() + 1), bytes(svc.c_str(), svc.c_str() + svc.size() + 1));
      EXPECT_EQ(fw::r16(m, 39), m.size() - 41);
    }
  }
  // 8-bit paths, and the path straight after a password of another length.
  fw::hdr oem = h;
  oem.flags2 = fw::F2_OEM;
  fw::out w;
  w.u8(0xFF).u8(0).u16(0).u16(0).u16(3);
  const char path[] = "xyz\\\\fake\\second";
  const bytes m = fw::send(fw::request(0x75, w.b, bytes(path, path + sizeof path), oem));
  EXPECT_EQ(fw::status(m), 0u);
  EXPECT_EQ(fw::tid(m), 2u);

  ASSERT_EQ(vhb_fake_fault("no_ipc", 1), 0);
  EXPECT_EQ(fw::status(fw::send(fw::tree_connect("IPC$", h))), ST_BAD_NAME);
  EXPECT_EQ(fw::status(fw::send(fw::tree_connect("Media", h))), 0u);
}

TEST_F(FakeDispatch, LogoffEndsTheSession) {
  const fw::session s = fw::logon("alice", "pw1");
  ASSERT_TRUE(s.ok);
  fw::hdr h;
  h.uid = s.uid;
  ASSERT_EQ(fw::status(fw::send(fw::tree_connect("Media", h))), 0u);
  h.tid = 1;
  const bytes cr = fw::send(fw::create("f.bin", false, h));
  ASSERT_EQ(fw::status(cr), 0u);
  // The request with its two AndX words (the engine's) is answered with
  // two AndX words and no bytes.
  const bytes logoff = fw::request(0x74, {0xFF, 0, 0, 0}, {}, h);
  EXPECT_EQ(fw::body(fw::send(logoff)), (bytes{0x02, 0xFF, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fw::status(fw::send(fw::read(fw::r16(cr, 38), 0, 4, h))), ST_DELETED);
  EXPECT_EQ(fw::status(fw::send(logoff)), ST_DELETED);
  // The handle and the tree went with the session.
  EXPECT_EQ(fw::status(fw::send(fw::close(fw::r16(cr, 38), h))), ST_DELETED);
  EXPECT_EQ(g_fconn.nhandles, 0);
  EXPECT_EQ(g_fconn.ntids, 0);
}

}  // namespace
