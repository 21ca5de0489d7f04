/* Differential tests against OpenSSL's libcrypto: every input length 0..300 of
 * random data (fixed seeds, so a failure reproduces), one-shot and streamed in
 * random pieces, with random keys, for every digest, MAC and RC4. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vhb_crypto/crypto_test_util.h"
#include "vhb_crypto/vhb_crypto.h"

using namespace crypto_test;

namespace {

constexpr size_t MAX_LEN = 300;

Bytes random_bytes(std::mt19937_64 &r, size_t n) {
  Bytes b(n);
  for (auto &x : b) x = (uint8_t)r();
  return b;
}

/* Piece sizes summing to n; zero-length pieces are mixed in, and pieces up to
 * 70 bytes cross block boundaries at every offset. Each non-zero piece takes at
 * least one byte, so the loop ends after at most n turns. */
std::vector<size_t> split(std::mt19937_64 &r, size_t n) {
  std::vector<size_t> out;
  if (r() % 2) out.push_back(0);
  for (size_t left = n; left > 0;) {
    if (r() % 4 == 0) out.push_back(0);
    const size_t k = 1 + (size_t)(r() % std::min<size_t>(left, 70));
    out.push_back(k);
    left -= k;
  }
  if (r() % 2) out.push_back(0);
  return out;
}

/* Feeds n bytes at p to `update` in the pieces of split(); zero pieces
 * sometimes pass a null pointer. */
template <typename Ctx, typename Upd, typename Ptr>
void feed(std::mt19937_64 &r, Ctx *c, Upd update, Ptr p, size_t n) {
  size_t off = 0;
  for (size_t k : split(r, n)) {
    update(c, (k == 0 && r() % 2) ? nullptr : p + off, k);
    off += k;
  }
}

#define LEGACY_OR_SKIP()                                                                    \
  if (!load_legacy())                                                                       \
  GTEST_SKIP() << "OpenSSL legacy provider not available; the RFC suites still cover this " \
                  "primitive"

TEST(CryptoDiff, Md4) {
  LEGACY_OR_SKIP();
  std::mt19937_64 r(0x4d44340001);
  for (size_t n = 0; n <= MAX_LEN; n++) {
    const Bytes d = random_bytes(r, n);
    uint8_t o[16];
    vhb_md4(d.data(), n, o);
    ASSERT_EQ(hex(o, 16), hex(ossl_digest("MD4", d))) << "len " << n;
  }
}

TEST(CryptoDiff, Md5OneShotAndStreaming) {
  std::mt19937_64 r(0x4d44350002);
  for (size_t n = 0; n <= MAX_LEN; n++) {
    const Bytes d = random_bytes(r, n);
    const std::string want = hex(ossl_digest("MD5", d));
    uint8_t o[16];
    vhb_md5(d.data(), n, o);
    ASSERT_EQ(hex(o, 16), want) << "one-shot, len " << n;
    vhb_md5_ctx c;
    vhb_md5_init(&c);
    feed(r, &c, vhb_md5_update, d.data(), n);
    vhb_md5_final(&c, o);
    ASSERT_EQ(hex(o, 16), want) << "streamed, len " << n;
  }
}

/* Signing-sized messages at every alignment of the start, one-shot and in
 * the pieces signing feeds (key, header up to the signature field, sequence
 * field, rest), so whole blocks are read from unaligned addresses. */
TEST(CryptoDiff, Md5LongMessagesAtEveryAlignment) {
  std::mt19937_64 r(0x4d44350007);
  const Bytes buf = random_bytes(r, (1u << 20) + 64);
  const size_t lens[] = {64 * 1024, 64 * 1024 + 37, 4096 + 55, (1u << 20) + 3};
  for (size_t len : lens)
    for (size_t off = 0; off < 8; off++) {
      const Bytes d(buf.begin() + (long)off, buf.begin() + (long)(off + len));
      const std::string want = hex(ossl_digest("MD5", d));
      uint8_t o[16];
      vhb_md5(buf.data() + off, len, o);
      ASSERT_EQ(hex(o, 16), want) << "one-shot, len " << len << " offset " << off;
      vhb_md5_ctx c;
      vhb_md5_init(&c);
      size_t at = off;
      for (size_t k : {16, 14, 8}) {
        vhb_md5_update(&c, buf.data() + at, k);
        at += k;
      }
      vhb_md5_update(&c, buf.data() + at, off + len - at);
      vhb_md5_final(&c, o);
      ASSERT_EQ(hex(o, 16), want) << "streamed, len " << len << " offset " << off;
    }
}

