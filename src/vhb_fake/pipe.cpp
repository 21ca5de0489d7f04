/* The srvsvc pipe of the fake server's IPC$: TRANSACTION (TransactNmPipe)
 * carries one DCE/RPC PDU each way, or WRITE_ANDX puts one into the pipe and
 * READ_ANDX takes the answer out; the pipe answers a bind with a bind
 * acknowledgement and NetShareEnumAll (level 1) with IPC$ and every disk
 * share of the tree; other operations get a fault. */
#include <string.h>

#include "fake_internal.h"
#include "vhb_wire/vhb_wire.h"

enum {
  TP_REPLY_WORDS = 10,
  /* Reply: words, ByteCount, one pad byte, then the PDU. */
  TP_DATA_OFFSET = VHB_HDR_WORDS + 2 * TP_REPLY_WORDS + 2 + 1,
  TP_MIN_PDU = 16,
  TP_WRITE_MIN_WORDS = 12,
  TP_WRITE_WORDS = 6,
  TP_MAX_PDU = 16384,
};

/* DCE/RPC. */
enum {
  RPC_MAX_FRAG = 4280,
  RPC_ASSOC_GROUP = 0x53F0,
  RPC_MAX_DISK_SHARES = 256,
  SHARE_TYPE_DISK = 0,
  SHARE_TYPE_IPC = 3,
  NDR_NAME_UNITS = 2 * (VHB_FAKE_SHARE_NAME_MAX + 1),
};
enum : uint32_t {
  RPC_NCA_OP_RNG_ERROR = 0x1C010003u,
  NDR_CONTAINER_REF = 0x00020000u,
  NDR_ARRAY_REF = 0x00020004u,
  NDR_FIRST_STRING_REF = 0x00020008u,
};

static const char RPC_SEC_ADDR[] = "\\PIPE\\srvsvc";
/* Transfer syntax NDR 2.0: 8a885d04-1ceb-11c9-9fe8-08002b104860. */
static const char SE_IPC_REMARK[] = "IPC share";
static const char SE_DISK_REMARK[] = "read-only share";

static void rpc_align4(vhb_buf *b, size_t start) {
  while (!b->oom && ((b->n - start) & 3)) vhb_buf_byte(b, 0);
}

/* A conformant varying string of a UTF-8 name: counts include the zero
 * unit; padded to 4 bytes. A name that does not convert goes out empty. */
static void ndr_string(vhb_buf *b, size_t start, const char *s) {
  uint8_t u16[2 * NDR_NAME_UNITS];
  size_t un = 0;
  if (vhb_utf8_to_utf16le(s, u16, sizeof u16 - 2, &un) != 0) un = 0;
  const uint32_t units = (uint32_t)(un / 2 + 1);
  vhb_w32(b, units); /* MaxCount */
  vhb_w32(b, 0);     /* Offset */
  vhb_w32(b, units); /* ActualCount */
  vhb_buf_put(b, u16, un);
  vhb_w16(b, 0);
  rpc_align4(b, start);
}

/* The NetShareEnumAll level-1 stub: IPC$ first, then the disk shares. */
static void srvsvc_share_enum(vhb_buf *b, size_t start) {
  const int disks = g_fake.nsh < RPC_MAX_DISK_SHARES ? g_fake.nsh : RPC_MAX_DISK_SHARES;
  const uint32_t n = (uint32_t)disks + 1;
  vhb_w32(b, 1); /* Level */
  vhb_w32(b, 1); /* union switch */
  vhb_w32(b, NDR_CONTAINER_REF);
  vhb_w32(b, n); /* EntriesRead */
  vhb_w32(b, NDR_ARRAY_REF);
  vhb_w32(b, n); /* MaxCount */
  for (uint32_t i = 0; i < n; i++) {
    vhb_w32(b, NDR_FIRST_STRING_REF + 12 * i);
    vhb_w32(b, i == 0 ? SHARE_TYPE_IPC : SHARE_TYPE_DISK);
    vhb_w32(b, NDR_FIRST_STRING_REF + 12 * i + 4);
  }
  for (uint32_t i = 0; i < n; i++) {
    const char *name = i == 0 ? VHB_IPC_SHARE : g_fake.sh[i - 1].name;
    ndr_string(b, start, name);
    ndr_string(b, start, strcmp(name, VHB_IPC_SHARE) == 0 ? SE_IPC_REMARK : SE_DISK_REMARK);
  }
  vhb_w32(b, n); /* TotalEntries */
  vhb_w32(b, 0); /* ResumeHandle: none */
  vhb_w32(b, 0); /* WERR_OK */
}

