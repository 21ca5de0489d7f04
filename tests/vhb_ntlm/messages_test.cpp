/* NTLMSSP messages: the NEGOTIATE bytes, the CHALLENGE parser over a table of
 * good and hostile messages (truncations and flips too), the AUTHENTICATE
 * layout read back field by field with its NTLMv2 response checked against
 * OpenSSL, MS-NLMP's example end to end, and the client challenge source. */
#include <gtest/gtest.h>

#include <random>

#include "vhb_ntlm/ntlm_test_util.h"

using namespace ntlm_test;

namespace {

// Building into an empty buffer and again behind a six-byte prefix shows that the builder appends
// and leaves earlier content alone.
TEST(NtlmNegotiate, ExactBytes) {
  Buf a, b;
  vhb_buf_str(&b.b, "prefix");
  ASSERT_EQ(vhb_ntlm_build_type1(&a.b), 0);
  ASSERT_EQ(vhb_ntlm_build_type1(&b.b), 0);
  /* 56, 128, EXTENDED_SESSIONSECURITY, NTLM, UNICODE; no domain or
   * workstation fields, no version. */
  const Bytes want = unhex("4e544c4d53535000 01000000 010208a0 0000000000000000 0000000000000000");
  // The flags are stored little-endian: the bytes 01 02 08 a0 are the value 0xA0080201.
  EXPECT_EQ(hex(a.bytes()), hex(want));
  ASSERT_EQ(b.b.n, 6u + VHB_NTLM_NEGOTIATE_LEN);
  const Bytes after = b.bytes();
  EXPECT_EQ(hex(after), "707265666978" + hex(want));
}

/* A CHALLENGE of total length n with target info (len, off) and the given
 * body bytes at off when they fit. */
Bytes challenge(size_t n, uint32_t ti_len, uint32_t ti_off, uint32_t type = 2) {
  Bytes m(n, 0);
  const Bytes sig = unhex("4e544c4d53535000");
  std::copy(sig.begin(), sig.end(), m.begin());
  auto put32 = [&](size_t at, uint32_t v) {
    // The bound on n lets the helper make messages that end inside a field. With n = 47 the offset
    // field at 44 gets only three of its four bytes, and with n = 32 the fields at 40 and 44 are
    // not written.
    for (int i = 0; i < 4 && at + i < n; i++) m[at + i] = (uint8_t)(v >> (8 * i));
  };
  put32(8, type);
  // The server challenge is the recognizable run C0 to C7, so a parser that copied from the wrong
  // offset would be noticed.
  for (int i = 0; i < 8 && 24 + i < (int)n; i++) m[24 + i] = (uint8_t)(0xC0 + i);
  // Length and maximum length are two 16-bit fields written as one word: 16 becomes 0x00100010.
  // This holds only for ti_len below 65536.
  put32(40, ti_len | (ti_len << 16));
  put32(44, ti_off);
  /* The body is written only where it leaves the header intact. */
  for (size_t i = 0; ti_off >= 48 && i < ti_len && (size_t)ti_off + i < n; i++)
    m[ti_off + i] = (uint8_t)(i * 7 + 1);
  return m;
}

// One parser input with the return code and target info length it must give; for a refused message
// the length is 0.
struct T2Case {
  const char *what;
  Bytes msg;
  int rc;
  unsigned ti_len;
};

TEST(NtlmChallenge, ParseTable) {
  Bytes bad_sig = challenge(48, 0, 0);
  bad_sig[6] = 'Q';
  // The edges are worked out from a 64-byte message: 48 + 16 = 64 just fits and 48 + 17 = 65 does
  // not. Offset 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and look valid, so the check
  // must not add in that width. Type 0x102 has the low byte of a CHALLENGE and catches a parser
  // that compares only one byte. A zero length makes the offset irrelevant.
  const T2Case cases[] = {
      {"48 bytes, no target info", challenge(48, 0, 0), 0, 0},
      {"47 bytes", challenge(47, 0, 0), -1, 0},
      {"32 bytes", challenge(32, 0, 0), -1, 0},
      {"empty", Bytes(), -1, 0},
      {"wrong signature", bad_sig, -1, 0},
      {"message type 1", challenge(48, 0, 0, 1), -1, 0},
      {"message type 3", challenge(48, 0, 0, 3), -1, 0},
      {"type 0x102", challenge(48, 0, 0, 0x102), -1, 0},
      {"target info at the end", challenge(64, 16, 48), 0, 16},
      {"target info one past the end", challenge(64, 17, 48), -1, 0},
      {"target info offset at n", challenge(64, 1, 64), -1, 0},
      {"zero length, any offset", challenge(48, 0, 0xFFFFFFFFu), 0, 0},
      {"zero offset with a length", challenge(64, 4, 0), -1, 0},
      {"offset overflowing 32 bits", challenge(64, 0x20, 0xFFFFFFF0u), -1, 0},
      {"offset far outside", challenge(64, 4, 0xFFFFFFFFu), -1, 0},
      {"target info of 512 bytes", challenge(48 + 512, 512, 48), 0, 512},
      {"target info of 513 bytes", challenge(48 + 513, 513, 48), -1, 0},
      {"target info of 600 bytes", challenge(48 + 600, 600, 48), -1, 0},
      {"target info overlapping the header", challenge(48, 8, 24), 0, 8},
      {"MS-NLMP example", nlmp_challenge_msg(), 0, 36},
  };
  for (const T2Case &c : cases) {
    SCOPED_TRACE(c.what);
    /* Exactly sized heap copy, so any read past the end shows under ASan. */
    std::vector<uint8_t> m(c.msg);
    vhb_type2 t;
    // The 0xAA fill lets the checks on refused messages tell cleared fields from untouched ones.
    memset(&t, 0xAA, sizeof t);
    const int rc = vhb_ntlm_parse_type2(m.empty() ? nullptr : m.data(), m.size(), &t);
    ASSERT_EQ(rc, c.rc);
    if (rc != 0) {
      EXPECT_EQ(t.target_info_len, 0u);
      EXPECT_EQ(hex(t.challenge, 8), "0000000000000000");
      continue;
    }
    EXPECT_EQ(hex(t.challenge, 8), hex(Bytes(m.begin() + 24, m.begin() + 32)));
    ASSERT_EQ(t.target_info_len, c.ti_len);
    // The offset is read again from the message rather than taken from the parser, so the expected
    // bytes do not depend on the code under test.
    const size_t off = le32(m.data() + 44);
    // The zero-length case carries offset 0xFFFFFFFF, and forming an iterator from it would itself
    // be out of range.
    if (c.ti_len) {
      EXPECT_EQ(hex(t.target_info, c.ti_len),
                hex(Bytes(m.begin() + off, m.begin() + off + c.ti_len)));
    }
  }
  vhb_type2 t;
  // A null output and a null input with a nonzero length are both refused with the same code as a
  // malformed message.
  EXPECT_EQ(vhb_ntlm_parse_type2(nlmp_challenge_msg().data(), nlmp_challenge_msg().size(), nullptr),
            -1);
  EXPECT_EQ(vhb_ntlm_parse_type2(nullptr, 48, &t), -1);
}

TEST(NtlmChallenge, MsNlmpExampleFields) {
  vhb_type2 t;
  ASSERT_EQ(vhb_ntlm_parse_type2(nlmp_challenge_msg().data(), nlmp_challenge_msg().size(), &t), 0);
  // The table above uses a made-up layout with the target info right behind the 48-byte header;
  // here it follows a version field and a target name, so the parser must really use the offset,
  // 0x44.
  EXPECT_EQ(hex(t.challenge, 8), hex(nlmp_server_challenge()));
  EXPECT_EQ(hex(t.target_info, t.target_info_len), hex(nlmp_target_info()));
}

TEST(NtlmChallenge, TruncationsAndFlipsStayInBounds) {
  const Bytes good = nlmp_challenge_msg();
  // The message is 104 bytes long, 68 before the target info and 36 in it, so the loop covers cuts
  // in the header, in the target name and in the target info.
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> m(good.begin(), good.begin() + n);
    vhb_type2 t;
    /* The target info ends at the last byte, so every prefix is refused. */
    EXPECT_EQ(vhb_ntlm_parse_type2(m.data(), m.size(), &t), -1) << n;
  }
  // A fixed seed makes every run try the same mutations, so a failing iteration can be repeated.
  std::mt19937 rng(4242);
  for (int it = 0; it < 20000; it++) {
    std::vector<uint8_t> m(good);
    const int flips = 1 + (int)(rng() % 3);
    for (int f = 0; f < flips; f++) m[rng() % m.size()] ^= (uint8_t)(1u << (rng() % 8));
    // About a quarter of the rounds also cut the message, to any length from 0 up to the full
    // size.
    m.resize(rng() % 4 == 0 ? rng() % (m.size() + 1) : m.size());
    vhb_type2 t;
    // Either verdict is acceptable for a mutated message. Only an accepted one has to prove that
    // its length respects the maximum and that its source range lies in the input.
    if (vhb_ntlm_parse_type2(m.data(), m.size(), &t) == 0) {
      ASSERT_LE(t.target_info_len, (unsigned)VHB_TYPE2_TARGET_INFO_MAX);
      const size_t off = le32(m.data() + 44);
      // The offset is compared first, so that m.size() - off cannot wrap below zero.
      ASSERT_TRUE(t.target_info_len == 0 ||
                  (off <= m.size() && t.target_info_len <= m.size() - off));
    }
  }
}

