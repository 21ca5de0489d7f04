/* The SMB1 client engine: the process-wide session record and last-reply copy,
 * status-code mapping and naming, and (as they are built) the header, signing,
 * exchange and the commands. */
#ifndef VHB_SESS_H
#define VHB_SESS_H

#include <stddef.h>
#include <stdint.h>

#include "velkanor-io.h"
#include "vhsmb1c_internal.h"

/* The one session and the copy of the last accepted reply (bare SMB message). */
extern vhb_sess g_s;
extern unsigned char g_rep[VHB_MAX_FRAME];
extern size_t g_rep_n;

/* ---- the SMB1 header ------------------------------------------------------
 * Byte offsets of the 32-byte header; the WordCount byte follows it and the
 * first parameter word sits at VHB_HDR_WORDS, so reply fields are given as
 * offsets into the whole message. */
enum {
  VHB_HDR_CMD = 4,
  VHB_HDR_STATUS = 5,
  VHB_HDR_FLAGS = 9,
  VHB_HDR_FLAGS2 = 10,
  VHB_HDR_PID_HIGH = 12,
  VHB_HDR_SIG = 14,
  VHB_HDR_TID = 24,
  VHB_HDR_PID = 26,
  VHB_HDR_UID = 28,
  VHB_HDR_MID = 30,
  VHB_HDR_LEN = 32,
  VHB_HDR_WORDS = 33,
  VHB_SIG_LEN = 8,
};

/* Flags bits. */
enum {
  VHB_FLAGS_CASE_INSENSITIVE = 0x08,
  VHB_FLAGS_CANONICALIZED = 0x10,
  VHB_FLAGS_REPLY = 0x80,
  VHB_FLAGS_REQUEST = VHB_FLAGS_CASE_INSENSITIVE | VHB_FLAGS_CANONICALIZED,
};

/* Flags2 bits. */
enum {
  VHB_FLAGS2_LONG_NAMES = 0x0001,
  VHB_FLAGS2_SIGNATURE = 0x0004,
  VHB_FLAGS2_EXTSEC = 0x0800,
  VHB_FLAGS2_NT_STATUS = 0x4000,
  VHB_FLAGS2_UNICODE = 0x8000,
  /* Flags2 of requests before the first NEGOTIATE. */
  VHB_FLAGS2_DEFAULT = VHB_FLAGS2_UNICODE | VHB_FLAGS2_NT_STATUS | VHB_FLAGS2_EXTSEC |
                       VHB_FLAGS2_LONG_NAMES,
};

/* Command codes. */
enum {
  VHB_CMD_CLOSE = 0x04,
  VHB_CMD_TRANSACTION = 0x25,
  VHB_CMD_READ_ANDX = 0x2E,
  VHB_CMD_TRANSACTION2 = 0x32,
  VHB_CMD_TREE_DISCONNECT = 0x71,
  VHB_CMD_NEGOTIATE = 0x72,
  VHB_CMD_SESSION_SETUP_ANDX = 0x73,
  VHB_CMD_LOGOFF_ANDX = 0x74,
  VHB_CMD_TREE_CONNECT_ANDX = 0x75,
  VHB_CMD_NT_CREATE_ANDX = 0xA2,
};

/* NT statuses the engine itself acts on. */
enum : unsigned {
  VHB_ST_SUCCESS = 0x00000000u,
  VHB_ST_BUFFER_OVERFLOW = 0x80000005u,
  VHB_ST_NO_MORE_FILES = 0x80000006u,
  VHB_ST_PENDING = 0x00000103u,
  VHB_ST_END_OF_FILE = 0xC0000011u,
  VHB_ST_MORE_PROCESSING = 0xC0000016u,
  VHB_ST_LOGON_FAILURE = 0xC000006Du,
};

/* Largest parameter-word and data-byte blocks of one request. */
enum { VHB_MAX_WORDS_LEN = 65532, VHB_MAX_BYTES_LEN = 65280 };

