// The server-side NTLMv2 checks: AUTHENTICATE messages from the client's own
// builder (right and wrong passwords, names in any case, anonymous), messages
// crafted with OpenSSL reference proofs (response-length limits, each field
// out of bounds or malformed, key exchange), every truncation of a real
// message read without leaving it, and the bare NT-response check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_ntlm/ntlm_test_util.h"

using namespace ntlm_test;

namespace {

// The client's builder and craft() both bind their proofs to this challenge, so verify() uses it
// unless a test passes another one.
const Bytes CHAL = unhex("5a1b2c3d4e5f6071");
constexpr long long NOW = 1700000000;
// This bit is clear in craft()'s default flags: 0xA0088215 | 0x40000000 gives 0xE0088215. Key
// exchange therefore happens only where a test asks for it.
constexpr uint32_t KEY_EXCH = 0x40000000;

/* Target information like a server's: NbDomainName and NbComputerName "FAKE",
 * then MsvAvEOL. */
vhb_type2 challenge_t2(const Bytes &chal = CHAL) {
  // Value-initialization zeroes whatever is not set below. The target information comes to 28
  // bytes: two 12-byte pairs (4 of header, 8 of UTF-16 name) and the 4-byte terminator.
  vhb_type2 t2{};
  memcpy(t2.challenge, chal.data(), 8);
  const Bytes ti = unhex("02000800 460041004b004500 01000800 460041004b004500 00000000");
  memcpy(t2.target_info, ti.data(), ti.size());
  t2.target_info_len = (unsigned)ti.size();
  return t2;
}

/* AUTHENTICATE from the client's builder; *key gets its session base key. */
Bytes client_auth(const char *dom, const char *user, const char *pass, uint8_t key[16]) {
  const vhb_type2 t2 = challenge_t2();
  Buf b;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns Bytes.
  EXPECT_EQ(vhb_ntlm_build_type3(&t2, dom, user, pass, NOW, &b.b, key), 0);
  return b.bytes();
}

// Results the tests rely on: 0 verified, 1 well formed but not proven for this user and password,
// 2 anonymous, -1 malformed or bad arguments. On 0 the key holds the session key; in the cases
// that check it after another result, it is all zero.
int verify(const Bytes &m, const char *user, const char *pass, uint8_t key[16],
           const Bytes &chal = CHAL) {
  // An exact-size copy, so a read past the message is a heap overflow.
  Bytes copy(m);
  // An empty vector's data() need not be null, so the empty message is passed as an explicit null
  // pointer with length 0.
  return vhb_ntlm_verify_type3(copy.empty() ? nullptr : copy.data(), copy.size(), chal.data(), user,
                               pass, key);
}

bool all_zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Little-endian, as NTLM fields are: 0xD800 is stored as 00 D8. at() throws on an index past the
// end, so a wrong offset in a test fails there instead of writing outside the vector.
void put16(Bytes &m, size_t at, uint16_t v) {
  m.at(at) = (uint8_t)v;
  m.at(at + 1) = (uint8_t)(v >> 8);
}
void put32(Bytes &m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) m.at(at + i) = (uint8_t)(v >> (8 * i));
}
// Writes one 8-byte header entry: Len, MaxLen (the same value) and offset. The payload stays where
// it is, so an entry can be made to point anywhere while the bytes and the proof remain intact.
void set_field(Bytes &m, size_t at, uint16_t len, uint32_t off) {
  put16(m, at, len);
  put16(m, at + 2, len);
  put32(m, at + 4, off);
}

/* Field entry offsets in the AUTHENTICATE header. */
constexpr size_t F_LM = 12, F_NT = 20, F_DOM = 28, F_USER = 36, F_WS = 44, F_KEY = 52, F_FLAGS = 60;

/* ---- crafted messages with reference proofs --------------------------------- */

std::u16string ascii16(const std::string &s) {
  // Widens byte by byte, which gives correct UTF-16 for ASCII input only.
  return std::u16string(s.begin(), s.end());
}
// NTOWFv2 upper-cases the user name but not the domain, so craft() applies this to the user alone.
// ASCII letters are enough for the names used here.
std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