/* ---- AUTHENTICATE ---------------------------------------------------------- */

struct Field {
  // The descriptor that the header holds for each payload part: length, maximum length and an
  // offset counted from the start of the message.
  uint16_t len, max;
  uint32_t off;
};

/* The AUTHENTICATE read back by the test, every field checked to lie in it. */
struct Auth {
  // The message is held by value, so part() can slice it after the buffer it came from is gone.
  Bytes msg;
  Field lm, nt, dom, user, ws, key;
  uint32_t flags;
  // There is no bounds check here. It may be used only after read_auth has found the descriptor
  // inside the message, which is why callers look at HasFailure() first.
  Bytes part(const Field &f) const {
    return Bytes(msg.begin() + f.off, msg.begin() + f.off + f.len);
  }
};

Auth read_auth(const Bytes &m) {
  Auth a;
  a.msg = m;
  // GoogleTest's ASSERT macros need a function returning void, so this one records failures with
  // EXPECT and leaves it to the caller to stop.
  EXPECT_GE(m.size(), (size_t)VHB_NTLM_AUTH_HDR);
  // A message this short returns with its header fields unread; the failure just recorded tells
  // the caller not to use them.
  if (m.size() < VHB_NTLM_AUTH_HDR) return a;
  EXPECT_EQ(hex(Bytes(m.begin(), m.begin() + 8)), "4e544c4d53535000");
  EXPECT_EQ(le32(&m[8]), 3u);
  // The order is that of the descriptors in the message. They start at byte 12 and take 8 bytes
  // each, so the sixth ends at 60, where the flags are read.
  Field *fs[] = {&a.lm, &a.nt, &a.dom, &a.user, &a.ws, &a.key};
  for (int i = 0; i < 6; i++) {
    const uint8_t *p = &m[12 + 8 * i];
    *fs[i] = Field{le16(p), le16(p + 2), le32(p + 4)};
    EXPECT_EQ(fs[i]->len, fs[i]->max) << i;
    EXPECT_LE(fs[i]->off, m.size()) << i;
    // Clamping the offset to the message size keeps the subtraction from wrapping. An offset past
    // the end leaves room for 0 bytes, so only an empty field would pass this line.
    EXPECT_LE(fs[i]->len, m.size() - std::min<size_t>(fs[i]->off, m.size())) << i;
  }
  a.flags = le32(&m[60]);
  return a;
}