TEST(CryptoDiff, Sha256OneShotAndStreaming) {
  std::mt19937_64 r(0x5348410003);
  for (size_t n = 0; n <= MAX_LEN; n++) {
    const Bytes d = random_bytes(r, n);
    const std::string want = hex(ossl_digest("SHA256", d));
    uint8_t o[32];
    vhb_sha256(d.data(), n, o);
    ASSERT_EQ(hex(o, 32), want) << "one-shot, len " << n;
    vhb_sha256_ctx c;
    vhb_sha256_init(&c);
    feed(r, &c, vhb_sha256_update, d.data(), n);
    vhb_sha256_final(&c, o);
    ASSERT_EQ(hex(o, 32), want) << "streamed, len " << n;
  }
}

TEST(CryptoDiff, HmacMd5Streaming) {
  std::mt19937_64 r(0x484d350004);
  for (size_t n = 0; n <= MAX_LEN; n++) {
    const Bytes key = random_bytes(r, (size_t)(r() % 201));
    const Bytes d = random_bytes(r, n);
    const std::string want = hex(ossl_hmac(EVP_md5(), key, d));
    uint8_t o[16];
    vhb_hmacmd5(key.data(), key.size(), d.data(), n, o);
    ASSERT_EQ(hex(o, 16), want) << "one-shot, key " << key.size() << " len " << n;
    vhb_hmacmd5_ctx c;
    vhb_hmacmd5_init(&c, key.data(), key.size());
    feed(r, &c, vhb_hmacmd5_update, d.data(), n);
    vhb_hmacmd5_final(&c, o);
    ASSERT_EQ(hex(o, 16), want) << "streamed, key " << key.size() << " len " << n;
  }
}

TEST(CryptoDiff, HmacSha256Streaming) {
  std::mt19937_64 r(0x4832350005);
  for (size_t n = 0; n <= MAX_LEN; n++) {
    const Bytes key = random_bytes(r, (size_t)(r() % 201));
    const Bytes d = random_bytes(r, n);
    const std::string want = hex(ossl_hmac(EVP_sha256(), key, d));
    uint8_t o[32];
    vhb_hmac256(key.data(), key.size(), d.data(), n, o);
    ASSERT_EQ(hex(o, 32), want) << "one-shot, key " << key.size() << " len " << n;
    vhb_hmac256_ctx c;
    vhb_hmac256_init(&c, key.data(), key.size());
    feed(r, &c, vhb_hmac256_update, d.data(), n);
    vhb_hmac256_final(&c, o);
    ASSERT_EQ(hex(o, 32), want) << "streamed, key " << key.size() << " len " << n;
  }
}

TEST(CryptoDiff, Rc4Streaming) {
  LEGACY_OR_SKIP();
  std::mt19937_64 r(0x5243340006);
  for (size_t n = 0; n <= MAX_LEN; n++) {
    const Bytes key = random_bytes(r, 1 + (size_t)(r() % 200));
    const Bytes plain = random_bytes(r, n);
    const Bytes want = ossl_rc4(key, plain);
    ASSERT_EQ(want.size(), n) << "OpenSSL RC4 failed, key " << key.size();
    Bytes d = plain;
    vhb_rc4_ctx c;
    vhb_rc4_init(&c, key.data(), key.size());
    feed(r, &c, vhb_rc4, d.data(), n);
    ASSERT_EQ(hex(d), hex(want)) << "key " << key.size() << " len " << n;
  }
}

}  // namespace