/* Every field of a header as it is written; the signature field is zero. */
struct vhb_hdr {
  unsigned cmd;
  uint32_t status;
  unsigned flags;
  unsigned flags2;
  unsigned pid_high;
  unsigned tid;
  unsigned pid;
  unsigned uid;
  unsigned mid;
};
/* Appends the 32 header bytes of h (requests and replies alike). */
void vhb_hdr_put(vhb_buf *b, const vhb_hdr *h);
/* Appends a request header of the current session (Flags 0x18, the
 * session's Flags2 or VHB_FLAGS2_DEFAULT before the first NEGOTIATE, its
 * PIDs) and the WordCount byte (low 8 bits of word_count). */
void vhb_hdr_build(vhb_buf *b, unsigned cmd, unsigned tid, unsigned uid, unsigned mid,
                   unsigned word_count);
/* Decodes the header of an n-byte message into *h (cleared first; body
 * points into p). -1 for a null argument, n below 32 or a bad protocol id. */
int vhb_hdr_parse(const unsigned char *p, size_t n, vhb_reply *h);

/* ---- signing ----------------------------------------------------------------
 * MD5(key || message) over the whole message with the sequence number (4
 * bytes little-endian, 4 zero bytes) standing in the signature field; the
 * first 8 digest bytes are the signature. */
/* Sets SECURITY_SIGNATURE in Flags2, then signs in place. 0, or -1 (the
 * message unsigned) for a message shorter than a header or out of memory. */
int vhb_sign_frame(const uint8_t *key, size_t key_len, unsigned seq, unsigned char *frame,
                   size_t n);
/* 1 when the message's signature field holds its signature under key and
 * seq (Flags2 as received, whatever it says), 0 when it does not, -1 for a
 * message shorter than a header or out of memory. */
int vhb_sign_check(const uint8_t *key, size_t key_len, unsigned seq, const unsigned char *frame,
                   size_t n);

/* ---- reply status ------------------------------------------------------------ */
/* Library error code of a reply status: NT table when is_nt, else DOS table. */
int vhb_status_code(unsigned st, int is_nt);
/* Static upper-case name of a status; reads it as NT or DOS by the flags of
 * the last kept reply (see status.cpp). Never null. */
const char *vhb_status_name(unsigned st);

/* ---- the exchange ------------------------------------------------------------
 * One request/reply: header around the words and bytes, MID, signature when
 * the session signs (and the reply's signature verified), the transport, the
 * checks that the reply answers this request, and the copy into g_rep. The
 * reply's status is left to the caller. 0 or a negative code, text set. A
 * transport failure or a refused reply sets g_s.broken; while it is set,
 * every exchange fails at once (vhb_sess_lost) and sends nothing. */
int vhb_frame(unsigned cmd, const unsigned char *words, size_t words_len,
              const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
              vhb_reply *out);
/* The same exchange; the commands call this one. */
int vhb_frame_keep(unsigned cmd, const unsigned char *words, size_t words_len,
                   const unsigned char *bytes, size_t bytes_len, unsigned tid, int sign,
                   vhb_reply *out);
/* Stores r's status, its kind and its library code as the last remembered
 * status; a null r stores success. */
void remember_status(const vhb_reply *r);
/* Remembers r's non-zero status and fails with "%s: %s" (what, status
 * name): with the status's code, or VHSMB1C_E_PROTOCOL for a status that
 * maps to success but is not the success the command needs. */
int vhb_status_fail(const vhb_reply *r, const char *what);
/* 0 when the kept reply holds at least need bytes, else VHSMB1C_E_PROTOCOL
 * with "%s reply too short (%zu bytes)". */
int vhb_rep_need(size_t need, const char *what);
/* An exchange whose caller only needs success: the exchange's code, or
 * vhb_status_fail(what) for a non-zero status, or 0. */
