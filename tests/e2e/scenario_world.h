// A scenario's world is the fake server's tree document. For a private Samba
// the same world is built on disk from it: the same shares, folder and file
// names, file content byte for byte, modification times, and the document's
// first user as the Samba account.
#ifndef VHB_E2E_SCENARIO_WORLD_H
#define VHB_E2E_SCENARIO_WORLD_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/peers.h"

namespace vhbscen {

// Byte `off` of a file the document gives a size but no "text": the fake
// derives it from the node id (1001 upwards, share roots included, in
// document order, a folder's generated files after its listed children).
uint8_t synthetic_byte(uint64_t id, uint64_t off);

// Files above this size are not written whole on disk: they are sparse, with
// the synthetic bytes written only in the ranges a world lists for them.
constexpr uint64_t kWholeFileMax = 64u << 20;

struct disk_range {
  std::string share;  // as the document names it
  std::string path;   // '/'-separated, from the share root
  uint64_t off = 0, len = 0;
};

// Samba options for the document: its first user as the account and one
// read-only share per document share, guest-accessible where the fake lets
// guests in (the share's "guest", else the document's). False with *why
// when the world has no Samba
// counterpart: no users (the launcher always adds an account), a first user
// that is not root (the one Unix account every machine has), or an
// attribute with no meaning on disk.
bool samba_options_for(const std::string &doc, const std::string &signing,
                       vhbtest::samba_options *o, std::string *why);

// Builds the document's shares under the server's share folders. Every
// file larger than kWholeFileMax needs at least one range, and every range a
// file of that size; otherwise false with *why.
bool build_on_disk(const std::string &doc, const vhbtest::samba_server &smb,
                   const std::vector<disk_range> &ranges, std::string *why);

}  // namespace vhbscen

#endif
