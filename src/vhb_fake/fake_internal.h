/* Inside the fake server: the tree document's limits, the tree, the
 * misbehaviour switches and counters, the server side of SPNEGO, and the
 * connection state, decoded request and command handlers the dispatcher's
 * files share. Other modules use vhb_fake.h only. */
#ifndef VHB_FAKE_INTERNAL_H
#define VHB_FAKE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_fake/vhb_fake.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_util/vhb_util.h"
#include "vhb_wire/vhb_wire.h"

/* ---- limits and defaults of the tree document ----------------------------- */
enum {
  VHB_FAKE_FILE = 1,
  VHB_FAKE_FOLDER = 2,
  VHB_FAKE_SHARE_NAME_MAX = 80, /* bytes of a share name */
  VHB_FAKE_USER_MAX = 128,      /* bytes of a user name kept */
  VHB_FAKE_PASS_MAX = 256,      /* bytes of a password kept */
  VHB_FAKE_GENERATE_MAX = 200000,
  VHB_FAKE_GEN_NAME_MAX = 63, /* bytes of a generated file name */
  VHB_FAKE_SEGMENT_MAX = 255, /* bytes of one path segment in a lookup */
  VHB_FAKE_MAX_DEPTH = 256,   /* node nesting levels below a share root */
  VHB_FAKE_PAGE_DEFAULT = 50, /* directory entries per search reply */
  VHB_FAKE_NCMD = 256,
};
#define VHB_FAKE_DEFAULT_MTIME ((int64_t)1700000000)
/* The first node of a document gets this id. */
#define VHB_FAKE_ID_BASE ((uint64_t)1001)

/* ---- the tree ------------------------------------------------------------- */
/* One file or folder. A node owns its name, its text and its children. */
struct vhb_fnode {
  const char *name; /* UTF-8, never null; empty for a share root */
  int type;         /* VHB_FAKE_FILE or VHB_FAKE_FOLDER */
  int deny;         /* recorded from the document, consulted by nothing */
  int64_t size;     /* file size in bytes (0 for folders) */
  int64_t mtime;    /* Unix seconds */
  uint64_t fileid;  /* node id */
  char *text;       /* literal content, or null for synthetic content */
  size_t textn;
  vhb_fnode **kids; /* children: document order until first sorted */
  size_t nkids;
  size_t kcap;
  vhb_fnode *parent; /* null for a share root */
};

struct vhb_fshare {
  char name[VHB_FAKE_SHARE_NAME_MAX + 1];
  vhb_fnode *root; /* folder with an empty name, owned */
  int guest;       /* guest sessions may connect: its own "guest", else the tree's */
};

struct vhb_fuser {
  char name[VHB_FAKE_USER_MAX + 1];
  char pass[VHB_FAKE_PASS_MAX + 1];
};

/* The fake server record, zeroed at every load. The dispatcher reads the
 * tree and the switches, runs the "garbage", "logon_fail" and "drop_after"
 * counts down and adds to `counts` (through vhb_fake_count_frame). */
struct vhb_fake_server {
  int loaded;
  vhb_fshare *sh; /* shares in document order */
  int nsh;
  vhb_fuser *us; /* users in document order; names are looked up case-insensitively */
  int nus;
  int guest;        /* the tree's "guest": shares without their own; default: no users */
  int map_to_guest; /* a name not in "users" logs on as a guest */
  uint64_t next_id;
  int sign_required;
  int no_signing; /* NEGOTIATE offers no signing and nothing is signed; outweighs sign_required */
  int refuse_nt1;
  int garbage;    /* count */
  int logon_fail; /* count */
  int drop_after; /* count: the frame that takes it to 0 ends its connection unanswered */
  int no_ipc;
  int no_extsec;
  int no_path_info; /* QUERY_PATH_INFORMATION answers NOT_SUPPORTED */
  int page;
  long long counts[VHB_FAKE_NCMD];
  uint8_t challenge[8];
};
extern vhb_fake_server g_fake;
/* The fixed server challenge, written at every successful load. */
extern uint8_t g_fake_challenge[8];
/* Counts the loads: a connection record made before the last one holds
 * handles into a tree that is gone, and starts over at its next use. */