int cmd_ok(unsigned cmd, const unsigned char *words, size_t words_len, const unsigned char *bytes,
           size_t bytes_len, unsigned tid, int sign, const char *what);
/* Whether the next request is signed: a signing server, a logon that
 * succeeded and was not a guest one. */
int vhb_sess_signing(void);
/* VHSMB1C_E_NOSESSION with the text of a connection an exchange broke. */
int vhb_sess_lost(void);

/* ---- transport choice and session establishment ---------------------------
 * The transport the next connection uses. The exported selection calls set
 * these; the engine builds the session's vhb_io from them. */
enum vhb_mode { MODE_SOCK = 0, MODE_IO = 1, MODE_FAKE = 2 };
extern int g_mode;
extern const velkanor_io *g_io;

/* Fills g_s.io for the current mode; the builder's result unchanged. */
int vhb_transport_rebuild(void);
/* Connects, negotiates and logs on unless already authenticated; 0 or a
 * negative code with the error text set. A broken connection fails
 * (vhb_sess_lost) until it is reset. */
int vhb_sess_ensure(void);

/* ---- negotiate, logon, teardown ------------------------------------------ */
int do_negotiate(void);
int do_session_setup(void);
/* Forgets the connection state (transport closed and cleared, trees, handles,
 * listing) but keeps identity, server fields, share names and counters. */
void sess_reset(void);
/* Disconnects the trees, logs off (neither over a broken connection),
 * closes the transport, then resets. */
void vhb_sess_drop(void);
/* do_negotiate / do_session_setup alone on the current session (debugging). */
int vhb_dbg_negotiate(void);
int vhb_dbg_session_setup(void);

/* ---- trees and files --------------------------------------------------------
 * Tree connects are cached in the session's 8 slots; FIDs belong to the
 * caller. Each call is one exchange at most; 0 (or a byte count) or a
 * negative code with the error text set. */
/* Longest share name a tree slot holds (bytes, terminator excluded). */
enum { VHB_SHARE_NAME_MAX = VHB_SHARE_CAP - 1 };
/* TID of the share's tree, connecting it ("IPC$" ignoring case connects the
 * IPC service) when no slot holds it. tid_out may be null. */
int vhb_tree_find_or_connect(const char *share, unsigned *tid_out);
/* What vhb_create_file opens: a named pipe (no constraint), a directory,
 * or a file that must not be a directory. */
enum { VHB_OPEN_PIPE = 0, VHB_OPEN_DIR = 1, VHB_OPEN_FILE = 2 };
/* Opens the existing object rel (UTF-8 below the share; null or "" is the
 * share root) on tree tid as `kind` (VHB_OPEN_*). Out-parameters may be
 * null; mtime in ms since 1970, -1 when the server gives no time. `what`
 * labels the error texts ("OPEN FILE", "OPEN DIR", "OPEN srvsvc"). */
int vhb_create_file(unsigned tid, const char *rel, int kind, unsigned *fid_out,
                    long long *size_out, long long *mtime_out, const char *what);
/* One READ_ANDX of at most len bytes at off into out (may be null: nothing
 * copied). The byte count, 0 at end of file, or a negative code. */
int vhb_do_read(unsigned tid, unsigned fid, long long off, void *out, int len);
/* CLOSE of fid on tree tid. */
int vhb_do_close(unsigned tid, unsigned fid);
/* Bytes one READ_ANDX asks for when the caller wants len (len >= 1). */
unsigned vhb_read_chunk(int len);
/* FILETIME (100 ns since 1601) -> whole seconds since 1970 in ms; 0 -> -1. */
long long vhb_filetime_to_ms(uint64_t ft);

/* ---- directory search and share enumeration --------------------------------
 * A folder is listed whole by FIND_FIRST2 and FIND_NEXT2 pages into the
 * listing JSON of g_s.list; shares come from NetrShareEnum level 1 over the
 * srvsvc pipe of IPC$ into g_s.share_names. 0 or a negative code, text set. */
