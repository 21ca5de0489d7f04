/* Share enumeration the way Windows clients do it over SMB1: the srvsvc pipe
 * of IPC$, a DCE/RPC bind, then NetrShareEnum at level 1; the disk share
 * names of the answer go into the session's share table, the four
 * administrative names left out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* NetrShareEnum response, read in order from SE_LEVEL (the 24-byte header
 * before it was checked by the join): Level, union switch, container
 * referent, EntriesRead, Buffer referent; when the Buffer is there the
 * array's count, the entries and two strings per entry; then TotalEntries,
 * the ResumeHandle referent, the handle itself when the referent is not
 * null, and the return value. */
enum {
  SE_LEVEL = 24,
  SE_ENTRY_LEN = 12, /* shi1_netname referent, shi1_type, shi1_remark referent */
  NDR_MAX_UNITS = 65535,
};
/* shi1_type: the share kind in the low bits, flags in the top two. */
enum : uint32_t { SE_TYPE_MASK = 0x0FFFFFFFu, SE_TYPE_DISKTREE = 0 };

/* Administrative shares, compared exactly: a share named "ipc$" is kept. */
static const char *const SE_ADMIN[] = {VHB_IPC_SHARE, "ADMIN$", "C$", "print$"};

/* ---- the NetrShareEnum response -------------------------------------------- */

/* One NDR conformant varying string at rd's position, converted to UTF-8
 * into out (cap bytes, cut on a character boundary); rd moves past its units
 * and then to the next 4-byte boundary of the PDU (a pad that is missing
 * shows as `bad` at the next read). 0, -1 for a malformed string, or
 * VHSMB1C_E_NOMEM. */
static int ndr_str(vhb_rd *rd, char *out, size_t cap) {
  vhb_rd_u32(rd); /* MaxCount */
  vhb_rd_u32(rd); /* Offset */
  const uint32_t actual = vhb_rd_u32(rd);
  if (rd->bad || actual > NDR_MAX_UNITS) return -1;
  const uint8_t *units = vhb_rd_bytes(rd, 2u * actual);
  if (rd->bad) return -1;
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
  vhb_rd_skip(rd, (4 - (rd->off & 3)) & 3);
  return 0;
}

/* The next SHARE_INFO_1 of the array as a reader of its own. */
static vhb_rd se_entry(vhb_rd *array) {
  const vhb_rd e = vhb_rd_sub(array, array->off, SE_ENTRY_LEN);
  vhb_rd_skip(array, SE_ENTRY_LEN);
  return e;
}

/* The entries of the array and their strings into out; the array's count
 * is already known to fit. 0, -1 or VHSMB1C_E_NOMEM; out is left empty
 * unless every string was read, or, for a prefix, holds the entries read
 * before the first string that is not there. */
static int se_entries(vhb_rd *rd, uint32_t count, vhb_share_list *out, int prefix) {
  const vhb_rd array = *rd;
  for (uint32_t i = 0; i < count; i++) {
    vhb_rd e = se_entry(rd);
    const uint32_t name_ref = vhb_rd_u32(&e);
    vhb_rd_u32(&e); /* shi1_type */
    const uint32_t remark_ref = vhb_rd_u32(&e);
    if (e.bad || name_ref == 0 || remark_ref == 0) return -1;
  }
  /* The strings follow the array, two per entry in its order. */
  vhb_rd types = array;
  for (uint32_t i = 0; i < count; i++) {
    vhb_rd e = se_entry(&types);
    vhb_rd_u32(&e);
    vhb_share_info info{};
    info.type = vhb_rd_u32(&e);
    int rc = ndr_str(rd, info.name, sizeof info.name);
    if (rc == 0) rc = ndr_str(rd, info.remark, sizeof info.remark);
    if (rc == -1 && prefix) return 0;
    if (rc == 0 && vhb_vec_push(&out->v, info) != 0)
      rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
    if (rc != 0) {
      out->v.n = 0;
      return rc;
    }
  }
  return 0;
}

/* The response's head and array, then the entries (all of them, or for a
 * prefix as many as are there); *rd stands after the last string read. */
static int se_head_entries(vhb_rd *rd, vhb_share_list *out, int prefix) {
  vhb_rd_seek(rd, SE_LEVEL);
  const uint32_t level = vhb_rd_u32(rd);
  const uint32_t sw = vhb_rd_u32(rd);
  vhb_rd_u32(rd); /* the container's referent */
  const uint32_t count = vhb_rd_u32(rd);
  const uint32_t buffer_ref = vhb_rd_u32(rd);
  if (rd->bad || level != 1 || sw != 1) return -1;
  if (buffer_ref == 0) return 0;
  /* The conformant array says how many entries it holds; a count that
   * disagrees with EntriesRead leaves the layout undefined. */
  if (vhb_rd_u32(rd) != count || rd->bad) return -1;
  if (!vhb_count_fits<size_t>(count, SE_ENTRY_LEN, vhb_rd_left(rd))) return -1;
  return se_entries(rd, count, out, prefix);
}

int vhb_share_enum_prefix(const uint8_t *p, size_t n, vhb_share_list *out) {
  out->v.n = 0;
  vhb_rd rd = vhb_rd_make(p, n);
  return se_head_entries(&rd, out, 1);
}

int vhb_share_enum_reply(const uint8_t *p, size_t n, vhb_share_list *out) {
  out->v.n = 0;
  vhb_rd rd = vhb_rd_make(p, n);
  const int rc = se_head_entries(&rd, out, 0);
  if (rc != 0) return rc;
  vhb_rd_u32(&rd); /* TotalEntries */
  /* A unique pointer: its value follows only when the referent is not null
   * (impacket sends one, Samba a null referent). */
  if (vhb_rd_u32(&rd) != 0) vhb_rd_u32(&rd);
  const uint32_t ret = vhb_rd_u32(&rd);
  return !rd.bad && ret == 0 ? 0 : -1;
}

