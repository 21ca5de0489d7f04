/* DCE/RPC over the srvsvc pipe: the bind and NetrShareEnum request PDUs,
 * the walk that tells whether a pipe answer holds its last fragment, and the
 * join of a fragmented response into one PDU. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* DCE/RPC. A response comes as fragments, each with the 16-byte common
 * header and the 8-byte response header (alloc_hint, p_cont_id,
 * cancel_count) before its share of the stub. */
enum {
  RPC_MAX_FRAG = 0x0D10,
  RPC_REFERENT = 0x00020000,
  SRVSVC_VERSION = 3,
  NDR_VERSION = 2,
};
enum : uint32_t { RPC_ALLOC_HINT = 0x00200000u, RPC_PREF_MAX = 0xFFFFFFFFu };
static const uint8_t SRVSVC_UUID[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                        0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};

static void d_u8(vhb_buf *b, unsigned v) {
  vhb_buf_byte(b, (int)(v & 0xFF));
}
static void d_u16(vhb_buf *b, unsigned v) {
  vhb_w16(b, v);
}
static void d_u32(vhb_buf *b, uint32_t v) {
  vhb_w32(b, v);
}

void vhb_srvsvc_build_bind(vhb_buf *b, unsigned callid) {
  const size_t start = b->n;
  const size_t flen_at = vhb_rpc_header(b, VHB_RPC_PTYPE_BIND, callid);
  d_u16(b, RPC_MAX_FRAG); /* max_xmit_frag */
  d_u16(b, RPC_MAX_FRAG); /* max_recv_frag */
  d_u32(b, 0);            /* assoc_group_id */
  d_u8(b, 1);             /* n_context_elem */
  d_u8(b, 0);
  d_u16(b, 0);
  d_u16(b, 0); /* p_cont_id */
  d_u8(b, 1);  /* n_transfer_syn */
  d_u8(b, 0);
  vhb_buf_put(b, SRVSVC_UUID, sizeof SRVSVC_UUID);
  d_u16(b, SRVSVC_VERSION);
  d_u16(b, 0);
  vhb_buf_put(b, VHB_RPC_NDR_SYNTAX, sizeof VHB_RPC_NDR_SYNTAX);
  d_u32(b, NDR_VERSION);
  vhb_rpc_finish(b, start, flen_at);
}

void vhb_srvsvc_build_request(vhb_buf *b, unsigned callid) {
  const size_t start = b->n;
  const size_t flen_at = vhb_rpc_header(b, VHB_RPC_PTYPE_REQUEST, callid);
  d_u32(b, RPC_ALLOC_HINT);
  d_u16(b, 0); /* p_cont_id */
  d_u16(b, VHB_RPC_OPNUM_SHARE_ENUM);
  /* ServerName: a unique pointer to the empty string. */
  d_u32(b, RPC_REFERENT);
  d_u32(b, 1);            /* MaxCount */
  d_u32(b, 0);            /* Offset */
  d_u32(b, 1);            /* ActualCount */
  d_u16(b, 0);            /* the terminator alone */
  d_u16(b, 0);            /* pad to 4 */
  d_u32(b, 1);            /* InfoStruct.Level */
  d_u32(b, 1);            /* union switch */
  d_u32(b, RPC_REFERENT); /* SHARE_INFO_1_CONTAINER */
  d_u32(b, 0);            /* EntriesRead */
  d_u32(b, 0);            /* Buffer: null */
  d_u32(b, RPC_PREF_MAX);
  d_u32(b, 0); /* ResumeHandle: null */
  vhb_rpc_finish(b, start, flen_at);
}

/* Where the fragments in p[0..n) stand. Only the common header is read
 * here (a bind_nak is shorter than a response header); the join checks the
 * rest. */
int vhb_rpc_walk(const unsigned char *p, size_t n) {
  vhb_rd rd = vhb_rd_make(p, n);
  for (int i = 0; i < VHB_RPC_MAX_FRAGS; i++) {
    const size_t at = rd.off;
    if (vhb_rd_left(&rd) < VHB_RPC_COMMON_LEN) return VHB_RPC_WALK_SHORT;
    const unsigned vers = vhb_rd_u8(&rd);
    vhb_rd_skip(&rd, 2); /* rpc_vers_minor, PTYPE */
    const unsigned flags = vhb_rd_u8(&rd);
    vhb_rd_skip(&rd, 4); /* packed_drep */
    const unsigned flen = vhb_rd_u16(&rd);
    if (rd.bad || vers != 5 || flen < VHB_RPC_COMMON_LEN) return VHB_RPC_WALK_BAD;
    if (!vhb_range_ok(at, flen, n)) return VHB_RPC_WALK_SHORT;
    vhb_rd_seek(&rd, at + flen);
    if (flags & VHB_RPC_LAST_FRAG) return rd.off == n ? VHB_RPC_WALK_WHOLE : VHB_RPC_WALK_BAD;
  }
  return VHB_RPC_WALK_BAD;
}

