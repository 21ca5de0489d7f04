/* SPNEGO and DER: length octets at their boundaries, the exact NegTokenInit,
 * the length forms and size limits of both wrappers, round trips, a table of
 * server NegTokenResp shapes good and malformed, and every truncation and
 * random flips of a valid token read without leaving the buffer. */
#include <gtest/gtest.h>

#include <random>

#include "vhb_ntlm/ntlm_test_util.h"

using namespace ntlm_test;

namespace {

/* ---- the test's own DER writer --------------------------------------------- */

/* Length octets of n: minimal DER (octets 0), or long form with that many
 * octets (1..5) whatever n is, to exercise what a BER peer may send. */
Bytes der_len_bytes(size_t n, int octets = 0) {
  // Without a forced count the shortest form is chosen: 127 is 7f, 200 is 81 c8 and 300 is 82 01
  // 2c.
  if (octets == 0) {
    if (n < 128) return {(uint8_t)n};
    octets = n < 256 ? 1 : n < 65536 ? 2 : n < (1u << 24) ? 3 : 4;
  }
  Bytes b{(uint8_t)(0x80 | octets)};
  // The octets go out from the highest down, so a forced count larger than needed yields leading
  // zeros: 5 in four octets is 84 00 00 00 05.
  for (int i = octets - 1; i >= 0; i--) b.push_back(i >= 8 ? 0 : (uint8_t)(n >> (8 * i)));
  return b;
}

// The length is taken from the content, so nested calls always fit each other. Tests that need a
// wrong length write the bytes by hand.
Bytes tlv(uint8_t tag, const Bytes &content, int octets = 0) {
  Bytes b{tag};
  const Bytes l = der_len_bytes(content.size(), octets);
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

Bytes cat3(const Bytes &a, const Bytes &b, const Bytes &c) {
  return cat(cat(a, b), c);
}

// The constant includes its own tag and length, 12 bytes in all, and so goes into a container
// without another tlv() call.
const Bytes NTLM_OID = unhex("060a2b06010401823702020a");

/* An NTLMSSP-looking token of n bytes (n >= 8). */
Bytes ntlm_token(size_t n, uint8_t seed = 1) {
  // The signature is followed by a byte pattern that depends on the position and the seed, so a
  // shifted slice or a mix-up of two tokens shows in the comparison.
  Bytes t = unhex("4e544c4d53535000");
  for (size_t i = 8; i < n; i++) t.push_back((uint8_t)(i * 31 + seed));
  t.resize(n);
  return t;
}

Bytes neg_state(uint8_t v) {
  return tlv(0xA0, tlv(0x0A, {v}));
}
Bytes supported_mech() {
  return tlv(0xA1, NTLM_OID);
}
// o1 forces the length form of the outer [2] and o2 that of the OCTET STRING inside it; 0 keeps
// the minimal form.
Bytes response_token(const Bytes &t, int o1 = 0, int o2 = 0) {
  return tlv(0xA2, tlv(0x04, t, o2), o1);
}
Bytes mech_list_mic() {
  return tlv(0xA3, tlv(0x04, Bytes(16, 0x33)));
}
// The two counts work as in response_token, for the outer [1] and the SEQUENCE.
Bytes neg_token_resp(const Bytes &seq_content, int o_outer = 0, int o_seq = 0) {
  return tlv(0xA1, tlv(0x30, seq_content, o_seq), o_outer);
}

/* A server's usual answer carrying a CHALLENGE. */
Bytes server_resp(const Bytes &tok) {
  return neg_token_resp(cat3(neg_state(1), supported_mech(), response_token(tok)));
}

/* ---- DER lengths ----------------------------------------------------------- */

TEST(Der, LengthBoundaries) {
  const struct {
    size_t len;
    const char *octets;
    // The size of the length field including its first octet, as vhb_der_len_n must predict it
    // before anything is written.
    size_t head;
  } cases[] = {
      {0, "00", 2},         {1, "01", 2},         {127, "7f", 2},     {128, "8180", 3},
      {129, "8181", 3},     {255, "81ff", 3},     {256, "820100", 4}, {257, "820101", 4},
      {65534, "82fffe", 4}, {65535, "82ffff", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    Buf b;
    ASSERT_EQ(vhb_der_len(&b.b, c.len), 0);
    EXPECT_EQ(hex(b.bytes()), c.octets);
    EXPECT_EQ(vhb_der_len_n(c.len), c.head);
    /* And what is written reads back. */
    const Bytes w = b.bytes();
    vhb_rd r = vhb_rd_make(w.data(), w.size());
    size_t got = 99;
    EXPECT_EQ(vhb_der_read_len(&r, &got), 0);
    EXPECT_EQ(got, c.len);
    EXPECT_EQ(vhb_rd_left(&r), 0u);
  }
  // The writer stops at two length octets. Larger values append nothing, and vhb_der_len_n reports
  // 0 for them, which no valid length can give.
  for (size_t len : {(size_t)65536, (size_t)100000, SIZE_MAX}) {
    Buf b;
    EXPECT_EQ(vhb_der_len(&b.b, len), -1);
    EXPECT_EQ(b.b.n, 0u);
    EXPECT_EQ(vhb_der_len_n(len), 0u);
  }
}

TEST(Der, ReadLengthForms) {
  // The reader takes more than the writer produces: padded forms such as 81 05 for 5, and up to
  // four length octets. Five are refused even when the value is small.
  const struct {
    const char *in;
    int rc;
    size_t len, used;
  } cases[] = {
      {"05", 0, 5, 1},
      {"7f", 0, 127, 1},
      {"80", 0, 0, 1},  // long form without octets: zero
      {"8105", 0, 5, 2},
      {"8180", 0, 128, 2},
      {"820100", 0, 256, 3},
      {"83010000", 0, 65536, 4},
      {"84ffffffff", 0, 0xFFFFFFFFu, 5},
      {"8500000000ff", -1, 0, 0},
      {"ff", -1, 0, 0},
      {"", -1, 0, 0},
      {"81", -1, 0, 0},
      {"8201", -1, 0, 0},
      {"84000000", -1, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    const Bytes in = unhex(c.in);
    std::vector<uint8_t> heap(in);
    vhb_rd r = vhb_rd_make(heap.data(), heap.size());
    size_t len = 99;
    ASSERT_EQ(vhb_der_read_len(&r, &len), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(len, c.len);
      EXPECT_EQ(r.off, c.used);
    } else {
      // A failed read marks the reader as bad, so a caller can also detect the error after the
      // fact.
      EXPECT_TRUE(r.bad);
    }
  }
}

TEST(Der, ReadElementStaysInsideItsContainer) {
  const Bytes inner = tlv(0x04, unhex("aabbcc"));
  const Bytes outer = tlv(0x30, cat(inner, unhex("0500")));
  std::vector<uint8_t> heap(outer);
  vhb_rd r = vhb_rd_make(heap.data(), heap.size());
  unsigned tag = 0;
  vhb_rd seq, el;
  ASSERT_EQ(vhb_der_read_elem(&r, &tag, &seq), 0);
  EXPECT_EQ(tag, 0x30u);
  // The sub-reader is bounded by the SEQUENCE content, 5 bytes of OCTET STRING and 2 of NULL,
  // while the outer reader has already moved past the whole element.
  EXPECT_EQ(seq.n, inner.size() + 2);
  EXPECT_EQ(vhb_rd_left(&r), 0u);
  ASSERT_EQ(vhb_der_read_elem(&seq, &tag, &el), 0);
  EXPECT_EQ(tag, 0x04u);
  EXPECT_EQ(hex(el.p, el.n), "aabbcc");
  ASSERT_EQ(vhb_der_read_elem(&seq, &tag, &el), 0);
  EXPECT_EQ(tag, 0x05u);
  EXPECT_EQ(el.n, 0u);
  /* Nothing left: a further read fails instead of running on. */
  EXPECT_EQ(vhb_der_read_elem(&seq, &tag, &el), -1);
  // The failure marks both the exhausted container and the element reader that was to be filled.
  EXPECT_TRUE(seq.bad);
  EXPECT_TRUE(el.bad);

  /* A length one past the container. */
  const Bytes over = unhex("3004 0403aabb");
  std::vector<uint8_t> h2(over);
  r = vhb_rd_make(h2.data(), h2.size());
  ASSERT_EQ(vhb_der_read_elem(&r, &tag, &seq), 0);
  EXPECT_EQ(vhb_der_read_elem(&seq, &tag, &el), -1);
}

/* ---- wrappers -------------------------------------------------------------- */

TEST(SpnegoWrap, NegTokenInitAroundNegotiate) {
  Buf t1, tok;
  ASSERT_EQ(vhb_ntlm_build_type1(&t1.b), 0);
  const Bytes neg = t1.bytes();
  ASSERT_EQ(vhb_spnego_wrap_type1(neg.data(), neg.size(), &tok.b), 0);
  // The lengths add up from the inside: 32 token bytes make 34 with their header (0x22), then 16 +
  // 36 = 52 (0x34), 54 (0x36) and 8 + 56 = 64 (0x40). With the outer header that is 66 bytes.
  const Bytes want = cat(unhex("6040 06062b0601050502 a036 3034 a00e300c 060a2b06010401823702020a"
                               "a222 0420"),
                         neg);
  EXPECT_EQ(tok.b.n, 66u);
  EXPECT_EQ(hex(tok.bytes()), hex(want));
}

/* The test's reading of one element: tag, the size of its length octets,
 * content length; checks the element fits in [at, end). */
struct Tlv {
  uint8_t tag;
  size_t len_octets, len, content_at;
};
Tlv read_tlv(const Bytes &b, size_t at, size_t end) {
  Tlv t{};
  EXPECT_LT(at + 1, end);
  // A zeroed result is returned when no header fits, because the EXPECT above does not stop the
  // function.
  if (at + 1 >= end) return t;
  t.tag = b[at];
  const uint8_t l0 = b[at + 1];
  if (l0 < 0x80) {
    t.len_octets = 1;
    t.len = l0;
  } else {
    t.len_octets = 1 + (l0 & 0x7F);
    for (size_t i = 0; i < (size_t)(l0 & 0x7F); i++) t.len = (t.len << 8) | b[at + 2 + i];
  }
  t.content_at = at + 1 + t.len_octets;
  EXPECT_LE(t.content_at + t.len, end);
  return t;
}

/* Walks the elements along the path of tags down to the OCTET STRING, each
 * nested exactly in its parent; returns the first length octet of each. */
std::vector<uint8_t> length_forms(const Bytes &b, bool init) {
  std::vector<uint8_t> forms;
  size_t at = 0, end = b.size();
  const std::vector<uint8_t> path = init ? std::vector<uint8_t>{0x60, 0xA0, 0x30, 0xA2, 0x04}
                                         : std::vector<uint8_t>{0xA1, 0x30, 0xA2, 0x04};
  for (uint8_t want : path) {
    const Tlv t = read_tlv(b, at, end);
    EXPECT_EQ(t.tag, want);
    // Equality is required here, where read_tlv only checks that the element does not overrun:
    // each element on the path is the last in its parent.
    EXPECT_EQ(t.content_at + t.len, end) << "element must fill its parent";
    forms.push_back(b[at + 1]);
    at = t.content_at;
    end = at + t.len;
    // Earlier siblings are stepped over by their fixed size: 8 bytes for the OID, 06 06 and six
    // more, and 16 for a0 0e with its 14. A different mechanism list would need a new number here.
    if (want == 0x60) at += 8;           // thisMech
    if (init && want == 0x30) at += 16;  // mechTypes
  }
  return forms;
}

TEST(SpnegoWrap, LengthFormsFollowTheSize) {
  const struct {
    size_t n;
    uint8_t form;  // 0 = short
  } cases[] = {{32, 0}, {80, 0}, {200, 0x81}, {300, 0x82}, {4000, 0x82}};
  // The sizes are chosen so that all nested lengths share one form. For 80 the outermost content
  // is 120, still below 128; for 200 it is 236, still within one octet.
  for (const auto &c : cases) {
    for (bool init : {true, false}) {
      SCOPED_TRACE(std::to_string(c.n) + (init ? " init" : " resp"));
      const Bytes t = ntlm_token(c.n);
      Buf b;
      ASSERT_EQ((init ? vhb_spnego_wrap_type1 : vhb_spnego_wrap_type3)(t.data(), t.size(), &b.b),
                0);
      const Bytes w = b.bytes();
      for (uint8_t f : length_forms(w, init)) {
        if (c.form == 0)
          EXPECT_LT(f, 0x80);
        else
          EXPECT_EQ(f, c.form);
      }
      EXPECT_EQ(hex(Bytes(w.end() - c.n, w.end())), hex(t));
    }
  }
}

TEST(SpnegoWrap, SizeLimit) {
  /* The outermost content must fit two length octets: 40 bytes of framing
   * inside the NegTokenInit, 12 inside the NegTokenResp. */
  const struct {
    bool init;
    size_t n;
    int rc;
  } cases[] = {{true, 65495, 0}, {true, 65496, -1}, {false, 65523, 0}, {false, 65524, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    const Bytes t = ntlm_token(c.n);
    Buf b;
    // Two bytes are put in first, so a refused wrap can be seen to leave both the buffer's length
    // and its earlier content in place.
    vhb_buf_str(&b.b, "ab");
    ASSERT_EQ((c.init ? vhb_spnego_wrap_type1 : vhb_spnego_wrap_type3)(t.data(), t.size(), &b.b),
              c.rc);
    if (c.rc != 0) {
      EXPECT_EQ(b.b.n, 2u) << "nothing appended";
      continue;
    }
    const Bytes all = b.bytes();
    const Bytes w(all.begin() + 2, all.end());
    // The outer header adds a tag and three length octets to the framing: 40 + 4 = 44 and 12 + 4 =
    // 16.
    EXPECT_EQ(w.size(), c.n + (c.init ? 44 : 16));
    // The returned forms are not needed; the call is made for the nesting checks inside it.
    length_forms(w, c.init);
    if (!c.init) {
      const uint8_t *ntlm = nullptr;
      size_t len = 0;
      int raw = -1;
      ASSERT_EQ(vhb_spnego_unwrap_resp(w.data(), w.size(), &ntlm, &len, &raw), 0);
      EXPECT_EQ(len, c.n);
      EXPECT_EQ(raw, 0);
    }
  }
}

TEST(SpnegoWrap, RoundTripAcrossLengthBoundaries) {
  // Each enclosing element is a little longer than the token, so the levels cross 128 and 256 at
  // different n. Stepping through every size catches a length computed for one level with the
  // header size of another.
  for (size_t n = 8; n <= 300; n++) {
    SCOPED_TRACE(n);
    const Bytes t = ntlm_token(n, (uint8_t)n);
    Buf b;
    ASSERT_EQ(vhb_spnego_wrap_type3(t.data(), t.size(), &b.b), 0);
    std::vector<uint8_t> w(b.bytes());
    const uint8_t *ntlm = nullptr;
    size_t len = 0;
    int raw = -1;
    ASSERT_EQ(vhb_spnego_unwrap_resp(w.data(), w.size(), &ntlm, &len, &raw), 0);
    // The result points into the caller's buffer and is not a copy, so w has to stay alive while
    // ntlm is used.
    EXPECT_EQ(ntlm, w.data() + w.size() - n);
    EXPECT_EQ(len, n);
    EXPECT_EQ(raw, 0);
    /* The same token inside a server's usual answer. */
    std::vector<uint8_t> s(server_resp(t));
    ASSERT_EQ(vhb_spnego_unwrap_resp(s.data(), s.size(), &ntlm, &len, &raw), 0);
    EXPECT_EQ(hex(ntlm, len), hex(t));
    /* A NegTokenInit is not an answer. */
    Buf i;
    ASSERT_EQ(vhb_spnego_wrap_type1(t.data(), t.size(), &i.b), 0);
    std::vector<uint8_t> iw(i.bytes());
    EXPECT_EQ(vhb_spnego_unwrap_resp(iw.data(), iw.size(), &ntlm, &len, &raw), -1);
  }
}

/* ---- unwrapping server tokens ---------------------------------------------- */

struct UnwrapCase {
  const char *what;
  Bytes tok;
  int rc;
  Bytes want;
};

TEST(SpnegoUnwrap, ServerTokens) {
  // The two tokens differ in size and seed, which lets the case with two response tokens tell
  // which one was returned.
  const Bytes ch = ntlm_token(56, 7), ch2 = ntlm_token(40, 9);
  const Bytes seven = unhex("4e544c4d535350");
  // The eighth byte is 01 where the signature ends in a zero byte, so comparing only the seven
  // letters would wrongly accept it.
  const Bytes not_ntlm = unhex("4e544c4d53535001 0200000000000000");
  const UnwrapCase cases[] = {
      {"negState, supportedMech, responseToken", server_resp(ch), 0, ch},
      {"with mechListMIC after the token",
       neg_token_resp(
           cat(cat3(neg_state(1), supported_mech(), response_token(ch)), mech_list_mic())),
       0, ch},
      {"negState reject with a token", neg_token_resp(cat(neg_state(2), response_token(ch))), 0,
       ch},
      {"responseToken alone", neg_token_resp(response_token(ch)), 0, ch},
      {"long-form lengths of four octets everywhere",
       neg_token_resp(cat(neg_state(1), response_token(ch, 4, 4)), 4, 4), 0, ch},
      {"a later responseToken wins", neg_token_resp(cat(response_token(ch2), response_token(ch))),
       0, ch},
      {"a [2] without an OCTET STRING is skipped",
       neg_token_resp(cat(tlv(0xA2, unhex("020100")), response_token(ch))), 0, ch},
      {"a [2] of one byte is skipped", neg_token_resp(cat(tlv(0xA2, {0x04}), response_token(ch))),
       0, ch},
      {"one stray byte at the end of the SEQUENCE",
       neg_token_resp(cat(response_token(ch), unhex("00"))), 0, ch},
      {"bytes after the outer element", cat(server_resp(ch), unhex("deadbeef")), 0, ch},
      {"no responseToken", neg_token_resp(cat(neg_state(1), supported_mech())), -1, {}},
      {"completion token", unhex("a1073005a0030a0100"), -1, {}},
      {"[2] only without an OCTET STRING", neg_token_resp(tlv(0xA2, unhex("020100"))), -1, {}},
      {"token of 7 bytes", neg_token_resp(response_token(seven)), -1, {}},
      {"token without the signature", neg_token_resp(response_token(not_ntlm)), -1, {}},
      {"empty token", neg_token_resp(response_token({})), -1, {}},
      {"five length octets on the outer element", neg_token_resp(response_token(ch), 5), -1, {}},
      {"five length octets on the SEQUENCE", neg_token_resp(response_token(ch), 0, 5), -1, {}},
      {"five length octets on [2]", neg_token_resp(response_token(ch, 5)), -1, {}},
      {"five length octets on the OCTET STRING", neg_token_resp(response_token(ch, 0, 5)), -1, {}},
      {"NegTokenInit tag", tlv(0x60, tlv(0x30, response_token(ch))), -1, {}},
      {"context [0] outside", tlv(0xA0, tlv(0x30, response_token(ch))), -1, {}},
      {"SET instead of SEQUENCE", tlv(0xA1, tlv(0x31, response_token(ch))), -1, {}},
      {"empty SEQUENCE", tlv(0xA1, tlv(0x30, {})), -1, {}},
      {"SEQUENCE of one byte", tlv(0xA1, tlv(0x30, {0})), -1, {}},
      {"outer length zero", cat(unhex("a180"), tlv(0x30, response_token(ch))), -1, {}},
      {"huge outer length", cat(unhex("a184ffffffff"), tlv(0x30, response_token(ch))), -1, {}},
      {"short blob", unhex("a1053003a201"), -1, {}},
  };
  for (const UnwrapCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> heap(c.tok);
    // The outputs start with a non-null pointer and a length of 99, so the failure branch proves
    // that they were reset.
    const uint8_t *ntlm = reinterpret_cast<const uint8_t *>(1);
    size_t len = 99;
    int raw = -1;
    ASSERT_EQ(vhb_spnego_unwrap_resp(heap.data(), heap.size(), &ntlm, &len, &raw), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(hex(ntlm, len), hex(c.want));
      ASSERT_GE(ntlm, heap.data());
      EXPECT_LE(ntlm + len, heap.data() + heap.size());
      EXPECT_EQ(raw, 0);
    } else {
      EXPECT_EQ(ntlm, nullptr);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(raw, 0);
    }
  }
}

/* Lengths that run past their container, written by hand. */
TEST(SpnegoUnwrap, OverrunsByHand) {
  // In the template the eight token bytes give 08, 0a, 0c and 0e from the inside out. Each bad row
  // raises one of these lengths. In the OCTET STRING row the ninth byte does exist in the blob, so
  // only a check against the [2] element can refuse it.
  const Bytes ch = ntlm_token(8);
  const struct {
    const char *what;
    Bytes tok;
    int rc;
  } cases[] = {
      {"the well-formed template", cat(unhex("a10e 300c a20a 0408"), ch), 0},
      {"element past the SEQUENCE", cat(unhex("a10e 300c a20d 0408"), ch), -1},
      {"SEQUENCE past the outer element", cat3(unhex("a10e 300f a20a 0408"), ch, unhex("00")), -1},
      {"OCTET STRING past [2]", cat3(unhex("a10e 300c a20a 0409"), ch, unhex("00")), -1},
      {"outer element past the blob", cat(unhex("a10f 300c a20a 0408"), ch), -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> heap(c.tok);
    const uint8_t *ntlm;
    size_t len;
    int raw;
    EXPECT_EQ(vhb_spnego_unwrap_resp(heap.data(), heap.size(), &ntlm, &len, &raw), c.rc);
  }
}

TEST(SpnegoUnwrap, BareNtlmsspAndArguments) {
  std::vector<uint8_t> bare(nlmp_challenge_msg());
  const uint8_t *ntlm = nullptr;
  size_t len = 0;
  int raw = 0;
  ASSERT_EQ(vhb_spnego_unwrap_resp(bare.data(), bare.size(), &ntlm, &len, &raw), 0);
  // A blob that starts with the signature is handed back whole and in place, with raw set to 1 to
  // mark the missing SPNEGO wrapper.
  EXPECT_EQ(ntlm, bare.data());
  EXPECT_EQ(len, bare.size());
  EXPECT_EQ(raw, 1);
  /* raw may be left out. */
  EXPECT_EQ(vhb_spnego_unwrap_resp(bare.data(), bare.size(), &ntlm, &len, nullptr), 0);
  std::vector<uint8_t> sig8(bare.begin(), bare.begin() + 8), sig7(bare.begin(), bare.begin() + 7);
  // Eight bytes of signature are enough here; whether a complete message follows is left to the
  // message parser.
  EXPECT_EQ(vhb_spnego_unwrap_resp(sig8.data(), sig8.size(), &ntlm, &len, &raw), 0);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(vhb_spnego_unwrap_resp(sig7.data(), sig7.size(), &ntlm, &len, &raw), -1);
  EXPECT_EQ(vhb_spnego_unwrap_resp(nullptr, 100, &ntlm, &len, &raw), -1);
  EXPECT_EQ(vhb_spnego_unwrap_resp(bare.data(), bare.size(), nullptr, &len, &raw), -1);
  EXPECT_EQ(vhb_spnego_unwrap_resp(bare.data(), bare.size(), &ntlm, nullptr, &raw), -1);
}

/* Every prefix of a valid token is refused; random flips and cuts never read
 * outside the (exactly sized) buffer, and whatever is accepted lies inside it
 * and carries the signature. */
TEST(SpnegoUnwrap, TruncationsAndFlips) {
  const Bytes good = neg_token_resp(
      cat(cat3(neg_state(1), supported_mech(), response_token(ntlm_token(150))), mech_list_mic()));
  // Even a cut that removes only part of the mechListMIC is refused, because the outer length then
  // runs past the blob.
  for (size_t n = 0; n < good.size(); n++) {
    std::vector<uint8_t> m(good.begin(), good.begin() + n);
    const uint8_t *ntlm;
    size_t len;
    int raw;
    EXPECT_EQ(vhb_spnego_unwrap_resp(m.data(), m.size(), &ntlm, &len, &raw), -1) << n;
  }
  std::mt19937 rng(777);
  int accepted = 0;
  for (int it = 0; it < 30000; it++) {
    std::vector<uint8_t> m(good);
    const int flips = 1 + (int)(rng() % 4);
    for (int f = 0; f < flips; f++) {
      /* Mostly in the framing, where the lengths are. */
      const size_t at = rng() % 2 ? rng() % 40 : rng() % m.size();
      // Two times in three a single bit is flipped; otherwise the byte is replaced by a random
      // one, which reaches length values that one flip cannot.
      m[at] = rng() % 3 ? (uint8_t)(m[at] ^ (1u << (rng() % 8))) : (uint8_t)rng();
    }
    if (rng() % 4 == 0) m.resize(rng() % (m.size() + 1));
    const uint8_t *ntlm = nullptr;
    size_t len = 0;
    int raw = 0;
    if (vhb_spnego_unwrap_resp(m.data(), m.size(), &ntlm, &len, &raw) == 0) {
      accepted++;
      ASSERT_GE(ntlm, m.data());
      // The pointer was checked against the start just before, so the difference is not negative
      // and the remaining size cannot wrap.
      ASSERT_LE(len, m.size() - (size_t)(ntlm - m.data()));
      ASSERT_GE(len, 8u);
      // The eight bytes compared include the literal's terminating zero, which is part of the
      // signature.
      ASSERT_EQ(memcmp(ntlm, "NTLMSSP", 8), 0);
    }
  }
  // Without this the loop could pass with every mutation refused and its bounds checks never run.
  EXPECT_GT(accepted, 0) << "flips outside the framing leave the token readable";
}

}  // namespace
