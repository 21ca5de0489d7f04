// Helpers of the engine tests: a session set up against a loopback peer,
// readers for the requests the engine sends, builders for the replies a
// scripted server answers with (NEGOTIATE, SESSION_SETUP, NTLM CHALLENGE in
// SPNEGO), and an OpenSSL-based signer that checks the engine's signatures
// independently of the library's own MD5.
#ifndef VHB_SESS_TEST_UTIL_H
#define VHB_SESS_TEST_UTIL_H

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_peer.h"
#include "vhb_net/vhb_net.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

namespace sesstest {

// ---- raw requests through the engine's exchange ------------------------------
// One exchange of explicit words and bytes on g_s (the reply view in *r).
inline int frame(unsigned cmd, const unsigned char *words, size_t words_len,
                 const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
                 vhb_reply *r) {
  vhb_msg m{};
  m.cmd = cmd;
  if (words_len) vhb_buf_put(&m.words, words, words_len);
  if (bytes_len) vhb_buf_put(&m.bytes, bytes, bytes_len);
  const int rc = vhb_exchange(&g_s, &m, tid, sign, r);
  vhb_msg_free(&m);
  return rc;
}
// The same exchange when only success matters (a non-zero status fails).
inline int cmd_ok(unsigned cmd, const unsigned char *words, size_t words_len,
                  const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
                  const char *what) {
  vhb_reply r{};
  const int rc = frame(cmd, words, words_len, bytes, bytes_len, tid, sign, &r);
  if (rc != 0) return rc;
  return r.status != 0 ? vhb_status_fail(&g_s, &r, what) : 0;
}

using vhbtest::LoopbackPeer;
using vhbtest::PeerStep;

// ---- little-endian pieces ---------------------------------------------------
inline std::string le16(unsigned v) {
  return std::string{(char)(uint8_t)v, (char)(uint8_t)(v >> 8)};
}
inline std::string le32(uint32_t v) {
  return le16(v & 0xFFFF) + le16(v >> 16);
}
inline std::string le64(uint64_t v) {
  return le32((uint32_t)v) + le32((uint32_t)(v >> 32));
}
inline unsigned rd16(const std::string &s, size_t off) {
  return off + 2 <= s.size() ? (unsigned)(uint8_t)s[off] | ((unsigned)(uint8_t)s[off + 1] << 8) : 0;
}
inline uint32_t rd32(const std::string &s, size_t off) {
  return off + 4 <= s.size() ? rd16(s, off) | ((uint32_t)rd16(s, off + 2) << 16) : 0;
}
inline std::string utf16(const std::string &ascii) {
  std::string o;
  for (char c : ascii) o += std::string{c, '\0'};
  return o;
}

// ---- requests as the peer sees them -------------------------------------------
struct Req {
  std::string m;  // bare SMB message
  unsigned cmd() const { return m.size() > 4 ? (uint8_t)m[4] : 0; }
  unsigned flags2() const { return rd16(m, 10); }
  unsigned tid() const { return rd16(m, 24); }
  unsigned uid() const { return rd16(m, 28); }
  unsigned mid() const { return rd16(m, 30); }
  std::string sig() const { return m.size() >= 22 ? m.substr(14, 8) : std::string(); }
  unsigned wc() const { return m.size() > 32 ? (uint8_t)m[32] : 0; }
  std::string words() const { return m.size() >= 33 + 2 * wc() ? m.substr(33, 2 * wc()) : ""; }
  size_t bytes_off() const { return 35 + 2 * wc(); }
  unsigned bc() const { return rd16(m, 33 + 2 * wc()); }
  std::string bytes() const { return m.size() >= bytes_off() ? m.substr(bytes_off()) : ""; }
};

// ---- replies --------------------------------------------------------------------
struct RepOpt {
  int cmd = -1;  // -1: the request's
  int mid = -1;  // -1: the request's
  unsigned flags2 = 0xC801;
  unsigned uid = 0;
  int wc = -1;  // -1: words.size() / 2
  bool no_byte_count = false;
};

inline std::string reply(const Req &q, uint32_t status, const std::string &words,
                         const std::string &bytes, RepOpt o = {}) {
  vhb_buf b{};
  vhb_hdr h{};
  h.cmd = o.cmd >= 0 ? (unsigned)o.cmd : q.cmd();
  h.status = status;
  h.flags = VHB_FLAGS_REPLY | VHB_FLAGS_CANONICALIZED;
  h.flags2 = o.flags2;
  h.tid = q.tid();
  h.uid = o.uid ? o.uid : q.uid();
  h.mid = o.mid >= 0 ? (unsigned)o.mid : q.mid();
  vhb_hdr_put(&b, &h);
  std::string s(b.p, b.n);
  vhb_buf_free(&b);
  s += (char)(uint8_t)(o.wc >= 0 ? o.wc : (int)(words.size() / 2));
  s += words;
  if (!o.no_byte_count) s += le16((unsigned)bytes.size()) + bytes;
  return s;
}

// NEGOTIATE reply words (17 words).
struct NegOpt {
  unsigned dialect = 0;
  unsigned secmode = 0x03;
  unsigned max_mpx = 50;
  uint32_t max_buffer = 16644;
  uint32_t max_raw = 65536;
  uint32_t caps = 0x8000E3FDu;  // extended security, unicode, NT status, large read/write...
  unsigned chal_len = 0;
};
inline std::string neg_words(const NegOpt &o) {
  std::string w = le16(o.dialect);
  w += (char)(uint8_t)o.secmode;
  w += le16(o.max_mpx) + le16(1) + le32(o.max_buffer) + le32(o.max_raw) + le32(0) + le32(o.caps);
  w += le64(0x01DA1747C66D0000ull) + le16(0);
  w += (char)(uint8_t)o.chal_len;
  return w;
}
inline const std::string &server_guid() {
  static const std::string g("\xed\x5e\xed\x5e\xed\x5e\xed\x5e\xed\x5e\xed\x5e\xed\x5e\xed\x5e",
                             16);
  return g;
}
inline std::string neg_reply_ext(const Req &q, NegOpt o = {}, const std::string &blob = "") {
  return reply(q, 0, neg_words(o), server_guid() + blob);
}
inline const std::string &fixed_challenge() {
  static const std::string c("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  return c;
}
inline std::string neg_reply_nonext(const Req &q, NegOpt o = {}) {
  o.caps &= ~0x80000000u;
  o.chal_len = 8;
  return reply(q, 0, neg_words(o), fixed_challenge() + utf16("WORKGROUP") + std::string(2, '\0'));
}

// NTLM CHALLENGE with a small target information list.
inline std::string type2(const std::string &chal = fixed_challenge()) {
  std::string ti = le16(2) + le16(8) + utf16("TEST");  // MsvAvNbDomainName
  ti += le16(1) + le16(8) + utf16("PEER");             // MsvAvNbComputerName
  ti += le16(0) + le16(0);                             // MsvAvEOL
  std::string m("NTLMSSP\0", 8);
  m += le32(2);
  m += le16(0) + le16(0) + le32(48);  // TargetNameFields
  m += le32(0x00808205u);
  m += chal;
  m += std::string(8, '\0');
  m += le16((unsigned)ti.size()) + le16((unsigned)ti.size()) + le32(48);
  return m + ti;
}

inline std::string der(uint8_t tag, const std::string &content) {
  std::string s(1, (char)tag);
  size_t n = content.size();
  if (n < 0x80) {
    s += (char)n;
  } else if (n < 0x100) {
    s += '\x81';
    s += (char)n;
  } else {
    s += '\x82';
    s += (char)(n >> 8);
    s += (char)(n & 0xFF);
  }
  return s + content;
}
// NegTokenResp: accept-incomplete, NTLMSSP, responseToken.
inline std::string neg_token_resp(const std::string &ntlm) {
  std::string seq = der(0xA0, std::string("\x0a\x01\x01", 3));
  seq += der(0xA1, std::string("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 12));
  seq += der(0xA2, der(0x04, ntlm));
  return der(0xA1, der(0x30, seq));
}

// SESSION_SETUP reply: extended (4 words, blob) or non-extended (3 words).
inline std::string ss_reply(const Req &q, uint32_t status, unsigned uid, unsigned action,
                            const std::string &blob, bool ext = true, unsigned flags2 = 0xC801) {
  std::string w = std::string("\xff\x00", 2) + le16(0) + le16(action);
  if (ext) w += le16((unsigned)blob.size());
  std::string b = (ext ? blob : "") + utf16("Unix") + std::string(2, '\0');
  RepOpt o;
  o.uid = uid;
  o.flags2 = flags2;
  return reply(q, status, w, b, o);
}
inline std::string ss_challenge(const Req &q, unsigned uid = 0x0800) {
  return ss_reply(q, VHB_ST_MORE_PROCESSING, uid, 0, neg_token_resp(type2()));
}

// ---- the NTLM message inside a SESSION_SETUP request ------------------------------
inline std::string find_ntlm(const std::string &bytes) {
  size_t at = bytes.find(std::string("NTLMSSP\0", 8));
  return at == std::string::npos ? std::string() : bytes.substr(at);
}
// A field (Len, MaxLen, Offset) of an NTLM message.
inline std::string ntlm_field(const std::string &m, size_t at) {
  unsigned len = rd16(m, at);
  uint32_t off = rd32(m, at + 4);
  return off + len <= m.size() ? m.substr(off, len) : std::string();
}

// ---- independent reference crypto ---------------------------------------------------
inline std::string ossl_md(const char *name, const std::string &d) {
  static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
  (void)legacy;
  (void)deflt;
  EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) return "";
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string r;
  if (EVP_Digest(d.data(), d.size(), out, &n, md, nullptr) == 1) r.assign((char *)out, n);
  EVP_MD_free(md);
  return r;
}
inline std::string ossl_hmac_md5(const std::string &key, const std::string &d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_md5(), key.data(), (int)key.size(), (const unsigned char *)d.data(), d.size(), out,
            &n))
    return "";
  return std::string((char *)out, n);
}
// NTLMv2 hash: HMAC-MD5(MD4(UTF-16 password), UTF-16(upper(user) + domain)).
inline std::string ntlmv2_hash(std::string user, const std::string &domain,
                               const std::string &pass) {
  for (char &c : user) c = (char)toupper((unsigned char)c);
  std::string nt = ossl_md("MD4", utf16(pass));
  if (nt.size() != 16) {
    // No MD4 in this OpenSSL: the library's hash, whose vectors its own tests check.
    uint8_t h1[16], h2[16];
    vhb_ntlm_hashes_dom(user.c_str(), domain.c_str(), pass.c_str(), h1, h2);
    return std::string((char *)h2, 16);
  }
  return ossl_hmac_md5(nt, utf16(user) + utf16(domain));
}
// The standard SMB1 signature of msg under key with sequence number seq.
inline std::string ref_sig(const std::string &key, uint32_t seq, std::string msg) {
  if (msg.size() < 32) return "";
  std::string f = le32(seq) + le32(0);
  msg.replace(14, 8, f);
  return ossl_md("MD5", key + msg).substr(0, 8);
}
inline std::string ref_signed(const std::string &key, uint32_t seq, std::string msg) {
  msg.replace(14, 8, ref_sig(key, seq, msg));
  return msg;
}

// ---- a session aimed at a loopback peer ------------------------------------------------
struct Identity {
  const char *domain = "WORKGROUP";
  const char *user = "alice";
  const char *pass = "secret";
};

class SessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vhb_sess_clear(&g_s);
    g_s.timeout_ms = 3000;
    g_s.rep.n = 0;
    static const uint8_t cc[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22};
    vhb_ntlm_test_fix_client_challenge(cc);
  }
  void TearDown() override {
    vhb_sess_reset(&g_s);
    vhb_sess_clear(&g_s);
    g_s.rep.n = 0;
    g_s.mode = VHB_MODE_SOCK;
    // What a fresh default session has, for the tests after this one in
    // the same process.
    g_s.timeout_ms = VHB_DEFAULT_TIMEOUT_MS;
    vhb_ntlm_test_fix_client_challenge(nullptr);
  }
  // Identity and a socket transport aimed at the peer (not yet connected).
  void aim(int port, Identity id = {}) {
    snprintf(g_s.host, sizeof g_s.host, "127.0.0.1");
    g_s.port = port;
    snprintf(g_s.domain, sizeof g_s.domain, "%s", id.domain);
    snprintf(g_s.user, sizeof g_s.user, "%s", id.user);
    snprintf(g_s.pass, sizeof g_s.pass, "%s", id.pass);
    g_s.guest = !id.user[0] && !id.pass[0];
    ASSERT_EQ(vhb_net_io_socket(&g_s.io), 0);
  }
  // aim(), then connect the transport as vhb_sess_ensure would.
  void connect_to(int port, Identity id = {}) {
    aim(port, id);
    ASSERT_EQ(g_s.io.connect(g_s.io.ctx, g_s.host, port, 2000), 0) << vhb_error();
    g_s.connected = 1;
  }
  // connect_to(), then the state a finished, unsigned logon leaves behind.
  void connect_logged_on(int port, unsigned flags2 = 0xC801) {
    connect_to(port);
    g_s.authenticated = 1;
    g_s.negotiated = 1;
    g_s.flags2 = flags2;
    g_s.max_buffer = 16644;
    g_s.uid = 0x4001;
  }
};

