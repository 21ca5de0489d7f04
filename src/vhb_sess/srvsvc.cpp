/* Share enumeration the way Windows clients do it over SMB1: the srvsvc pipe
 * of IPC$, a DCE/RPC bind, then NetrShareEnum at level 1, each PDU in one
 * TransactNmPipe; an answer longer than one reply is read on with READ_ANDX
 * and its fragments joined. The disk share names go into the session's share
 * table, the four administrative names left out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

/* TransactNmPipe: the TRANSACTION limits and setup word. */
enum {
  TP_MAX_PARAMS = 1024,
  TP_MAX_DATA = 0xFFE0,
  TP_TRANSACT_NM_PIPE = 0x0026,
};
/* Bytes one READ_ANDX on the pipe asks for at most. */
enum { PR_WANT = 0xFFE0 };
/* DCE/RPC. A response comes as fragments, each with the 16-byte common
 * header and the 8-byte response header (alloc_hint, p_cont_id,
 * cancel_count) before its share of the stub. */
enum {
  RPC_PTYPE_REQUEST = 0,
  RPC_PTYPE_BIND = 11,
  RPC_FIRST_FRAG = 0x01,
  RPC_LAST_FRAG = 0x02,
  RPC_FIRST_LAST = RPC_FIRST_FRAG | RPC_LAST_FRAG,
  RPC_DREP_LE = 0x10,
  RPC_COMMON_LEN = 16,
  RPC_PDU_HDR_LEN = 24,
  RPC_FRAG_LEN_AT = 8,
  RPC_MAX_FRAG = 0x0D10,
  RPC_OPNUM_SHARE_ENUM = 15,
  RPC_REFERENT = 0x00020000,
  SRVSVC_VERSION = 3,
  NDR_VERSION = 2,
};
enum : uint32_t { RPC_ALLOC_HINT = 0x00200000u, RPC_PREF_MAX = 0xFFFFFFFFu };
/* NetrShareEnum response (offsets into the PDU). */
enum {
  SE_LEVEL = 24,
  SE_ENTRIES = 36,
  SE_BUFFER_REF = 40,
  SE_NO_ARRAY_END = 44,
  SE_ARRAY_MAX = 44,
  SE_ENTRY0 = 48,
  SE_ENTRY_LEN = 12,
  SE_TAIL_LEN = 12, /* TotalEntries, ResumeHandle referent, return value */
  SE_RETURN_AT = 8,
  NDR_MAX_UNITS = 65535,
};

