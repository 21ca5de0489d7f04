/* Files on a connected tree: NT_CREATE_ANDX opens an existing file, folder
 * or pipe for reading, CLOSE lets it go. The FIDs belong to the caller;
 * nothing here remembers them. READ_ANDX lives in read.cpp. */
#include <stdio.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

/* NT_CREATE_ANDX request. */
enum { CR_NAME_MAX = 2052 };
enum : uint32_t {
  CR_ACCESS = 0x00000089u, /* READ_DATA | READ_EA | READ_ATTRIBUTES */
  CR_SHARE_ALL = 7u,       /* READ | WRITE | DELETE */
  CR_FILE_OPEN = 1u,
  CR_DIRECTORY_FILE = 1u,
  /* A file open must not succeed on a folder (it would read as empty). */
  CR_NON_DIRECTORY_FILE = 0x40u,
  CR_IMPERSONATION = 2u,
};
enum { CR_SECURITY_FLAGS = 3 };
/* NT_CREATE_ANDX reply words: AndX head (4), OplockLevel (1), FID (2),
 * CreateDisposition (4), four times (8 each), ExtFileAttributes (4),
 * AllocationSize (8), EndOfFile (8), FileType (2), DeviceState (2),
 * Directory (1): 34 words in all. */
enum {
  CR_R_MIN_WORDS = 34,
  CR_R_FID = 5,
  CR_R_LAST_WRITE = 27,
  CR_R_ATTRIBUTES = 43,
  CR_R_END_OF_FILE = 55,
  CR_R_DIRECTORY = 67,
  CR_TRACE_HDR_FROM = 28,
  CR_TRACE_HDR_TO = 48,
  CR_TRACE_WORDS = 68,
};
/* CLOSE: leave the last-write time as the server has it. */
enum : uint32_t { CL_KEEP_TIME = 0xFFFFFFFFu };

/* Seconds between 1601-01-01 and 1970-01-01, in ms and in FILETIME ticks. */
static const long long FT_EPOCH_MS = 11644473600000LL;
static const uint64_t FT_EPOCH_TICKS = 116444736000000000ull;

long long vhb_filetime_to_ms(uint64_t ft) {
  /* 0 is the protocol's "no time"; a time before 1970 is one no media file
   * has (servers send small values for none), and a negative count other
   * than -1 would read as a date to some hosts and as an error to others. */
  if (ft < FT_EPOCH_TICKS) return -1;
  return (long long)(ft / 10000000u) * 1000 - FT_EPOCH_MS;
}

long long vhb_eof_size(uint64_t eof) {
  return eof > (uint64_t)INT64_MAX ? -1 : (long long)eof;
}

int vhb_create_request(vhb_msg *m, const char *rel, int kind, int unicode) {
  const size_t rel_n = rel ? strnlen(rel, CR_NAME_MAX + 1) : 0;
  if (rel_n > CR_NAME_MAX) return -1;
  /* Backslash is the protocol's separator; some servers refuse '/'. */
  char name[CR_NAME_MAX + 1];
  for (size_t i = 0; i < rel_n; i++) name[i] = rel[i] == '/' ? '\\' : rel[i];
  name[rel_n] = '\0';

  m->cmd = VHB_CMD_NT_CREATE_ANDX;
  vhb_msg_andx_none(m);
  vhb_buf_byte(&m->words, 0); /* Reserved */
  const size_t name_len_at = vhb_buf_hole(&m->words, 2);
  vhb_w32(&m->words, 0); /* Flags: no oplock, no extended response */
  vhb_w32(&m->words, 0); /* RootDirectoryFID */
  vhb_w32(&m->words, CR_ACCESS);
  vhb_w64(&m->words, 0); /* AllocationSize */
  vhb_w32(&m->words, 0); /* ExtFileAttributes */
  vhb_w32(&m->words, CR_SHARE_ALL);
  vhb_w32(&m->words, CR_FILE_OPEN);
  vhb_w32(&m->words, kind == VHB_OPEN_DIR    ? CR_DIRECTORY_FILE
                     : kind == VHB_OPEN_FILE ? CR_NON_DIRECTORY_FILE
                                             : 0u);
  vhb_w32(&m->words, CR_IMPERSONATION);
  vhb_buf_byte(&m->words, CR_SECURITY_FLAGS);

  /* NameLength counts the terminator (not the alignment pad); the empty
   * name (share root) is 0. */
  const size_t before = m->bytes.n;
  if (vhb_msg_str(m, name, unicode) != 0) return -1;
  size_t name_len = m->bytes.n - before;
  if (unicode && (m->bytes.n - before) & 1) name_len--;
  vhb_buf_set16(&m->words, name_len_at, rel_n ? (unsigned)name_len : 0u);
  return 0;
}

