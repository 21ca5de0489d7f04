// A host I/O record for the tunnel transport that carries every post through
// another record (the library's canned socket or fake record) and, when
// told to, changes a reply on its way back to the library: one byte of it
// XORed with a mask. It also keeps every request it carried, so a test sees
// the frames exactly as they left the library.
#ifndef VHB_TEST_TAMPER_IO_H
#define VHB_TEST_TAMPER_IO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velkanor-io.h"

namespace vhbtest {

struct tamper_io {
  // The record to hand to vhsmb1c_use_io; its context is this object.
  velkanor_io rec;
  const velkanor_io *inner;
  // Replies that pass unchanged before the change begins, and how many are
  // changed after them (0: none, -1: every one).
  int skip = 0;
  int count = 0;
  size_t at = 14;  // the byte changed: the first of the signature field
  uint8_t mask = 0x01;
  int changed = 0;                    // replies changed so far
  std::vector<std::string> requests;  // the bare SMB messages posted, in order

  explicit tamper_io(const velkanor_io *through);
  tamper_io(const tamper_io &) = delete;
  tamper_io &operator=(const tamper_io &) = delete;

  // Changes the next `n` replies (-1: all) after letting `pass` go by.
  void arm(int n, int pass = 0) {
    skip = pass;
    count = n;
  }
  void disarm() { count = 0; }
};

}  // namespace vhbtest

#endif