struct Identity {
  // The arguments for the library are paired with the UTF-16 text expected from them. The user
  // appears twice because the message carries the name as given while the hash uses the
  // upper-cased form.
  const char *dom, *user, *pass;
  std::u16string dom16, user16, upper_user16, pass16;
};

/* Builds an AUTHENTICATE after a prefix and checks its whole layout: the
 * payload order, the names, the blob, and the NTProofStr and session key
 * recomputed with OpenSSL. */
void check_auth(const Identity &id, const Bytes &target_info) {
  // The parsed challenge is filled in by hand, which keeps this check independent of the CHALLENGE
  // parser.
  vhb_type2 t2{};
  const Bytes chal = unhex("f00dbabe12345678");
  memcpy(t2.challenge, chal.data(), 8);
  // The copy is unchecked, so callers must keep target_info within the array of vhb_type2; the
  // largest one used here is 512 bytes.
  std::copy(target_info.begin(), target_info.end(), t2.target_info);
  t2.target_info_len = (unsigned)target_info.size();
  const Bytes cc = unhex("0102030405060708");
  // The guard has to outlive the build call below, since the blob is later compared with exactly
  // these eight bytes.
  FixedClientChallenge fix(cc);
  const long long now = 1734567890;

  Buf b;
  // With three bytes already in the buffer, offsets counted from the buffer's start instead of the
  // message's would come out 3 too high and fail below.
  vhb_buf_put(&b.b, "XYZ", 3);
  uint8_t key[16];
  ASSERT_EQ(vhb_ntlm_build_type3(&t2, id.dom, id.user, id.pass, now, &b.b, key), 0);
  const Bytes all = b.bytes();
  const Auth a = read_auth(Bytes(all.begin() + 3, all.end()));
  // Slicing with a bad offset would read outside the message. HasFailure() covers the whole
  // running test, so after one failed combination the later ones also stop here.
  if (::testing::Test::HasFailure()) return;

  /* Payload: NT response, domain, user, workstation, back to back to the end. */
  EXPECT_EQ(a.lm.len, 0);
  // Each offset must equal the end of the part before it, so padding or a gap between parts fails
  // these checks.
  EXPECT_EQ(a.nt.off, (uint32_t)VHB_NTLM_AUTH_HDR);
  EXPECT_EQ(a.dom.off, a.nt.off + a.nt.len);
  EXPECT_EQ(a.user.off, a.dom.off + a.dom.len);
  EXPECT_EQ(a.ws.off, a.user.off + a.user.len);
  EXPECT_EQ(a.key.off, a.ws.off + a.ws.len);
  EXPECT_EQ(a.key.len, 0);
  // The empty session key field points at the end of the message, which proves that nothing
  // follows the workstation name.
  EXPECT_EQ(a.key.off, a.msg.size());
  EXPECT_EQ(hex(a.part(a.dom)), hex(u16le(id.dom16)));
  EXPECT_EQ(hex(a.part(a.user)), hex(u16le(id.user16)));
  EXPECT_EQ(hex(a.part(a.ws)), hex(u16le(u"VELKANORHAVEN")));
  EXPECT_EQ(a.flags & 0x40000000u, 0u) << "no key exchange";

  // The reference hash is built from the compiler's UTF-16 text and OpenSSL, so an error in the
  // library's own conversion cannot cancel out.
  const Bytes v2 = ref_ntowfv2(id.upper_user16, id.dom16, id.pass16);
  // Only the empty user with the empty password is anonymous.
  if (id.user[0] == '\0' && id.pass[0] == '\0') {
    EXPECT_EQ(a.nt.len, 0);
    // Compared with the normal flags 0xA0088211, bit 0x800 for anonymous is set and 0x80000 for
    // extended session security is cleared.
    EXPECT_EQ(a.flags, 0xA0008A11u);
    EXPECT_EQ(hex(key, 16), hex(Bytes(16, 0)));
    return;
  }
  EXPECT_EQ(a.flags, 0xA0088211u);
  // With no target info the blob still carries a list terminator, four zero bytes, in its place.
  const Bytes av = target_info.empty() ? unhex("00000000") : target_info;
  // The sum is 16 bytes of proof, 28 of fixed blob header, the target info and 4 closing zeros: 52
  // without target info and 84 for the 36-byte example.
  ASSERT_EQ(a.nt.len, 16 + 28 + av.size() + 4);
  const Bytes nt = a.part(a.nt);
  const Bytes blob(nt.begin() + 16, nt.end());
  EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 8)), "0101000000000000");
  // This shows only that the given time reaches the blob at offset 8; the conversion itself is
  // pinned by the FileTime test.
  EXPECT_EQ(le64(&blob[8]), vhb_ntlm_time(now));
  EXPECT_EQ(hex(Bytes(blob.begin() + 16, blob.begin() + 24)), hex(cc));
  EXPECT_EQ(hex(Bytes(blob.begin() + 24, blob.begin() + 28)), "00000000");
  EXPECT_EQ(hex(Bytes(blob.begin() + 28, blob.end() - 4)), hex(av));
  EXPECT_EQ(hex(Bytes(blob.end() - 4, blob.end())), "00000000");

  // The proof is recomputed over the blob as sent, so it would also expose a blob changed after it
  // had been signed.
  const Bytes proof = ossl_hmac_md5(v2, cat(chal, blob));
  EXPECT_EQ(hex(Bytes(nt.begin(), nt.begin() + 16)), hex(proof));
  // The key handed back is an HMAC over the proof alone, under the same NTLMv2 hash.
  EXPECT_EQ(hex(key, 16), hex(ossl_hmac_md5(v2, proof)));
}