extern uint64_t g_fake_gen;

/* The one lock of the fake's process-wide state (the tree, switches,
 * counters, ids, the search count and the in-process record g_fconn): the
 * entry points of vhb_fake.h take it around each frame, load, switch, count
 * read and connection record made or freed, so the handlers and everything
 * below them run with it held and take it never again. Not recursive. */
void vhb_fake_lock(void);
void vhb_fake_unlock(void);
/* Holds the lock for its scope. */
class vhb_fake_guard {
 public:
  vhb_fake_guard() { vhb_fake_lock(); }
  ~vhb_fake_guard() { vhb_fake_unlock(); }
  vhb_fake_guard(const vhb_fake_guard &) = delete;
  vhb_fake_guard &operator=(const vhb_fake_guard &) = delete;
};

/* The user named name (ASCII case folded), or null. */
const vhb_fuser *vhb_fake_user(const char *name);
/* 1 when guest sessions may connect to some share, else 0: a guest logon is
 * refused without one. */
int vhb_fake_guest_anywhere(void);

/* Adds one to the counter of command byte cmd. */
void vhb_fake_count_frame(unsigned cmd);
/* Entries per search reply: the "page" switch, or 50 when it is not positive. */
int vhb_fake_page(void);
/* Advance the shared id counter and derive a handle FID (counter << 4 | 1,
 * 16 bits) or a search id (the counter's low 16 bits). */
unsigned vhb_fake_new_fid(void);
unsigned vhb_fake_new_sid(void);

/* The root folder of the share tree id tid names, or null (IPC$ and
 * unknown ids). */
vhb_fnode *vhb_fake_tree_root(unsigned tid);
/* Node at share-relative path rel under root ('/' and '\\' both separate,
 * ASCII case folds, "." and ".." find nothing; empty path: root), or null. */
vhb_fnode *vhb_fake_resolve(vhb_fnode *root, const char *rel);
/* First child of d named nm (len bytes) under ASCII case folding, or null. */
vhb_fnode *vhb_fake_child(const vhb_fnode *d, const char *nm, size_t len);
/* Sorts d's children by byte-wise name order, stably and in O(n log n);
 * the order persists. 0, or -1 when the scratch space cannot be allocated
 * (the order is then unchanged). */
int vhb_fake_sort_children(vhb_fnode *d);

/* Content byte of file n at off: its text (0 past the end), else the
 * synthetic (7 off + off / 256 + 31 fileid) mod 256. */
uint8_t vhb_fake_file_byte(const vhb_fnode *n, uint64_t off);
/* The len content bytes from off into out. */
void vhb_fake_file_bytes(const vhb_fnode *n, uint64_t off, uint8_t *out, size_t len);
/* ExtFileAttributes: 0x11 (DIRECTORY, READONLY) or 0x21 (ARCHIVE, READONLY). */
uint32_t vhb_fake_attrs(const vhb_fnode *n);
/* Size rounded up to a multiple of 65536. */
uint64_t vhb_fake_alloc_size(const vhb_fnode *n);
/* Unix seconds as FILETIME; every time field of the fake uses the node's. */
uint64_t vhb_fake_filetime(int64_t unix_sec);

/* ---- server side of SPNEGO ------------------------------------------------ */
/* NegTokenResp with negState accept-completed only (A1 07 30 05 A0 03 0A 01 00). */
extern const uint8_t VHB_SPNEGO_DONE[9];
/* NegTokenResp (accept-incomplete, supportedMech NTLMSSP) around the n-byte
 * CHALLENGE, appended to b. 0, or -1 (nothing appended) when n is too large
 * for a DER length; allocation failure shows in b->oom. */
int vhb_spnego_resp_fake(const uint8_t *ntlm, size_t n, vhb_buf *b);
/* The NegTokenInit of a NEGOTIATE reply (its mechTypes name NTLMSSP only,
 * no mechToken), appended to b. */
