/* Files on a connected tree: NT_CREATE_ANDX opens an existing file, folder
 * or pipe for reading, READ_ANDX reads one chunk at a 64-bit offset, CLOSE
 * lets it go. The FIDs belong to the caller; nothing here remembers them. */
#include <stdio.h>
#include <string.h>

#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

/* NT_CREATE_ANDX request. */
enum {
  CR_WORDS = 24,
  CR_U16_CAP = 2052,
};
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
/* NT_CREATE_ANDX reply (whole message). */
enum {
  CR_R_MIN_WORDS = 34,
  CR_R_FID = 38,
  CR_R_LAST_WRITE = 60,
  CR_R_END_OF_FILE = 88,
  CR_TRACE_HDR_FROM = 28,
  CR_TRACE_HDR_TO = 48,
  CR_TRACE_WORDS = 68,
};
/* READ_ANDX. */
enum {
  RD_WORDS = 12,
  RD_R_MIN_WORDS = 12,
  RD_R_DATA_LEN = 43,
  RD_R_DATA_OFF = 45,
  RD_SMALL_BUFFER = 65,
  RD_DEFAULT_CHUNK = 4096,
  RD_OVERHEAD = 64,
  RD_MAX_CHUNK = 65280,
};
enum : unsigned { RD_CAP_LARGE_READX = 0x00004000u };
/* CLOSE: leave the last-write time as the server has it. */
enum : uint32_t { CL_KEEP_TIME = 0xFFFFFFFFu };

/* Seconds between 1601-01-01 and 1970-01-01, in ms. */
static const long long FT_EPOCH_MS = 11644473600000LL;

long long vhb_filetime_to_ms(uint64_t ft) {
  if (ft == 0) return -1;
  return (long long)(ft / 10000000u) * 1000 - FT_EPOCH_MS;
}

unsigned vhb_read_chunk(int len) {
  unsigned c =
      g_s.max_buffer < RD_SMALL_BUFFER ? (unsigned)RD_DEFAULT_CHUNK : g_s.max_buffer - RD_OVERHEAD;
  /* A server with CAP_LARGE_READX (which the logon echoes back) answers
   * READ_ANDX beyond its MaxBufferSize; a streaming client wants the larger
   * reads, since each one is a round trip. */
  if (g_s.server_caps & RD_CAP_LARGE_READX) c = RD_MAX_CHUNK;
  if (c > RD_MAX_CHUNK) c = RD_MAX_CHUNK;
  if (len > 0 && (unsigned)len < c) c = (unsigned)len;
  return c;
}

static int f_unicode(void) {
  const unsigned f2 = g_s.flags2 ? g_s.flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  return (f2 & VHB_FLAGS2_UNICODE) != 0;
}

static void f_trace_create(unsigned wc) {
  if (!vhb_trace_on()) return;
  char line[40 + 3 * (CR_TRACE_HDR_TO - CR_TRACE_HDR_FROM) + 3 * CR_TRACE_WORDS];
  size_t k = (size_t)snprintf(line, sizeof line, "[cr] wc=%u hdr:", wc);
  for (size_t i = CR_TRACE_HDR_FROM; i < CR_TRACE_HDR_TO && i < g_rep_n; i++)
    k += (size_t)snprintf(line + k, sizeof line - k, " %02x", g_rep[i]);
  k += (size_t)snprintf(line + k, sizeof line - k, " |");
  for (size_t i = VHB_HDR_WORDS; i < (size_t)VHB_HDR_WORDS + CR_TRACE_WORDS && i < g_rep_n; i++)
    k += (size_t)snprintf(line + k, sizeof line - k, " %02x", g_rep[i]);
  vhb_trace("%s", line);
}