static void srvsvc_bind_ack(vhb_buf *b, uint32_t call_id) {
  const size_t start = b->n;
  const size_t flen_at = vhb_rpc_header(b, VHB_RPC_PTYPE_BIND_ACK, call_id);
  vhb_w16(b, RPC_MAX_FRAG); /* max_xmit_frag */
  vhb_w16(b, RPC_MAX_FRAG); /* max_recv_frag */
  vhb_w32(b, RPC_ASSOC_GROUP);
  vhb_w16(b, sizeof RPC_SEC_ADDR);
  vhb_buf_put(b, RPC_SEC_ADDR, sizeof RPC_SEC_ADDR);
  rpc_align4(b, start);
  vhb_buf_byte(b, 1); /* n_results */
  vhb_buf_byte(b, 0);
  vhb_w16(b, 0);
  vhb_w16(b, 0); /* result: acceptance */
  vhb_w16(b, 0); /* reason */
  vhb_buf_put(b, VHB_RPC_NDR_SYNTAX, sizeof VHB_RPC_NDR_SYNTAX);
  vhb_w32(b, 2); /* NDR version */
  vhb_rpc_finish(b, start, flen_at);
}

void vhb_fake_srvsvc(const uint8_t *in, size_t n, vhb_buf *out) {
  const vhb_rd pdu = vhb_rd_make(in, n);
  vhb_rd h = vhb_rd_sub(&pdu, 0, VHB_RPC_COMMON_LEN);
  vhb_rd_skip(&h, 2);
  const unsigned ptype = vhb_rd_u8(&h);
  vhb_rd_seek(&h, VHB_RPC_CALL_ID_AT);
  const uint32_t call_id = vhb_rd_u32(&h);
  if (h.bad) return;
  if (ptype == VHB_RPC_PTYPE_BIND) return srvsvc_bind_ack(out, call_id);
  if (ptype != VHB_RPC_PTYPE_REQUEST) return;
  vhb_rd op = vhb_rd_sub(&pdu, VHB_RPC_OPNUM_AT, 2);
  const unsigned opnum = vhb_rd_u16(&op);
  if (op.bad) return;
  const size_t start = out->n;
  size_t flen_at;
  if (opnum == VHB_RPC_OPNUM_SHARE_ENUM) {
    /* The stub of the request (server name, level, resume handle) is not
     * needed: the answer is always the whole level-1 list. */
    flen_at = vhb_rpc_header(out, VHB_RPC_PTYPE_RESPONSE, call_id);
    vhb_buf stub{};
    srvsvc_share_enum(&stub, 0);
    vhb_w32(out, (uint32_t)stub.n); /* alloc_hint */
    vhb_w16(out, 0);                /* context id */
    vhb_buf_byte(out, 0);           /* cancel count */
    vhb_buf_byte(out, 0);
    vhb_buf_put(out, stub.p, stub.n);
    if (stub.oom) out->oom = 1;
    vhb_buf_free(&stub);
  } else {
    flen_at = vhb_rpc_header(out, VHB_RPC_PTYPE_FAULT, call_id);
    vhb_w32(out, 0); /* alloc_hint */
    vhb_w16(out, 0); /* context id */
    vhb_buf_byte(out, 0);
    vhb_buf_byte(out, 0);
    vhb_w32(out, RPC_NCA_OP_RNG_ERROR);
    vhb_w32(out, 0);
  }
  vhb_rpc_finish(out, start, flen_at);
}

