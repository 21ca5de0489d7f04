/* The fake server's entry points: the header test, command counting, the
 * "garbage" switch, dispatch with the session check and the refusal of
 * modifying commands, the reply header and its signature, plus the request
 * readers and the connection records (the direct entry point's, and those
 * each in-process transport and each listener's client has), each frame
 * answered under the fake's one lock. */
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "fake_internal.h"
#include "vhb_wire/vhb_wire.h"

vhb_fconn g_fconn;

static const char D_GARBAGE[] = "garbage";
/* Commands that would change the tree (see d_writes). */
static const uint8_t D_MODIFYING[] = {
    VHB_CMD_CREATE_DIRECTORY,
    VHB_CMD_DELETE_DIRECTORY,
    VHB_CMD_CREATE,
    VHB_CMD_DELETE,
    VHB_CMD_RENAME,
    VHB_CMD_SET_INFORMATION,
    VHB_CMD_WRITE,
    VHB_CMD_CREATE_TEMPORARY,
    VHB_CMD_CREATE_NEW,
    VHB_CMD_WRITE_AND_UNLOCK,
    VHB_CMD_WRITE_RAW,
    VHB_CMD_WRITE_MPX,
    VHB_CMD_SET_INFORMATION2,
    VHB_CMD_COPY,
    VHB_CMD_MOVE,
    VHB_CMD_WRITE_AND_CLOSE,
    VHB_CMD_NT_RENAME,
};
/* NT_CREATE_ANDX: the words before CreateDisposition, the one disposition
 * that opens what exists and nothing more, and the option that deletes the
 * object at its close. */
enum : uint32_t {
  D_CREATE_SKIP = 4 + 1 + 2 + 4 + 4 + 4 + 8 + 4 + 4,
  D_CREATE_OPEN = 1,
  D_DELETE_ON_CLOSE = 0x1000,
};

/* UIDs of the listener's connections: one apart, so that two clients of
 * one listener see different UIDs, and never the in-process VHB_FAKE_UID. */
enum { D_UID_SPAN = 0x1000 };
static unsigned g_d_uid_serial;

/* Frees what c holds (a stale record's handles point into a tree that is
 * gone; none of this touches a node) and zeroes it. */
static void d_conn_clear(vhb_fconn *c) {
  for (vhb_fhandle &h : c->handles) vhb_fake_handle_list_free(&h);
  vhb_wipe(c->mac_key, sizeof c->mac_key);
  vhb_wipe(c->server_challenge, sizeof c->server_challenge);
  memset(c, 0, sizeof *c);
}

/* A server challenge and a UID of c's own. */
static void d_conn_identity(vhb_fconn *c) {
  c->own_challenge = 1;
  vhb_random_bytes(c->server_challenge, sizeof c->server_challenge);
  g_d_uid_serial = (g_d_uid_serial + 1) % D_UID_SPAN;
  c->own_uid = VHB_FAKE_UID + 1 + g_d_uid_serial;
}

void vhb_fake_conn_start(vhb_fconn *c) {
  const int own = c->own_challenge;
  d_conn_clear(c);
  if (own) d_conn_identity(c);
  c->gen = g_fake_gen;
}

void vhb_fake_conn_reset(void) {
  vhb_fake_guard g;
  vhb_fake_conn_start(&g_fconn);
}

static vhb_fconn *d_conn_new(int own) {
  vhb_fconn *c = static_cast<vhb_fconn *>(calloc(1, sizeof *c));
  if (!c) return nullptr;
  vhb_fake_guard g;
  if (own) d_conn_identity(c);
  c->gen = g_fake_gen;
  return c;
}

vhb_fconn *vhb_fake_conn_new(void) {
  return d_conn_new(1);
}

vhb_fconn *vhb_fake_conn_new_fixed(void) {
  return d_conn_new(0);
}

void vhb_fake_conn_free(vhb_fconn *c) {
  if (!c) return;
  {
    /* Its searches leave the process-wide count. */
    vhb_fake_guard g;
    d_conn_clear(c);
  }
  free(c);
}

const uint8_t *vhb_fake_server_challenge(const vhb_fconn *c) {
  return c->own_challenge ? c->server_challenge : g_fake_challenge;
}

unsigned vhb_fake_session_uid(const vhb_fconn *c) {
  return c->own_uid ? c->own_uid : (unsigned)VHB_FAKE_UID;
}