static const uint8_t SRVSVC_UUID[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                        0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
static const uint8_t NDR_SYNTAX[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                       0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

/* Administrative shares, compared exactly: a share named "ipc$" is kept. */
static const char *const SE_ADMIN[] = {"IPC$", "ADMIN$", "C$", "print$"};

static void d_u8(vhb_buf *b, unsigned v) {
  vhb_buf_byte(b, (int)(v & 0xFF));
}
static void d_u16(vhb_buf *b, unsigned v) {
  vhb_w16(b, v);
}
static void d_u32(vhb_buf *b, uint32_t v) {
  vhb_w32(b, v);
}

/* The common 16-byte header; frag_length is filled in once the PDU is whole. */
static void rpc_header(vhb_buf *b, unsigned ptype, unsigned callid) {
  d_u8(b, 5); /* rpc_vers */
  d_u8(b, 0); /* rpc_vers_minor */
  d_u8(b, ptype);
  d_u8(b, RPC_FIRST_LAST);
  d_u32(b, 0x00000010u); /* little-endian, ASCII, IEEE */
  d_u16(b, 0);           /* frag_length */
  d_u16(b, 0);           /* auth_length */
  d_u32(b, callid);
}

static void rpc_finish(vhb_buf *b) {
  if (b->oom || b->n < RPC_FRAG_LEN_AT + 2) return;
  b->p[RPC_FRAG_LEN_AT] = (char)(b->n & 0xFF);
  b->p[RPC_FRAG_LEN_AT + 1] = (char)((b->n >> 8) & 0xFF);
}

void srvsvc_build_bind(vhb_buf *b, unsigned callid) {
  rpc_header(b, RPC_PTYPE_BIND, callid);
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
  vhb_buf_put(b, NDR_SYNTAX, sizeof NDR_SYNTAX);
  d_u32(b, NDR_VERSION);
  rpc_finish(b);
}

void srvsvc_build_request(vhb_buf *b, unsigned callid) {
  rpc_header(b, RPC_PTYPE_REQUEST, callid);
  d_u32(b, RPC_ALLOC_HINT);
  d_u16(b, 0); /* p_cont_id */
  d_u16(b, RPC_OPNUM_SHARE_ENUM);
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
  rpc_finish(b);
}

/* ---- reading a pipe answer to its end ------------------------------------- */

/* Where the fragments in p[0..n) stand. Only the common header is read
 * here (a bind_nak is shorter than a response header); the join checks the
 * rest. */
enum { RW_WHOLE, RW_SHORT, RW_BAD };
static int rpc_walk(const unsigned char *p, size_t n) {
  vhb_rd rd = vhb_rd_make(p, n);
  for (int i = 0; i < VHB_RPC_MAX_FRAGS; i++) {
    const size_t at = rd.off;
    if (vhb_rd_left(&rd) < RPC_COMMON_LEN) return RW_SHORT;
    const unsigned vers = vhb_rd_u8(&rd);
    vhb_rd_skip(&rd, 2); /* rpc_vers_minor, PTYPE */
    const unsigned flags = vhb_rd_u8(&rd);
    vhb_rd_skip(&rd, 4); /* packed_drep */
    const unsigned flen = vhb_rd_u16(&rd);
    if (rd.bad || vers != 5 || flen < RPC_COMMON_LEN) return RW_BAD;
    if (!vhb_range_ok(at, flen, n)) return RW_SHORT;
    vhb_rd_seek(&rd, at + flen);
    if (flags & RPC_LAST_FRAG) return rd.off == n ? RW_WHOLE : RW_BAD;
  }
  return RW_BAD;
}

/* One READ_ANDX on the pipe; its data is appended to rep and its header
 * left in *r. The byte count (0 when the pipe is empty) or a negative code. */
static int pipe_read(vhb_sess *s, unsigned tid, unsigned fid, vhb_buf *rep, vhb_reply *r) {
  static const char what[] = "READ \\PIPE\\";
  const unsigned chunk = vhb_read_chunk(s, PR_WANT);
  vhb_msg m{};
  read_request(&m, fid, 0, chunk); /* a pipe has no offset */
  int rc = vhb_exchange(s, &m, tid, 1, r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;
  if (r->status == VHB_ST_END_OF_FILE) return 0;
  /* BUFFER_OVERFLOW: this part of the message, and more to read. */
  if (r->status != 0 && r->status != VHB_ST_BUFFER_OVERFLOW) return vhb_status_fail(s, r, what);
  vhb_read_res rd{};
  rc = read_reply(r, chunk, what, "the pipe data", &rd);
  if (rc != 0) return rc;
  if (rd.n) vhb_buf_put(rep, rd.data, rd.n);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return (int)rd.n;
}

/* Reads on after the first part of a pipe answer (rep from `start`) until
 * its DCE/RPC response is whole. A server holds more either as the rest of
 * one message (BUFFER_OVERFLOW, *over holds that reply) or as further
 * fragments, each a message of its own: both are read with READ_ANDX. */
static int pipe_rest(vhb_sess *s, unsigned tid, unsigned fid, vhb_buf *rep, size_t start,
                     const vhb_reply *over) {
  vhb_reply r{};
  int more = over != nullptr;
  const char *said = "TRANS \\PIPE\\";
  for (int reads = 0;; reads++) {
    if (rep->n - start > VHB_PIPE_MAX_ANSWER)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the pipe answer exceeds %u bytes",
                      (unsigned)VHB_PIPE_MAX_ANSWER);
    const int st =
        rpc_walk(reinterpret_cast<const unsigned char *>(rep->p) + start, rep->n - start);
    /* A whole response with more in the pipe: what follows would answer
     * the next request. */
    if (st == RW_WHOLE && more) return vhb_status_fail(s, over ? over : &r, said);
    /* Without a fragment stream to follow, only the status tells the end;
     * the join names what is wrong with the bytes. */
    if (!more && st != RW_SHORT) return 0;
    if (reads >= VHB_PIPE_MAX_READS)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "the pipe answer takes more than %d reads",
                      (int)VHB_PIPE_MAX_READS);
    const int got = pipe_read(s, tid, fid, rep, &r);
    if (got < 0) return got;
    if (got == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "the pipe ended inside the RPC response");
    more = r.status == VHB_ST_BUFFER_OVERFLOW;
    over = nullptr;
    said = "READ \\PIPE\\";
  }
}

int trans_ipc_pipe(vhb_sess *s, unsigned tid, unsigned fid, const unsigned char *data, size_t dlen,
                   vhb_buf *rep) {
  if (!rep || (dlen && !data) || dlen > VHB_MAX_BYTES_LEN)
    return vhb_fail(VHSMB1C_E_ARG, "bad pipe message");
  const uint16_t setup[2] = {TP_TRANSACT_NM_PIPE, (uint16_t)fid};
  vhb_trans_req t{};
  t.cmd = VHB_CMD_TRANSACTION;
  t.setup = setup;
  t.n_setup = 2;
  t.name = "\\PIPE\\";
  t.unicode = vhb_sess_unicode(s);
  t.data = data;
  t.dn = dlen;
  t.max_params = TP_MAX_PARAMS;
  t.max_data = TP_MAX_DATA;
  t.timeout_ms = (uint32_t)s->timeout_ms;
  vhb_msg m{};
  vhb_reply r{};
  int rc = trans_request(&m, &t) != 0 ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
                                      : vhb_exchange(s, &m, tid, 1, &r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;

  /* BUFFER_OVERFLOW: the data is the first part of the pipe's answer. */
  const int more = r.status == VHB_ST_BUFFER_OVERFLOW;
  if (r.status != 0 && !more) return vhb_status_fail(s, &r, "TRANS \\PIPE\\");
  vhb_trans_res tr{};
  static const vhb_trans_need need = {"TRANS", "the pipe data", 0, "the pipe answered no data"};
  rc = trans_reply(&r, &need, &tr);
  if (rc != 0) return rc;
  const size_t start = rep->n;
  vhb_buf_put(rep, tr.data.p, tr.dcount);
  if (rep->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  return pipe_rest(s, tid, fid, rep, start, more ? &r : nullptr);
}

/* ---- joining the fragments of a response ----------------------------------- */

int srvsvc_rpc_join(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out) {
  if (!out || (n && !p)) return vhb_fail(VHSMB1C_E_ARG, "bad RPC response arguments");
  if (n > VHB_PIPE_MAX_ANSWER)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "the RPC response exceeds %u bytes",
                    (unsigned)VHB_PIPE_MAX_ANSWER);
  vhb_rd rd = vhb_rd_make(p, n);
  unsigned ptype0 = 0;
  for (unsigned i = 0;; i++) {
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
    vhb_rd_skip(&rd, RPC_PDU_HDR_LEN - RPC_COMMON_LEN);
    if (rd.bad)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u is shorter than its header", i + 1);
    if (vers != 5 || minor != 0)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u is not DCE/RPC 5.0", i + 1);
    /* Only little-endian integers are read here. */
    if ((drep & 0xF0) != RPC_DREP_LE)
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u is not little-endian", i + 1);
    if (flen < RPC_PDU_HDR_LEN)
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
      if (!(flags & RPC_FIRST_FRAG))
        return vhb_fail(VHSMB1C_E_PROTOCOL, "the first RPC fragment is not marked first");
      ptype0 = ptype;
      /* The first header stands for the whole response. */
      vhb_buf_put(out, p, RPC_PDU_HDR_LEN);
    } else if ((flags & RPC_FIRST_FRAG) || ptype != ptype0) {
      return vhb_fail(VHSMB1C_E_PROTOCOL, "RPC fragment %u starts another PDU", i + 1);
    }
    const uint8_t *stub = vhb_rd_bytes(&rd, flen - RPC_PDU_HDR_LEN);
    if (stub && flen > RPC_PDU_HDR_LEN) vhb_buf_put(out, stub, flen - RPC_PDU_HDR_LEN);
    if (out->oom) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    if (flags & RPC_LAST_FRAG) {
      if (vhb_rd_left(&rd) != 0)
        return vhb_fail(VHSMB1C_E_PROTOCOL, "%zu bytes follow the last RPC fragment",
                        vhb_rd_left(&rd));
      return 0;
    }
  }
}

/* ---- the NetrShareEnum response -------------------------------------------- */

/* One NDR conformant varying string at *pos, converted to UTF-8 into out
 * (cap bytes, cut on a character boundary); *pos moves to the next 4-byte
 * boundary after it. 0, -1 for a malformed string, or VHSMB1C_E_NOMEM. */
static int ndr_str(const unsigned char *p, size_t n, size_t *pos, char *out, size_t cap) {
  vhb_rd rd = vhb_rd_make(p, n);
  vhb_rd_seek(&rd, *pos);
  vhb_rd_u32(&rd); /* MaxCount */
  vhb_rd_u32(&rd); /* Offset */
  const uint32_t actual = vhb_rd_u32(&rd);
  if (rd.bad || actual > NDR_MAX_UNITS) return -1;
  const uint8_t *units = vhb_rd_bytes(&rd, 2u * actual);
  if (rd.bad) return -1;
  out[0] = '\0';
  if (actual > 1) {
    /* Every unit gives at most 3 UTF-8 bytes (a pair gives 4 for 2). */
    const size_t room = 3u * (actual - 1) + 1;
    char *tmp = static_cast<char *>(malloc(room));
    if (!tmp) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    const int len = vhb_utf16_to_utf8(units, 2u * (actual - 1), tmp, room);
    if (len < 0) {
      free(tmp);
      return -1;
    }
    size_t k = (size_t)len;
    if (k >= cap) {
      k = cap - 1;
      while (k > 0 && ((unsigned char)tmp[k] & 0xC0) == 0x80) k--;
    }
    memcpy(out, tmp, k);
    out[k] = '\0';
    free(tmp);
  }
  size_t next = rd.off;
  next += (4 - (next & 3)) & 3;
  *pos = next;
  return 0;
}

/* shi1_type: the share kind in the low bits, flags in the top two. */
enum : uint32_t { SE_TYPE_AT = 4, SE_TYPE_MASK = 0x0FFFFFFFu, SE_TYPE_DISKTREE = 0 };

static int se_admin(const char *name) {
  for (const char *a : SE_ADMIN)
    if (strcmp(name, a) == 0) return 1;
  return 0;
}

int srvsvc_parse_enum(vhb_sess *s, const unsigned char *p, size_t n) {
  if (!p || n < SE_NO_ARRAY_END) return -1;
  if (vhb_r32(p + SE_LEVEL) != 1 || vhb_r32(p + SE_LEVEL + 4) != 1) return -1;
  size_t pos = SE_NO_ARRAY_END;
  if (vhb_r32(p + SE_BUFFER_REF) != 0) {
    if (n < SE_ENTRY0) return -1;
    const uint32_t count = vhb_r32(p + SE_ENTRIES);
    /* The conformant array says how many entries it holds; a count that
     * disagrees with EntriesRead leaves the layout undefined. */
    if (vhb_r32(p + SE_ARRAY_MAX) != count) return -1;
    pos = SE_ENTRY0;
    if (count) {
      if (!vhb_range_ok(SE_ENTRY0, (size_t)count * SE_ENTRY_LEN, n)) return -1;
      for (uint32_t i = 0; i < count; i++) {
        const unsigned char *e = p + SE_ENTRY0 + (size_t)i * SE_ENTRY_LEN;
        if (vhb_r32(e) == 0 || vhb_r32(e + 8) == 0) return -1;
      }
      pos = SE_ENTRY0 + (size_t)count * SE_ENTRY_LEN;
      /* Names are staged so that a malformed string keeps none of them. */
      const int room = VHB_MAX_SHARES - (s->n_shares > 0 ? s->n_shares : 0);
      char(*staged)[VHB_SHARE_CAP] = static_cast<char(*)[VHB_SHARE_CAP]>(
          malloc((size_t)(room > 0 ? room : 1) * VHB_SHARE_CAP));
      if (!staged) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
      int kept = 0;
      char name[VHB_SHARE_CAP], remark[VHB_SHARE_CAP];
      for (uint32_t i = 0; i < count; i++) {
        int rc = ndr_str(p, n, &pos, name, sizeof name);
        if (rc == 0) rc = ndr_str(p, n, &pos, remark, sizeof remark);
        if (rc != 0) {
          free(staged);
          return rc;
        }
        /* Only disk trees can be browsed; printer, device and IPC shares
         * are left out (the high bits are the SPECIAL and TEMPORARY flags). */
        const uint32_t type = vhb_r32(p + SE_ENTRY0 + (size_t)i * SE_ENTRY_LEN + SE_TYPE_AT);
        if ((type & SE_TYPE_MASK) != SE_TYPE_DISKTREE) continue;
        if (se_admin(name) || kept >= room) continue;
        memcpy(staged[kept++], name, sizeof name);
      }
      for (int i = 0; i < kept; i++)
        memcpy(s->share_names[s->n_shares++], staged[i], VHB_SHARE_CAP);
      free(staged);
    }
  }
  if (!vhb_range_ok(pos, SE_TAIL_LEN, n)) return -1;
  return vhb_r32(p + pos + SE_RETURN_AT) == 0 ? 0 : -1;
}

int vhb_srvsvc_share_enum(vhb_sess *s) {
  s->n_shares = 0;
  unsigned tid = 0;
  int rc = vhb_tree_find_or_connect(s, "IPC$", &tid);
  if (rc != 0) return rc;
  unsigned fid = 0;
  rc = vhb_create_file(s, tid, "\\srvsvc", VHB_OPEN_PIPE, &fid, nullptr, nullptr, "OPEN srvsvc");
  if (rc != 0) return rc;

  vhb_buf pdu{}, ans{};
  /* The bind's answer (normally a bind_ack) is not read: a refused bind
   * shows in the answer to the request. */
  srvsvc_build_bind(&pdu, 1);
  rc = pdu.oom ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
               : trans_ipc_pipe(s, tid, fid, reinterpret_cast<const unsigned char *>(pdu.p), pdu.n,
                                &ans);
  vhb_buf_free(&pdu);
  vhb_buf_free(&ans);
  if (rc == 0) {
    srvsvc_build_request(&pdu, 2);
    rc = pdu.oom ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
                 : trans_ipc_pipe(s, tid, fid, reinterpret_cast<const unsigned char *>(pdu.p),
                                  pdu.n, &ans);
    vhb_buf_free(&pdu);
  }
  vhb_buf whole{};
  if (rc == 0)
    rc = srvsvc_rpc_join(reinterpret_cast<const unsigned char *>(ans.p), ans.n, 2, &whole);
  vhb_buf_free(&ans);
  int parsed = 0;
  if (rc == 0)
    parsed = srvsvc_parse_enum(s, reinterpret_cast<const unsigned char *>(whole.p), whole.n);
  vhb_buf_free(&whole);

  {
    /* The pipe is always closed; its result must not replace a failure's. */
    vhb_fail_keep failure(s);
    failure.keep(rc);
    vhb_do_close(s, tid, fid);
  }
  if (rc != 0) return rc;
  if (parsed != 0)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "srvsvc reply is not a level-1 NetShareEnumAll");
  return 0;
}