/* The client blob with av as AV pairs (empty: none at all, a 28-byte blob). */
Bytes blob(const Bytes &av) {
  // The fixed part is 28 bytes: 8 of type bytes and padding, 8 of time stamp, 8 of client
  // challenge and 4 zeros. Non-empty av adds its own length plus 4, so 4 bytes of av give a
  // 36-byte blob and 992 give 1024.
  Bytes b = unhex("0101000000000000");
  for (int i = 0; i < 8; i++) b.push_back((uint8_t)(0x11 * (i + 1)));  // time stamp
  const Bytes cc = unhex("c0c1c2c3c4c5c6c7");
  b.insert(b.end(), cc.begin(), cc.end());
  b.insert(b.end(), 4, 0);
  b.insert(b.end(), av.begin(), av.end());
  if (!av.empty()) b.insert(b.end(), 4, 0);
  return b;
}

// The payload offsets are kept so that tests can patch a field's bytes or header entry without
// parsing the message again. Without a sealed key, key_off equals the message size.
struct Crafted {
  Bytes msg;
  Bytes base_key; /* reference session base key */
  size_t nt_off, dom_off, user_off, ws_off, key_off;
};

/* Reference NT response: proof = HMAC-MD5(NTOWFv2(user, dom, pass), chal || blob). */
Crafted craft(const std::string &user, const std::string &dom, const std::string &pass,
              const Bytes &bl, const Bytes &enc_key = {}, uint32_t flags = 0xA0088215,
              const std::string &hash_dom_override = "\x01") {
  // "\x01" stands for "no override", which leaves the empty string usable as a real one: the
  // message can then name a domain while its proof is computed with an empty domain.
  const std::string hd = hash_dom_override == "\x01" ? dom : hash_dom_override;
  const Bytes h = ref_ntowfv2(ascii16(upper(user)), ascii16(hd), ascii16(pass));
  // The proof covers the blob exactly as passed in, so a blob altered before craft() still has a
  // matching proof. A refusal then comes from the format check and not from a failed proof.
  const Bytes proof = ossl_hmac_md5(h, cat(CHAL, bl));
  const Bytes nt = cat(proof, bl);
  const Bytes d16 = u16le(ascii16(dom)), u16 = u16le(ascii16(user)), w16 = u16le(u"WS");
  Crafted c;
  // The session base key is a second HMAC under the same hash, taken over the proof alone.
  c.base_key = ossl_hmac_md5(h, proof);
  c.nt_off = 72;  // a header with room for a Version field, as Windows sends
  // Each payload starts where the previous one ends. For alice, DOM and a 36-byte blob the NT
  // response is 52 bytes, so the domain is at 124, the user at 130, the workstation at 140 and the
  // message ends at 144.
  c.dom_off = c.nt_off + nt.size();
  c.user_off = c.dom_off + d16.size();
  c.ws_off = c.user_off + u16.size();
  c.key_off = c.ws_off + w16.size();
  Bytes m = unhex("4e544c4d53535000 03000000");
  // Zero-fills the rest of the header, including the 8 bytes after the flags, which end at offset
  // 64.
  m.resize(72, 0);
  // LM is left empty, but its offset still points inside the message.
  set_field(m, F_LM, 0, (uint32_t)c.nt_off);
  set_field(m, F_NT, (uint16_t)nt.size(), (uint32_t)c.nt_off);
  set_field(m, F_DOM, (uint16_t)d16.size(), (uint32_t)c.dom_off);
  set_field(m, F_USER, (uint16_t)u16.size(), (uint32_t)c.user_off);
  set_field(m, F_WS, (uint16_t)w16.size(), (uint32_t)c.ws_off);
  set_field(m, F_KEY, (uint16_t)enc_key.size(), (uint32_t)c.key_off);
  put32(m, F_FLAGS, flags);
  // The order must match the offsets computed above; swapping two payloads would leave the header
  // entries pointing at the wrong bytes.
  for (const Bytes *p : {&nt, &d16, &u16, &w16, &enc_key}) m.insert(m.end(), p->begin(), p->end());
  c.msg = m;
  return c;
}

