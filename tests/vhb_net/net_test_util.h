// Helpers shared by the transport tests: SMB-looking messages, NBSS
// headers, and a socket transport that closes itself.
#ifndef VHB_NET_TEST_UTIL_H
#define VHB_NET_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vhb_net/net_internal.h"
#include "vhb_util/vhb_util.h"

namespace nettest {

// A message of n bytes (n >= 5) starting 0xFF 'S' 'M' 'B' and the command
// byte, then a pattern that differs per seed so mix-ups show.
inline std::string smb_msg(size_t n, uint8_t cmd = 0x2e, uint8_t seed = 1) {
  std::string m(n, '\0');
  const char sig[] = {'\xff', 'S', 'M', 'B'};
  for (size_t i = 0; i < n; i++) m[i] = (char)(uint8_t)(i * 7 + seed);
  for (size_t i = 0; i < 4 && i < n; i++) m[i] = sig[i];
  if (n > 4) m[4] = (char)cmd;
  return m;
}

inline std::string hdr(uint8_t type, uint32_t len) {
  std::string h(4, '\0');
  h[0] = (char)type;
  h[1] = (char)(uint8_t)(len >> 16);
  h[2] = (char)(uint8_t)(len >> 8);
  h[3] = (char)(uint8_t)len;
  return h;
}

inline std::string nbss(const std::string &m) {
  return hdr(0, (uint32_t)m.size()) + m;
}

inline const unsigned char *u8(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

inline std::string buf_str(const vhb_buf &b) {
  return b.p ? std::string(b.p, b.n) : std::string();
}

// A socket transport built by the library, closed on scope exit.
struct SockIo {
  vhb_io io{};
  SockIo() { EXPECT_EQ(vhb_net_io_socket(&io), 0); }
  ~SockIo() {
    if (io.close) io.close(io.ctx);
  }
  vhb_sock *ctx() const { return static_cast<vhb_sock *>(io.ctx); }
  int connect(const char *host, int port, int timeout_ms = 2000) {
    return io.connect(io.ctx, host, port, timeout_ms);
  }
};

// A vhb_buf freed on scope exit.
struct Buf {
  vhb_buf b{};
  ~Buf() { vhb_buf_free(&b); }
};

}  // namespace nettest

#endif
