/* TREE_CONNECT_ANDX and the session's 8 tree slots: a share connected once
 * is answered from its slot for the rest of the session. IPC$ is always
 * asked for in upper case with the "IPC" service, disk shares with "A:".
 * TREE_DISCONNECT ends one tree (the drop in teardown.cpp sends it). */
#include <stdio.h>
#include <string.h>

#include "sess_internal.h"
#include "vhb_util/vhb_util.h"

enum {
  TC_FLAGS_EXT = 0x000C, /* EXTENDED_SIGNATURES | EXTENDED_RESPONSE */
  TC_PATH_CAP = 104,
};

int vhb_tree_connect_request(vhb_msg *m, const char *host, const char *share, int unicode) {
  const int ipc = vhb_casecmp(share, VHB_IPC_SHARE) == 0;
  char path[TC_PATH_CAP];
  const int pn = ipc ? snprintf(path, sizeof path, "\\\\%.96s\\%s", host, VHB_IPC_SHARE)
                     : snprintf(path, sizeof path, "\\\\%.96s\\%.80s", host, share);
  if (pn < 0) return -1; /* a longer name is cut, as the 103-byte path field allows */
  m->cmd = VHB_CMD_TREE_CONNECT_ANDX;
  vhb_msg_andx_none(m);
  vhb_w16(&m->words, unicode ? TC_FLAGS_EXT : 0);
  vhb_w16(&m->words, 1); /* PasswordLength: the one zero byte below */
  /* The one-byte password leaves the path at the even offset 44. */
  vhb_buf_byte(&m->bytes, 0);
  if (vhb_msg_str(m, path, unicode) != 0) return -1;
  vhb_buf_str(&m->bytes, ipc ? "IPC" : "A:");
  vhb_buf_byte(&m->bytes, 0);
  return 0;
}

int vhb_tree_connect_reply(const vhb_reply *r, unsigned *tid) {
  /* Only the header's TID is used, but a success must at least carry the
   * parameter words it declares. */
  const int rc = vhb_reply_words(r, 0, "TREE_CONNECT");
  if (rc != 0) return rc;
  if (r->tid == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "TREE_CONNECT did not assign a Tid");
  *tid = r->tid;
  return 0;
}

void vhb_tree_disconnect_request(vhb_msg *m) {
  m->cmd = VHB_CMD_TREE_DISCONNECT;
}

int vhb_tree_disconnect_reply(const vhb_reply *r) {
  return vhb_reply_words(r, 0, "TREE_DISCONNECT");
}

int vhb_tree_disconnect(vhb_sess *s, unsigned tid) {
  vhb_msg m{};
  vhb_reply r{};
  vhb_tree_disconnect_request(&m);
  const int rc = vhb_exchange(s, &m, tid, 1, &r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;
  if (r.status != 0) return vhb_status_fail(s, &r, "TREE_DISCONNECT");
  return vhb_tree_disconnect_reply(&r);
}

int vhb_tree_find_or_connect(vhb_sess *s, const char *share, unsigned *tid_out) {
  if (!share || !share[0]) return vhb_fail(VHSMB1C_E_ARG, "empty share name");
  /* A slot holds 80 bytes; a longer name could never match its own slot. */
  if (strnlen(share, VHB_SHARE_NAME_MAX + 1) > VHB_SHARE_NAME_MAX)
    return vhb_fail(VHSMB1C_E_ARG, "share name longer than %d bytes", VHB_SHARE_NAME_MAX);

  int free_slot = -1;
  for (int i = 0; i < VHB_MAX_TREES; i++) {
    const vhb_tree_slot &t = s->trees[i];
    if (t.used && vhb_casecmp(t.name, share) == 0) {
      if (tid_out) *tid_out = t.tid;
      return 0;
    }
    if (!t.used && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0)
    return vhb_fail(VHSMB1C_E_LIMIT, "more than %d trees on one session", VHB_MAX_TREES);

  vhb_msg m{};
  vhb_reply r{};
  int rc = vhb_tree_connect_request(&m, s->host, share, vhb_sess_unicode(s)) != 0
               ? vhb_fail(VHSMB1C_E_ARG, "the tree path does not convert to UTF-16")
               : vhb_exchange(s, &m, 0, 1, &r);
  vhb_msg_free(&m);
  if (rc != 0) return rc;

  if (r.status != 0) {
    char what[16 + VHB_SHARE_CAP];
    snprintf(what, sizeof what, "TREE_CONNECT %.80s", share);
    return vhb_status_fail(s, &r, what);
  }
  unsigned tid = 0;
  rc = vhb_tree_connect_reply(&r, &tid);
  if (rc != 0) return rc;

  vhb_tree_slot &t = s->trees[free_slot];
  t.used = 1;
  t.tid = tid;
  snprintf(t.name, sizeof t.name, "%s", share);
  s->n_trees++;
  if (vhb_casecmp(share, VHB_IPC_SHARE) == 0) s->ipc_tid = tid;
  if (tid_out) *tid_out = tid;
  return 0;
}
