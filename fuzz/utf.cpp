/* UTF-16LE <-> UTF-8 for names on the wire. The input is read both ways: as
 * UTF-16LE units (a server's name) and as NUL-terminated UTF-8 (a caller's
 * name). A conversion that succeeds must convert back to exactly its input,
 * since names that change on the way would name other files. */
#include <string.h>

#include "fuzz_util.h"
#include "vhb_util/vhb_util.h"

enum { CAP = 4096 };

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > CAP) return 0;
  static char u8[3 * CAP / 2 + 1];
  static uint8_t u16[2 * CAP + 2];
  const int n8 = vhb_utf16_to_utf8(data, size, u8, sizeof u8);
  if (n8 >= 0) {
    FZ_CHECK(strlen(u8) == (size_t)n8, "a NUL inside a converted name");
    size_t n16 = 0;
    FZ_CHECK(vhb_utf8_to_utf16le(u8, u16, sizeof u16, &n16) == 0, "UTF-8 output refused");
    FZ_CHECK(n16 == size && memcmp(u16, data, size) == 0, "UTF-16 -> UTF-8 -> UTF-16 changed");
  }
  const std::string s = fz_text(data, size);
  size_t n16 = 0;
  if (vhb_utf8_to_utf16le(s.c_str(), u16, sizeof u16, &n16) == 0) {
    const size_t in_len = strlen(s.c_str());
    FZ_CHECK(n16 <= 2 * in_len, "more UTF-16 than UTF-8 bytes");
    const int back = vhb_utf16_to_utf8(u16, n16, u8, sizeof u8);
    FZ_CHECK(back >= 0 || n16 == 0, "UTF-16 output refused");
    FZ_CHECK(n16 == 0 || ((size_t)back == in_len && memcmp(u8, s.c_str(), in_len) == 0),
             "UTF-8 -> UTF-16 -> UTF-8 changed");
  }
  return 0;
}