static int d_tid_slot(const vhb_fconn *c, unsigned tid) {
  for (int i = 0; i < c->ntids; i++)
    if (c->tids[i] == tid) return i;
  return -1;
}

int vhb_fake_tid_known(const vhb_fconn *c, unsigned tid) {
  return d_tid_slot(c, tid) >= 0;
}

int vhb_fake_tid_add(vhb_fconn *c, unsigned tid) {
  const int i = d_tid_slot(c, tid);
  if (i >= 0) {
    if (c->tid_refs[i] >= VHB_FAKE_MAX_TREE_REFS) return -1;
    c->tid_refs[i]++;
    return 0;
  }
  if (c->ntids >= VHB_FAKE_MAX_TREES) return -1;
  c->tids[c->ntids] = tid;
  c->tid_refs[c->ntids++] = 1;
  return 0;
}

int vhb_fake_tid_remove(vhb_fconn *c, unsigned tid) {
  const int i = d_tid_slot(c, tid);
  if (i < 0) return 0;
  if (--c->tid_refs[i] > 0) return 0;
  c->ntids--;
  c->tids[i] = c->tids[c->ntids];
  c->tid_refs[i] = c->tid_refs[c->ntids];
  return 1;
}

/* ---- request readers ------------------------------------------------------ */

vhb_rd vhb_fake_words(const vhb_freq *q) {
  vhb_rd r = vhb_rd_make(q->p, q->n);
  vhb_rd_seek(&r, VHB_HDR_WORDS);
  return r;
}

void vhb_fake_align(vhb_rd *r, const vhb_freq *q) {
  if (q->unicode && (r->off & 1)) vhb_rd_skip(r, 1);
}

int vhb_fake_string(vhb_rd *r, int unicode, char *out, size_t cap) {
  if (!out || cap == 0) return -1;
  out[0] = '\0';
  /* Measure on a copy, then take the string and its terminator. */
  vhb_rd t = *r;
  size_t len = 0;
  int term = 0;
  if (unicode) {
    while (vhb_rd_left(&t) >= 2) {
      if (vhb_rd_u16(&t) == 0) {
        term = 2;
        break;
      }
      len += 2;
    }
  } else {
    while (vhb_rd_left(&t) >= 1) {
      if (vhb_rd_u8(&t) == 0) {
        term = 1;
        break;
      }
      len++;
    }
  }
  const uint8_t *s = vhb_rd_bytes(r, len);
  vhb_rd_skip(r, (size_t)term);
  if (r->bad) return -1;
  if (len == 0) return 0;
  if (unicode) return vhb_utf16_to_utf8(s, len, out, cap);
  if (len >= cap) return -1;
  memcpy(out, s, len);
  out[len] = '\0';
  return (int)len;
}

void vhb_fake_put_string(vhb_buf *b, size_t at, int unicode, const char *s) {
  if (!unicode) {
    vhb_buf_str(b, s);
    vhb_buf_byte(b, 0);
    return;
  }
  if ((at + b->n) & 1) vhb_buf_byte(b, 0);
  uint8_t u16[2 * VHB_FAKE_REPLY_STRING_MAX];
  size_t un = 0;
  if (vhb_utf8_to_utf16le(s, u16, sizeof u16, &un) != 0) un = 0;
  vhb_buf_put(b, u16, un);
  vhb_w16(b, 0);
}

const char *vhb_fake_last_part(const char *path) {
  const char *last = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') last = p + 1;
  return last;
}

/* ---- dispatch ------------------------------------------------------------- */

/* The fake is a read-only server, and this is its one rule for writes: 1
 * when q would change the tree, which is then answered ACCESS_DENIED
 * before anything else. That is a command that creates, deletes, renames,
 * sets information or writes; an NT_CREATE_ANDX that would create,
 * overwrite, supersede or delete on close; a TRANSACTION2 that sets
 * information or makes a folder; a WRITE_ANDX to a file (the srvsvc pipe
 * takes its requests that way). */
