/* Files on the fake server: the 64 handle slots, NT_CREATE_ANDX opening an
 * existing file, folder or the srvsvc pipe (read-only: only FILE_OPEN is
 * served), READ_ANDX at any 64-bit offset of synthetic or literal content,
 * CHECK_DIRECTORY and CLOSE. */
#include <stdlib.h>
#include <string.h>

#include "fake_internal.h"
#include "vhb_wire/vhb_wire.h"

static const char FL_PIPE[] = "srvsvc";
enum : uint32_t {
  CR_FILE_OPEN = 1,
  CR_DIRECTORY_FILE = 0x1,
  CR_NON_DIRECTORY_FILE = 0x40,
  CR_OPENED = 1, /* CreateAction */
  CR_PIPE_SIZE = 7168,
};
enum {
  CR_WORDS = 34,
  RD_WORDS = 12,
  /* Where READ_ANDX data starts: after the 12 reply words, ByteCount and one
   * pad byte, at the even offset 60 where Samba puts it. */
  RD_PAD = 1,
  RD_DATA_OFFSET = VHB_HDR_WORDS + 2 * RD_WORDS + 2 + RD_PAD,
  RD_CHUNK = 4096,
  CL_MIN_REQUEST = 39, /* header, WordCount, FID, LastWriteTime */
  CD_ASCII_FORMAT = 0x04,
};

/* ---- handles -------------------------------------------------------------- */

void vhb_fake_handle_list_free(vhb_fhandle *h) {
  vhb_buf_free(&h->pipe_out);
  h->pipe_at = 0;
  vhb_fake_search_drop(h);
  h->cursor = 0;
}

static int fl_fid_in_use(const vhb_fconn *c, unsigned fid) {
  for (const vhb_fhandle &h : c->handles)
    if (h.used && h.fid == fid) return 1;
  return 0;
}

/* FIDs come from the shared id counter and repeat every 4096 ids, so one
 * still held by an open handle is passed over. */
vhb_fhandle *vhb_fake_handle_new(vhb_fconn *c, unsigned tid) {
  for (vhb_fhandle &h : c->handles) {
    if (h.used) continue;
    unsigned fid = vhb_fake_new_fid();
    for (int k = 0; k < VHB_FAKE_MAX_HANDLES && fl_fid_in_use(c, fid); k++)
      fid = vhb_fake_new_fid();
    vhb_fake_handle_list_free(&h);
    memset(&h, 0, sizeof h);
    h.used = 1;
    h.fid = fid;
    h.tid = tid;
    c->nhandles++;
    return &h;
  }
  return nullptr;
}

vhb_fhandle *vhb_fake_handle_by_fid(vhb_fconn *c, unsigned fid) {
  for (vhb_fhandle &h : c->handles)
    if (h.used && !h.is_search && h.fid == fid) return &h;
  return nullptr;
}

/* A closed handle ends its search too. */
void vhb_fake_handle_release(vhb_fconn *c, vhb_fhandle *h) {
  if (!h || !h->used) return;
  vhb_fake_handle_list_free(h);
  h->used = 0;
  h->sid = 0;
  if (c->nhandles > 0) c->nhandles--;
}

/* ---- NT_CREATE_ANDX ------------------------------------------------------- */

/* The name: NameLength bytes after the alignment pad, without a final
 * terminator; UTF-16LE under UNICODE, 8-bit text otherwise. A name that
 * runs past the request counts as empty (the share's root). 0 or -1. */
static int cr_name(const vhb_freq *q, vhb_rd *rd, unsigned name_len, char *out, size_t cap) {
  out[0] = '\0';
  vhb_fake_align(rd, q);
  vhb_rd t = *rd;
  const uint8_t *s = vhb_rd_bytes(&t, name_len);
  if (name_len == 0 || t.bad) return 0;
  size_t len = name_len;
  if (q->unicode) {
    if (len & 1) return -1;
    if (s[len - 2] == 0 && s[len - 1] == 0) len -= 2;
    return vhb_utf16_to_utf8(s, len, out, cap) < 0 ? -1 : 0;
  }
  if (s[len - 1] == 0) len--;
  const void *nul = memchr(s, 0, len);
  if (nul) len = (size_t)(static_cast<const uint8_t *>(nul) - s);
  if (len >= cap) return -1;
  memcpy(out, s, len);
  out[len] = '\0';
  return 0;
}