/* ---- messages from the client's builder --------------------------------------- */

TEST(VerifyType3, ClientMessageAnyExpectedCase) {
  uint8_t built[16];
  const Bytes m = client_auth("WORKGROUP", "Alice", "s3cret", built);
  // A null or empty expected user accepts whatever name the message carries, while the password
  // must still match. "Alic" and "Alice " show that the name is compared whole, without prefix
  // matching or trimming.
  struct {
    const char *expect_user;
    const char *pass;
    int want;
  } cases[] = {
      {"Alice", "s3cret", 0}, {"alice", "s3cret", 0}, {"ALICE", "s3cret", 0},
      {"aLiCe", "s3cret", 0}, {"", "s3cret", 0},      {nullptr, "s3cret", 0},
      {"Alice", "S3cret", 1}, {"Alice", "", 1},       {"Alice", "s3cret ", 1},
      {"bob", "s3cret", 1},   {"Alic", "s3cret", 1},  {"Alice ", "s3cret", 1},
      {nullptr, "wrong", 1},  {"Alice", nullptr, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.expect_user ? c.expect_user : "(null)") + "/" +
                 (c.pass ? c.pass : "(null)"));
    uint8_t key[16];
    // Filled with a non-zero pattern so that an all-zero key afterwards proves verify cleared it
    // and did not just leave it alone.
    memset(key, 0xEE, sizeof key);
    EXPECT_EQ(verify(m, c.expect_user, c.pass, key), c.want);
    if (c.want == 0)
      EXPECT_EQ(hex(key, 16), hex(built, 16));
    else
      EXPECT_TRUE(all_zero(key, 16));
  }
  // A response to another challenge does not verify.
  uint8_t key[16];
  // The challenge differs from CHAL in its lowest bit alone (0x70 against 0x71), which is enough
  // to change the HMAC.
  EXPECT_EQ(verify(m, "Alice", "s3cret", key, unhex("5a1b2c3d4e5f6070")), 1);
}

TEST(VerifyType3, UserCaseInTheMessageIsFreeDomainCaseIsNot) {
  uint8_t built[16], key[16];
  Bytes m = client_auth("WorkGroup", "alice", "pw", built);
  const uint32_t dom_off = le32(&m[F_DOM + 4]), user_off = le32(&m[F_USER + 4]);
  // Makes sure the patches below hit the low byte of the first UTF-16 letter, so each changes the
  // case of one letter and nothing else.
  ASSERT_EQ(m.at(user_off), 'a');
  ASSERT_EQ(m.at(dom_off), 'W');

  Bytes user_upper = m;
  user_upper[user_off] = 'A';  // the hash upper-cases the user anyway
  EXPECT_EQ(verify(user_upper, "ALICE", "pw", key), 0);
  EXPECT_EQ(hex(key, 16), hex(built, 16));

  Bytes dom_lower = m;
  dom_lower[dom_off] = 'w';  // the domain goes into the hash as sent
  EXPECT_EQ(verify(dom_lower, "alice", "pw", key), 1);
}

// With an empty user and password the client sends an empty NT response. The result is then 2 with
// a zero key whichever user is expected, so 2 says nothing about that user.
TEST(VerifyType3, OnlyTheEmptyIdentityIsAnonymous) {
  uint8_t built[16], key[16];
  const Bytes m = client_auth("DOM", "", "", built);
  EXPECT_EQ(le16(&m[F_NT]), 0);
  EXPECT_EQ(le16(&m[F_USER]), 0);
  EXPECT_TRUE(all_zero(built, 16));
  const char *users[] = {"someone", "other", "", nullptr};
  for (const char *u : users) {
    memset(key, 0xEE, sizeof key);
    EXPECT_EQ(verify(m, u, "pw", key), 2) << (u ? u : "(null)");
    EXPECT_TRUE(all_zero(key, 16));
  }
  const Bytes nameless = client_auth(nullptr, "", "", built);
  EXPECT_EQ(verify(nameless, "someone", "pw", key), 2);
}