TEST(NtlmAuthenticate, LayoutAndResponse) {
  const Identity ids[] = {
      {"CORP", "alice", "s3cret", u"CORP", u"alice", u"ALICE", u"s3cret"},
      {nullptr, "Bob", "pw", u"", u"Bob", u"BOB", u"pw"},
      {"", "Bob", "pw", u"", u"Bob", u"BOB", u"pw"},
      {"Fjörd", "Zoë", "pässwörd😀", u"Fjörd", u"Zoë", u"ZOë", u"pässwörd😀"},
      {"WORKGROUP", "guest", "", u"WORKGROUP", u"guest", u"GUEST", u""},  // named, empty password
      {"WORKGROUP", "", "", u"WORKGROUP", u"", u"", u""},                 // anonymous
      {"", "", "pw", u"", u"", u"", u"pw"},  // a password without a name is no anonymous logon
  };
  // These bytes are not meaningful AV pairs. The builder has to copy target info verbatim rather
  // than interpret it.
  Bytes ti32(32);
  for (size_t i = 0; i < ti32.size(); i++) ti32[i] = (uint8_t)(i + 1);
  Bytes ti512(512, 0x5A);
  const Bytes odd = unhex("0100020041000000");  // odd-sized names follow at odd offsets
  for (const Identity &id : ids) {
    // The last entry drops one byte to leave seven, which makes the NT response 16 + 28 + 7 + 4 =
    // 55 bytes. The UTF-16 names behind it shift by an odd amount and must still follow without
    // alignment padding.
    for (const Bytes &ti :
         {Bytes(), nlmp_target_info(), ti32, ti512, Bytes(odd.begin(), odd.end() - 1)}) {
      SCOPED_TRACE(std::string(id.user) + " / target info " + std::to_string(ti.size()));
      check_auth(id, ti);
    }
  }
}

