/* Hex text <-> bytes for test vectors: lower-case output; input may hold
 * spaces so vectors can be pasted as they are printed. */
#ifndef VHB_TEST_HEX_H
#define VHB_TEST_HEX_H

#include <cstdint>
#include <string>
#include <vector>

namespace vhbtest {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const Bytes &b) {
  return hex(b.data(), b.size());
}

inline Bytes unhex(const std::string &h) {
  Bytes b;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    b.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
  return b;
}

}  // namespace vhbtest

#endif
