/* Published test vectors for every primitive (RFC 1320, RFC 1321, FIPS 180,
 * RFC 2202, RFC 4231, RFC 6229), plus the boundary behaviours the protocol
 * code relies on: HMAC key lengths, padding spill, KDF layout, ct_equal, wipe. */
#include <gtest/gtest.h>

#include <openssl/kdf.h>
#include <openssl/core_names.h>

#include "vhb_crypto/crypto_test_util.h"
#include "vhb_crypto/vhb_crypto.h"

using namespace crypto_test;

namespace {

// The message is held as a std::string so that its size() goes to the digest call, which makes the
// empty message an ordinary case of length 0. The digest is compared as a full-length hex string.
struct DigestCase {
  std::string msg;
  const char *hex;
};

// Joins n copies of s; an n of 0 or less gives an empty string. repeat("1234567890", 8) yields 80
// bytes, so that message runs past one 64-byte hash block.
std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// 62 characters. Merkle-Damgard padding needs at least 9 more bytes (0x80 and a 64-bit length),
// and 62 + 9 = 71 exceeds 64, so this message also exercises a padding spill into a second block.
const std::string ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST(CryptoVectors, Md4Rfc1320Suite) {
  const DigestCase cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {ALNUM, "043f8582f241db351ce627e153e7f0e4"},
      {repeat("1234567890", 8), "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto &c : cases) {
    uint8_t o[16];
    vhb_md4(c.msg.data(), c.msg.size(), o);
    EXPECT_EQ(hex(o, 16), c.hex) << "\"" << c.msg << "\"";
  }
}

TEST(CryptoVectors, Md5Rfc1321Suite) {
  const DigestCase cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {ALNUM, "d174ab98d277d9f5a5611c2c9f419d9f"},
      {repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto &c : cases) {
    uint8_t o[16];
    vhb_md5(c.msg.data(), c.msg.size(), o);
    EXPECT_EQ(hex(o, 16), c.hex) << "\"" << c.msg << "\"";
  }
}

// Checks each vector one-shot and then one byte per update, so the context's partial-block
// buffering has to give the same digest as the direct call. For the empty message the loop never
// runs and final follows init directly.
TEST(CryptoVectors, Sha256Fips) {
  const DigestCase cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto &c : cases) {
    uint8_t o[32];
    vhb_sha256(c.msg.data(), c.msg.size(), o);
    EXPECT_EQ(hex(o, 32), c.hex) << "\"" << c.msg << "\"";
    vhb_sha256_ctx s;
    vhb_sha256_init(&s);
    for (char ch : c.msg) vhb_sha256_update(&s, &ch, 1);
    vhb_sha256_final(&s, o);
    EXPECT_EQ(hex(o, 32), c.hex) << "byte-wise, \"" << c.msg << "\"";
  }
}