TEST(NtlmAuthenticate, MsNlmpExampleEndToEnd) {
  vhb_type2 t2;
  ASSERT_EQ(vhb_ntlm_parse_type2(nlmp_challenge_msg().data(), nlmp_challenge_msg().size(), &t2), 0);
  // Client challenge and time are the two inputs that would differ from run to run; both are set
  // to the example's values so that the published bytes can be compared directly.
  FixedClientChallenge fix(nlmp_client_challenge());
  Buf b;
  uint8_t key[16];
  ASSERT_EQ(vhb_ntlm_build_type3(&t2, "Domain", "User", "Password", NLMP_UNIX_TIME, &b.b, key), 0);
  const Auth a = read_auth(b.bytes());
  // part() below relies on the offsets that read_auth has just checked.
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Bytes temp = cat(unhex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"),
                         cat(nlmp_target_info(), unhex("00000000")));
  EXPECT_EQ(hex(a.part(a.nt)), "68cd0ab851e51c96aabc927bebef6a1c" + hex(temp));
  EXPECT_EQ(hex(key, 16), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(NtlmAuthenticate, Refusals) {
  // A zeroed challenge without target info is enough for a successful build, so each refusal below
  // comes from the argument named in its row.
  vhb_type2 t2{};
  const std::string u129(129, 'u');
  uint8_t key[16];
  struct Bad {
    const char *what;
    const vhb_type2 *t2;
    const char *dom, *user, *pass;
  } const bad[] = {
      {"no challenge", nullptr, "d", "u", "p"},
      {"null user", &t2, "d", nullptr, "p"},
      {"null password", &t2, "d", "u", nullptr},
      {"user too long", &t2, "d", u129.c_str(), "p"},
      {"domain too long", &t2, u129.c_str(), "u", "p"},
      {"user not UTF-8", &t2, "d", "\xfe", "p"},
      {"password not UTF-8", &t2, "d", "u", "\xc3("},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.what);
    Buf b;
    // The key is refilled for each row; otherwise the zeros left by one refusal would satisfy the
    // check of the next.
    memset(key, 0xAA, sizeof key);
    EXPECT_EQ(vhb_ntlm_build_type3(c.t2, c.dom, c.user, c.pass, 0, &b.b, key), -1);
    EXPECT_EQ(hex(key, 16), hex(Bytes(16, 0)));
  }
  Buf b;
  // Both outputs are mandatory, the message buffer as well as the key.
  EXPECT_EQ(vhb_ntlm_build_type3(&t2, "d", "u", "p", 0, nullptr, key), -1);
  EXPECT_EQ(vhb_ntlm_build_type3(&t2, "d", "u", "p", 0, &b.b, nullptr), -1);
  /* An allocation failure is reported and leaves no key behind. */
  vhb_buf_test_fail_next_alloc();
  memset(key, 0xAA, sizeof key);
  EXPECT_EQ(vhb_ntlm_build_type3(&t2, "d", "u", "p", 0, &b.b, key), -1);
  EXPECT_EQ(hex(key, 16), hex(Bytes(16, 0)));
  /* So does a buffer that ran out of memory before. */
  Buf full;
  // The flag is set by hand to imitate an earlier failed append: the builder must report it
  // although its own arguments are valid.
  full.b.oom = 1;
  memset(key, 0xAA, sizeof key);
  EXPECT_EQ(vhb_ntlm_build_type3(&t2, "d", "u", "p", 0, &full.b, key), -1);
  EXPECT_EQ(hex(key, 16), hex(Bytes(16, 0)));
}

/* ---- non-extended responses ------------------------------------------------ */

TEST(NtlmV2Responses, MsNlmpLmv2AndNtResponse) {
  // The pinned client challenge ends up in both responses, at the end of the LM response and
  // inside the NT blob.
  FixedClientChallenge fix(nlmp_client_challenge());
  uint8_t lm[24], key[16];
  Buf nt;
  const long long now = 1700000000;
  ASSERT_EQ(vhb_ntlm_v2_responses("Domain", "User", "Password", nlmp_server_challenge().data(), now,
                                  lm, &nt.b, key),
            0);
  // The LM response is a 16-byte HMAC followed by the client challenge. It contains no time, so
  // the published value applies although now is not the example's time; the NT response has to be
  // recomputed instead.
  EXPECT_EQ(hex(lm, 24), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  ASSERT_EQ(nt.b.n, (size_t)VHB_NTLM_V2_NONEXT_NT_LEN);
  const Bytes r = nt.bytes();
  const Bytes blob(r.begin() + 16, r.end());
  EXPECT_EQ(hex(Bytes(blob.begin(), blob.begin() + 8)), "0101000000000000");
  EXPECT_EQ(le64(&blob[8]), vhb_ntlm_time(now));
  // After the client challenge come 12 zero bytes, which makes the blob 36 bytes and the whole
  // response 52 with its proof.
  EXPECT_EQ(hex(Bytes(blob.begin() + 16, blob.end())), "aaaaaaaaaaaaaaaa" + std::string(24, '0'));
  const Bytes v2 = unhex("0c868a403bfd7a93a3001ef22ef02e3f");
  const Bytes proof = ossl_hmac_md5(v2, cat(nlmp_server_challenge(), blob));
  EXPECT_EQ(hex(Bytes(r.begin(), r.begin() + 16)), hex(proof));
  EXPECT_EQ(hex(key, 16), hex(ossl_hmac_md5(v2, proof)));
}

/* Without target information the AUTHENTICATE sends the same blob as the
 * non-extended logon, so the two NT responses agree when all else does. */
TEST(NtlmV2Responses, SameBlobAsAuthenticateWithoutTargetInfo) {
  // One guard spans both calls. With separate random challenges the two blobs could not agree.
  FixedClientChallenge fix(unhex("1122334455667788"));
  vhb_type2 t2{};
  memcpy(t2.challenge, nlmp_server_challenge().data(), 8);
  uint8_t lm[24], k1[16], k3[16];
  Buf nt, msg;
  // The time, 1234, is the same in both calls because it is part of the blob and therefore of the
  // proof.
  ASSERT_EQ(vhb_ntlm_v2_responses("D", "u", "p", t2.challenge, 1234, lm, &nt.b, k1), 0);
  ASSERT_EQ(vhb_ntlm_build_type3(&t2, "D", "u", "p", 1234, &msg.b, k3), 0);
  const Auth a = read_auth(msg.bytes());
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_EQ(hex(a.part(a.nt)), hex(nt.bytes()));
  EXPECT_EQ(hex(k1, 16), hex(k3, 16));
}

TEST(NtlmV2Responses, Refusals) {
  const Bytes chal = nlmp_server_challenge();
  const std::string u129(129, 'u');
  struct Bad {
    const char *what, *dom, *user, *pass;
    const uint8_t *chal;
    // Code -2 sets the anonymous logon apart from bad arguments, which give -1. A null user with
    // an empty password counts as anonymous too.
    int rc;
  } const bad[] = {
      {"anonymous", "D", "", "", chal.data(), -2},
      {"anonymous, null user", "D", nullptr, "", chal.data(), -2},
      {"null password", "D", "u", nullptr, chal.data(), -1},
      {"null challenge", "D", "u", "p", nullptr, -1},
      {"user too long", "D", u129.c_str(), "p", chal.data(), -1},
      {"password not UTF-8", "D", "u", "\x80", chal.data(), -1},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.what);
    uint8_t lm[24], key[16];
    memset(lm, 0xAA, sizeof lm);
    memset(key, 0xAA, sizeof key);
    Buf nt;
    EXPECT_EQ(vhb_ntlm_v2_responses(c.dom, c.user, c.pass, c.chal, 0, lm, &nt.b, key), c.rc);
    EXPECT_EQ(nt.b.n, 0u);
    // The cleared outputs are checked only for rows that supply a server challenge; the
    // null-challenge row checks the return code and the empty buffer.
    if (c.chal) {
      EXPECT_EQ(hex(lm, 24), hex(Bytes(24, 0)));
      EXPECT_EQ(hex(key, 16), hex(Bytes(16, 0)));
    }
  }
  /* An allocation failure leaves every output empty. */
  {
    uint8_t lm[24], key[16];
    Buf nt;
    // The hook is armed directly before the call, so that the failure hits the allocation for the
    // NT response and not one made by the test.
    vhb_buf_test_fail_next_alloc();
    EXPECT_EQ(vhb_ntlm_v2_responses("D", "u", "p", chal.data(), 0, lm, &nt.b, key), -1);
    EXPECT_EQ(nt.b.n, 0u);
    EXPECT_EQ(hex(lm, 24), hex(Bytes(24, 0)));
    EXPECT_EQ(hex(key, 16), hex(Bytes(16, 0)));
  }
  /* Null domain and user count as empty. */
  uint8_t lm1[24], lm2[24], k1[16], k2[16];
  Buf n1, n2;
  FixedClientChallenge fix(nlmp_client_challenge());
  // The password is not empty, so a missing user name is no anonymous logon here and the result is
  // 0, not -2.
  ASSERT_EQ(vhb_ntlm_v2_responses(nullptr, nullptr, "p", chal.data(), 5, lm1, &n1.b, k1), 0);
  ASSERT_EQ(vhb_ntlm_v2_responses("", "", "p", chal.data(), 5, lm2, &n2.b, k2), 0);
  EXPECT_EQ(hex(lm1, 24), hex(lm2, 24));
  EXPECT_EQ(hex(n1.bytes()), hex(n2.bytes()));
}

/* A named account with an empty password gets both responses, computed from
 * the empty password's hashes like any other. */
TEST(NtlmV2Responses, NamedAccountWithAnEmptyPassword) {
  const Bytes chal = nlmp_server_challenge();
  const Bytes cc = unhex("0102030405060708");
  FixedClientChallenge fix(cc);
  uint8_t lm[24], key[16];
  Buf nt;
  ASSERT_EQ(vhb_ntlm_v2_responses("D", "u", "", chal.data(), 7, lm, &nt.b, key), 0);
  ASSERT_EQ(nt.b.n, (size_t)VHB_NTLM_V2_NONEXT_NT_LEN);
  // The reference takes the user already upper-cased, hence U for the account u.
  const Bytes v2 = ref_ntowfv2(u"U", u"D", u"");
  // The expected LM response is the HMAC over server and client challenge, with the client
  // challenge appended in clear.
  EXPECT_EQ(hex(lm, 24), hex(cat(ossl_hmac_md5(v2, cat(chal, cc)), cc)));
  const Bytes r = nt.bytes();
  const Bytes proof = ossl_hmac_md5(v2, cat(chal, Bytes(r.begin() + 16, r.end())));
  EXPECT_EQ(hex(Bytes(r.begin(), r.begin() + 16)), hex(proof));
  EXPECT_EQ(hex(key, 16), hex(ossl_hmac_md5(v2, proof)));
  uint8_t k2[16];
  // The verifier rebuilds the proof from the response's own blob and returns the same session key;
  // with another password it reports 1.
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "D", "", chal.data(), r.data(), r.size(), k2), 0);
  EXPECT_EQ(hex(k2, 16), hex(key, 16));
  EXPECT_EQ(vhb_ntlm_verify_v2("u", "D", "p", chal.data(), r.data(), r.size(), k2), 1);
}