void vhb_spnego_hint_fake(vhb_buf *b);
/* 1 when tok (n bytes) is an [APPLICATION 0] token of at least 24 bytes that
 * mentions the NTLMSSP mechanism OID anywhere, else 0. */
int vhb_negtokeninit_ntlm(const uint8_t *tok, size_t n);

/* The bare reply of the in-process server to the bare request of rn bytes
 * on connection c, into rep (emptied first): 0, or a negative code with the
 * text set when no reply came (VHSMB1C_E_NETWORK, "the fake server closed
 * the connection", when the "drop_after" switch ended it). The fake link
 * and the canned record use it. */
int vhb_fake_answer(vhb_fconn *c, const unsigned char *req, size_t rn, vhb_buf *rep);

/* ---- shared between the dispatcher's files ----------------------------------
 * The connection state, the decoded request and the command handlers. Other
 * modules reach the dispatcher only through vhb_fake_handle_frame. */

enum {
  VHB_FAKE_MAX_HANDLES = 64,
  VHB_FAKE_MAX_TREES = 32,       /* trees one connection may have connected */
  VHB_FAKE_MAX_TREE_REFS = 1024, /* connects of one tree not disconnected yet */
  VHB_FAKE_UID = 0x4001,
  VHB_FAKE_IPC_TID = 0xFF01,
  /* Reply Flags2: NT_STATUS, plus KNOWS_LONG_NAMES on refusals; UNICODE is
   * added whenever the request had it, since reply names follow it. */
  VHB_FAKE_FLAGS2 = VHB_FLAGS2_NT_STATUS,
  VHB_FAKE_FLAGS2_REFUSED = VHB_FLAGS2_NT_STATUS | VHB_FLAGS2_LONG_NAMES,
  /* Largest path or name a request may carry, as UTF-8 bytes. */
  VHB_FAKE_NAME_CAP = 2056,
  VHB_FAKE_REPLY_STRING_MAX = 64,
};
/* The server time of NEGOTIATE and of the pipe's times: FILETIME of Unix
 * time 1700000000. */
#define VHB_FAKE_SERVER_TIME ((uint64_t)0x01DA1747C66D0000ull)

/* One open file, folder or pipe, or one search (a search holds a slot of
 * its own; its FID is never handed out). A search keeps no copy of the
 * listing: it walks its folder's sorted children with a cursor, so what it
 * holds is its pattern alone, whatever the folder's size. */
struct vhb_fhandle {
  int used;
  unsigned fid;
  unsigned tid;
  vhb_fnode *n; /* null for the pipe; the folder listed for a search */
  int is_pipe;
  int is_search;
  unsigned sid; /* search id of a search, else 0 */
  char *glob;   /* a search's pattern (owned), counted among the open searches */
  /* The next entry of a search: 0 ".", 1 "..", 2 + i the folder's child i. */
  size_t cursor;
  vhb_buf pipe_out; /* the pipe's answer not read yet, from pipe_at */
  size_t pipe_at;
};

/* Open searches: at most this many on one connection, and this many in the
 * whole process (every listener connection and the in-process one); past
 * either FIND_FIRST2 answers INSUFFICIENT_RESOURCES. Each holds its handle
 * slot and its pattern (at most VHB_FAKE_NAME_CAP bytes). */
enum { VHB_FAKE_SEARCHES_PER_CONN = 32, VHB_FAKE_SEARCHES_TOTAL = 4096 };
/* Sets both bounds (below 1: the default); for tests. Not reset by a load. */
void vhb_fake_search_limits(int per_conn, int total);
/* Searches open in the process. */
int vhb_fake_searches_open(void);
/* Ends what search h holds (its pattern and its place in the count). */
void vhb_fake_search_drop(vhb_fhandle *h);

/* The state of one client connection: each connection of the TCP listener,
 * each fake link and each canned fake record has its own; the direct entry
 * point vhb_fake_handle_frame uses g_fconn. */