static void cr_answer(vhb_buf *b, unsigned fid, uint64_t time, uint32_t attrs, uint64_t alloc,
                      uint64_t eof, int dir) {
  vhb_buf_byte(b, CR_WORDS);
  vhb_andx_none_put(b);
  vhb_buf_byte(b, 0); /* OplockLevel: none */
  vhb_w16(b, fid);
  vhb_w32(b, CR_OPENED);
  for (int i = 0; i < 4; i++) vhb_w64(b, time); /* creation, access, write, change */
  vhb_w32(b, attrs);
  vhb_w64(b, alloc);
  vhb_w64(b, eof);
  vhb_w16(b, 0); /* ResourceType */
  vhb_w16(b, 0); /* NMPipeStatus */
  vhb_buf_byte(b, dir ? 1 : 0);
  vhb_w16(b, 0); /* ByteCount */
}

void vhb_fake_create(const vhb_freq *q, vhb_frep *r) {
  r->status = VHB_ST_OBJECT_NAME_NOT_FOUND;
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_skip(&rd, 5); /* AndX block, Reserved */
  const unsigned name_len = vhb_rd_u16(&rd);
  vhb_rd_skip(&rd, 4 + 4 + 4 + 8 + 4 + 4); /* Flags .. ShareAccess */
  const uint32_t disposition = vhb_rd_u32(&rd);
  const uint32_t options = vhb_rd_u32(&rd);
  vhb_rd_skip(&rd, 4 + 1); /* ImpersonationLevel, SecurityFlags */
  vhb_rd_u16(&rd);         /* ByteCount */
  /* Dispatch refused every other disposition (the fake is read-only). */
  if (rd.bad || disposition != CR_FILE_OPEN) return;
  char name[VHB_FAKE_NAME_CAP];
  if (cr_name(q, &rd, name_len, name, sizeof name) != 0) return;

  if (q->tid == VHB_FAKE_IPC_TID) {
    const char *last = vhb_fake_last_part(name);
    vhb_trace("[open] ipc name='%s' last='%s'\n", name, last);
    if (vhb_casecmp(last, FL_PIPE) != 0) return;
    vhb_fhandle *h = vhb_fake_handle_new(q->c, q->tid);
    if (!h) return;
    h->is_pipe = 1;
    cr_answer(&r->body, h->fid, VHB_FAKE_SERVER_TIME, 0, CR_PIPE_SIZE, CR_PIPE_SIZE, 0);
    r->status = VHB_ST_SUCCESS;
    return;
  }

  vhb_fnode *n = vhb_fake_resolve(vhb_fake_tree_root(q->tid), name);
  if (!n) return;
  const int folder = n->type == VHB_FAKE_FOLDER;
  /* Options that name neither kind open either. */
  if (folder && (options & CR_NON_DIRECTORY_FILE)) {
    r->status = VHB_ST_FILE_IS_A_DIRECTORY;
    return;
  }
  if (!folder && (options & CR_DIRECTORY_FILE)) {
    r->status = VHB_ST_NOT_A_DIRECTORY;
    return;
  }
  vhb_fhandle *h = vhb_fake_handle_new(q->c, q->tid);
  if (!h) return;
  h->n = n;
  vhb_trace("[cr2] name='%s' tid=%u fid=%u is_pipe=%d\n", name, q->tid, h->fid, h->is_pipe);
  cr_answer(&r->body, h->fid, vhb_fake_filetime(n->mtime), vhb_fake_attrs(n),
            vhb_fake_alloc_size(n), (uint64_t)n->size, folder);
  r->status = VHB_ST_SUCCESS;
}

/* ---- READ_ANDX ------------------------------------------------------------ */