/* ---- client challenge ------------------------------------------------------ */

TEST(NtlmClientChallenge, FreshForEveryResponse) {
  const Bytes chal = nlmp_server_challenge();
  uint8_t lm1[24], lm2[24], key[16];
  Buf n1, n2;
  // No guard is active, and all arguments including the time are equal, so any difference between
  // the results must come from the client challenge.
  ASSERT_EQ(vhb_ntlm_v2_responses("D", "u", "p", chal.data(), 99, lm1, &n1.b, key), 0);
  ASSERT_EQ(vhb_ntlm_v2_responses("D", "u", "p", chal.data(), 99, lm2, &n2.b, key), 0);
  // The last eight bytes of the LM response are the client challenge itself.
  EXPECT_NE(hex(lm1 + 16, 8), hex(lm2 + 16, 8));
  EXPECT_NE(hex(n1.bytes()), hex(n2.bytes()));

  vhb_type2 t2{};
  Buf a1, a2;
  ASSERT_EQ(vhb_ntlm_build_type3(&t2, "D", "u", "p", 99, &a1.b, key), 0);
  ASSERT_EQ(vhb_ntlm_build_type3(&t2, "D", "u", "p", 99, &a2.b, key), 0);
  const Bytes m1 = a1.bytes(), m2 = a2.bytes();
  ASSERT_EQ(m1.size(), m2.size());
  /* The client challenge sits at blob offset 16, after the 16-byte proof. */
  const size_t cc_at = VHB_NTLM_AUTH_HDR + 16 + 16;
  EXPECT_NE(hex(Bytes(m1.begin() + cc_at, m1.begin() + cc_at + 8)),
            hex(Bytes(m2.begin() + cc_at, m2.begin() + cc_at + 8)));

  /* The hook pins it; clearing the hook returns to random values. */
  {
    // A pinned value of all zeros must come back as it is: the hook is released by a null pointer,
    // which the guard's destructor passes, and not by the content.
    FixedClientChallenge fix(unhex("0000000000000000"));
    uint8_t c1[8], c2[8];
    vhb_ntlm_client_challenge(c1);
    vhb_ntlm_client_challenge(c2);
    EXPECT_EQ(hex(c1, 8), "0000000000000000");
    EXPECT_EQ(hex(c2, 8), "0000000000000000");
  }
  // The guard went out of scope with the block above, so these two calls draw random values again.
  uint8_t c1[8], c2[8];
  vhb_ntlm_client_challenge(c1);
  vhb_ntlm_client_challenge(c2);
  EXPECT_NE(hex(c1, 8), hex(c2, 8));
}

}  // namespace
