/* TREE_CONNECT_ANDX and the session's 8 tree slots: a share connected once
 * is answered from its slot for the rest of the session. IPC$ is always
 * asked for in upper case with the "IPC" service, disk shares with "A:". */
#include <stdio.h>
#include <string.h>

#include "vhb_sess/vhb_sess.h"
#include "vhb_util/vhb_util.h"

enum {
  TC_WORDS = 4,
  TC_FLAGS_EXT = 0x000C, /* EXTENDED_SIGNATURES | EXTENDED_RESPONSE */
  TC_PATH_CAP = 104,
  TC_U16_CAP = 2056,
};

static const char TC_IPC[] = "IPC$";

int vhb_tree_find_or_connect(const char *share, unsigned *tid_out) {
  if (!share || !share[0]) return vhb_fail(VHSMB1C_E_ARG, "empty share name");
  /* A slot holds 80 bytes; a longer name could never match its own slot. */
  if (strnlen(share, VHB_SHARE_NAME_MAX + 1) > VHB_SHARE_NAME_MAX)
    return vhb_fail(VHSMB1C_E_ARG, "share name longer than %d bytes", VHB_SHARE_NAME_MAX);

  int free_slot = -1;
  for (int i = 0; i < VHB_MAX_TREES; i++) {
    const vhb_tree_slot &t = g_s.trees[i];
    if (t.used && vhb_casecmp(t.name, share) == 0) {
      if (tid_out) *tid_out = t.tid;
      return 0;
    }
    if (!t.used && free_slot < 0) free_slot = i;
  }
  if (free_slot < 0)
    return vhb_fail(VHSMB1C_E_LIMIT, "more than %d trees on one session", VHB_MAX_TREES);

  const int ipc = vhb_casecmp(share, TC_IPC) == 0;
  const unsigned f2 = g_s.flags2 ? g_s.flags2 : (unsigned)VHB_FLAGS2_DEFAULT;
  const int unicode = (f2 & VHB_FLAGS2_UNICODE) != 0;

  char path[TC_PATH_CAP];
  int pn = ipc ? snprintf(path, sizeof path, "\\\\%.96s\\%s", g_s.host, TC_IPC)
               : snprintf(path, sizeof path, "\\\\%.96s\\%.80s", g_s.host, share);
  if (pn < 0) return vhb_fail(VHSMB1C_E_NOMEM, "out of memory");

  vhb_buf w{}, b{};
  vhb_buf_byte(&w, 0xFF); /* no AndX command */
  vhb_buf_byte(&w, 0);
  vhb_w16(&w, 0);
  vhb_w16(&w, unicode ? TC_FLAGS_EXT : 0);
  vhb_w16(&w, 1); /* PasswordLength: the one zero byte below */

  /* The one-byte password leaves the path at frame offset 44, even, as a
   * UTF-16 string must be. */
  vhb_buf_byte(&b, 0);
  int conv_ok = 1;
  if (unicode) {
    uint8_t u16[TC_U16_CAP];
    size_t un = 0;
    if (vhb_utf8_to_utf16le(path, u16, sizeof u16, &un) == 0) {
      vhb_buf_put(&b, u16, un);
      vhb_w16(&b, 0);
    } else {
      conv_ok = 0;
    }
  } else {
    vhb_buf_str(&b, path);
    vhb_buf_byte(&b, 0);
  }
  vhb_buf_str(&b, ipc ? "IPC" : "A:");
  vhb_buf_byte(&b, 0);

  int rc;
  vhb_reply r{};
  if (!conv_ok || w.oom || b.oom) {
    rc = vhb_fail(VHSMB1C_E_NOMEM, "out of memory");
  } else {
    rc = vhb_frame_keep(VHB_CMD_TREE_CONNECT_ANDX, reinterpret_cast<const unsigned char *>(w.p),
                        w.n, reinterpret_cast<const unsigned char *>(b.p), b.n, 0, 1, &r);
  }
  vhb_buf_free(&w);
  vhb_buf_free(&b);
  if (rc != 0) return rc;

  if (r.status != 0) {
    char what[16 + VHB_SHARE_CAP];
    snprintf(what, sizeof what, "TREE_CONNECT %.80s", share);
    return vhb_status_fail(&r, what);
  }
  /* Only the header's TID is used, but a success must at least carry the
   * parameter words it declares. */
  if (g_rep_n <= VHB_HDR_LEN || !vhb_range_ok(VHB_HDR_WORDS, 2u * g_rep[VHB_HDR_LEN], g_rep_n))
    return vhb_fail(VHSMB1C_E_PROTOCOL, "TREE_CONNECT reply too short (%zu bytes)", g_rep_n);
  if (r.tid == 0) return vhb_fail(VHSMB1C_E_PROTOCOL, "TREE_CONNECT did not assign a Tid");

  vhb_tree_slot &t = g_s.trees[free_slot];
  t.used = 1;
  t.tid = r.tid;
  snprintf(t.name, sizeof t.name, "%s", share);
  g_s.n_trees++;
  if (ipc) g_s.ipc_tid = r.tid;
  if (tid_out) *tid_out = r.tid;
  return 0;
}
