/* NT and NTLMv2 hashes: MS-NLMP's published values, an OpenSSL reference
 * over a table of identities (case rules, non-ASCII text, limits), the
 * failures, the proof / base-key pair and the FILETIME conversion. */
#include <gtest/gtest.h>

#include "vhb_ntlm/ntlm_test_util.h"

using namespace ntlm_test;

namespace {

// The return code is kept beside copies of both 16-byte outputs, so a test can check what a
// refused call left in them as well as what a successful one produced.
struct Hashes {
  int rc;
  Bytes nt, v2;
};

Hashes hashes(const char *user, const char *dom, const char *pass) {
  uint8_t nt[16], v2[16];
  // The 0xEE fill makes an output the library never wrote differ from zero; the refusal test
  // depends on this to prove that the hashes were cleared.
  memset(nt, 0xEE, sizeof nt);
  memset(v2, 0xEE, sizeof v2);
  Hashes h;
  h.rc = vhb_ntlm_hashes_dom(user, dom, pass, nt, v2);
  h.nt.assign(nt, nt + 16);
  h.v2.assign(v2, v2 + 16);
  return h;
}

TEST(NtlmHashes, MsNlmpVectors) {
  const Hashes h = hashes("User", "Domain", "Password");
  ASSERT_EQ(h.rc, 0);
  EXPECT_EQ(hex(h.nt), "a46ecfd7d3e5be03630ec990b6f5164d");  // NTOWFv1("Password")
  EXPECT_EQ(hex(h.v2), "0c868a403bfd7a93a3001ef22ef02e3f");  // NTOWFv2
}

TEST(NtlmHashes, KnownNtHashes) {
  EXPECT_EQ(hex(hashes("u", nullptr, "password").nt), "88323d4fbf6258dd0f1e22eb939a2da0");
  EXPECT_EQ(hex(hashes("u", nullptr, "").nt), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

/* Each identity against HMAC-MD5(MD4(UTF-16 pass), UTF-16 user upper-cased
 * in ASCII only || UTF-16 domain as given), computed with OpenSSL. */
struct RefCase {
  const char *user, *dom, *pass;
  std::u16string ref_user, ref_dom, ref_pass;
};

TEST(NtlmHashes, MatchIndependentReference) {
  // These sit exactly on the accepted limits, 128 bytes for user and domain and 256 for the
  // password. The refusal test goes one byte further, to 129 and 257.
  const std::string u128(128, 'a'), p256(256, 'x');
  const std::u16string U128(128, u'A'), P256(256, u'x');
  const RefCase cases[] = {
      {"User", "Domain", "Password", u"USER", u"Domain", u"Password"},
      {"user", "domain", "Password", u"USER", u"domain", u"Password"},
      {"MiXeD.name_9", nullptr, "p", u"MIXED.NAME_9", u"", u"p"},
      {"azby@example.org", "lower.z", "Zz", u"AZBY@EXAMPLE.ORG", u"lower.z", u"Zz"},
      {"Zoë", "Fjörd", "pässwörd😀", u"ZOë", u"Fjörd", u"pässwörd😀"},
      {"日本", "ドメイン", "秘密", u"日本", u"ドメイン", u"秘密"},
      {"", "", "", u"", u"", u""},
      {u128.c_str(), u128.c_str(), p256.c_str(), U128, std::u16string(128, u'a'), P256},
  };
  for (const RefCase &c : cases) {
    SCOPED_TRACE(c.user);
    const Hashes h = hashes(c.user, c.dom, c.pass);
    ASSERT_EQ(h.rc, 0);
    // The NT hash depends on the password alone, so a mismatch here points at the UTF-16
    // conversion or MD4, while a mismatch only in v2 points at the names or the HMAC.
    EXPECT_EQ(hex(h.nt), hex(ossl_md4(u16le(c.ref_pass))));
    EXPECT_EQ(hex(h.v2), hex(ref_ntowfv2(c.ref_user, c.ref_dom, c.ref_pass)));
  }
}

TEST(NtlmHashes, CaseRules) {
  // The user name folds to upper case before hashing, but domain and password keep their case, as
  // the next two checks show.
  EXPECT_EQ(hashes("alice", "CORP", "pw").v2, hashes("ALICE", "CORP", "pw").v2);
  EXPECT_NE(hashes("alice", "corp", "pw").v2, hashes("alice", "CORP", "pw").v2);
  EXPECT_NE(hashes("alice", "CORP", "pw").v2, hashes("alice", "CORP", "PW").v2);
  /* Only ASCII letters fold: é and É stay different. */
  EXPECT_NE(hashes("é", "", "pw").v2, hashes("É", "", "pw").v2);
  EXPECT_EQ(hashes("x", nullptr, "pw").v2, hashes("x", "", "pw").v2);
}

TEST(NtlmHashes, RefusedInputsGiveZeroHashes) {
  const std::string u129(129, 'a'), p257(257, 'x');
  struct Bad {
    const char *what, *user, *dom, *pass;
  } const bad[] = {
      {"null user", nullptr, "d", "p"},
      {"null pass", "u", "d", nullptr},
      {"user over 128 bytes", u129.c_str(), "d", "p"},
      {"domain over 128 bytes", "u", u129.c_str(), "p"},
      {"password over 256 bytes", "u", "d", p257.c_str()},
      {"invalid UTF-8 password", "u", "d", "p\xff"},
      {"truncated UTF-8 user", "\xc3", "d", "p"},
      {"surrogate in domain", "u", "\xed\xa0\x80", "p"},
  };
  // Both hashes must be zero whichever argument is bad: an overlong domain has no part in the NT
  // hash, yet nt is cleared too.
  const Bytes zero(16, 0);
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.what);
    const Hashes h = hashes(c.user, c.dom, c.pass);
    EXPECT_EQ(h.rc, -1);
    EXPECT_EQ(h.nt, zero);
    EXPECT_EQ(h.v2, zero);
  }
}

TEST(NtlmHashes, ProofAndBaseKeyFromMsNlmp) {
  /* MS-NLMP 4.2.4.2.2: the "temp" blob of the example, hashed directly. */
  const Bytes v2 = unhex("0c868a403bfd7a93a3001ef22ef02e3f");
  const Bytes temp = cat(unhex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000"),
                         cat(nlmp_target_info(), unhex("00000000")));
  uint8_t proof[16], key[16];
  // The proof covers the server challenge followed by temp. The base key is then derived from that
  // proof, so this call has to come first.
  vhb_ntlm_v2_proof(v2.data(), nlmp_server_challenge().data(), temp.data(), temp.size(), proof);
  EXPECT_EQ(hex(proof, 16), "68cd0ab851e51c96aabc927bebef6a1c");
  vhb_ntlm_v2_base_key(v2.data(), proof, key);
  EXPECT_EQ(hex(key, 16), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

TEST(NtlmHashes, FileTime) {
  const struct {
    // FILETIME counts 100 ns ticks from 1601, so the result is (unix_sec + 11644473600) *
    // 10000000. For 1 that gives 116444736010000000, and -1 lands one second below the Unix
    // epoch's value.
    long long unix_sec;
    uint64_t ft;
  } cases[] = {
      {0, 116444736000000000ull}, {1, 116444736010000000ull},  {1700000000, 133444736000000000ull},
      {NLMP_UNIX_TIME, 0},        {-1, 116444735990000000ull},
  };
  for (const auto &c : cases) EXPECT_EQ(vhb_ntlm_time(c.unix_sec), c.ft) << c.unix_sec;
}

}  // namespace