// The name an AUTHENTICATE carries, read before anything is verified (the
// fake looks the user up by it): as sent, empty when absent.
TEST(Type3User, ReadsTheNameAsSent) {
  uint8_t key[16];
  const Bytes named = client_auth("DOM", "Alice", "pw", key);
  Bytes outside = named;
  set_field(outside, F_USER, 10, (uint32_t)outside.size() - 9);
  Bytes not_auth = named;
  not_auth[8] = 1;
  const struct {
    const char *what;
    Bytes m;
    int rc;
    const char *name;
  } cases[] = {
      {"named", named, 0, "Alice"},
      {"anonymous", client_auth("DOM", "", "", key), 0, ""},
      {"the name outside the message", outside, 0, ""},
      {"no AUTHENTICATE", not_auth, -1, ""},
      {"cut short", Bytes(named.begin(), named.begin() + 40), -1, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char name[8] = "x";
    EXPECT_EQ(vhb_ntlm_type3_user(c.m.data(), c.m.size(), name, sizeof name), c.rc);
    EXPECT_STREQ(name, c.name);
  }
  // A name that does not fit is refused, never cut.
  char tiny[4];
  EXPECT_EQ(vhb_ntlm_type3_user(named.data(), named.size(), tiny, sizeof tiny), -1);
}

// A named account with an empty password proves it with a real NTLMv2
// response from the empty password's NT hash: it verifies against "" only.
TEST(VerifyType3, NamedAccountWithAnEmptyPasswordProvesIt) {
  uint8_t built[16];
  const Bytes m = client_auth("DOM", "someone", "", built);
  // 16 bytes of proof, 28 of fixed blob, 28 of target information and 4 of trailer make 76. A
  // non-empty response is what separates this account from an anonymous login.
  ASSERT_EQ(le16(&m[F_NT]), 16u + 28u + challenge_t2().target_info_len + 4u);
  EXPECT_FALSE(all_zero(built, 16));
  struct {
    const char *user, *pass;
    int want;
  } cases[] = {
      {"someone", "", 0},  {"SOMEONE", nullptr, 0}, {nullptr, "", 0},
      {"someone", " ", 1}, {"someone", "pw", 1},    {"other", "", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.pass ? c.pass : "(null)"));
    uint8_t key[16];
    memset(key, 0xEE, sizeof key);
    EXPECT_EQ(verify(m, c.user, c.pass, key), c.want);
    if (c.want == 0)
      EXPECT_EQ(hex(key, 16), hex(built, 16));
    else
      EXPECT_TRUE(all_zero(key, 16));
  }
  // The NT response alone checks the same way.
  const size_t off = le32(&m[F_NT + 4]), len = le16(&m[F_NT]);
  uint8_t key[16];
  // Here the user and domain come from the caller and not from message fields, so they have to be
  // those the client hashed.
  EXPECT_EQ(vhb_ntlm_verify_v2("someone", "DOM", "", CHAL.data(), &m[off], len, key), 0);
  EXPECT_EQ(hex(key, 16), hex(built, 16));
  EXPECT_EQ(vhb_ntlm_verify_v2("someone", "DOM", "x", CHAL.data(), &m[off], len, key), 1);
}

TEST(VerifyType3, EveryTruncationOfAClientMessage) {
  uint8_t built[16], key[16];
  const Bytes m = client_auth("DOM", "alice", "pw", built);
  const size_t nt_end = le32(&m[F_NT + 4]) + le16(&m[F_NT]);
  const size_t user_end = le32(&m[F_USER + 4]) + le16(&m[F_USER]);
  ASSERT_LT(user_end, m.size());  // the workstation name comes last
  for (size_t n = 0; n <= m.size(); n++) {
    const Bytes cut(m.begin(), m.begin() + (long)n);
    // Reads as (n < 72 || n < nt_end) ? -1 : and so on. A cut header or NT response is malformed;
    // a cut user name counts as absent, so the proof fails with 1; a cut workstation name does not
    // matter. The table relies on the domain ending no later than the user name.
    const int want = n < 72 || n < nt_end ? -1 : n < user_end ? 1 : 0;
    EXPECT_EQ(verify(cut, "alice", "pw", key), want) << n;
  }
}

