// The server's SPNEGO pieces against the client's: the completion token, the
// NegTokenResp around a CHALLENGE (exact bytes, every length form, the size
// limit, a round trip through the client's unwrapper) and the detector of a
// client NegTokenInit, including every truncation of a real one.
#include <cstring>
#include <vector>

#include "fake_test_util.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Buf {
  vhb_buf b{};
  ~Buf() { vhb_buf_free(&b); }
  Bytes bytes() const {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(b.p);
    return b.n ? Bytes(p, p + b.n) : Bytes();
  }
};

const Bytes OID_NTLM = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};

/* An NTLMSSP-looking token of n bytes (n >= 8). */
Bytes ntlm_token(size_t n) {
  Bytes t = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  for (size_t i = 8; i < n; i++) t.push_back((uint8_t)(i * 13 + 5));
  t.resize(n);
  return t;
}

/* Reads a DER length at p[*i], advancing; the test's own reader. */
size_t der_len_at(const Bytes &p, size_t *i) {
  const uint8_t f = p.at((*i)++);
  if (f < 0x80) return f;
  size_t v = 0;
  for (int k = 0; k < (f & 0x7F); k++) v = (v << 8) | p.at((*i)++);
  return v;
}

TEST(FakeSpnego, CompletionTokenHasNoResponseToken) {
  const Bytes want = {0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00};
  EXPECT_EQ(Bytes(VHB_SPNEGO_DONE, VHB_SPNEGO_DONE + sizeof VHB_SPNEGO_DONE), want);
  const uint8_t *tok = nullptr;
  size_t tn = 0;
  int raw = 0;
  EXPECT_EQ(vhb_spnego_unwrap_resp(VHB_SPNEGO_DONE, sizeof VHB_SPNEGO_DONE, &tok, &tn, &raw), -1);
}

TEST(FakeSpnego, ChallengeResponseExactBytes) {
  const Bytes t = ntlm_token(80);
  Buf b;
  ASSERT_EQ(vhb_spnego_resp_fake(t.data(), t.size(), &b.b), 0);
  Bytes want = {0xA1, 0x69, 0x30, 0x67, 0xA0, 0x03, 0x0A, 0x01, 0x01, 0xA1, 0x0C};
  want.insert(want.end(), OID_NTLM.begin(), OID_NTLM.end());
  const Bytes tail = {0xA2, 0x52, 0x04, 0x50};
  want.insert(want.end(), tail.begin(), tail.end());
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(b.bytes(), want);
}

TEST(FakeSpnego, ChallengeResponseLengthsAndRoundTrip) {
  // Token sizes around each length-form boundary of each enclosing element.
  for (size_t n = 8; n <= 700; n++) {
    SCOPED_TRACE(n);
    const Bytes t = ntlm_token(n);
    Buf b;
    ASSERT_EQ(vhb_spnego_resp_fake(t.data(), n, &b.b), 0);
    const Bytes w = b.bytes();
    // Every length says exactly what follows inside its element.
    size_t i = 0;
    ASSERT_EQ(w.at(i++), 0xA1);
    size_t l = der_len_at(w, &i);
    ASSERT_EQ(l, w.size() - i);
    ASSERT_EQ(w.at(i++), 0x30);
    l = der_len_at(w, &i);
    ASSERT_EQ(l, w.size() - i);
    // negState accept-incomplete, then supportedMech NTLMSSP.
    Bytes fixed = {0xA0, 0x03, 0x0A, 0x01, 0x01, 0xA1, 0x0C};
    fixed.insert(fixed.end(), OID_NTLM.begin(), OID_NTLM.end());
    ASSERT_EQ(Bytes(w.begin() + (long)i, w.begin() + (long)i + 19), fixed);
    i += 19;
    ASSERT_EQ(w.at(i++), 0xA2);
    l = der_len_at(w, &i);
    ASSERT_EQ(l, w.size() - i);
    ASSERT_EQ(w.at(i++), 0x04);
    l = der_len_at(w, &i);
    ASSERT_EQ(l, n);
    ASSERT_EQ(Bytes(w.begin() + (long)i, w.end()), t);
    // The client's unwrapper gets the same token back, not as a bare one.
    const uint8_t *tok = nullptr;
    size_t tn = 0;
    int raw = 1;
    ASSERT_EQ(vhb_spnego_unwrap_resp(w.data(), w.size(), &tok, &tn, &raw), 0);
    EXPECT_EQ(raw, 0);
    ASSERT_EQ(tn, n);
    EXPECT_EQ(memcmp(tok, t.data(), n), 0);
  }
}