static int d_writes(const vhb_freq *q) {
  for (uint8_t c : D_MODIFYING)
    if (q->cmd == c) return 1;
  vhb_rd rd = vhb_fake_words(q);
  switch (q->cmd) {
    case VHB_CMD_NT_CREATE_ANDX: {
      vhb_rd_skip(&rd, D_CREATE_SKIP);
      const uint32_t disposition = vhb_rd_u32(&rd);
      const uint32_t options = vhb_rd_u32(&rd);
      return !rd.bad && (disposition != D_CREATE_OPEN || (options & D_DELETE_ON_CLOSE));
    }
    case VHB_CMD_TRANSACTION2: {
      vhb_trans_req_view t;
      if (vhb_trans_req_read(rd, &t) != 0 || t.setup_count < 1) return 0;
      return t.setup[0] == VHB_T2_SET_FS_INFORMATION || t.setup[0] == VHB_T2_SET_PATH_INFORMATION ||
             t.setup[0] == VHB_T2_SET_FILE_INFORMATION || t.setup[0] == VHB_T2_CREATE_DIRECTORY;
    }
    case VHB_CMD_WRITE_ANDX: {
      vhb_rd_skip(&rd, 4); /* AndX block */
      const unsigned fid = vhb_rd_u16(&rd);
      const vhb_fhandle *h = rd.bad ? nullptr : vhb_fake_handle_by_fid(q->c, fid);
      return h && !h->is_pipe;
    }
    default:
      return 0;
  }
}

/* The status of a handler that answered nothing and named no status. */
static uint32_t d_default_status(unsigned cmd) {
  switch (cmd) {
    case VHB_CMD_CLOSE:
    case VHB_CMD_READ_ANDX:
      return VHB_ST_INVALID_HANDLE;
    case VHB_CMD_TRANSACTION:
    case VHB_CMD_NT_CREATE_ANDX:
      return VHB_ST_OBJECT_NAME_NOT_FOUND;
    case VHB_CMD_TRANSACTION2:
    case VHB_CMD_SESSION_SETUP_ANDX:
      return VHB_ST_INVALID_PARAMETER;
    case VHB_CMD_TREE_CONNECT_ANDX:
      return VHB_ST_BAD_NETWORK_NAME;
    default:
      return VHB_ST_NOT_SUPPORTED;
  }
}

/* Commands that name a tree: the TID must be one this connection
 * connected. */
static int d_needs_tree(unsigned cmd) {
  switch (cmd) {
    case VHB_CMD_LOGOFF_ANDX:
    case VHB_CMD_TREE_CONNECT_ANDX:
      return 0;
    default:
      return 1;
  }
}

static void d_dispatch(const vhb_freq *q, vhb_frep *r) {
  const unsigned c = q->cmd;
  if (d_writes(q)) {
    r->status = VHB_ST_ACCESS_DENIED;
    r->flags2 = VHB_FAKE_FLAGS2_REFUSED;
    return;
  }
  switch (c) {
    case VHB_CMD_ECHO:
      return vhb_fake_echo(q, r);
    case VHB_CMD_NEGOTIATE:
      return vhb_fake_negotiate(q, r);
    case VHB_CMD_SESSION_SETUP_ANDX:
      return vhb_fake_session_setup(q, r);
    case VHB_CMD_CLOSE:
    case VHB_CMD_TRANSACTION:
    case VHB_CMD_TREE_DISCONNECT:
    case VHB_CMD_READ_ANDX:
    case VHB_CMD_WRITE_ANDX:
    case VHB_CMD_CHECK_DIRECTORY:
    case VHB_CMD_TRANSACTION2:
    case VHB_CMD_FIND_CLOSE2:
    case VHB_CMD_LOGOFF_ANDX:
    case VHB_CMD_TREE_CONNECT_ANDX:
    case VHB_CMD_NT_CREATE_ANDX:
      break;
    default:
      r->status = VHB_ST_NOT_SUPPORTED;
      return;
  }
  /* Everything else runs in the connection's session, under its UID, and
   * on a tree it connected. */
  if (c == VHB_CMD_TREE_CONNECT_ANDX)
    vhb_trace("[tc] have_session=%d req_uid=%u st_uid=%u\n", q->c->have_session, q->uid, q->c->uid);
  if (!q->c->have_session) {
    r->status = VHB_ST_USER_SESSION_DELETED;
    return;
  }
  if (q->uid != q->c->uid) {
    r->status = VHB_ST_SMB_BAD_UID;
    return;
  }
  if (d_needs_tree(c) && !vhb_fake_tid_known(q->c, q->tid)) {
    r->status = VHB_ST_SMB_BAD_TID;
    return;
  }
  switch (c) {
    case VHB_CMD_CLOSE:
      return vhb_fake_close(q, r);
    case VHB_CMD_TRANSACTION:
      return vhb_fake_trans(q, r);
    case VHB_CMD_TREE_DISCONNECT:
      return vhb_fake_tree_disconnect(q, r);
    case VHB_CMD_READ_ANDX:
      return vhb_fake_read(q, r);
    case VHB_CMD_WRITE_ANDX:
      return vhb_fake_write(q, r);
    case VHB_CMD_CHECK_DIRECTORY:
      return vhb_fake_check_directory(q, r);
    case VHB_CMD_TRANSACTION2:
      return vhb_fake_trans2(q, r);
    case VHB_CMD_FIND_CLOSE2:
      return vhb_fake_find_close(q, r);
    case VHB_CMD_LOGOFF_ANDX:
      return vhb_fake_logoff(q, r);
    case VHB_CMD_TREE_CONNECT_ANDX:
      return vhb_fake_tree_connect(q, r);
    default:
      return vhb_fake_create(q, r);
  }
}