TEST(VerifyType3, CorruptedMessagesStayInBounds) {
  uint8_t built[16], key[16];
  const Bytes m = client_auth("DOM", "alice", "pw", built);
  // A fixed seed, used through raw mt19937 output, gives the same sequence of draws on every
  // platform.
  std::mt19937 rng(7);
  int verified = 0;
  for (int iter = 0; iter < 3000; iter++) {
    Bytes c = m;
    const int flips = 1 + (int)(rng() % 4);
    for (int k = 0; k < flips; k++) {
      // Mostly the header, where offsets and lengths live.
      const size_t at = rng() % 2 ? rng() % 64 : rng() % c.size();
      c[at] = (uint8_t)rng();
    }
    // About one round in eight also cuts the message, to any length from 0 to one byte short of
    // full.
    c.resize(rng() % 8 ? c.size() : rng() % c.size());
    const int r = verify(c, "alice", "pw", key);
    // The value itself is open, since a random change may hit anything. What counts is that it is
    // a known result and that the exact-size copy in verify() is not overrun.
    ASSERT_TRUE(r >= -1 && r <= 2) << r;
    if (r == 0) {
      verified++;
    } else {
      ASSERT_TRUE(all_zero(key, 16));
    }
  }
  // Flips in the workstation name, MaxLen fields or unused flags still verify.
  EXPECT_GT(verified, 0);
}

/* ---- crafted messages ------------------------------------------------------------ */

TEST(VerifyType3, CraftedAgainstReferenceProof) {
  const Crafted c = craft("Bob", "Realm", "hunter2", blob(unhex("00000000")));
  uint8_t key[16];
  EXPECT_EQ(verify(c.msg, "BOB", "hunter2", key), 0);
  EXPECT_EQ(hex(key, 16), hex(c.base_key));
}

TEST(VerifyType3, NtResponseLengthLimits) {
  struct {
    size_t av_len; /* 0: a 28-byte blob with no AV list */
    // The NT responses are 44, 1040 and 52 bytes long: the shortest accepted, the longest accepted
    // and one in between.
    int want;
  } cases[] = {{0, 0}, {992, 0}, {4, 0}};
  for (const auto &cs : cases) {
    Bytes av(cs.av_len, 0);
    const Crafted c = craft("u", "d", "p", blob(av));
    uint8_t key[16];
    EXPECT_EQ(verify(c.msg, "u", "p", key), cs.want) << cs.av_len;
    EXPECT_EQ(hex(key, 16), hex(c.base_key));
  }
  EXPECT_EQ(blob({}).size() + 16, 44u);
  EXPECT_EQ(blob(Bytes(992, 0)).size() + 16, 1040u);

  // 43 bytes (the blob one short) and 1041 bytes are refused before any proof.
  Bytes short_blob = blob({});
  // craft() computes the proof over the shortened or lengthened blob, so the length is the only
  // thing wrong with these messages.
  short_blob.pop_back();
  Bytes long_blob = blob(Bytes(992, 0));
  long_blob.push_back(0);
  for (const Bytes *b : {&short_blob, &long_blob}) {
    const Crafted c = craft("u", "d", "p", *b);
    uint8_t key[16];
    EXPECT_EQ(verify(c.msg, "u", "p", key), -1) << b->size() + 16;
    EXPECT_TRUE(all_zero(key, 16));
  }
}

TEST(VerifyType3, BlobTypeBytesMustBeOne) {
  for (int which = 0; which < 2; which++) {
    Bytes b = blob(unhex("00000000"));
    // First round: byte 0 becomes 2. Second round: byte 1 becomes 0. Each type byte is thus tested
    // while the other is still 1.
    b[which] = which ? 0 : 2;
    const Crafted c = craft("u", "d", "p", b);  // the proof covers the altered blob
    uint8_t key[16];
    EXPECT_EQ(verify(c.msg, "u", "p", key), -1) << which;
  }
}