/* ---- joining the fragments of a response ----------------------------------- */

/* Whether the fragment at rd's position is all there: its common header
 * and the frag_length it gives. */
static int rj_whole(const vhb_rd *rd) {
  const size_t left = vhb_rd_left(rd);
  vhb_rd h = vhb_rd_sub(rd, rd->off, left);
  vhb_rd_seek(&h, VHB_RPC_FRAG_LEN_AT);
  const unsigned flen = vhb_rd_u16(&h);
  return left >= VHB_RPC_COMMON_LEN && !h.bad && flen <= left;
}

/* The join; `prefix` stops it at the first fragment that is not all there. */
static int rpc_join(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out, int prefix) {
  if (!out || (n && !p)) return vhb_fail(VHSMB1C_E_ARG, "bad RPC response arguments");
  if (n > VHB_PIPE_MAX_ANSWER && !prefix)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the RPC response exceeds %u bytes",
                    (unsigned)VHB_PIPE_MAX_ANSWER);
  vhb_rd rd = vhb_rd_make(p, n);
  unsigned ptype0 = 0;
  for (unsigned i = 0;; i++) {
    if (prefix && !rj_whole(&rd)) return 0;
    if (vhb_rd_left(&rd) == 0)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the RPC response ends without its last fragment");
    if (i >= VHB_RPC_MAX_FRAGS)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the RPC response has more than %d fragments",
                      (int)VHB_RPC_MAX_FRAGS);
    const size_t at = rd.off;
    const unsigned vers = vhb_rd_u8(&rd);
    const unsigned minor = vhb_rd_u8(&rd);
    const unsigned ptype = vhb_rd_u8(&rd);
    const unsigned flags = vhb_rd_u8(&rd);
    const unsigned drep = vhb_rd_u8(&rd);
    vhb_rd_skip(&rd, 3); /* the rest of packed_drep */
    const unsigned flen = vhb_rd_u16(&rd);
    const unsigned alen = vhb_rd_u16(&rd);
    const uint32_t cid = vhb_rd_u32(&rd);
    vhb_rd_skip(&rd, VHB_RPC_PDU_HDR_LEN - VHB_RPC_COMMON_LEN);
    if (rd.bad)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u is shorter than its header", i + 1);
    if (vers != 5 || minor != 0)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u is not DCE/RPC 5.0", i + 1);
    /* Only little-endian integers are read here. */
    if ((drep & 0xF0) != VHB_RPC_DREP_LE)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u is not little-endian", i + 1);
    if (flen < VHB_RPC_PDU_HDR_LEN)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u: frag_length %u is below its header",
                      i + 1, flen);
    if (!vhb_range_ok(at, flen, n))
      return vhb_fail(VHSMB1C_E_PROTOCOL,
                      "RPC fragment %u: frag_length %u does not fit the %zu bytes left", i + 1,
                      flen, n - at);
    /* The bind asked for no authentication, so no trailer may be there. */
    if (alen != 0)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u carries authentication", i + 1);
    if (cid != callid)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u answers call %u, not %u", i + 1,
                      (unsigned)cid, callid);
    if (i == 0) {
      if (!(flags & VHB_RPC_FIRST_FRAG))
        return vhb_fail(VHSMB1C_E_PROTOCOL, "the first RPC fragment is not marked first");
      ptype0 = ptype;
      /* The first header stands for the whole response. */
      vhb_buf_put(out, p, VHB_RPC_PDU_HDR_LEN);
    } else if ((flags & VHB_RPC_FIRST_FRAG) || ptype != ptype0) {
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u starts another PDU", i + 1);
    }
    const uint8_t *stub = vhb_rd_bytes(&rd, flen - VHB_RPC_PDU_HDR_LEN);
    if (stub && flen > VHB_RPC_PDU_HDR_LEN) vhb_buf_put(out, stub, flen - VHB_RPC_PDU_HDR_LEN);
    if (out->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    if (flags & VHB_RPC_LAST_FRAG) {
      if (vhb_rd_left(&rd) != 0)
        return vhb_fail(VHSMB1C_E_PROTOCOL, "%zu bytes follow the last RPC fragment",
                        vhb_rd_left(&rd));
      return 0;
    }
  }
}

int vhb_srvsvc_rpc_join(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out) {
  return rpc_join(p, n, callid, out, 0);
}

int vhb_srvsvc_rpc_join_prefix(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out) {
  return rpc_join(p, n, callid, out, 1);
}