struct vhb_fconn {
  uint64_t gen;   /* the load (g_fake_gen) this state belongs to */
  int negotiated; /* a NEGOTIATE was answered: another one ends the connection */
  int dialect;    /* that NEGOTIATE chose the dialect and sent the challenge */
  int have_session;
  int extsec;
  unsigned uid;
  int guest;
  /* MAC key of the session: the session key, followed by the NT response
   * after a logon without extended security. */
  uint8_t mac_key[16 + VHB_NTLM_VERIFY_NT_MAX];
  size_t mac_key_n;
  int signing_on; /* the last NEGOTIATE announced required signing */
  /* Replies are signed and every request must verify: a logon succeeded with
   * signing on or asked for. Nothing turns it off or replaces its key
   * while the connection lasts. */
  int sign_active;
  unsigned seq; /* sequence number of the next signed request */
  int spnego_leg;
  uint8_t challenge[8]; /* the server challenge of the last NEGOTIATE */
  vhb_fhandle handles[VHB_FAKE_MAX_HANDLES];
  int nhandles;
  /* Trees connected by TREE_CONNECT_ANDX. A share has one TID however
   * often it is connected, so each is counted, and lasts until as many
   * TREE_DISCONNECTs have come. */
  unsigned tids[VHB_FAKE_MAX_TREES];
  unsigned tid_refs[VHB_FAKE_MAX_TREES];
  int ntids;
  /* A listener's connection draws its own server challenge and UID when it
   * starts; the in-process records keep the fixed challenge and
   * VHB_FAKE_UID, which the fake's tests know. */
  int own_challenge;
  uint8_t server_challenge[8];
  unsigned own_uid; /* 0: VHB_FAKE_UID */
};
/* The connection of the direct entry point vhb_fake_handle_frame. */
extern vhb_fconn g_fconn;
/* Starts c over as a new connection of the current load, letting go of what
 * it held; one with its own identity draws a new challenge and UID. The
 * caller holds the lock. */
void vhb_fake_conn_start(vhb_fconn *c);
/* The server challenge connection c sends: its own, or g_fake_challenge. */
const uint8_t *vhb_fake_server_challenge(const vhb_fconn *c);
/* The UID a session of connection c gets. */
unsigned vhb_fake_session_uid(const vhb_fconn *c);
/* Whether connection c has tree tid connected; connecting it once more (0,
 * or -1 past VHB_FAKE_MAX_TREES trees or VHB_FAKE_MAX_TREE_REFS connects);
 * disconnecting it once (1 when that was its last connect, else 0). */
int vhb_fake_tid_known(const vhb_fconn *c, unsigned tid);
int vhb_fake_tid_add(vhb_fconn *c, unsigned tid);
int vhb_fake_tid_remove(vhb_fconn *c, unsigned tid);

/* One request as the dispatcher decoded its header. */
struct vhb_freq {
  vhb_fconn *c; /* the connection it arrived on */
  const uint8_t *p;
  size_t n;
  unsigned cmd;
  unsigned flags2;
  unsigned tid;
  unsigned pid;
  unsigned uid;
  unsigned mid;
  unsigned wc; /* the WordCount byte, 0 when the request ends before it */
  int unicode; /* Flags2 UNICODE: request strings are UTF-16LE */
};

/* What a handler answers: status, body (WordCount onwards; empty makes an
 * error reply), and the header fields it changes. */
struct vhb_frep {
  uint32_t status;
  vhb_buf body;
  unsigned flags2; /* 0: VHB_FAKE_FLAGS2 */
  int tid_set;
  unsigned tid;
  int uid_set;
  unsigned uid;
  int silent;     /* no reply at all */
  int sign_logon; /* the reply completes a signing logon: signed with sequence number 1 */
};

/* A reader over the whole request, positioned at the first parameter word. */
vhb_rd vhb_fake_words(const vhb_freq *q);
/* Under UNICODE, skips the pad byte that puts a string at an even offset
 * from the header. */
void vhb_fake_align(vhb_rd *r, const vhb_freq *q);
/* Reads a string ending at a zero unit (UTF-16LE under UNICODE, else 8-bit
 * text) or at the end of the reader, as UTF-8 into out (cap bytes). Its
 * length, or -1 when it does not convert or fit. */
