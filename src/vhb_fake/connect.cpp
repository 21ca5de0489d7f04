/* Trees and the end of a session on the fake server: TREE_CONNECT_ANDX maps
 * a share name to a fixed TID (IPC$ gets its own) and adds it to the
 * connection's trees (a guest session only where guests may connect, IPC$
 * always, so a guest can list the shares), TREE_DISCONNECT takes one away
 * (with its handles once its last connect is gone), LOGOFF_ANDX lets every
 * tree and handle go, and ECHO answers at any time. Also whether a
 * connection has a session, which the listener asks. */
#include <string.h>

#include "fake_internal.h"
#include "vhb_wire/vhb_wire.h"

enum {
  TC_WORDS = 3,
  TC_SUPPORT_SEARCH_BITS = 0x0001,
  TC_PATH_CAP = 1032,
};

/* The standard answer: no AndX, OptionalSupport, then the service name
 * (always 8-bit) and an empty native file system name. */
static void tc_body(const vhb_freq *q, vhb_buf *b, const char *service) {
  vhb_buf bytes{};
  vhb_buf_str(&bytes, service);
  vhb_buf_byte(&bytes, 0);
  vhb_fake_put_string(&bytes, VHB_HDR_LEN + 1 + 2 * TC_WORDS + 2, q->unicode, "");
  vhb_buf_byte(b, TC_WORDS);
  vhb_andx_none_put(b);
  vhb_w16(b, TC_SUPPORT_SEARCH_BITS);
  vhb_w16(b, (unsigned)bytes.n);
  vhb_buf_put(b, bytes.p, bytes.n);
  if (bytes.oom) b->oom = 1;
  vhb_buf_free(&bytes);
}

void vhb_fake_tree_connect(const vhb_freq *q, vhb_frep *r) {
  r->status = VHB_ST_BAD_NETWORK_NAME;
  vhb_rd rd = vhb_fake_words(q);
  vhb_rd_u8(&rd);  /* AndXCommand */
  vhb_rd_u8(&rd);  /* AndXReserved */
  vhb_rd_u16(&rd); /* AndXOffset */
  vhb_rd_u16(&rd); /* Flags */
  const unsigned pw = vhb_rd_u16(&rd);
  vhb_rd_u16(&rd);      /* ByteCount */
  vhb_rd_skip(&rd, pw); /* share-level password: never checked */
  vhb_trace("[tcr] post-pw pos=%zu bad=%d\n", rd.off, rd.bad);
  if (rd.bad) return;
  vhb_fake_align(&rd, q);
  char path[TC_PATH_CAP];
  if (vhb_fake_string(&rd, q->unicode, path, sizeof path) <= 0) return;
  vhb_trace("[tcr] path=%s\n", path);
  const char *share = vhb_fake_last_part(path);

  unsigned tid = 0;
  const int ipc = vhb_casecmp(share, VHB_IPC_SHARE) == 0;
  if (ipc) {
    if (g_fake.no_ipc) return;
    tid = VHB_FAKE_IPC_TID;
  } else {
    int idx = -1;
    for (int i = 0; i < g_fake.nsh && idx < 0; i++)
      if (vhb_casecmp(g_fake.sh[i].name, share) == 0) idx = i;
    if (idx < 0) return;
    if (q->c->guest && !g_fake.sh[idx].guest) {
      r->status = VHB_ST_ACCESS_DENIED;
      r->flags2 = VHB_FAKE_FLAGS2_REFUSED;
      return;
    }
    tid = (unsigned)idx + 1;
  }
  if (vhb_fake_tid_add(q->c, tid) != 0) {
    r->status = VHB_ST_INSUFFICIENT_RESOURCES;
    return;
  }
  tc_body(q, &r->body, ipc ? "IPC" : "A:");
  r->status = VHB_ST_SUCCESS;
  r->tid_set = 1;
  r->tid = tid;
}

vhb_fnode *vhb_fake_tree_root(unsigned tid) {
  const long idx = (long)tid - 1;
  return idx >= 0 && idx < g_fake.nsh ? g_fake.sh[idx].root : nullptr;
}

void vhb_fake_tree_disconnect(const vhb_freq *q, vhb_frep *r) {
  vhb_fconn *c = q->c;
  if (vhb_fake_tid_remove(c, q->tid))
    for (vhb_fhandle &h : c->handles)
      if (h.used && h.tid == q->tid) vhb_fake_handle_release(c, &h);
  static const uint8_t body[] = {0x00, 0x00, 0x00}; /* no words, no bytes */
  vhb_buf_put(&r->body, body, sizeof body);
  r->status = VHB_ST_SUCCESS;
}

/* ECHO: one reply, numbered 1, carrying the request's bytes back; a count
 * of 0 asks for none. */
void vhb_fake_echo(const vhb_freq *q, vhb_frep *r) {
  vhb_rd rd = vhb_fake_words(q);
  const unsigned count = vhb_rd_u16(&rd);
  const unsigned bc = vhb_rd_u16(&rd);
  const uint8_t *data = vhb_rd_bytes(&rd, bc);
  if (rd.bad || q->wc < 1) {
    r->status = VHB_ST_INVALID_PARAMETER;
    return;
  }
  if (count == 0) {
    r->silent = 1;
    return;
  }
  vhb_buf_byte(&r->body, 1);
  vhb_w16(&r->body, 1); /* SequenceNumber */
  vhb_w16(&r->body, bc);
  vhb_buf_put(&r->body, data, bc);
  r->status = VHB_ST_SUCCESS;
}

void vhb_fake_session_drop(vhb_fconn *c) {
  for (vhb_fhandle &h : c->handles)
    if (h.used) vhb_fake_handle_release(c, &h);
  c->nhandles = 0;
  c->ntids = 0;
  c->have_session = 0;
  c->guest = 0;
}

/* The session ends but the connection stays: signing, once started, goes on
 * for the replies that follow, and the next logon takes the form its
 * NEGOTIATE chose, as on a real server's connection. */
void vhb_fake_logoff(const vhb_freq *q, vhb_frep *r) {
  vhb_fconn *c = q->c;
  vhb_fake_session_drop(c);
  c->uid = 0;
  /* The two AndX words, no further command, and no bytes. */
  static const uint8_t body[] = {0x02, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
  vhb_buf_put(&r->body, body, sizeof body);
  r->status = VHB_ST_SUCCESS;
}

int vhb_fake_conn_logged_on(const vhb_fconn *c) {
  if (!c) return 0;
  vhb_fake_guard g;
  return c->have_session && c->gen == g_fake_gen ? 1 : 0;
}