/* While signing runs, every request takes the next even sequence number,
 * exactly as the client counts, and its reply the odd one after it. 1 when
 * the reply is to be signed. */
static int d_take_seq(vhb_fconn *c, unsigned *reply_seq) {
  if (!c->sign_active) return 0;
  *reply_seq = c->seq + 1;
  c->seq += 2;
  return 1;
}

/* Header fields of a request already known to start with 0xFF "SMB". */
static void d_decode(vhb_fconn *c, const unsigned char *in, size_t n, vhb_freq *q) {
  vhb_rd h = vhb_rd_make(in, n);
  q->c = c;
  q->p = in;
  q->n = n;
  vhb_rd_seek(&h, VHB_HDR_CMD);
  q->cmd = vhb_rd_u8(&h);
  vhb_rd_seek(&h, VHB_HDR_FLAGS2);
  q->flags2 = vhb_rd_u16(&h);
  vhb_rd_seek(&h, VHB_HDR_TID);
  q->tid = vhb_rd_u16(&h);
  q->pid = vhb_rd_u16(&h);
  q->uid = vhb_rd_u16(&h);
  q->mid = vhb_rd_u16(&h);
  q->wc = vhb_rd_u8(&h); /* 0 when the request is a bare header */
  q->unicode = (q->flags2 & VHB_FLAGS2_UNICODE) != 0;
}

static void d_emit(const vhb_freq *q, const vhb_frep *r, int sign, unsigned seq, vhb_buf *out) {
  vhb_buf f{};
  /* The NBSS header is filled in once the message is complete. */
  const size_t nbss = vhb_buf_hole(&f, VHB_NBSS_HDR);
  vhb_hdr h{};
  h.cmd = q->cmd;
  h.status = r->status;
  h.flags = VHB_FLAGS_REPLY | VHB_FLAGS_CANONICALIZED;
  h.flags2 = (r->flags2 ? r->flags2 : (unsigned)VHB_FAKE_FLAGS2) |
             (q->unicode ? (unsigned)VHB_FLAGS2_UNICODE : 0u);
  h.tid = r->tid_set ? r->tid : q->tid;
  h.pid = q->pid;
  h.uid = r->uid_set ? r->uid : q->uid;
  h.mid = q->mid;
  vhb_hdr_put(&f, &h);
  /* An error reply is the header, WordCount 0 and ByteCount 0. */
  static const uint8_t empty[] = {0x00, 0x00, 0x00};
  if (r->body.n)
    vhb_buf_put(&f, r->body.p, r->body.n);
  else
    vhb_buf_put(&f, empty, sizeof empty);
  const size_t len = f.n - VHB_NBSS_HDR;
  if (!f.oom && len <= VHB_NBSS_LEN_MAX) {
    unsigned char *p = reinterpret_cast<unsigned char *>(f.p);
    if (sign) vhb_sign_frame(q->c->mac_key, q->c->mac_key_n, seq, p + VHB_NBSS_HDR, len);
    vhb_nbss_header(p + nbss, len);
    vhb_buf_put(out, f.p, f.n);
  }
  vhb_buf_free(&f);
}

/* What d_frame returns besides 0: the request ends its connection (a real
 * server would close it), or the "drop_after" count ended it. */
enum { D_ENDS = -1, D_DROPPED = -2 };