void vhb_fake_trans(const vhb_freq *q, vhb_frep *r) {
  r->status = VHB_ST_OBJECT_NAME_NOT_FOUND;
  if (!q->c->have_session) {
    vhb_trace("[trans-out] no session\n");
    return;
  }
  vhb_trans_req_view t;
  if (vhb_trans_req_read(vhb_fake_words(q), &t) != 0) {
    vhb_trace("[trans-out] bad words\n");
    return;
  }
  const unsigned max_data = t.max_data, pcount = t.pcount, poff = t.poff, dcount = t.dcount,
                 doff = t.doff, setup_count = t.setup_count;
  const unsigned setup0 = t.setup[0];
  const unsigned fid = t.setup[1];
  vhb_trace("[trans-out] setup_count=%u sw=0x%04x\n", setup_count, setup0);
  if (setup_count != 0 && setup0 != VHB_TRANS_TRANSACT_NM_PIPE) return;
  vhb_trace("[trans] wc14: pcnt=%u poff=%u dcnt=%u doff=%u setup=%u\n", pcount, poff, dcount, doff,
            setup_count);

  /* The PDU is the data block, or the parameter block when there is no data. */
  const vhb_rd whole = vhb_rd_make(q->p, q->n);
  const int ipc = q->tid == VHB_FAKE_IPC_TID;
  vhb_rd in{};
  int pp = 0;
  if (dcount) {
    in = vhb_rd_sub(&whole, doff, dcount);
    if (!doff) in.bad = 1;
    vhb_trace("[trans] dcnt=%u doff=%u tid=%u ipc=%u pp=%d\n", dcount, doff, q->tid, ipc, pp);
  } else if (pcount && poff) {
    in = vhb_rd_sub(&whole, poff, pcount);
    pp = 1;
  } else {
    in.bad = 1;
  }
  vhb_trace("[trans] tid=%u ipc=%u pp=%d dcnt=%u\n", q->tid, ipc, pp, dcount);
  const size_t len = in.bad ? 0 : in.n;
  if (len < TP_MIN_PDU || len > TP_MAX_PDU) {
    vhb_trace("[trans-out] no data dcnt=%u pp=%d\n", dcount, pp);
    return;
  }
  if (!ipc) {
    vhb_trace("[trans-out] tid=%u not IPC\n", q->tid);
    return;
  }
  /* TransactNmPipe names the pipe it goes through: one this connection
   * opened. */
  vhb_fhandle *h = vhb_fake_handle_by_fid(q->c, fid);
  if (setup_count != 0 && (!h || !h->is_pipe)) {
    r->status = VHB_ST_INVALID_HANDLE;
    return;
  }
  vhb_buf pdu{};
  vhb_fake_srvsvc(vhb_rd_bytes(&in, len), len, &pdu);
  if (pdu.n == 0 || pdu.n > 0xFFFF) {
    vhb_buf_free(&pdu);
    return;
  }
  /* An answer larger than the client takes comes as its first MaxDataCount
   * bytes with BUFFER_OVERFLOW; the rest stays in the pipe for READ_ANDX. */
  size_t n = pdu.n;
  r->status = VHB_ST_SUCCESS;
  if (h && h->is_pipe && max_data && n > max_data) {
    n = max_data;
    vhb_buf_free(&h->pipe_out);
    vhb_buf_put(&h->pipe_out, pdu.p + n, pdu.n - n);
    h->pipe_at = 0;
    r->status = VHB_ST_BUFFER_OVERFLOW;
  }
  vhb_buf *b = &r->body;
  vhb_buf_byte(b, TP_REPLY_WORDS);
  vhb_w16(b, 0);               /* TotalParameterCount */
  vhb_w16(b, (unsigned)n);     /* TotalDataCount */
  vhb_w16(b, 0);               /* Reserved */
  vhb_w16(b, 0);               /* ParameterCount */
  vhb_w16(b, TP_DATA_OFFSET);  /* ParameterOffset: where an empty block stands */
  vhb_w16(b, 0);               /* ParameterDisplacement */
  vhb_w16(b, (unsigned)n);     /* DataCount */
  vhb_w16(b, TP_DATA_OFFSET);  /* DataOffset */
  vhb_w16(b, 0);               /* DataDisplacement */
  vhb_buf_byte(b, 0);          /* SetupCount */
  vhb_buf_byte(b, 0);          /* Reserved */
  vhb_w16(b, (unsigned)n + 1); /* ByteCount */
  vhb_buf_byte(b, 0);          /* pad */
  vhb_buf_put(b, pdu.p, n);
  if (pdu.oom) b->oom = 1;
  vhb_buf_free(&pdu);
}