TEST(CryptoVectors, Sha256MillionA) {
  const std::string chunk(1000, 'a');
  vhb_sha256_ctx s;
  vhb_sha256_init(&s);
  // 1000 leaves 40 over when divided by 64, so the chunks end at changing places within a block
  // (40, 16, 56, 32, 8, 48, 24, 0, then again). The total of 1,000,000 bytes is a multiple of 64,
  // so the final padding fills a block of its own.
  for (int i = 0; i < 1000; i++) vhb_sha256_update(&s, chunk.data(), chunk.size());
  uint8_t o[32];
  vhb_sha256_final(&s, o);
  EXPECT_EQ(hex(o, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// One HMAC vector for either hash. The length of hex decides how many digits are compared, so a
// shortened expected value needs no extra field.
struct MacCase {
  const char *name;
  Bytes key;
  Bytes data;
  const char *hex; /* may be a truncated MAC (RFC 4231 case 5) */
};

// The 25-byte key 01 02 .. 19 (hex) that case 4 of both RFC tables uses; the KDF cases below
// borrow it as a key of uneven length.
Bytes seq_key() {
  Bytes k;
  for (uint8_t i = 1; i <= 25; i++) k.push_back(i);
  return k;
}

const char LONG_KEY_MSG[] = "Test Using Larger Than Block-Size Key - Hash Key First";

// Keys of 16, 4 and 25 bytes are zero-padded to the 64-byte block, while the 80-byte keys of cases
// 6 and 7 are longer than it and so are hashed first. Case 5 carries the full 16-byte MAC here,
// unlike its counterpart in rfc4231().
std::vector<MacCase> rfc2202_md5() {
  return {
      {"case 1", rep(0x0b, 16), str("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {"case 2", str("Jefe"), str("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {"case 3", rep(0xaa, 16), rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
      {"case 4", seq_key(), rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
      {"case 5", rep(0x0c, 16), str("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {"case 6", rep(0xaa, 80), str(LONG_KEY_MSG), "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {"case 7", rep(0xaa, 80),
       str("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
}

// The 131-byte keys of cases 6 and 7 exceed SHA-256's 64-byte block. Case 5 lists only 32 hex
// digits, the first 16 of the 32 MAC bytes, so callers must compare a prefix.
std::vector<MacCase> rfc4231() {
  return {
      {"case 1", rep(0x0b, 20), str("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", str("Jefe"), str("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", rep(0xaa, 20), rep(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", seq_key(), rep(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", rep(0x0c, 20), str("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"case 6", rep(0xaa, 131), str(LONG_KEY_MSG),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", rep(0xaa, 131),
       str("This is a test using a larger than block-size key and a larger than block-size data. "
           "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

/* Every case one-shot and streamed in two pieces split at every position. */
TEST(CryptoVectors, HmacMd5Rfc2202) {
  for (const auto &c : rfc2202_md5()) {
    SCOPED_TRACE(c.name);
    const std::string want = c.hex;
    uint8_t o[16];
    vhb_hmacmd5(c.key.data(), c.key.size(), c.data.data(), c.data.size(), o);
    EXPECT_EQ(hex(o, 16).substr(0, want.size()), want);
    // The bound is inclusive so that both ends are tried: at cut 0 the first update is empty, at
    // cut size() the second one is. The 8 bytes of "Hi There" therefore give 9 splits. Each split
    // needs a fresh context because final has ended the previous one.
    for (size_t cut = 0; cut <= c.data.size(); cut++) {
      vhb_hmacmd5_ctx h;
      vhb_hmacmd5_init(&h, c.key.data(), c.key.size());
      vhb_hmacmd5_update(&h, c.data.data(), cut);
      vhb_hmacmd5_update(&h, c.data.data() + cut, c.data.size() - cut);
      vhb_hmacmd5_final(&h, o);
      // ASSERT leaves the whole test at the first bad split, so one buffering error does not print
      // a failure for every position.
      ASSERT_EQ(hex(o, 16).substr(0, want.size()), want) << "split at " << cut;
    }
  }
}

TEST(CryptoVectors, HmacSha256Rfc4231) {
  for (const auto &c : rfc4231()) {
    SCOPED_TRACE(c.name);
    const std::string want = c.hex;
    uint8_t o[32];
    vhb_hmac256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), o);
    // Cuts the computed MAC to the length of the expected one: 64 digits for most cases, 32 for
    // case 5.
    EXPECT_EQ(hex(o, 32).substr(0, want.size()), want);
    for (size_t cut = 0; cut <= c.data.size(); cut++) {
      vhb_hmac256_ctx h;
      vhb_hmac256_init(&h, c.key.data(), c.key.size());
      vhb_hmac256_update(&h, c.data.data(), cut);
      vhb_hmac256_update(&h, c.data.data() + cut, c.data.size() - cut);
      vhb_hmac256_final(&h, o);
      ASSERT_EQ(hex(o, 32).substr(0, want.size()), want) << "split at " << cut;
    }
  }
}

/* Data lengths whose last partial block holds 56..63 bytes make the inner hash
 * spill into a second padding block; 64 and 65-byte keys straddle the rule
 * that long keys are hashed first. */
TEST(CryptoVectors, HmacMd5PaddingAndKeyBoundariesMatchOpenSsl) {
  // The inner hash takes one whole 64-byte key block before the data, so only the data length
  // modulo 64 matters for padding. 55 and 119 are the longest tails that still fit (55 + 9 = 64);
  // 56 and 120 are the first that spill.
  const size_t lens[] = {55, 56, 60, 63, 64, 119, 120, 127, 128};
  // 0 hands over the data() of an empty vector, which may be null, with a length of 0. Up to 64
  // bytes the key is used as it is; 65 and 200 take the hashed path.
  const size_t klens[] = {0, 1, 16, 63, 64, 65, 200};
  for (size_t kl : klens) {
    Bytes key(kl);
    // The factor is odd, so the values do not repeat within 256 bytes, and a skipped or misplaced
    // key byte changes the input to the MAC.
    for (size_t i = 0; i < kl; i++) key[i] = (uint8_t)(0x31 * i + 7);
    for (size_t n : lens) {
      Bytes d(n);
      for (size_t i = 0; i < n; i++) d[i] = (uint8_t)(i * 13 + 1);
      uint8_t o[16];
      vhb_hmacmd5(key.data(), key.size(), d.data(), d.size(), o);
      EXPECT_EQ(hex(o, 16), hex(ossl_hmac(EVP_md5(), key, d))) << "key " << kl << " data " << n;
    }
  }
}

// A key longer than the block must give the same MAC as its own digest used as the key. At 65
// bytes the two must agree, and at exactly 64 they must differ, which pins the limit from both
// sides.
TEST(CryptoVectors, HmacLongKeyIsReplacedByItsDigest) {
  const Bytes d = str("key length boundary");
  for (size_t kl : {64, 65}) {
    const Bytes key(kl, 0x5a);
    uint8_t dig5[16], dig256[32], a[32], b[32];
    vhb_md5(key.data(), key.size(), dig5);
    vhb_hmacmd5(key.data(), key.size(), d.data(), d.size(), a);
    vhb_hmacmd5(dig5, 16, d.data(), d.size(), b);
    // Compares two truth values: whether the MACs match, and whether they should. The buffers a
    // and b are sized for SHA-256, and the MD5 half uses just their first 16 bytes.
    EXPECT_EQ(hex(a, 16) == hex(b, 16), kl == 65) << "HMAC-MD5 key " << kl;
    vhb_sha256(key.data(), key.size(), dig256);
    vhb_hmac256(key.data(), key.size(), d.data(), d.size(), a);
    vhb_hmac256(dig256, 32, d.data(), d.size(), b);
    EXPECT_EQ(hex(a, 32) == hex(b, 32), kl == 65) << "HMAC-SHA256 key " << kl;
  }
}

TEST(CryptoVectors, Rc4Rfc6229FortyBitKey) {
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  struct {
    size_t off;
    const char *hex;
  } cases[] = {{0, "b2396305f03dc027ccc3524a0a1118a8"}, {16, "6982944f18fc82d589c403a47a0d0919"}};
  vhb_rc4_ctx c;
  vhb_rc4_init(&c, key, sizeof key);
  // RC4 XORs its keystream into the buffer, so encrypting zeros leaves the bare keystream, which
  // is what the vectors list. One 32-byte call covers both offsets.
  uint8_t ks[32] = {};
  vhb_rc4(&c, ks, sizeof ks);
  for (const auto &k : cases) EXPECT_EQ(hex(ks + k.off, 16), k.hex) << "offset " << k.off;
}

TEST(CryptoVectors, Rc4KeepsPositionAcrossCalls) {
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  Bytes plain(16);
  for (int i = 0; i < 16; i++) plain[i] = (uint8_t)(i * 7);
  Bytes one = plain, two = plain;
  vhb_rc4_ctx a, b;
  vhb_rc4_init(&a, key, sizeof key);
  vhb_rc4(&a, one.data(), 16);
  vhb_rc4_init(&b, key, sizeof key);
  vhb_rc4(&b, two.data(), 10);
  // Must go on at keystream byte 10. If the state were reset between calls, bytes 10 to 15 would
  // be XORed with keystream bytes 0 to 5 and differ from the single call.
  vhb_rc4(&b, two.data() + 10, 6);
  EXPECT_EQ(hex(two), hex(one));
  // The two results above could agree and both be wrong; OpenSSL's output settles the value
  // itself.
  EXPECT_EQ(hex(one), hex(ossl_rc4(Bytes(key, key + 5), plain)));
}

TEST(CryptoVectors, Rc4UsesOnlyFirst256KeyBytes) {
  Bytes key(300);
  for (size_t i = 0; i < key.size(); i++) key[i] = (uint8_t)(i * 29 + 3);
  uint8_t a[64] = {}, b[64] = {};
  vhb_rc4_ctx c;
  // RC4's key schedule has 256 steps and takes one key byte in each, so bytes 256 to 299 of this
  // key must have no effect and the keystream must equal that of the 256-byte prefix.
  vhb_rc4_init(&c, key.data(), 300);
  vhb_rc4(&c, a, sizeof a);
  vhb_rc4_init(&c, key.data(), 256);
  vhb_rc4(&c, b, sizeof b);
  EXPECT_EQ(hex(a, 64), hex(b, 64));
  vhb_rc4_init(&c, key.data(), 255);
  vhb_rc4(&c, b, sizeof b);
  EXPECT_NE(hex(a, 64), hex(b, 64));
}

/* Reference: HMAC-SHA256 (OpenSSL) over counter | label NUL | context | 00 00 00 80. */
Bytes kdf_reference(const Bytes &key, const char *label, const Bytes &ctx, size_t outlen) {
  Bytes out;
  // The counter starts at 1 and each round adds 32 bytes: an outlen of 33 takes two rounds, 100
  // takes four, and 0 takes none.
  for (uint32_t i = 1; out.size() < outlen; i++) {
    // Big-endian counter, so the first block starts with 00 00 00 01.
    std::string m = {(char)(i >> 24), (char)(i >> 16), (char)(i >> 8), (char)i};
    // A null label drops the separator too, whereas an empty label still contributes its single
    // NUL. The two therefore give different messages.
    if (label) m.append(label, strlen(label) + 1);
    m.append(ctx.begin(), ctx.end());
    // The length field stays at 0x80 = 128 bits whatever outlen is, so a shorter output is a
    // prefix of a longer one.
    m.append({0, 0, 0, (char)0x80});
    Bytes blk = ossl_hmac(EVP_sha256(), key, str(m));
    // An HMAC result of the wrong size returns an empty value, which the caller's size check
    // catches. Without this, an empty block would never let out grow and the loop would not end.
    if (blk.size() != 32) return {};
    out.insert(out.end(), blk.begin(), blk.end());
  }
  out.resize(outlen);
  return out;
}

// Eight bytes, the closing NUL included; it is part of the context and counts in the length passed
// to the KDF.
const Bytes SMB_SIGN_CTX = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};

TEST(CryptoKdf, MatchesIndependentHmacOverLayout) {
  // The output lengths sit around the 32-byte block: 1 and 16 cut the first block short, 32 fills
  // it, 33 needs one byte of a second, 64 fills two, and 100 takes three blocks and 4 bytes. The
  // 100-byte key also goes through HMAC's long-key hashing.
  struct {
    Bytes key;
    const char *label;
    Bytes ctx;
    size_t outlen;
  } cases[] = {
      {Bytes(16, 0), "SMB2AESCMAC", SMB_SIGN_CTX, 16},
      {Bytes(16, 0x42), "SMB2AESCCM", str("ServerIn "), 16},
      {Bytes(16, 0x42), "SMB2AESCCM", str("ServerOut"), 1},
      {seq_key(), nullptr, str("context only"), 32},
      {seq_key(), "", Bytes(), 33},
      {Bytes(100, 0x17), "long key", Bytes(70, 0xee), 64},
      {Bytes(5, 0x01), "L", Bytes(1, 0), 100},
  };
  for (const auto &c : cases) {
    // The null label is replaced in the trace text because building a std::string from a null
    // pointer is undefined.
    SCOPED_TRACE(std::string("label ") + (c.label ? c.label : "(null)") + " outlen " +
                 std::to_string(c.outlen));
    // Eight guard bytes follow the output. With outlen 33, a KDF that copied its whole second
    // block would write up to byte 64 and overwrite them.
    Bytes got(c.outlen + 8, 0xa5);
    vhb_kdf_ctr_hmacsha256(c.key.data(), c.key.size(), c.label, c.ctx.data(), c.ctx.size(),
                           got.data(), c.outlen);
    const Bytes want = kdf_reference(c.key, c.label, c.ctx, c.outlen);
    ASSERT_EQ(want.size(), c.outlen);
    EXPECT_EQ(hex(got.data(), c.outlen), hex(want));
    EXPECT_EQ(hex(got.data() + c.outlen, 8), "a5a5a5a5a5a5a5a5") << "wrote past outlen";
  }
}

/* For 16 output bytes our layout (label NUL as separator, L = 128) is exactly
 * SP 800-108 counter mode as OpenSSL's KBKDF builds it. */
TEST(CryptoKdf, SixteenBytesMatchOpenSslKbkdf) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  EVP_KDF_CTX *kc = EVP_KDF_CTX_new(kdf);
  ASSERT_NE(kc, nullptr);
  Bytes key(16, 0);
  // These are writable arrays, not literals, because the OSSL_PARAM constructors take non-const
  // pointers.
  char mode[] = "counter", mac[] = "HMAC", dig[] = "SHA256", label[] = "SMB2AESCMAC";
  Bytes ctx = SMB_SIGN_CTX;
  // The parameters point at the local buffers without copying them, so those must live until the
  // derive call. A length of 0 for a text parameter means strlen. The label goes in as the salt
  // without its NUL, since KBKDF adds the zero separator itself, while the context keeps its own
  // NUL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, mode, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, mac, 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, dig, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label, strlen(label)),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ctx.data(), ctx.size()),
      OSSL_PARAM_construct_end(),
  };
  uint8_t want[16], got[16];
  ASSERT_EQ(EVP_KDF_derive(kc, want, sizeof want, params), 1);
  EVP_KDF_CTX_free(kc);
  EVP_KDF_free(kdf);
  vhb_kdf_ctr_hmacsha256(key.data(), key.size(), label, ctx.data(), ctx.size(), got, sizeof got);
  EXPECT_EQ(hex(got, 16), hex(want, 16));
}

TEST(CryptoKdf, LongerOutputExtendsShorter) {
  const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint8_t o16[16], o48[48];
  vhb_kdf_ctr_hmacsha256(key, 16, "SMB2AESCMAC", SMB_SIGN_CTX.data(), 8, o16, 16);
  vhb_kdf_ctr_hmacsha256(key, 16, "SMB2AESCMAC", SMB_SIGN_CTX.data(), 8, o48, 48);
  EXPECT_EQ(hex(o16, 16), hex(o48, 16));
  // Bytes 0 to 15 and 16 to 31 are the two halves of the first 32-byte HMAC block; the second
  // counter value supplies bytes 32 to 47.
  EXPECT_NE(hex(o48, 16), hex(o48 + 16, 16));
}

TEST(CryptoKdf, ZeroOutputWritesNothing) {
  uint8_t o[4] = {1, 2, 3, 4};
  vhb_kdf_ctr_hmacsha256("k", 1, "x", "c", 1, o, 0);
  EXPECT_EQ(hex(o, 4), "01020304");
}

// Flips bits in a copy and compares the first n bytes. A difference counts just when it lies
// inside n: byte 7 matters for n = 8 but not for n = 7, and with n = 0 even a changed byte 0
// compares equal. The masks 0x01 and 0x80 make sure that the lowest and the highest bit both
// count.
TEST(CryptoCt, EqualAndDiffering) {
  const uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct {
    int flip_at; /* -1: none */
    uint8_t mask;
    size_t n;
    int want;
  } cases[] = {
      {-1, 0, 0, 1},   {0, 0xff, 0, 1}, {-1, 0, 8, 1},   {0, 0x01, 8, 0},
      {7, 0x01, 8, 0}, {7, 0x80, 8, 0}, {7, 0xff, 8, 0}, {7, 0x01, 7, 1},
  };
  for (const auto &c : cases) {
    uint8_t b[8];
    memcpy(b, a, 8);
    if (c.flip_at >= 0) b[c.flip_at] ^= c.mask;
    EXPECT_EQ(vhb_ct_equal(a, b, c.n), c.want)
        << "flip " << c.flip_at << " mask " << (int)c.mask << " n " << c.n;
  }
}

TEST(CryptoCt, WipeZeroesExactlyTheRange) {
  uint8_t b[16];
  memset(b, 0x77, sizeof b);
  // Clears bytes 4 to 11 and leaves four filled bytes on each side, so a write too far in either
  // direction shows in the hex string.
  vhb_wipe(b + 4, 8);
  EXPECT_EQ(hex(b, 16), "77777777000000000000000077777777");
  vhb_wipe(b, 0);
  EXPECT_EQ(b[0], 0x77);
}

}  // namespace