TEST(VerifyType3, FieldsOutOfBoundsOrMalformed) {
  const Crafted base = craft("alice", "DOM", "pw", blob(unhex("00000000")));
  const Crafted nodom = craft("alice", "DOM", "pw", blob(unhex("00000000")), {}, 0xA0088215, "");
  const uint32_t n = (uint32_t)base.msg.size();
  const uint16_t nt_len = le16(&base.msg[F_NT]);
  struct patch {
    const char *what;
    const Crafted *c;
    size_t field;
    uint16_t len;
    uint32_t off;
    int want;
  } cases[] = {
      {"untouched", &base, F_NT, nt_len, (uint32_t)base.nt_off, 0},
      {"NT past the end", &base, F_NT, nt_len, n - nt_len + 1, -1},
      {"NT offset beyond", &base, F_NT, nt_len, n + 100, -1},
      {"NT offset wraps", &base, F_NT, 0xFFFF, 0xFFFFFFF0u, -1},
      {"NT offset 0", &base, F_NT, nt_len, 0, -1},
      {"NT empty at offset 0", &base, F_NT, 0, 0, -1},
      // A name without a response proves nothing: refused, never anonymous.
      {"NT empty", &base, F_NT, 0, (uint32_t)base.nt_off, 1},
      {"NT empty at the very end", &base, F_NT, 0, n, 1},
      {"user past the end: absent", &base, F_USER, 10, n - 9, 1},
      {"user empty", &base, F_USER, 0, (uint32_t)base.user_off, 1},
      {"user offset 0", &base, F_USER, 10, 0, -1},
      {"user odd length", &base, F_USER, 9, (uint32_t)base.user_off, -1},
      {"domain past the end: empty domain", &base, F_DOM, 6, n, 1},
      {"domain offset 0: empty domain", &base, F_DOM, 6, 0, 1},
      {"domain past the end, empty-domain hash", &nodom, F_DOM, 6, n, 0},
      {"domain odd length, empty-domain hash", &nodom, F_DOM, 5, (uint32_t)nodom.dom_off, 0},
      {"LM past the end", &base, F_LM, 24, n, 0},
      {"workstation past the end", &base, F_WS, 4, n + 1, 0},
      {"key past the end, no key exchange", &base, F_KEY, 16, n, 0},
  };
  for (const patch &p : cases) {
    SCOPED_TRACE(p.what);
    Bytes m = p.c->msg;
    set_field(m, p.field, p.len, p.off);
    uint8_t key[16];
    const int r = verify(m, "alice", "pw", key);
    EXPECT_EQ(r, p.want);
    if (r == 0)
      EXPECT_EQ(hex(key, 16), hex(p.c->base_key));
    else
      EXPECT_TRUE(all_zero(key, 16));
  }

  // A user name longer than 128 bytes does not convert: malformed.
  const Crafted long_user = craft(std::string(129, 'a'), "DOM", "pw", blob(unhex("00000000")));
  uint8_t k2[16];
  EXPECT_EQ(verify(long_user.msg, nullptr, "pw", k2), -1);
  const Crafted max_user = craft(std::string(128, 'a'), "DOM", "pw", blob(unhex("00000000")));
  EXPECT_EQ(verify(max_user.msg, nullptr, "pw", k2), 0);

  // A user name that is not UTF-16 (a lone surrogate) is malformed.
  Bytes bad = base.msg;
  put16(bad, base.user_off, 0xD800);
  uint8_t key[16];
  EXPECT_EQ(verify(bad, "alice", "pw", key), -1);
}

