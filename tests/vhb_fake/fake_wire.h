/* A raw SMB1 client for the fake server's byte-level tests: requests are
 * built byte by byte and handed to the dispatcher directly, and replies are
 * taken apart at fixed offsets, so every layout is checked by the test, not
 * by the library's own client. */
#ifndef VHB_FAKE_WIRE_H
#define VHB_FAKE_WIRE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vhb_fake/fake_internal.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"

namespace fw {

using bytes = std::vector<uint8_t>;

/* Little-endian appenders. */
struct out {
  bytes b;
  out &u8(unsigned v) {
    b.push_back((uint8_t)v);
    return *this;
  }
  out &u16(unsigned v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
  out &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  out &u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
  out &put(const bytes &x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  out &put(const void *p, size_t n) {
    const uint8_t *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  out &zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
};

inline unsigned r16(const bytes &m, size_t at) {
  return at + 2 <= m.size() ? (unsigned)(m[at] | (m[at + 1] << 8)) : 0xDEADu;
}
inline uint32_t r32(const bytes &m, size_t at) {
  return at + 4 <= m.size() ? (uint32_t)r16(m, at) | ((uint32_t)r16(m, at + 2) << 16) : 0xDEADBEEFu;
}
inline uint64_t r64(const bytes &m, size_t at) {
  return (uint64_t)r32(m, at) | ((uint64_t)r32(m, at + 4) << 32);
}
inline bytes slice(const bytes &m, size_t at, size_t n) {
  if (at > m.size() || n > m.size() - at) return {};
  return bytes(m.begin() + (long)at, m.begin() + (long)(at + n));
}

/* ASCII text as UTF-16LE, with or without the zero unit. */
inline bytes u16(const std::string &s, bool term = true) {
  bytes r;
  for (unsigned char c : s) {
    r.push_back(c);
    r.push_back(0);
  }
  if (term) r.insert(r.end(), 2, 0);
  return r;
}

enum : unsigned {
  F2_UNICODE = 0xC801, /* UNICODE, NT_STATUS, EXTENDED_SECURITY, LONG_NAMES */
  F2_OEM = 0x4801,
};

struct hdr {
  unsigned tid = 0;
  unsigned uid = 0;
  unsigned mid = 1;
  unsigned pid = 0x1234;
  unsigned flags2 = F2_UNICODE;
};

/* Header, WordCount, words, ByteCount, bytes. */
inline bytes request(unsigned cmd, const bytes &words, const bytes &data, const hdr &h = {}) {
  out o;
  o.u8(0xFF).u8('S').u8('M').u8('B').u8(cmd).u32(0).u8(0x18).u16(h.flags2).u16(0);
  o.zeros(8).u16(0).u16(h.tid).u16(h.pid).u16(h.uid).u16(h.mid);
  o.u8((unsigned)(words.size() / 2)).put(words).u16((unsigned)data.size()).put(data);
  return o.b;
}

/* What the dispatcher appended for one request, as it came out. */
inline bytes raw(const bytes &req) {
  vhb_buf o{};
  vhb_fake_handle_frame(req.data(), req.size(), &o, "127.0.0.1");
  bytes r(o.p, o.p + o.n);
  vhb_buf_free(&o);
  return r;
}

/* The reply message of one request; the NBSS header is checked (type 0,
 * length matching what was produced) and stripped. Empty: no reply. */
inline bytes send(const bytes &req) {
  const bytes r = raw(req);
  if (r.empty()) return r;
  EXPECT_GE(r.size(), 36u);
  if (r.size() < 4) return {};
  EXPECT_EQ(r[0], 0);
  const size_t n = ((size_t)r[1] << 16) | ((size_t)r[2] << 8) | r[3];
  EXPECT_EQ(n + 4, r.size());
  return slice(r, 4, n);
}

/* Reply header fields. */
inline uint32_t status(const bytes &m) {
  return r32(m, 5);
}
inline unsigned flags2(const bytes &m) {
  return r16(m, 10);
}
inline unsigned tid(const bytes &m) {
  return r16(m, 24);
}
inline unsigned uid(const bytes &m) {
  return r16(m, 28);
}
inline unsigned wc(const bytes &m) {
  return m.size() > 32 ? m[32] : 0xFFu;
}
/* Everything after the 32-byte header. */
inline bytes body(const bytes &m) {
  return m.size() > 32 ? slice(m, 32, m.size() - 32) : bytes{};
}

/* ---- requests the fake serves ---------------------------------------------- */

inline bytes negotiate(const hdr &h = {}) {
  const char d[] = "\x02NT LM 0.12";
  return request(0x72, {}, bytes(d, d + sizeof d), h);
}

/* Extended SESSION_SETUP_ANDX carrying blob. */
inline bytes session_setup(const bytes &blob, const hdr &h = {}) {
  out w;
  w.u8(0xFF).u8(0).u16(0).u16(0x4104).u16(2).u16(1).u32(0).u16((unsigned)blob.size()).u32(0);
  w.u32(0x80001054u);
  return request(0x73, w.b, blob, h);
}

/* TREE_CONNECT_ANDX to \\fake\share, UTF-16 (the path lands at offset 44). */
inline bytes tree_connect(const std::string &share, const hdr &h = {}) {
  out w;
  w.u8(0xFF).u8(0).u16(0).u16(0).u16(1);
  out b;
  b.u8(0).put(u16("\\\\fake\\" + share));
  const char svc[] = "?????";
  b.put(svc, sizeof svc);
  return request(0x75, w.b, b.b, h);
}

/* NT_CREATE_ANDX with NameLength name_len and the data bytes as given. */
/* CreateOptions: FILE_DIRECTORY_FILE for a folder, FILE_NON_DIRECTORY_FILE
 * for a file, as the library opens them; 0 opens either. */
enum : uint32_t { OPEN_DIR = 0x1, OPEN_FILE = 0x40, OPEN_ANY = 0 };

inline bytes create_raw(unsigned name_len, const bytes &data, uint32_t options, const hdr &h,
                        uint32_t disposition = 1) {
  out w;
  w.u8(0xFF).u8(0).u16(0).u8(0).u16(name_len).u32(0).u32(0).u32(0x89).u64(0);
  w.u32(0).u32(7).u32(disposition).u32(options).u32(2).u8(3);
  return request(0xA2, w.b, data, h);
}

/* NT_CREATE_ANDX opening name: UTF-16 after the pad byte (the bytes begin
 * at the odd offset 83), NameLength counting the terminator. */
inline bytes create_opts(const std::string &name, uint32_t options, const hdr &h,
                         uint32_t disposition = 1) {
  const bytes nm = name.empty() ? bytes{} : u16(name);
  out b;
  b.u8(0).put(nm);
  if (nm.empty()) b.u16(0);
  return create_raw((unsigned)nm.size(), b.b, options, h, disposition);
}
inline bytes create(const std::string &name, bool dir, const hdr &h, uint32_t disposition = 1) {
  return create_opts(name, dir ? OPEN_DIR : OPEN_FILE, h, disposition);
}

inline bytes read(unsigned fid, uint64_t off, unsigned count, const hdr &h) {
  out w;
  w.u8(0xFF).u8(0).u16(0).u16(fid).u32((uint32_t)off).u16(count).u16(count).u32(0).u16(0);
  w.u32((uint32_t)(off >> 32));
  return request(0x2E, w.b, {}, h);
}

inline bytes close(unsigned fid, const hdr &h) {
  out w;
  w.u16(fid).u32(0xFFFFFFFFu);
  return request(0x04, w.b, {}, h);
}

/* WRITE_ANDX of data to fid (14 words, the data right after ByteCount). */
inline bytes write(unsigned fid, const bytes &data, const hdr &h) {
  out w;
  w.u8(0xFF).u8(0).u16(0).u16(fid).u32(0).u32(0).u16(0).u16(0).u16(0);
  w.u16((unsigned)data.size()).u16(32 + 1 + 28 + 2).u32(0);
  return request(0x2F, w.b, data, h);
}

/* CHECK_DIRECTORY of a UTF-16 name (buffer format 0x04, no pad: the name
 * starts at the even offset 36). */
inline bytes check_directory(const std::string &name, const hdr &h) {
  out b;
  b.u8(0x04).put(u16(name));
  return request(0x10, {}, b.b, h);
}

/* FIND_CLOSE2 of search sid. */
inline bytes find_close(unsigned sid, const hdr &h) {
  out w;
  w.u16(sid);
  return request(0x34, w.b, {}, h);
}

/* TRANSACTION2 with its parameters right after ByteCount (offset 65). */
inline bytes trans2(unsigned sub, const bytes &params, const hdr &h, unsigned max_data = 16000) {
  out w;
  w.u16((unsigned)params.size()).u16(0).u16(10).u16(max_data).u8(0).u8(0).u16(0).u32(0).u16(0);
  w.u16((unsigned)params.size()).u16(65).u16(0).u16(0).u8(1).u8(0).u16(sub);
  return request(0x32, w.b, params, h);
}

inline bytes find_first(const std::string &pattern, unsigned count, const hdr &h,
                        unsigned max_data = 16000) {
  out p;
  p.u16(0x37).u16(count).u16(2).u16(0x104).u32(0).put(u16(pattern));
  return trans2(1, p.b, h, max_data);
}

inline bytes find_next(unsigned sid, unsigned count, const hdr &h, unsigned max_data = 16000) {
  out p;
  p.u16(sid).u16(count).u16(0x104).u32(0).u16(0x0A).u16(0);
  return trans2(2, p.b, h, max_data);
}

/* TransactNmPipe on fid with pdu as its data (at offset 68). */
inline bytes pipe(unsigned fid, const bytes &pdu, const hdr &h, unsigned max_data = 0xFFE0) {
  out b;
  b.u8(0).put(u16("\\PIPE\\"));
  /* The bytes start at 67: 32 header, WordCount, 16 words, ByteCount. */
  const unsigned at = 67 + (unsigned)b.b.size();
  b.put(pdu);
  out w;
  w.u16(0).u16((unsigned)pdu.size()).u16(1024).u16(max_data).u8(0).u8(0).u16(0).u32(0).u16(0);
  w.u16(0).u16(at).u16((unsigned)pdu.size()).u16(at).u8(2).u8(0).u16(0x26).u16(fid);
  return request(0x25, w.b, b.b, h);
}

/* A DCE/RPC PDU header of type ptype with body, call id 7. */
inline bytes rpc(unsigned ptype, const bytes &body) {
  out o;
  o.u8(5).u8(0).u8(ptype).u8(3).u32(0x10).u16((unsigned)(16 + body.size())).u16(0).u32(7);
  o.put(body);
  return o.b;
}

/* A request PDU for operation opnum with an arbitrary stub. */
inline bytes rpc_request(unsigned opnum) {
  out b;
  b.u32(16).u16(0).u16(opnum).zeros(16);
  return rpc(0, b.b);
}

/* ---- logon ------------------------------------------------------------------ */

struct session {
  bool ok = false;
  unsigned uid = 0;
  uint8_t key[16] = {};
  uint8_t challenge[8] = {}; /* the server's, from the CHALLENGE message */
  bytes last;                /* the reply to the last leg */
};

/* Whatever carries a request to the server and brings back its reply
 * message: a connection to a listener, or (empty) the in-process
 * connection through send. */
using carrier = std::function<bytes(const bytes &)>;

/* A new in-process connection, as the fake link's connect makes one. */
inline void reconnect() {
  vhb_fake_conn_reset();
}

/* The first request of a new in-process connection: a NEGOTIATE on a
 * connection that negotiated already ends it. */
inline bytes send_new(const bytes &req) {
  reconnect();
  return send(req);
}

/* Changes the bare AUTHENTICATE message before it goes out. */
using auth_edit = std::function<void(bytes &)>;

/* NEGOTIATE and the two-leg extended logon with bare NTLMSSP tokens, the
 * legs sent with flags2. In process, on a new connection. */
inline session logon(const std::string &user, const std::string &pass, bool spnego = false,
                     unsigned flags2 = F2_UNICODE, const carrier &via = {},
                     const auth_edit &edit = {}) {
  if (!via) reconnect();
  const carrier send = via ? via : carrier(fw::send);
  session s;
  const bytes ng = send(negotiate());
  if (status(ng) != 0) return s;
  vhb_buf t1{};
  vhb_ntlm_build_type1(&t1);
  bytes tok(t1.p, t1.p + t1.n);
  vhb_buf_free(&t1);
  if (spnego) {
    vhb_buf w{};
    vhb_spnego_wrap_type1(tok.data(), tok.size(), &w);
    tok.assign(w.p, w.p + w.n);
    vhb_buf_free(&w);
  }
  hdr h;
  h.mid = 2;
  h.flags2 = flags2;
  const bytes l1 = send(session_setup(tok, h));
  s.last = l1;
  if (status(l1) != 0xC0000016u) return s;
  s.uid = uid(l1);
  const size_t bl = r16(l1, 39);
  const bytes blob = slice(l1, 43, bl);
  const uint8_t *m = nullptr;
  size_t mn = 0;
  int rawtok = 0;
  if (vhb_spnego_unwrap_resp(blob.data(), blob.size(), &m, &mn, &rawtok) != 0) return s;
  vhb_type2 t2{};
  if (vhb_ntlm_parse_type2(m, mn, &t2) != 0) return s;
  memcpy(s.challenge, t2.challenge, sizeof s.challenge);
  vhb_buf t3{};
  if (vhb_ntlm_build_type3(&t2, "", user.c_str(), pass.c_str(), 1700000000, &t3, s.key) != 0) {
    vhb_buf_free(&t3);
    return s;
  }
  tok.assign(t3.p, t3.p + t3.n);
  vhb_buf_free(&t3);
  if (edit) edit(tok);
  if (spnego) {
    vhb_buf w{};
    vhb_spnego_wrap_type3(tok.data(), tok.size(), &w);
    tok.assign(w.p, w.p + w.n);
    vhb_buf_free(&w);
  }
  h.mid = 3;
  h.uid = s.uid;
  const bytes l2 = send(session_setup(tok, h));
  s.last = l2;
  s.ok = status(l2) == 0;
  return s;
}

/* Non-extended SESSION_SETUP_ANDX as the library's client builds it. */
inline bytes plain_setup(const std::string &user, const bytes &lm, const bytes &nt, bool unicode,
                         const hdr &at = {}) {
  out w;
  w.u8(0xFF).u8(0).u16(0).u16(0x4104).u16(2).u16(1).u32(0);
  w.u16((unsigned)lm.size()).u16((unsigned)nt.size()).u32(0).u32(0x44);
  out b;
  b.put(lm).put(nt);
  const auto name = [&](const std::string &s) {
    if (unicode)
      b.put(u16(s));
    else
      b.put(s.data(), s.size()).u8(0);
  };
  // Data bytes begin at 61; UTF-16 names start even.
  if (unicode && ((61 + b.b.size()) & 1)) b.u8(0);
  name(user);
  name("DOM");
  name("OS");
  name("LM");
  hdr h = at;
  h.flags2 = unicode ? 0xC001 : 0x4001;
  return request(0x73, w.b, b.b, h);
}

/* The LMv2 and NTLMv2 responses of user and pass (domain "DOM") to
 * challenge, and the session base key. */
struct plain_resp {
  bytes lm, nt;
  uint8_t key[16];
};
inline plain_resp plain_responses(const std::string &user, const std::string &pass,
                                  const uint8_t challenge[8]) {
  plain_resp r{};
  uint8_t lm[24];
  vhb_buf nt{};
  EXPECT_EQ(vhb_ntlm_v2_responses("DOM", user.c_str(), pass.c_str(), challenge, 1800000000, lm, &nt,
                                  r.key),
            0);
  r.lm.assign(lm, lm + 24);
  r.nt.assign(nt.p, nt.p + nt.n);
  vhb_buf_free(&nt);
  return r;
}

}  // namespace fw

#endif