/* ---- the pipe as a file ---------------------------------------------------- */

void vhb_fake_pipe_read(vhb_fhandle *h, unsigned max_count, vhb_frep *r) {
  const size_t left = h->pipe_out.n - h->pipe_at;
  const size_t count = left < max_count ? left : max_count;
  vhb_fake_read_head(&r->body, count);
  vhb_buf_put(&r->body, h->pipe_out.p + h->pipe_at, count);
  h->pipe_at += count;
  /* A message read in parts: BUFFER_OVERFLOW says more of it follows. */
  r->status = count < left ? VHB_ST_BUFFER_OVERFLOW : VHB_ST_SUCCESS;
  if (h->pipe_at == h->pipe_out.n) {
    vhb_buf_free(&h->pipe_out);
    h->pipe_at = 0;
  }
}

/* WRITE_ANDX: only the pipe takes writes (the tree is read-only). A request
 * PDU written to it is answered into the pipe at once. */
void vhb_fake_write(const vhb_freq *q, vhb_frep *r) {
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_skip(&rd, 4); /* AndX block */
  const unsigned fid = vhb_rd_u16(&rd);
  vhb_rd_skip(&rd, 4 + 4 + 2 + 2); /* Offset, Timeout, WriteMode, Remaining */
  const unsigned len_high = vhb_rd_u16(&rd);
  const unsigned len = vhb_rd_u16(&rd);
  const unsigned off = vhb_rd_u16(&rd);
  vhb_fhandle *h = vhb_fake_handle_by_fid(q->c, fid);
  if (rd.bad || q->wc < TP_WRITE_MIN_WORDS) {
    r->status = VHB_ST_INVALID_PARAMETER;
    return;
  }
  /* A file's handle never comes here: dispatch refuses writes to files. */
  if (!h || !h->is_pipe) {
    r->status = VHB_ST_INVALID_HANDLE;
    return;
  }
  const vhb_rd whole = vhb_rd_make(q->p, q->n);
  vhb_rd in = vhb_rd_sub(&whole, off, len);
  if (in.bad || off == 0 || len_high != 0 || len < TP_MIN_PDU || len > TP_MAX_PDU) {
    r->status = VHB_ST_INVALID_PARAMETER;
    return;
  }
  vhb_buf_free(&h->pipe_out);
  h->pipe_at = 0;
  vhb_fake_srvsvc(vhb_rd_bytes(&in, len), len, &h->pipe_out);
  if (h->pipe_out.oom) {
    vhb_buf_free(&h->pipe_out);
    r->body.oom = 1;
    return;
  }
  vhb_buf *b = &r->body;
  vhb_buf_byte(b, TP_WRITE_WORDS);
  vhb_andx_none_put(b);
  vhb_w16(b, len); /* Count */
  vhb_w16(b, 0);   /* Available */
  vhb_w16(b, 0);   /* CountHigh */
  vhb_w16(b, 0);   /* Reserved */
  vhb_w16(b, 0);   /* ByteCount */
  r->status = VHB_ST_SUCCESS;
}