TEST(VerifyType3, HeaderRefusals) {
  const Crafted c = craft("alice", "DOM", "pw", blob(unhex("00000000")));
  uint8_t key[16];
  EXPECT_EQ(verify(c.msg, "alice", "pw", key), 0);
  Bytes sig = c.msg;
  // The last of the eight signature bytes, the terminating zero, so a check of the seven letters
  // alone would miss it.
  sig[7] = 'X';
  EXPECT_EQ(verify(sig, "alice", "pw", key), -1);
  // 0x103 has the right low byte, 3, and catches a check that reads just one byte of the type.
  for (uint32_t type : {0u, 1u, 2u, 0x103u}) {
    Bytes t = c.msg;
    put32(t, 8, type);
    EXPECT_EQ(verify(t, "alice", "pw", key), -1) << type;
  }
  // 71 bytes: too short even with every field pointing inside.
  Bytes tiny = c.msg;
  tiny.resize(71);
  // An empty NT response at 64 lies inside the 71 bytes, so it cannot be the reason for the
  // refusal; the length of the header is.
  set_field(tiny, F_NT, 0, 64);
  EXPECT_EQ(verify(tiny, "alice", "pw", key), -1);
  EXPECT_EQ(vhb_ntlm_verify_type3(nullptr, 100, CHAL.data(), "a", "b", key), -1);
  EXPECT_EQ(vhb_ntlm_verify_type3(c.msg.data(), c.msg.size(), nullptr, "alice", "pw", key), -1);
  EXPECT_EQ(vhb_ntlm_verify_type3(c.msg.data(), c.msg.size(), CHAL.data(), "alice", "pw", nullptr),
            -1);
}

TEST(VerifyType3, KeyExchangeUnsealsTheClientKey) {
  // The client's chosen key, sealed with RC4 under the session base key.
  const Bytes chosen = unhex("00112233445566778899aabbccddeeff");
  const Crafted plain = craft("alice", "DOM", "pw", blob(unhex("00000000")));
  Bytes sealed = chosen;
  vhb_rc4_ctx rc;
  vhb_rc4_init(&rc, plain.base_key.data(), 16);
  // RC4 is its own inverse and works in place here: sealing and unsealing are the same operation
  // with a freshly initialized context.
  vhb_rc4(&rc, sealed.data(), sealed.size());
  ASSERT_NE(sealed, chosen);

  const uint32_t flags = 0xA0088215 | KEY_EXCH;
  const Crafted kx = craft("alice", "DOM", "pw", blob(unhex("00000000")), sealed, flags);
  uint8_t key[16];
  EXPECT_EQ(verify(kx.msg, "alice", "pw", key), 0);
  EXPECT_EQ(hex(key, 16), hex(chosen));

  // Without the flag the sealed bytes are ignored and the base key is used.
  const Crafted nokx = craft("alice", "DOM", "pw", blob(unhex("00000000")), sealed);
  EXPECT_EQ(verify(nokx.msg, "alice", "pw", key), 0);
  EXPECT_EQ(hex(key, 16), hex(plain.base_key));

  const Bytes key15(sealed.begin(), sealed.begin() + 15);
  const Crafted short_key = craft("alice", "DOM", "pw", blob(unhex("00000000")), key15, flags);
  const Crafted no_key = craft("alice", "DOM", "pw", blob(unhex("00000000")), {}, flags);
  Bytes oob = kx.msg;
  // 16 bytes starting 15 before the end reach exactly one byte outside the message.
  set_field(oob, F_KEY, 16, (uint32_t)oob.size() - 15);
  Bytes zero_off = kx.msg;
  set_field(zero_off, F_KEY, 16, 0);
  for (const Bytes *m :
       {&short_key.msg, &no_key.msg, (const Bytes *)&oob, (const Bytes *)&zero_off}) {
    memset(key, 0xEE, sizeof key);
    EXPECT_EQ(verify(*m, "alice", "pw", key), -1);
    EXPECT_TRUE(all_zero(key, 16));
  }
  // A wrong password is refused before the key matters.
  EXPECT_EQ(verify(short_key.msg, "alice", "nope", key), 1);
}