void vhb_share_list_free(vhb_share_list *l) {
  vhb_vec_free(&l->v);
}

static int se_admin(const char *name) {
  for (const char *a : SE_ADMIN)
    if (strcmp(name, a) == 0) return 1;
  return 0;
}

int vhb_srvsvc_keeps(const vhb_share_info *e) {
  /* Only disk trees can be browsed; printer, device and IPC shares are
   * left out (the high bits are the SPECIAL and TEMPORARY flags). So is a
   * name that is empty or holds a separator: every call taking a share
   * splits its path at the first separator, so such a name would reach the
   * server's top level again (listed without end by a walker) or a folder
   * of another share. */
  return (e->type & SE_TYPE_MASK) == SE_TYPE_DISKTREE && !se_admin(e->name) && e->name[0] &&
         !strpbrk(e->name, "/\\");
}

void vhb_srvsvc_keep_shares(vhb_sess *s, const vhb_share_list *l) {
  if (s->n_shares < 0) s->n_shares = 0;
  for (size_t i = 0; i < l->v.n; i++) {
    const vhb_share_info *e = &l->v.p[i];
    if (!vhb_srvsvc_keeps(e)) continue;
    if (s->n_shares >= VHB_MAX_SHARES) {
      s->shares_cut = 1;
      break;
    }
    const int k = s->n_shares++;
    memcpy(s->share_names[k], e->name, VHB_SHARE_CAP);
    memcpy(s->share_remarks[k], e->remark, VHB_SHARE_CAP);
    s->share_types[k] = e->type;
  }
}

/* NetrShareEnum's call id: the bind is call 1. */
enum { SE_CALL = 2 };

/* The entries at the start of an answer not read to its end (fragments
 * that are all there, strings that are); 0 or a negative code. */
static int se_prefix_list(const unsigned char *p, size_t n, vhb_share_list *l) {
  vhb_buf whole{};
  int rc = vhb_srvsvc_rpc_join_prefix(p, n, SE_CALL, &whole);
  if (rc == 0)
    rc = vhb_share_enum_prefix(reinterpret_cast<const uint8_t *>(whole.p), whole.n, l) ==
                 VHSMB1C_E_NOMEM
             ? VHSMB1C_E_NOMEM
             : 0;
  vhb_buf_free(&whole);
  return rc;
}

/* The pipe's question: does the start of the answer already hold more disk
 * shares than the table keeps? Then the rest is not read. A start that
 * does not decode says no; the whole answer names what is wrong. */
static int se_enough(const unsigned char *p, size_t n, void *ud) {
  (void)ud;
  vhb_share_list l{};
  int kept = 0;
  if (se_prefix_list(p, n, &l) == 0)
    for (size_t i = 0; i < l.v.n && kept <= VHB_MAX_SHARES; i++)
      kept += vhb_srvsvc_keeps(&l.v.p[i]);
  vhb_share_list_free(&l);
  return kept > VHB_MAX_SHARES;
}

int vhb_srvsvc_share_enum(vhb_sess *s) {
  s->n_shares = 0;
  s->shares_cut = 0;
  unsigned tid = 0;
  int rc = vhb_tree_find_or_connect(s, VHB_IPC_SHARE, &tid);
  if (rc != 0) return rc;
  unsigned fid = 0;
  rc = vhb_create_file(s, tid, "\\srvsvc", VHB_OPEN_PIPE, &fid, nullptr, nullptr, "OPEN srvsvc");
  if (rc != 0) return rc;

  vhb_buf pdu{}, ans{};
  /* The bind's answer (normally a bind_ack) is not read: a refused bind
   * shows in the answer to the request. */
  vhb_srvsvc_build_bind(&pdu, 1);
  rc = pdu.oom ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
               : vhb_trans_ipc_pipe(s, tid, fid, reinterpret_cast<const unsigned char *>(pdu.p),
                                    pdu.n, &ans);
  vhb_buf_free(&pdu);
  vhb_buf_free(&ans);
  if (rc == 0) {
    vhb_srvsvc_build_request(&pdu, SE_CALL);
    rc = pdu.oom ? vhb_fail(VHSMB1C_E_NOMEM, "out of memory")
                 : vhb_trans_ipc_pipe(s, tid, fid, reinterpret_cast<const unsigned char *>(pdu.p),
                                      pdu.n, &ans, se_enough, nullptr);
    vhb_buf_free(&pdu);
  }
  int parsed = 0;
  if (rc == 1) {
    /* More disk shares than the table keeps are in the start of the
     * answer: they are kept (the list says it is cut), the rest goes with
     * the pipe. */
    vhb_share_list list{};
    rc = se_prefix_list(reinterpret_cast<const unsigned char *>(ans.p), ans.n, &list);
    if (rc == 0) vhb_srvsvc_keep_shares(s, &list);
    vhb_share_list_free(&list);
  } else if (rc == 0) {
    vhb_buf whole{};
    rc =
        vhb_srvsvc_rpc_join(reinterpret_cast<const unsigned char *>(ans.p), ans.n, SE_CALL, &whole);
    if (rc == 0) {
      vhb_share_list list{};
      parsed = vhb_share_enum_reply(reinterpret_cast<const uint8_t *>(whole.p), whole.n, &list);
      /* Names read before a bad return value or tail are kept all the same. */
      vhb_srvsvc_keep_shares(s, &list);
      vhb_share_list_free(&list);
    }
    vhb_buf_free(&whole);
  }
  vhb_buf_free(&ans);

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
