/* Records shared across the library's modules: the byte buffer, the transport
 * table, the parsed NTLM CHALLENGE, the decoded reply header and the session
 * record. Plain data only; the operations live in the module headers. */
#ifndef VHSMB1C_INTERNAL_H
#define VHSMB1C_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vhsmb1c.h"

/* Growable byte buffer; all zeros is a valid empty buffer. After the first
 * append `p` is always NUL-terminated. `oom` is sticky until vhb_buf_free. */
struct vhb_buf {
  char *p;
  size_t n;
  size_t cap;
  int oom;
};

/* Transport operations table. connect/write return 0 or -1; read returns a
 * byte count, 0 for a closed peer, -1 on error, -2 on time-out. */
struct vhb_io {
  void *ctx;
  int (*connect)(void *ctx, const char *host, int port, int timeout_ms);
  int (*write)(void *ctx, const unsigned char *buf, int len);
  int (*read)(void *ctx, unsigned char *buf, int cap, int timeout_ms);
  void (*close)(void *ctx);
};

enum { VHB_TYPE2_TARGET_INFO_MAX = 512 };

/* Parsed NTLM CHALLENGE (type 2) message. */
struct vhb_type2 {
  uint8_t challenge[8];
  uint8_t target_info[VHB_TYPE2_TARGET_INFO_MAX];
  unsigned target_info_len;
};

/* Decoded SMB1 reply header; `body` points into the kept reply copy. */
struct vhb_reply {
  unsigned cmd;
  unsigned status;
  int status_is_nt;
  unsigned flags;
  unsigned flags2;
  unsigned tid;
  unsigned pid;
  unsigned uid;
  unsigned mid;
  unsigned char sig[8];
  int signed_reply;
  const unsigned char *body;
  size_t body_len;
};

/* Capacities of the fixed text fields (bytes, NUL included). */
enum {
  VHB_HOST_CAP = 256,
  VHB_DOMAIN_CAP = 129,
  VHB_USER_CAP = 129,
  VHB_PASS_CAP = 257,
  VHB_SHARE_CAP = 81,
  VHB_PATH_CAP = 1026,
  VHB_MAX_SHARES = 256,
  VHB_MAX_TREES = 8,
  VHB_MAX_HANDLES = 64,
  VHB_NEG_TOKEN_MAX = 8192,
  VHB_LM_RESP_MAX = 512,
  VHB_NT_RESP_MAX = 2048,
  VHB_DEFAULT_TIMEOUT_MS = 30000,
};

/* Largest SMB message the library accepts (the reply copy's size). */
#define VHB_MAX_FRAME ((size_t)4194304)

struct vhb_tree_slot {
  unsigned tid;
  char name[VHB_SHARE_CAP];
  int used;
};

struct vhb_handle_slot {
  int used;
  unsigned fid;
  unsigned tid;
  long long size;
  long long mtime_ms;
};

struct vhb_listing {
  char share[VHB_SHARE_CAP];
  char path[VHB_PATH_CAP];
  char *json; /* owned by the session record */
  int n_items;
  int n_hidden;
};

/* The one process-wide SMB1 session. */
struct vhb_sess {
  char host[VHB_HOST_CAP];
  int port;
  char domain[VHB_DOMAIN_CAP];
  char user[VHB_USER_CAP];
  char pass[VHB_PASS_CAP];
  int guest;
  int timeout_ms;
  int local_port;
  int connected;
  int negotiated;
  int authenticated;
  int dialect_index;
  unsigned security_mode;
  unsigned max_buffer;
  unsigned max_raw;
  unsigned max_mpx;
  unsigned server_caps;
  uint8_t server_guid[16];
  uint8_t challenge[8];
  int have_challenge;
  uint8_t negotiate_token[VHB_NEG_TOKEN_MAX];
  int negotiate_token_n;
  int have_type2;
  int extsec;
  unsigned char lm_resp[VHB_LM_RESP_MAX];
  unsigned lm_len;
  unsigned char nt_resp[VHB_NT_RESP_MAX];
  unsigned nt_len;
  unsigned flags2;
  unsigned pid;
  unsigned pid_high;
  vhb_type2 type2;
  char share_names[VHB_MAX_SHARES][VHB_SHARE_CAP];
  int n_shares;
  unsigned uid;
  int guest_session;
  uint8_t session_key[16];
  int signing_on;
  unsigned sign_seq;
  vhb_tree_slot trees[VHB_MAX_TREES];
  vhb_handle_slot handles[VHB_MAX_HANDLES];
  vhb_listing list;
  int last_code;
  unsigned last_status;
  int last_status_is_nt;
  long long frames_sent;
  long long signs_sent;
  long long next_mid;
  int n_trees;
  int n_handles;
  unsigned ipc_tid;
  vhb_io io;
  /* An exchange failed in transport or its reply was refused: the stream may
   * hold a late reply and the signing sequence is lost, so the connection
   * serves no further request until it is reset. */
  int broken;
};

#endif
