// The SMB1 header builder and decoder, and message signing checked against
// an independent MD5 (OpenSSL): the flag set before digesting, the sequence
// number in the signature field, eight digest bytes, and verification that
// ignores the received Flags2.
#include <gtest/gtest.h>

#include "vhb_sess/sess_test_util.h"

namespace {

using namespace sesstest;

// Turns a header struct into its wire bytes, copying them out before the buffer is freed. The
// header tests pass these bytes to vhb_reply_view and compare the decoded fields, and sample_msg
// extends them into longer messages for the signing tests. Signatures are checked against ref_sig
// and ref_signed from the test helpers, so the signer is not judged only by its own verifier. No
// network is involved, and the one test that touches the shared g_s clears it before and after.
std::string put(const vhb_hdr &h) {
  vhb_buf b{};
  vhb_hdr_put(&b, &h);
  std::string s(b.p, b.n);
  vhb_buf_free(&b);
  return s;
}

TEST(Header, PutParseRoundTrip) {
  // The second row uses values whose bytes differ, which exposes swapped fields or byte order; the
  // third fills the 16-bit ids to their maximum and has Flags2 zero, so its status must not be
  // reported as NT.
  const vhb_hdr cases[] = {
      {0x72, 0, 0x18, 0xC801, 0, 0, 0, 0, 1},
      {0x2E, 0xC0000016u, 0x98, 0x4005, 0x1234, 0xFF01, 0xFEFF, 0x4001, 65535},
      {0xA2, 0x80000006u, 0x00, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const vhb_hdr &h : cases) {
    std::string s = put(h) + "tail";
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s.substr(0, 4), std::string("\xffSMB", 4));
    EXPECT_EQ(s.substr(14, 10), std::string(10, '\0')) << "signature and reserved are zero";
    vhb_reply r{};
    // The 't' of the tail stands where WordCount would be and reads as 116, far more than the
    // three bytes left can hold. The view must still succeed, because it refuses only a bad
    // header.
    ASSERT_EQ(vhb_reply_view((const unsigned char *)s.data(), s.size(), &r), 0);
    EXPECT_EQ(r.cmd, h.cmd);
    EXPECT_EQ(r.status, h.status);
    EXPECT_EQ(r.flags, h.flags);
    EXPECT_EQ(r.flags2, h.flags2);
    EXPECT_EQ(r.status_is_nt, (h.flags2 & 0x4000) ? 1 : 0);
    EXPECT_EQ(r.tid, h.tid);
    EXPECT_EQ(r.pid, h.pid);
    EXPECT_EQ(r.uid, h.uid);
    EXPECT_EQ(r.mid, h.mid);
    EXPECT_EQ(rd16(s, 12), h.pid_high);
    EXPECT_EQ(r.msg.n, 36u);
    EXPECT_EQ(r.msg.p, (const uint8_t *)s.data());
  }
}

TEST(Header, ParseRefusesShortOrForeignMessages) {
  vhb_hdr h{};
  h.cmd = 0x72;
  const std::string good = put(h);
  struct {
    std::string m;
    const char *why;
  } cases[] = {
      {good.substr(0, 31), "31 bytes"},
      {"", "empty"},
      {std::string("\xfeSMB", 4) + good.substr(4), "SMB2-style id"},
      {std::string("\xffSMC", 4) + good.substr(4), "bad magic"},
  };
  for (auto &c : cases) {
    vhb_reply r{};
    r.cmd = 0x55;
    EXPECT_EQ(vhb_reply_view((const unsigned char *)c.m.data(), c.m.size(), &r), -1) << c.why;
  }
  vhb_reply r{};
  // A null message is refused even with a plausible length, and so is a null output.
  EXPECT_EQ(vhb_reply_view(nullptr, 32, &r), -1);
  EXPECT_EQ(vhb_reply_view((const unsigned char *)good.data(), good.size(), nullptr), -1);
  EXPECT_EQ(vhb_reply_view((const unsigned char *)good.data(), good.size(), &r), 0);
  EXPECT_EQ(r.msg.n, 32u);
  EXPECT_EQ(r.wc, 0u);
  EXPECT_TRUE(r.words.bad) << "a message that ends with its header has no words";
}

TEST(Header, RequestHeaderTakesTheSessionsFlags2AndPids) {
  vhb_sess_clear(&g_s);
  struct {
    unsigned flags2;
    // Zero in the session means not set and gives the default 0xC801; other values are sent as
    // they are.
    unsigned want;
  } cases[] = {{0, 0xC801}, {0x4801, 0x4801}, {0xC801, 0xC801}};
  for (auto &c : cases) {
    g_s.flags2 = c.flags2;
    g_s.pid = 0x1111;
    g_s.pid_high = 0x2222;
    g_s.uid = 0x4001;
    vhb_buf b{};
    // Word count 0x104 is 260, which does not fit its byte, so 0x04 is written. The result is 33
    // bytes: header and WordCount, with no words yet.
    vhb_hdr_build(&b, &g_s, 0x75, 7, 9, 0x104);
    std::string s(b.p, b.n);
    vhb_buf_free(&b);
    ASSERT_EQ(s.size(), 33u);
    EXPECT_EQ((uint8_t)s[4], 0x75);
    EXPECT_EQ((uint8_t)s[9], 0x18);
    EXPECT_EQ(rd16(s, 10), c.want);
    EXPECT_EQ(rd16(s, 12), 0x2222u);
    EXPECT_EQ(rd16(s, 24), 7u);
    EXPECT_EQ(rd16(s, 26), 0x1111u);
    EXPECT_EQ(rd16(s, 28), 0x4001u);
    EXPECT_EQ(rd16(s, 30), 9u);
    EXPECT_EQ((uint8_t)s[32], 0x04) << "WordCount is the low 8 bits";
  }
  vhb_sess_clear(&g_s);
}

// Builds a message of exactly n bytes with a patterned body. Below 32 the header itself would be
// cut.
std::string sample_msg(size_t n, unsigned flags2) {
  vhb_hdr h{};
  h.cmd = 0x2E;
  h.flags = 0x18;
  h.flags2 = flags2;
  h.tid = 3;
  h.uid = 0x800;
  h.mid = 42;
  std::string s = put(h);
  for (size_t i = s.size(); i < n; i++) s += (char)(i * 31 + 7);
  return s.substr(0, n);
}

TEST(SignFrame, MatchesTheStandardAlgorithm) {
  // Covers a header-only message, a length that is not a multiple of four, a body of many digest
  // blocks, a key longer than 16 bytes, an empty key, and a sequence number near the 32-bit limit.
  struct {
    size_t key_len;
    uint32_t seq;
    size_t n;
  } cases[] = {{16, 2, 32}, {16, 4, 100}, {68, 2, 61}, {16, 0xFFFFFFFEu, 5000}, {0, 7, 40}};
  for (auto &c : cases) {
    std::string key;
    for (size_t i = 0; i < c.key_len; i++) key += (char)(0x30 + i);
    std::string m = sample_msg(c.n, 0xC801);
    // Signs m in place, so the checks below read the changed message: Flags2 goes from 0xC801 to
    // 0xC805 and the signature lands at offset 14.
    ASSERT_EQ(vhb_sign_frame((const uint8_t *)key.data(), key.size(), c.seq,
                             (unsigned char *)m.data(), m.size()),
              0);
    EXPECT_EQ(rd16(m, 10), 0xC805u) << "SECURITY_SIGNATURE set";
    // The reference digests the message with the flag already set.
    EXPECT_EQ(m.substr(14, 8), ref_sig(key, c.seq, m)) << "seq " << c.seq << " n " << c.n;
    EXPECT_EQ(vhb_sign_check((const uint8_t *)key.data(), key.size(), c.seq,
                             (const unsigned char *)m.data(), m.size()),
              1);
  }
}

TEST(SignFrame, CheckRefusesAnyChangeButIgnoresTheFlag) {
  const std::string key(16, '\x5a');
  // A reply as Samba sends it: signed, SECURITY_SIGNATURE clear.
  std::string m = ref_signed(key, 3, sample_msg(80, 0xC801));
  auto check = [&](const std::string &x, uint32_t seq, const std::string &k) {
    return vhb_sign_check((const uint8_t *)k.data(), k.size(), seq, (const unsigned char *)x.data(),
                          x.size());
  };
  EXPECT_EQ(check(m, 3, key), 1);
  EXPECT_EQ(check(m, 2, key), 0) << "request's number";
  EXPECT_EQ(check(m, 5, key), 0);
  std::string k2 = key;
  // Flips one bit in the last key byte, which shows that the key is used to its end.
  k2[15] ^= 1;
  EXPECT_EQ(check(m, 3, k2), 0);
  // The id, Flags, the first and last signature bytes, the MID and the final body byte. Offsets 10
  // and 11, Flags2, are left out because the check does not hold the received signature flag
  // against a message.
  for (size_t at : {0u, 9u, 14u, 21u, 30u, 79u}) {
    std::string x = m;
    x[at] ^= 0x01;
    EXPECT_EQ(check(x, 3, key), 0) << "byte " << at;
  }
  // Two kinds of failure: 0 means the signature does not match, -1 that the message is too short
  // to hold a header.
  EXPECT_EQ(check(m.substr(0, 79), 3, key), 0) << "truncated";
  EXPECT_EQ(check(m.substr(0, 31), 3, key), -1);
}

TEST(SignFrame, ShortMessageIsLeftAlone) {
  std::string m(31, '\x11');
  const std::string before = m;
  const uint8_t key[16] = {1};
  // The length must be checked before the flag or the sequence number is written, or the caller's
  // buffer would be changed by a call that failed.
  EXPECT_EQ(vhb_sign_frame(key, 16, 2, (unsigned char *)m.data(), m.size()), -1);
  EXPECT_EQ(m, before);
}

}  // namespace