static void f_trace_create(const vhb_reply *r) {
  if (!vhb_trace_on()) return;
  const uint8_t *p = r->msg.p;
  const size_t n = r->msg.n;
  char line[40 + 3 * (CR_TRACE_HDR_TO - CR_TRACE_HDR_FROM) + 3 * CR_TRACE_WORDS];
  size_t k = (size_t)snprintf(line, sizeof line, "[cr] wc=%u hdr:", r->wc);
  for (size_t i = CR_TRACE_HDR_FROM; i < CR_TRACE_HDR_TO && i < n; i++)
    k += (size_t)snprintf(line + k, sizeof line - k, " %02x", p[i]);
  k += (size_t)snprintf(line + k, sizeof line - k, " |");
  for (size_t i = VHB_HDR_WORDS; i < (size_t)VHB_HDR_WORDS + CR_TRACE_WORDS && i < n; i++)
    k += (size_t)snprintf(line + k, sizeof line - k, " %02x", p[i]);
  vhb_trace("%s", line);
}

int vhb_create_reply(const vhb_reply *r, vhb_create_res *out) {
  memset(out, 0, sizeof *out);
  const int rc = vhb_reply_words(r, CR_R_MIN_WORDS, "NT_CREATE", 1);
  if (rc != 0) return rc;
  f_trace_create(r);
  vhb_rd w = r->words;
  vhb_rd_seek(&w, CR_R_FID);
  out->fid = vhb_rd_u16(&w);
  vhb_rd_seek(&w, CR_R_LAST_WRITE);
  out->mtime_ms = vhb_filetime_to_ms(vhb_rd_u64(&w));
  vhb_rd_seek(&w, CR_R_ATTRIBUTES);
  const uint32_t attrs = vhb_rd_u32(&w);
  vhb_rd_seek(&w, CR_R_END_OF_FILE);
  out->end_of_file = vhb_rd_u64(&w);
  vhb_rd_seek(&w, CR_R_DIRECTORY);
  out->is_dir = vhb_rd_u8(&w) != 0 || (attrs & VHB_FILE_ATTR_DIRECTORY) != 0;
  /* Every file has some attribute (NORMAL at least); a reply without any
   * says nothing of the kind. */
  out->is_file = !out->is_dir && attrs != 0;
  return 0;
}

int vhb_create_file(vhb_sess *s, unsigned tid, const char *rel, int kind, unsigned *fid_out,
                    long long *size_out, long long *mtime_out, const char *what) {
  if (!what) what = "OPEN";
  if (rel && strnlen(rel, CR_NAME_MAX + 1) > CR_NAME_MAX)
    return vhb_fail(VHSMB1C_E_ARG, "name longer than %d bytes", (int)CR_NAME_MAX);
  vhb_msg m{};
  vhb_reply r{};
  int rc = vhb_create_request(&m, rel, kind, vhb_sess_unicode(s)) != 0
               ? vhb_fail(VHSMB1C_E_ARG, "the name does not convert to UTF-16")
               : vhb_exchange(s, &m, tid, 1, &r);
  vhb_msg_free(&m);
  if (rc != 0) {
    vhb_remember_status(s, &r);
    return rc;
  }
  if (r.status != 0) return vhb_status_fail(s, &r, what);
  vhb_create_res cr{};
  rc = vhb_create_reply(&r, &cr);
  if (rc != 0) return rc;
  if (vhb_eof_size(cr.end_of_file) < 0) {
    vhb_do_close(s, tid, cr.fid);
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NT_CREATE reply gives an impossible file size");
  }
  /* Some servers (impacket) open whatever the name is without checking the
   * kind asked for; the reply's Directory flag tells, with the words a
   * server that checks would send. */
  const int wrong_kind =
      (kind == VHB_OPEN_DIR && !cr.is_dir) || (kind == VHB_OPEN_FILE && cr.is_dir);
  if (wrong_kind) {
    vhb_do_close(s, tid, cr.fid);
    return vhb_fail(VHSMB1C_E_PROTOCOL, "%s: %s", what,
                    cr.is_dir ? "FILE_IS_A_DIRECTORY" : "NOT_A_DIRECTORY");
  }
  if (fid_out) *fid_out = cr.fid;
  if (size_out) *size_out = vhb_eof_size(cr.end_of_file);
  if (mtime_out) *mtime_out = cr.mtime_ms;
  return 0;
}

void vhb_close_request(vhb_msg *m, unsigned fid) {
  m->cmd = VHB_CMD_CLOSE;
  vhb_w16(&m->words, fid);
  vhb_w32(&m->words, CL_KEEP_TIME);
}

int vhb_do_close(vhb_sess *s, unsigned tid, unsigned fid) {
  vhb_msg m{};
  vhb_close_request(&m, fid);
  const int rc = vhb_exchange_ok(s, &m, tid, "CLOSE");
  vhb_msg_free(&m);
  return rc;
}