/* vhb_fake_conn_frame with the lock held. */
static int d_frame(vhb_fconn *c, const unsigned char *in, size_t n, vhb_buf *out) {
  if (!c || !out || !g_fake.loaded) return 0;
  /* Every frame of every connection counts; the one that reaches 0 is not
   * answered and its connection ends, once: the next connection is served. */
  if (g_fake.drop_after > 0 && --g_fake.drop_after == 0) {
    vhb_trace("[drop] the connection ends unanswered\n");
    return D_DROPPED;
  }
  /* A load since the last frame ended this connection. */
  if (c->gen != g_fake_gen) vhb_fake_conn_start(c);
  vhb_rd h = vhb_rd_make(in, n);
  const uint8_t *magic = vhb_rd_bytes(&h, sizeof VHB_SMB_MAGIC);
  const int smb =
      n >= VHB_HDR_LEN && magic && memcmp(magic, VHB_SMB_MAGIC, sizeof VHB_SMB_MAGIC) == 0;
  vhb_freq q{};
  if (smb) d_decode(c, in, n, &q);

  if (g_fake.garbage > 0) {
    g_fake.garbage--;
    /* The client numbered the lost request all the same. */
    unsigned seq = 0;
    if (smb) d_take_seq(c, &seq);
    vhb_buf_put(out, D_GARBAGE, sizeof D_GARBAGE - 1);
    return 0;
  }
  if (!smb) return D_ENDS;

  vhb_fake_count_frame(q.cmd);
  vhb_trace("[hdr] cmd=%02x flags2=%04x u16=%d\n", q.cmd, q.flags2, q.unicode);
  /* A connection negotiates once: a second NEGOTIATE could only start its
   * signing over, so it ends the connection, as Windows and Samba do. */
  if (q.cmd == VHB_CMD_NEGOTIATE && c->negotiated) {
    vhb_trace("[neg] a second NEGOTIATE ends the connection\n");
    return D_ENDS;
  }
  /* A logon answers the challenge the NEGOTIATE sent. Before one chose the
   * dialect there is none (it would be all zeros), and a response some
   * other server got from a victim for the challenge it chose could be
   * replayed here: such a logon ends the connection. */
  if (q.cmd == VHB_CMD_SESSION_SETUP_ANDX && !c->dialect) {
    vhb_trace("[neg] a SESSION_SETUP before a NEGOTIATE ends the connection\n");
    return D_ENDS;
  }
  unsigned seq = 0;
  int sign = d_take_seq(c, &seq);
  /* Once signing runs, every request (a new SESSION_SETUP too) must carry
   * its own signature, checked as the client checks replies; one that does
   * not verify ends the connection unanswered, as Samba with mandatory
   * signing does. */
  if (sign && !vhb_sign_check(c->mac_key, c->mac_key_n, seq - 1, in, n)) {
    vhb_trace("[sign] cmd=%02x: the request signature does not verify\n", q.cmd);
    return D_ENDS;
  }

  vhb_frep r{};
  d_dispatch(&q, &r);
  if (r.sign_logon) {
    sign = 1;
    seq = 1;
  }
  /* Without memory for the whole answer there is none. */
  if (!r.silent && !r.body.oom) {
    if (r.body.n == 0 && r.status == VHB_ST_SUCCESS) r.status = d_default_status(q.cmd);
    d_emit(&q, &r, sign, seq, out);
  }
  vhb_buf_free(&r.body);
  return 0;
}

int vhb_fake_conn_frame(vhb_fconn *c, const unsigned char *in, size_t n, vhb_buf *out) {
  vhb_fake_guard g;
  return d_frame(c, in, n, out) != 0 ? -1 : 0;
}

/* A request that ends a listener's connection ends an in-process one too:
 * it gets no answer, and its record starts over as a new connection's. */
int vhb_fake_conn_handle(vhb_fconn *c, const unsigned char *in, size_t n, vhb_buf *out) {
  vhb_fake_guard g;
  const int r = d_frame(c, in, n, out);
  if (r != 0) vhb_fake_conn_start(c);
  return r == D_DROPPED ? -1 : 0;
}

void vhb_fake_handle_frame(const unsigned char *in, size_t n, vhb_buf *out, const char *client_ip) {
  (void)client_ip;
  vhb_fake_conn_handle(&g_fconn, in, n, out);
}