int vhb_create_file(unsigned tid, const char *rel, int kind, unsigned *fid_out,
                    long long *size_out, long long *mtime_out, const char *what) {
  if (!what) what = "OPEN";
  const int unicode = f_unicode();
  const size_t rel_n = rel ? strnlen(rel, CR_U16_CAP + 1) : 0;
  if (rel_n > CR_U16_CAP) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  /* Backslash is the protocol's separator; some servers refuse '/'. */
  char name[CR_U16_CAP + 1];
  for (size_t i = 0; i < rel_n; i++) name[i] = rel[i] == '/' ? '\\' : rel[i];
  name[rel_n] = '\0';
  uint8_t u16[CR_U16_CAP];
  size_t un = 0;
  if (rel_n && unicode && vhb_utf8_to_utf16le(name, u16, sizeof u16, &un) != 0)
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  /* NameLength counts the terminator; the empty name (share root) is 0. */
  const size_t name_len = !rel_n ? 0 : unicode ? un + 2 : rel_n + 1;

  vhb_buf w{}, b{};
  vhb_buf_byte(&w, 0xFF); /* no AndX command */
  vhb_buf_byte(&w, 0);
  vhb_w16(&w, 0);
  vhb_buf_byte(&w, 0); /* Reserved */
  vhb_w16(&w, (unsigned)name_len);
  vhb_w32(&w, 0); /* Flags: no oplock, no extended response */
  vhb_w32(&w, 0); /* RootDirectoryFID */
  vhb_w32(&w, CR_ACCESS);
  vhb_w64(&w, 0); /* AllocationSize */
  vhb_w32(&w, 0); /* ExtFileAttributes */
  vhb_w32(&w, CR_SHARE_ALL);
  vhb_w32(&w, CR_FILE_OPEN);
  vhb_w32(&w, kind == VHB_OPEN_DIR    ? CR_DIRECTORY_FILE
             : kind == VHB_OPEN_FILE ? CR_NON_DIRECTORY_FILE
                                     : 0u);
  vhb_w32(&w, CR_IMPERSONATION);
  vhb_buf_byte(&w, CR_SECURITY_FLAGS);

  if (unicode) {
    /* The bytes start at the odd frame offset 83; UTF-16 must start even. */
    vhb_buf_byte(&b, 0);
    if (un) vhb_buf_put(&b, u16, un);
    vhb_w16(&b, 0);
  } else {
    if (rel_n) vhb_buf_put(&b, name, rel_n);
    vhb_buf_byte(&b, 0);
  }

  vhb_reply r{};
  int rc;
  if (w.oom || b.oom) {
    rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  } else {
    rc = vhb_frame_keep(VHB_CMD_NT_CREATE_ANDX, reinterpret_cast<const unsigned char *>(w.p), w.n,
                        reinterpret_cast<const unsigned char *>(b.p), b.n, tid, 1, &r);
    if (rc != 0) remember_status(&r);
  }
  vhb_buf_free(&w);
  vhb_buf_free(&b);
  if (rc != 0) return rc;

  if (r.status != 0) return vhb_status_fail(&r, what);
  if (g_rep_n <= VHB_HDR_LEN)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NT_CREATE reply too short (%zu bytes)", g_rep_n);
  const unsigned wc = g_rep[VHB_HDR_LEN];
  if (wc < CR_R_MIN_WORDS)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NT_CREATE reply WordCount %u (34 expected)", wc);
  /* The fields read all lie in the first 34 words; those must be there. */
  if (!vhb_range_ok(VHB_HDR_WORDS, 2u * CR_R_MIN_WORDS, g_rep_n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NT_CREATE reply too short (%zu bytes)", g_rep_n);
  f_trace_create(wc);

  const unsigned fid = vhb_r16(g_rep + CR_R_FID);
  const uint64_t eof = vhb_r64(g_rep + CR_R_END_OF_FILE);
  const long long mtime = vhb_filetime_to_ms(vhb_r64(g_rep + CR_R_LAST_WRITE));
  /* Sizes travel as signed 64-bit values (and negative values are error
   * codes); no real file reaches 2^63 bytes. */
  if (eof > (uint64_t)INT64_MAX) {
    vhb_do_close(tid, fid);
    return vhb_fail(VHSMB1C_E_PROTOCOL, "NT_CREATE reply gives an impossible file size");
  }
  if (fid_out) *fid_out = fid;
  if (size_out) *size_out = (long long)eof;
  if (mtime_out) *mtime_out = mtime;
  return 0;
}

int vhb_do_read(unsigned tid, unsigned fid, long long off, void *out, int len) {
  if (len < 1) return vhb_fail(VHSMB1C_E_ARG, "read length must be positive");
  const unsigned chunk = vhb_read_chunk(len);
  const uint64_t uoff = (uint64_t)off;

  vhb_buf w{};
  vhb_buf_byte(&w, 0xFF); /* no AndX command */
  vhb_buf_byte(&w, 0);
  vhb_w16(&w, 0);
  vhb_w16(&w, fid);
  vhb_w32(&w, (uint32_t)uoff);
  vhb_w16(&w, chunk); /* MaxCountOfBytesToReturn */
  vhb_w16(&w, chunk); /* MinCountOfBytesToReturn */
  vhb_w32(&w, 0);     /* Timeout */
  vhb_w16(&w, 0);     /* Remaining */
  vhb_w32(&w, (uint32_t)(uoff >> 32));

  vhb_reply r{};
  int rc;
  if (w.oom) {
    rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  } else {
    rc = vhb_frame_keep(VHB_CMD_READ_ANDX, reinterpret_cast<const unsigned char *>(w.p), w.n,
                        nullptr, 0, tid, 1, &r);
    if (rc != 0) remember_status(&r);
  }
  vhb_buf_free(&w);
  if (rc != 0) return rc;

  if (r.status == VHB_ST_END_OF_FILE) {
    remember_status(&r);
    return 0;
  }
  if (r.status != 0) return vhb_status_fail(&r, "READ");
  if (g_rep_n <= VHB_HDR_LEN)
    return vhb_fail(VHSMB1C_E_PROTOCOL, "READ reply too short (%zu bytes)", g_rep_n);
  const unsigned wc = g_rep[VHB_HDR_LEN];
  if (wc < RD_R_MIN_WORDS) return vhb_fail(VHSMB1C_E_PROTOCOL, "READ reply WordCount %u", wc);
  /* The data may follow the words directly (no ByteCount is needed to find
   * it), so only the 12 words are required besides the data itself. */
  if (!vhb_range_ok(VHB_HDR_WORDS, 2u * RD_R_MIN_WORDS, g_rep_n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "READ reply too short (%zu bytes)", g_rep_n);

  const size_t dlen = vhb_r16(g_rep + RD_R_DATA_LEN);
  if (dlen == 0) return 0;
  const size_t doff = vhb_r16(g_rep + RD_R_DATA_OFF);
  /* A server may not answer with more than was asked for; only len bytes
   * fit the caller's buffer. */
  const size_t n = dlen < (size_t)len ? dlen : (size_t)len;
  /* Data never overlaps the header or the words before it. */
  if (doff < VHB_HDR_WORDS + 2u * wc || !vhb_range_ok(doff, n, g_rep_n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "READ reply data lies outside the frame");
  if (out) memcpy(out, g_rep + doff, n);
  return (int)n;
}

int vhb_do_close(unsigned tid, unsigned fid) {
  vhb_buf w{};
  vhb_w16(&w, fid);
  vhb_w32(&w, CL_KEEP_TIME);
  if (w.oom) {
    vhb_buf_free(&w);
    return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  }
  const int rc = cmd_ok(VHB_CMD_CLOSE, reinterpret_cast<const unsigned char *>(w.p), w.n, nullptr,
                        0, tid, 1, "CLOSE");
  vhb_buf_free(&w);
  return rc;
}