int vhb_fake_string(vhb_rd *r, int unicode, char *out, size_t cap);
/* Appends the zero-terminated reply string s (UTF-8, at most
 * VHB_FAKE_REPLY_STRING_MAX bytes) to b: UTF-16LE under unicode, after a pad
 * byte that puts it at an even offset from the header when b's first byte
 * stands at offset `at`; else 8-bit text. */
void vhb_fake_put_string(vhb_buf *b, size_t at, int unicode, const char *s);
/* The part of a path after its last '\\' or '/'. */
const char *vhb_fake_last_part(const char *path);

/* Handles of connection c. A search is found by its SID only, never by a
 * FID. */
vhb_fhandle *vhb_fake_handle_new(vhb_fconn *c, unsigned tid);
vhb_fhandle *vhb_fake_handle_by_fid(vhb_fconn *c, unsigned fid);
vhb_fhandle *vhb_fake_search_by_sid(vhb_fconn *c, unsigned tid, unsigned sid);
void vhb_fake_handle_release(vhb_fconn *c, vhb_fhandle *h);
/* Frees what the handle owns (a search's pattern, a pipe's answer). */
void vhb_fake_handle_list_free(vhb_fhandle *h);

/* The 80-byte CHALLENGE of the first leg of an extended logon, carrying c's
 * server challenge. */
void vhb_fake_challenge_msg(const vhb_fconn *c, vhb_buf *b);

/* Ends connection c's session: its handles and trees go with it. */
void vhb_fake_session_drop(vhb_fconn *c);

/* Command handlers (the dispatcher has checked the session where needed). */
void vhb_fake_negotiate(const vhb_freq *q, vhb_frep *r);
void vhb_fake_session_setup(const vhb_freq *q, vhb_frep *r);
void vhb_fake_logoff(const vhb_freq *q, vhb_frep *r);
void vhb_fake_tree_connect(const vhb_freq *q, vhb_frep *r);
void vhb_fake_tree_disconnect(const vhb_freq *q, vhb_frep *r);
void vhb_fake_create(const vhb_freq *q, vhb_frep *r);
void vhb_fake_read(const vhb_freq *q, vhb_frep *r);
/* The words, ByteCount and pad of a READ_ANDX reply carrying count bytes,
 * which the caller appends. */
void vhb_fake_read_head(vhb_buf *b, size_t count);
/* READ_ANDX on the pipe h: up to max_count bytes of its answer. */
void vhb_fake_pipe_read(vhb_fhandle *h, unsigned max_count, vhb_frep *r);
void vhb_fake_write(const vhb_freq *q, vhb_frep *r);
void vhb_fake_check_directory(const vhb_freq *q, vhb_frep *r);
void vhb_fake_echo(const vhb_freq *q, vhb_frep *r);
void vhb_fake_close(const vhb_freq *q, vhb_frep *r);
void vhb_fake_trans2(const vhb_freq *q, vhb_frep *r);
/* A TRANSACTION2 reply body (WordCount onwards) carrying params and data,
 * each block at the offset servers align it to. */
void vhb_fake_t2_reply(vhb_buf *b, const vhb_buf *params, const vhb_buf *data);
/* The information queries of TRANSACTION2 subcommand sub (QUERY_FS, _PATH
 * or _FILE_INFORMATION) over the parameter block pr: the reply body into b,
 * and its status (nothing in b unless it is success). */
uint32_t vhb_fake_query_info(const vhb_freq *q, unsigned sub, vhb_rd *pr, vhb_buf *b);
void vhb_fake_find_close(const vhb_freq *q, vhb_frep *r);
void vhb_fake_trans(const vhb_freq *q, vhb_frep *r);
/* Answers one DCE/RPC PDU of the srvsvc pipe into out; nothing for a PDU it
 * does not serve. */
void vhb_fake_srvsvc(const uint8_t *in, size_t n, vhb_buf *out);

#endif
