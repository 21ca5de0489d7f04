/* The words of a TRANSACTION or TRANSACTION2 request, as the server side
 * reads them: the counts, limits and block positions, then the setup words. */
#include <string.h>

#include "vhb_util/vhb_util.h"
#include "vhb_wire/vhb_wire.h"

int vhb_trans_req_read(vhb_rd words, vhb_trans_req_view *v) {
  memset(v, 0, sizeof *v);
  vhb_rd *r = &words;
  v->total_params = vhb_rd_u16(r);
  v->total_data = vhb_rd_u16(r);
  v->max_params = vhb_rd_u16(r);
  v->max_data = vhb_rd_u16(r);
  v->max_setup = vhb_rd_u8(r);
  vhb_rd_u8(r); /* Reserved1 */
  v->flags = vhb_rd_u16(r);
  v->timeout = vhb_rd_u32(r);
  vhb_rd_u16(r); /* Reserved2 */
  v->pcount = vhb_rd_u16(r);
  v->poff = vhb_rd_u16(r);
  v->dcount = vhb_rd_u16(r);
  v->doff = vhb_rd_u16(r);
  v->setup_count = vhb_rd_u8(r);
  vhb_rd_u8(r); /* Reserved3 */
  for (unsigned i = 0; i < v->setup_count && !r->bad; i++) {
    const unsigned w = vhb_rd_u16(r);
    if (i < VHB_TRANS_MAX_SETUP) v->setup[i] = w;
  }
  if (r->bad) {
    memset(v, 0, sizeof *v);
    return -1;
  }
  return 0;
}