TEST(VerifyType3, TracesFieldsOutsideTheMessage) {
  const Crafted c = craft("alice", "DOM", "pw", blob(unhex("00000000")));
  Bytes m = c.msg;
  // 60 bytes starting at the very end lie wholly outside. The other entries stay valid, so exactly
  // one trace line is expected.
  set_field(m, F_NT, 60, (uint32_t)m.size());
  put16(m, F_NT + 2, 61);  // MaxLen, shown as hi=
  uint8_t key[16];

  // Clears a value inherited from the environment. The later setenv must still take effect in the
  // same process, so the variable may not be read once and remembered.
  unsetenv("VHSMB1C_TRACE");
  testing::internal::CaptureStderr();
  EXPECT_EQ(verify(m, "alice", "pw", key), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("VHSMB1C_TRACE", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(verify(m, "alice", "pw", key), -1);
  EXPECT_EQ(verify(c.msg, "alice", "pw", key), 0);  // all inside: no line
  const std::string err = testing::internal::GetCapturedStderr();
  // Unset before the comparison, so that tracing does not stay on for later tests even if the
  // comparison fails.
  unsetenv("VHSMB1C_TRACE");
  EXPECT_EQ(err, "[t3field] off=" + std::to_string(m.size()) +
                     " ln=60 msglen=" + std::to_string(m.size()) + " hi=61\n");
}

/* ---- the bare NT-response check -------------------------------------------------- */

TEST(VerifyV2, NonExtendedResponses) {
  uint8_t lm[24], built[16], key[16];
  Buf nt;
  // The builder takes the domain first and then the user, while vhb_ntlm_verify_v2 takes the user
  // first. Swapping them would compile without a warning.
  ASSERT_EQ(vhb_ntlm_v2_responses("", "Bob", "pw", CHAL.data(), NOW, lm, &nt.b, built), 0);
  const Bytes r = nt.bytes();
  ASSERT_EQ(r.size(), 52u);
  // Unlike in the whole-message check, a null or empty user is no wildcard here: it is hashed as
  // an empty name and fails. A null domain counts as the empty one.
  struct {
    const char *user, *dom, *pass;
    int want;
  } cases[] = {
      {"Bob", "", "pw", 0},  {"bob", "", "pw", 0},   {"BOB", nullptr, "pw", 0},
      {"Bob", "X", "pw", 1}, {"Bob", "", "pW", 1},   {"Bobby", "", "pw", 1},
      {"", "", "pw", 1},     {nullptr, "", "pw", 1}, {"Bob", "", nullptr, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + "/" + (c.dom ? c.dom : "(null)") + "/" +
                 (c.pass ? c.pass : "(null)"));
    memset(key, 0xEE, sizeof key);
    EXPECT_EQ(vhb_ntlm_verify_v2(c.user, c.dom, c.pass, CHAL.data(), r.data(), r.size(), key),
              c.want);
    if (c.want == 0)
      EXPECT_EQ(hex(key, 16), hex(built, 16));
    else
      EXPECT_TRUE(all_zero(key, 16));
  }
  EXPECT_EQ(vhb_ntlm_verify_v2("Bob", "", "pw", unhex("0000000000000000").data(), r.data(),
                               r.size(), key),
            1);
}

TEST(VerifyV2, MalformedResponses) {
  uint8_t key[16];
  // A zero proof before a valid 28-byte blob: well formed but not proven, so it gives 1. That
  // makes each -1 below attributable to the one thing changed.
  const Bytes ok = cat(Bytes(16, 0), blob({}));
  ASSERT_EQ(ok.size(), 44u);
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), ok.data(), 44, key), 1);
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), ok.data(), 43, key), -1);
  // One 1041-byte buffer serves both sides of the upper limit: in full it is malformed, and its
  // first 1040 bytes merely fail the proof.
  const Bytes big = cat(ok, Bytes(1041 - 44, 0));
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), big.data(), 1041, key), -1);
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), big.data(), 1040, key), 1);
  // The 24-byte LMv2 response is no NT response.
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), ok.data(), 24, key), -1);
  Bytes bad_type = ok;
  // The blob starts after the 16-byte proof, so index 17 is its second type byte.
  bad_type[17] = 2;
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), bad_type.data(), 44, key), -1);
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), nullptr, 44, key), -1);
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", nullptr, ok.data(), 44, key), -1);
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "", "p", CHAL.data(), ok.data(), 44, nullptr), -1);
}

}  // namespace