enum {
  /* Items one listing writes at most, and search requests it sends. */
  VHB_MAX_LIST_ITEMS = 50000,
  VHB_MAX_SEARCH_REQUESTS = 2000,
  /* Entries asked for per search page. */
  VHB_SEARCH_COUNT = 200,
  /* The MaxBufferSize the logon announces; servers split a transaction
   * reply larger than it into several frames. */
  VHB_CLIENT_MAX_BUFFER = 0x4104,
  /* One pipe answer: its bytes in all, its DCE/RPC fragments, and the
   * READ_ANDX that may follow its TRANSACTION. */
  VHB_PIPE_MAX_ANSWER = 1048576,
  VHB_RPC_MAX_FRAGS = 512,
  VHB_PIPE_MAX_READS = 1024,
};
/* Lists folder path (normalised, share-relative; null or "" for the root)
 * of share on tree tid into g_s.list; a failure keeps the previous listing. */
int vhb_query_directory_all(const char *share, const char *path, unsigned tid);
/* Change count of the listing text g_s.list.json, bumped by every listing
 * that replaces it; whoever else puts a text there calls vhb_list_changed.
 * Anything derived from the text and kept across calls is valid only for
 * the same pointer and count. (Freeing it leaves a null pointer.) */
unsigned vhb_list_gen(void);
void vhb_list_changed(void);
/* Refreshes g_s.share_names / n_shares, administrative names left out. */
int vhb_srvsvc_share_enum(void);

/* Shared with the tests. */
/* Called once per search entry; the result is not used. */
typedef int (*vhb_find_feed)(const char *name, long long size, long long mtime_ms, int is_dir,
                             void *ud);
/* Walks n bytes of FILE_BOTH_DIRECTORY_INFO entries (names UTF-16LE when
 * unicode, else 8-bit text that must be UTF-8) and feeds each; returns the
 * number of entries fed. */
int find_parse(const unsigned char *p, size_t n, int unicode, vhb_find_feed feed, void *ud);
/* One listing under construction. */
struct qd_state {
  char share[VHB_SHARE_CAP];
  char path[VHB_PATH_CAP];
  vhb_buf names; /* the listing JSON so far */
  int n;         /* items written */
  int n_hidden;  /* names left out as hidden */
  unsigned sid;
  int done; /* the search is over without an end-of-search flag */
};
/* The feed that writes one item into the qd_state ud; always 0. */
int qd_feed(const char *name, long long size, long long mtime_ms, int is_dir, void *ud);
/* One TransactNmPipe of dlen bytes to pipe fid on tree tid, then READ_ANDX
 * on the pipe while the answer goes on (BUFFER_OVERFLOW, or DCE/RPC
 * fragments short of the last); the answer's bytes are appended to rep. */
int trans_ipc_pipe(unsigned tid, unsigned fid, const unsigned char *data, size_t dlen,
                   vhb_buf *rep);
/* The DCE/RPC bind to srvsvc 3.0 and the NetrShareEnum level-1 request. */
void srvsvc_build_bind(vhb_buf *b, unsigned callid);
void srvsvc_build_request(vhb_buf *b, unsigned callid);
/* Checks the fragments of an n-byte DCE/RPC response to call callid (same
 * type and call, first and last marked, no authentication, nothing after
 * the last) and appends to out the first 24-byte header followed by the
 * stub bytes of all fragments: one unfragmented PDU. 0 or a negative code. */
int srvsvc_rpc_join(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out);
/* Appends the disk share names of an n-byte NetrShareEnum response PDU to
 * g_s.share_names: 0 for a complete level-1 answer with return value 0, -1
 * when it is not one, VHSMB1C_E_NOMEM without memory to parse it. */
int srvsvc_parse_enum(const unsigned char *p, size_t n);

#endif