TEST(FakeSpnego, ChallengeResponseSizeLimit) {
  // The outer element's content must fit two length octets.
  const size_t overhead = 19 + 4 + 4;  // seq fixed part, [2] and OCTET STRING heads
  Buf ok, over, huge;
  const Bytes fits = ntlm_token(65535 - overhead - 4);
  EXPECT_EQ(vhb_spnego_resp_fake(fits.data(), fits.size(), &ok.b), 0);
  EXPECT_EQ(ok.b.n, 65535u + 4);
  const Bytes big = ntlm_token(65535 - overhead - 3);
  EXPECT_EQ(vhb_spnego_resp_fake(big.data(), big.size(), &over.b), -1);
  EXPECT_EQ(over.b.n, 0u);
  const Bytes bigger = ntlm_token(70000);
  EXPECT_EQ(vhb_spnego_resp_fake(bigger.data(), bigger.size(), &huge.b), -1);
  EXPECT_EQ(huge.b.n, 0u);
  EXPECT_EQ(vhb_spnego_resp_fake(nullptr, 4, &huge.b), -1);
  EXPECT_EQ(vhb_spnego_resp_fake(fits.data(), fits.size(), nullptr), -1);
}

TEST(FakeSpnego, DetectsTheClientNegTokenInit) {
  Buf t1, init;
  ASSERT_EQ(vhb_ntlm_build_type1(&t1.b), 0);
  const Bytes neg = t1.bytes();
  ASSERT_EQ(vhb_spnego_wrap_type1(neg.data(), neg.size(), &init.b), 0);
  const Bytes w = init.bytes();
  EXPECT_EQ(vhb_negtokeninit_ntlm(w.data(), w.size()), 1);

  // Every truncation, each in a buffer of exactly its size: accepted exactly
  // while the OID is still whole and the token is at least 24 bytes long.
  size_t oid_end = 0;
  for (size_t i = 0; i + 10 <= w.size(); i++)
    if (memcmp(&w[i], OID_NTLM.data() + 2, 10) == 0) {
      oid_end = i + 10;
      break;
    }
  ASSERT_GT(oid_end, 0u);
  for (size_t n = 0; n <= w.size(); n++) {
    const Bytes cut(w.begin(), w.begin() + (long)n);
    const int want = n >= 24 && n >= oid_end ? 1 : 0;
    EXPECT_EQ(vhb_negtokeninit_ntlm(n ? cut.data() : nullptr, n), want) << n;
  }

  // The client's NegTokenResp mentions no OID; one that does is still no init.
  Buf t3;
  ASSERT_EQ(vhb_spnego_wrap_type3(neg.data(), neg.size(), &t3.b), 0);
  Bytes resp = t3.bytes();
  EXPECT_EQ(vhb_negtokeninit_ntlm(resp.data(), resp.size()), 0);
  resp.insert(resp.end(), OID_NTLM.begin(), OID_NTLM.end());
  EXPECT_EQ(vhb_negtokeninit_ntlm(resp.data(), resp.size()), 0);

  struct {
    const char *what;
    Bytes tok;
    int want;
  } cases[] = {
      {"OID at the very end of 24 bytes",
       [] {
         Bytes b(14, 0x00);
         b[0] = 0x60;
         b.insert(b.end(), OID_NTLM.begin() + 2, OID_NTLM.end());
         return b;
       }(),
       1},
      {"23 bytes", Bytes{0x60, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,   0,
                         0,    0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A},
       0},
      {"no OID", Bytes(40, 0x60), 0},
      {"OID one byte short",
       Bytes{0x60, 0, 0, 0,    0,    0,    0,    0,    0,    0,    0,    0,
             0,    0, 0, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02},
       0},
      {"SPNEGO OID only", Bytes{0x60, 0x20, 0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02, 0, 0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 0},
       0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(vhb_negtokeninit_ntlm(c.tok.data(), c.tok.size()), c.want) << c.what;
}

}  // namespace