// Requests seen by Respond steps, kept for the test thread.
struct Seen {
  std::mutex mu;
  std::vector<Req> reqs;
  void add(const Req &q) {
    std::lock_guard<std::mutex> g(mu);
    reqs.push_back(q);
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    reqs.clear();
  }
  std::vector<Req> all() {
    std::lock_guard<std::mutex> g(mu);
    return reqs;
  }
};

// Base of the tests' scripted servers: the log of the requests they answered.
class RecordingServer {
 public:
  std::vector<Req> requests() { return log_.all(); }
  std::vector<unsigned> commands() {
    std::vector<unsigned> v;
    for (const Req &q : requests()) v.push_back(q.cmd());
    return v;
  }

 protected:
  void record(const Req &q) { log_.add(q); }

 private:
  Seen log_;
};

// A Respond step that records the request and answers with fn(request).
template <typename F>
PeerStep On(Seen *seen, F fn) {
  return vhbtest::Respond([seen, fn](const std::string &m) {
    Req q{m};
    seen->add(q);
    return fn(q);
  });
}

// A peer that takes one connection and answers its first `steps` requests
// with srv->serve(request): the scripted servers that answer every request
// by what it asks.
template <class Srv>
std::unique_ptr<LoopbackPeer> ServingPeer(Srv *srv, int steps) {
  std::vector<PeerStep> script{vhbtest::Accept()};
  for (int i = 0; i < steps; i++)
    script.push_back(vhbtest::Respond([srv](const std::string &m) { return srv->serve(Req{m}); }));
  return std::make_unique<LoopbackPeer>(std::move(script));
}

}  // namespace sesstest

#endif