void vhb_fake_read_head(vhb_buf *b, size_t count) {
  vhb_buf_byte(b, RD_WORDS);
  vhb_andx_none_put(b);
  vhb_w16(b, 0); /* Available */
  vhb_w16(b, 0); /* DataCompactionMode */
  vhb_w16(b, 0); /* Reserved */
  vhb_w16(b, (unsigned)count);
  vhb_w16(b, RD_DATA_OFFSET);
  vhb_w16(b, 0); /* DataLengthHigh */
  vhb_w64(b, 0); /* Reserved */
  /* ByteCount counts the pad and the data, as far as 16 bits hold it. */
  const size_t bc = count + RD_PAD;
  vhb_w16(b, bc < 0xFFFF ? (unsigned)bc : 0xFFFFu);
  vhb_buf_byte(b, 0);
}

void vhb_fake_read(const vhb_freq *q, vhb_frep *r) {
  r->status = VHB_ST_INVALID_HANDLE;
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_skip(&rd, 4); /* AndX block */
  const unsigned fid = vhb_rd_u16(&rd);
  const uint32_t off_lo = vhb_rd_u32(&rd);
  const unsigned max_count = vhb_rd_u16(&rd);
  vhb_rd_skip(&rd, 2 + 4 + 2); /* MinCount, Timeout, Remaining */
  const uint32_t off_hi = vhb_rd_u32(&rd);
  if (rd.bad) return;
  vhb_fhandle *h = vhb_fake_handle_by_fid(q->c, fid);
  if (h && h->is_pipe) return vhb_fake_pipe_read(h, max_count, r);
  if (!h || !h->n || h->n->type != VHB_FAKE_FILE) return;

  const uint64_t off = ((uint64_t)off_hi << 32) | off_lo;
  const uint64_t size = h->n->size > 0 ? (uint64_t)h->n->size : 0;
  const size_t count =
      off >= size ? 0 : (size - off < max_count ? (size_t)(size - off) : max_count);

  vhb_buf *b = &r->body;
  vhb_fake_read_head(b, count);
  uint8_t chunk[RD_CHUNK];
  for (size_t done = 0; done < count && !b->oom;) {
    const size_t k = count - done < sizeof chunk ? count - done : sizeof chunk;
    vhb_fake_file_bytes(h->n, off + done, chunk, k);
    vhb_buf_put(b, chunk, k);
    done += k;
  }
  r->status = VHB_ST_SUCCESS;
}

/* ---- CHECK_DIRECTORY ------------------------------------------------------ */

/* The bytes are a buffer format byte (0x04) and the folder's name; the
 * reply has neither words nor bytes. */
void vhb_fake_check_directory(const vhb_freq *q, vhb_frep *r) {
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_u16(&rd); /* ByteCount */
  const unsigned format = vhb_rd_u8(&rd);
  vhb_fake_align(&rd, q);
  char name[VHB_FAKE_NAME_CAP];
  if (rd.bad || format != CD_ASCII_FORMAT ||
      vhb_fake_string(&rd, q->unicode, name, sizeof name) < 0) {
    r->status = VHB_ST_INVALID_PARAMETER;
    return;
  }
  const vhb_fnode *n = vhb_fake_resolve(vhb_fake_tree_root(q->tid), name);
  if (!n || n->type != VHB_FAKE_FOLDER) {
    r->status = n ? VHB_ST_NOT_A_DIRECTORY : VHB_ST_OBJECT_PATH_NOT_FOUND;
    return;
  }
  static const uint8_t body[] = {0x00, 0x00, 0x00};
  vhb_buf_put(&r->body, body, sizeof body);
  r->status = VHB_ST_SUCCESS;
}

/* ---- CLOSE ---------------------------------------------------------------- */

void vhb_fake_close(const vhb_freq *q, vhb_frep *r) {
  if (q->n < CL_MIN_REQUEST) {
    r->silent = 1;
    return;
  }
  vhb_rd rd = vhb_fake_words(q);
  const unsigned fid = vhb_rd_u16(&rd);
  vhb_fhandle *h = vhb_fake_handle_by_fid(q->c, fid);
  vhb_trace("[close] fid=%u known=%d\n", fid, h != nullptr);
  if (rd.bad || !h) {
    r->status = VHB_ST_INVALID_HANDLE;
    return;
  }
  vhb_fake_handle_release(q->c, h);
  static const uint8_t body[] = {0x00, 0x00, 0x00}; /* no words, no bytes */
  vhb_buf_put(&r->body, body, sizeof body);
  r->status = VHB_ST_SUCCESS;
}
