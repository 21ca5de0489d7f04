/* Share enumeration the way Windows clients do it over SMB1: the srvsvc pipe
 * of IPC$, a DCE/RPC bind, then NetrShareEnum at level 1; the disk share
 * names of the answer go into the session's share table, the four
 * administrative names left out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_sess/sess_internal.h"
#include "vhb_util/vhb_util.h"

/* DCE/RPC request and response headers: 24 bytes. */
enum { RPC_PDU_HDR_LEN = 24 };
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

/* Administrative shares, compared exactly: a share named "ipc$" is kept. */
static const char *const SE_ADMIN[] = {"IPC$", "ADMIN$", "C$", "print$"};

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
