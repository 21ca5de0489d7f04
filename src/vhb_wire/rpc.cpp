/* The DCE/RPC PDU header both sides write: the common header of a
 * one-fragment PDU and its length filled in once the PDU is complete. */
#include "vhb_util/vhb_util.h"
#include "vhb_wire/vhb_wire.h"

const uint8_t VHB_RPC_NDR_SYNTAX[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                        0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

size_t vhb_rpc_header(vhb_buf *b, unsigned ptype, uint32_t call_id) {
  vhb_buf_byte(b, 5); /* rpc_vers */
  vhb_buf_byte(b, 0); /* rpc_vers_minor */
  vhb_buf_byte(b, (int)(ptype & 0xFFu));
  vhb_buf_byte(b, VHB_RPC_FIRST_FRAG | VHB_RPC_LAST_FRAG);
  vhb_w32(b, VHB_RPC_DREP_LE); /* little-endian, ASCII, IEEE */
  const size_t flen_at = vhb_buf_hole(b, 2);
  vhb_w16(b, 0); /* auth_length */
  vhb_w32(b, call_id);
  return flen_at;
}

void vhb_rpc_finish(vhb_buf *b, size_t start, size_t flen_at) {
  vhb_buf_set16(b, flen_at, (unsigned)(b->n - start));
}
