/* Inside the engine: the request record and the exchange, and each command's
 * pure builder (arguments -> words and bytes) and pure decoder (reply view ->
 * typed result). Shared by the files of vhb_sess, its tests and the fuzz
 * targets; the modules above use vhb_sess.h only. */
#ifndef VHB_SESS_INTERNAL_H
#define VHB_SESS_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_sess/vhb_sess.h"

/* Forgets the connection (transport closed without a word, trees, logon
 * and signing state, broken) but keeps the handle slots, the listing, the
 * kept key and whether the connection was lost: the part of vhb_sess_reset
 * a failed logon and a reconnect use. */
void vhb_sess_reset_conn(vhb_sess *s);

/* ---- requests and the exchange ------------------------------------------------ */
/* One request as its builder leaves it: the command, the parameter words
 * and the data bytes (the exchange adds header, WordCount and ByteCount).
 * A builder's failure shows as `oom` in either buffer. */
struct vhb_msg {
  unsigned cmd;
  vhb_buf words;
  vhb_buf bytes;
};
/* Frees both buffers, wiping them (logon requests carry responses). */
void vhb_msg_free(vhb_msg *m);
/* Offset from the start of the header at which the next data byte lands. */
size_t vhb_msg_bytes_at(const vhb_msg *m);
/* AndX head of a request that chains nothing: no command, reserved, offset 0. */
void vhb_msg_andx_none(vhb_msg *m);
/* Whether strings travel as UTF-16LE: the session's Flags2 (or the default
 * one before NEGOTIATE) has UNICODE. */
int vhb_sess_unicode(const vhb_sess *s);
/* Appends a zero-terminated string to the data bytes: UTF-16LE when unicode,
 * after one pad byte where needed so that it starts at an even offset from
 * the header, else the 8-bit bytes. -1 (nothing appended) when the text
 * does not convert. */
int vhb_msg_str(vhb_msg *m, const char *utf8, int unicode);

/* Appends a request header of session s (Flags 0x18, the session's Flags2
 * or VHB_FLAGS2_DEFAULT before the first NEGOTIATE, its PIDs and UID) and
 * the WordCount byte (low 8 bits of word_count). */
void vhb_hdr_build(vhb_buf *b, const vhb_sess *s, unsigned cmd, unsigned tid, unsigned mid,
                   unsigned word_count);

/* Largest parameter-word and data-byte blocks of one request. */
enum { VHB_MAX_WORDS_LEN = 65532, VHB_MAX_BYTES_LEN = 65280 };

/* One request/reply: header around the words and bytes, MID, signature when
 * sign is set and the session signs (and the reply's signature verified),
 * the transport, the checks that the reply answers this request, and the
 * view of the reply in *out. The reply's status is left to the caller. A
 * READ_ANDX's data may go straight to sink->buf (sink may be null). 0 or a
 * negative code, text set. A transport failure or a refused reply sets
 * s->broken; while it is set, every exchange fails at once (vhb_sess_lost)
 * and sends nothing. */
int vhb_exchange(vhb_sess *s, const vhb_msg *m, unsigned tid, int sign, vhb_reply *out,
                 vhb_sink *sink = nullptr);
/* A window of requests on a stream transport: vhb_exchange_send sends a
 * signed request without waiting for its reply (VHSMB1C_E_UNSUPPORTED when
 * the transport cannot, s->broken after a failed send); vhb_exchange_collect
 * reads the next reply, takes it as the answer to the one of the n pending
 * requests whose MID it carries (*which), checks it as vhb_exchange checks
 * a reply and views it in *out; the reply must arrive within the session's
 * time-out of from_ms (a vhb_now_ms time). Any failure breaks the session:
 * the other replies in flight would answer nothing. */
int vhb_exchange_send(vhb_sess *s, const vhb_msg *m, unsigned tid, vhb_pending *out);
int vhb_exchange_collect(vhb_sess *s, const vhb_pending *pend, size_t n, size_t *which,
                         vhb_reply *out, vhb_sink *sink, long long from_ms);
/* The session's MAC key into key: the session key, then (non-extended
 * logon) the NT response. Its length; the caller wipes it. */
enum { VHB_MAC_KEY_MAX = 16 + VHB_NT_RESP_MAX };
size_t vhb_mac_key(const vhb_sess *s, uint8_t key[VHB_MAC_KEY_MAX]);
/* A signed exchange whose caller only needs success: the exchange's code, or
 * vhb_status_fail(what) for a non-zero status, or 0. */
int vhb_exchange_ok(vhb_sess *s, const vhb_msg *m, unsigned tid, const char *what);

/* The words of a reply: VHSMB1C_E_PROTOCOL with "%s reply too short (%zu
 * bytes)" when the message has no WordCount or ends inside its words, or
 * "%s reply WordCount %u" (followed by " (%u expected)" when say_expected)
 * below min_wc; else 0. */
int vhb_reply_words(const vhb_reply *r, unsigned min_wc, const char *what, int say_expected = 0);

/* ---- NEGOTIATE ------------------------------------------------------------------ */
void vhb_negotiate_request(vhb_msg *m);
struct vhb_negotiate_res {
  int limits_read; /* the words were there: the fields up to caps are set */
  unsigned dialect_index;
  unsigned security_mode;
  unsigned max_mpx;
  uint32_t max_buffer;
  uint32_t max_raw;
  uint32_t caps;
  int extsec;
  uint8_t guid[16];
  const uint8_t *token; /* extended security: the blob, into the reply */
  size_t token_n;
  uint8_t challenge[8]; /* without: the logon challenge */
  int have_challenge;
};
/* 0, or VHSMB1C_E_PROTOCOL / LIMIT / UNSUPPORTED with the text set; the
 * limits are filled in (limits_read) whenever the words are there. A server
 * that offers no SMB1 (DialectIndex 0xFFFF) gives VHSMB1C_E_UNSUPPORTED
 * and VHB_NG_NO_SMB1. */
int vhb_negotiate_reply(const vhb_reply *r, vhb_negotiate_res *out);
/* The words of a server that accepts none of the dialects offered, by
 * answering DialectIndex 0xFFFF or with an SMB2 message. */
inline constexpr char VHB_NG_NO_SMB1[] = "NEGOTIATE: the server does not offer SMB1 (NT LM 0.12)";
int vhb_negotiate(vhb_sess *s);

/* ---- SESSION_SETUP_ANDX ------------------------------------------------------- */
/* The request of one leg: tok is the SPNEGO token (extended security) or
 * ignored (the prepared LMv2/NTLMv2 responses of s go instead). */
void vhb_session_setup_request(vhb_msg *m, const vhb_sess *s, const uint8_t *tok, size_t tokn);
struct vhb_session_setup_res {
  unsigned status;
  size_t reply_n;     /* bytes of the reply */
  const uint8_t *tok; /* into the reply; valid until the next exchange */
  size_t tokn;
  int guest;
  int complete; /* words and ByteCount inside the reply, as many words as a logon answers with */
};
/* Reads each field only where the reply holds it; never fails. */
void vhb_session_setup_reply(const vhb_reply *r, int extsec, vhb_session_setup_res *out);
int vhb_session_setup(vhb_sess *s);

/* ---- LOGOFF_ANDX ---------------------------------------------------------------- */
/* The two AndX words (no further command) and no bytes. */
void vhb_logoff_request(vhb_msg *m);
/* A successful reply: no words (as impacket answers) or the AndX words of a
 * reply that chains nothing (as Samba answers). */
int vhb_logoff_reply(const vhb_reply *r);
/* Ends the logon: LOGOFF_ANDX under the session's UID, signed while the
 * session signs. */
int vhb_logoff(vhb_sess *s);

/* ---- TREE_CONNECT_ANDX ---------------------------------------------------------- */
/* -1 when the path does not convert. */
int vhb_tree_connect_request(vhb_msg *m, const char *host, const char *share, int unicode);
/* A successful reply's TID (from its header) into *tid. */
int vhb_tree_connect_reply(const vhb_reply *r, unsigned *tid);

/* ---- TREE_DISCONNECT ------------------------------------------------------------ */
/* No words and no bytes; the tree is the header's TID. */
void vhb_tree_disconnect_request(vhb_msg *m);
/* A successful reply: the words it declares inside the message. */
int vhb_tree_disconnect_reply(const vhb_reply *r);
/* Disconnects tree tid; the caller frees its slot. */
int vhb_tree_disconnect(vhb_sess *s, unsigned tid);

/* ---- NT_CREATE_ANDX, CLOSE -------------------------------------------------------- */
/* -1 when the name does not convert or is too long. */
int vhb_create_request(vhb_msg *m, const char *rel, int kind, int unicode);
struct vhb_create_res {
  unsigned fid;
  uint64_t end_of_file;
  long long mtime_ms;
  int is_dir;  /* the Directory flag or the directory attribute */
  int is_file; /* neither, with some attribute given */
};
int vhb_create_reply(const vhb_reply *r, vhb_create_res *out);
void vhb_close_request(vhb_msg *m, unsigned fid);

/* ---- READ_ANDX (files and pipes) ---------------------------------------------- */
void vhb_read_request(vhb_msg *m, unsigned fid, uint64_t off, unsigned count);
struct vhb_read_res {
  const uint8_t *data; /* into the reply, or the sink's buffer when in_place */
  size_t n;
  int in_place; /* the transport already put the data into the caller's buffer */
};
/* The data of a successful reply to a read of `asked` bytes; a reply
 * carrying more than was asked is refused. `what` names the command in the
 * texts ("READ", "READ \PIPE\"), data_what its data ("READ reply data",
 * "the pipe data"). */
int vhb_read_reply(const vhb_reply *r, size_t asked, const char *what, const char *data_what,
                   vhb_read_res *out);
/* Reads in flight at most, whatever MaxMpxCount a server announces: a
 * window of vhb_read_span and a handle's read-ahead alike. */
enum { VHB_READ_WINDOW_MAX = 32 };
/* The vhb_sink placement of READ_ANDX replies. */
int vhb_read_sink_place(const unsigned char *head, size_t head_n, size_t total, size_t cap,
                        size_t *at);

/* ---- TRANSACTION and TRANSACTION2 ------------------------------------------------ */
struct vhb_trans_req {
  unsigned cmd; /* VHB_CMD_TRANSACTION or VHB_CMD_TRANSACTION2 */
  const uint16_t *setup;
  unsigned n_setup;
  const char *name; /* TRANSACTION's name ("\PIPE\"), null for TRANSACTION2 */
  int unicode;
  const uint8_t *params;
  size_t pn;
  const uint8_t *data;
  size_t dn;
  unsigned max_params;
  unsigned max_data;
  uint32_t timeout_ms;
};
/* -1 when the blocks do not fit one request or the name does not convert. */
int vhb_trans_request(vhb_msg *m, const vhb_trans_req *t);
/* One TRANSACTION2 of subcommand sub with the parameter block params (no
 * data block) on tree tid; the reply's status is the caller's to judge.
 * 0, or a negative code with the text set. */
int vhb_trans2(vhb_sess *s, unsigned tid, unsigned sub, const vhb_buf *params, unsigned max_params,
               unsigned max_data, vhb_reply *r);
/* Appends a parameter block's zero-terminated path: path then tail (at
 * most two bytes, such as "\\*"), slashes made backslashes, UTF-16LE when
 * unicode. -1 when it does not fit VHB_PATH_MAX or convert. */
int vhb_trans2_path(vhb_buf *params, const char *path, const char *tail, int unicode);
struct vhb_trans_res {
  vhb_rd params;
  vhb_rd data;
  unsigned pcount;
  unsigned dcount;
  unsigned total_params; /* the totals the reply announces */
  unsigned total_data;
  unsigned pdisp; /* where this frame's blocks stand in them (vhb_trans_part) */
  unsigned ddisp;
  int split; /* vhb_trans_reply failed only because the reply comes in several frames */
};
/* What a caller of vhb_trans_reply needs of the reply besides its words. */
struct vhb_trans_need {
  const char *what;      /* the command in texts: "FIND_FIRST2", "TRANS" */
  const char *data_what; /* the data block in texts: "FIND_FIRST2 data", "the pipe data" */
  unsigned min_params;   /* parameter bytes the reply must carry */
  const char *no_data;   /* the text when data must be there and is not; null: may be empty */
};
/* The parameter and data blocks of a one-frame transaction reply. Texts:
 * "%s reply WordCount %u", no_data, "%s reply carries %u parameter bytes",
 * "%s parameters lie outside the frame", "<data_what> lies outside the
 * frame", "%s reply comes in several parts". */
int vhb_trans_reply(const vhb_reply *r, const vhb_trans_need *need, vhb_trans_res *out);
/* One frame of a transaction reply that may come in several: its blocks,
 * displacements and totals, each block inside the frame and inside the
 * totals ("%s reply part lies outside its totals"). */
int vhb_trans_part(const vhb_reply *r, const vhb_trans_need *need, vhb_trans_res *out);
/* The blocks assembled from a reply in several frames. */
struct vhb_trans_parts {
  vhb_buf params;
  vhb_buf data;
};
void vhb_trans_parts_free(vhb_trans_parts *p);
/* The whole transaction reply whose first frame is `first` (the answer to
 * s->last_sent): in one frame as vhb_trans_reply reads it, or, over a stream,
 * the frames that follow with the same MID collected and their blocks put
 * together at their displacements in *keep (which the views in *out then
 * point into; the caller frees it). Parts must follow on from each other,
 * stay inside the totals and carry the first frame's status; any failure
 * after the first frame breaks the session. */
int vhb_trans_whole(vhb_sess *s, const vhb_reply *first, const vhb_trans_need *need,
                    vhb_trans_res *out, vhb_trans_parts *keep);

/* ---- QUERY_PATH_INFORMATION ----------------------------------------------------- */
/* The parameter block asking for level about path (-1 when the path does
 * not fit or convert). */
int vhb_pathinfo_params(vhb_buf *pb, unsigned level, const char *path, int unicode);
/* The data of a successful reply at the basic level (times, attributes)
 * and at the standard level (sizes, flags) into the fields of *out. 0 or
 * VHSMB1C_E_PROTOCOL with the text set. */
int vhb_pathinfo_basic_reply(const vhb_reply *r, vhb_path_info *out);
int vhb_pathinfo_standard_reply(const vhb_reply *r, vhb_path_info *out);
/* The typed fields from the wire ones: 0, or VHSMB1C_E_PROTOCOL for a file
 * size no file has. */
int vhb_pathinfo_finish(vhb_path_info *out);
/* Whether a reply's status says the server does not serve the level
 * (ERRDOS/ERRunknownlevel, NOT_IMPLEMENTED, INVALID_PARAMETER,
 * NOT_SUPPORTED, INVALID_LEVEL). */
int vhb_pathinfo_level_refused(const vhb_reply *r);

/* ---- searches -------------------------------------------------------------------- */
enum {
  /* Entries asked for per search page: more than a 65535-byte page holds
   * (an entry takes 94 bytes and its name), so the page's size bounds it. */
  VHB_SEARCH_COUNT = 1024,
  /* Entries a listing cursor's first page asks for: a reply that fits one
   * frame of a server's usual buffer comes back soonest. */
  VHB_CURSOR_FIRST_COUNT = 128,
  /* The MaxBufferSize the logon announces; servers split a transaction
   * reply larger than it into several frames. */
  VHB_CLIENT_MAX_BUFFER = 0x4104,
};
/* Called once per search entry (attrs: its ExtFileAttributes; size as
 * vhb_eof_size gives it, -1 for an EndOfFile no file has; name "" when the
 * entry has none or it does not convert); the result is not used. */
typedef int (*vhb_find_feed)(const char *name, long long size, long long mtime_ms, int is_dir,
                             uint32_t attrs, void *ud);
/* Walks n bytes of FILE_BOTH_DIRECTORY_INFO entries (names UTF-16LE when
 * unicode, else 8-bit text that must be UTF-8) and feeds each; returns the
 * number of entries fed, or -1 for a damaged page (an entry cut short, a
 * next offset inside its entry or past the page), whose entries fed so far
 * are not to be used. */
int vhb_find_parse(const unsigned char *p, size_t n, int unicode, vhb_find_feed feed, void *ud);
/* Where a search stands after a page. */
struct vhb_find_state {
  unsigned sid;    /* the server's search handle */
  int eos;         /* the server ended the search */
  int done;        /* the search is over without an end-of-search flag */
  int damaged;     /* a page did not parse: the search may still be open */
  int fed;         /* entries of the first page */
  unsigned dcount; /* its data bytes */
};
/* The parameter blocks of FIND_FIRST2 (everything in the normalised folder
 * path: -1 when the pattern does not fit or convert) and FIND_NEXT2. */
int vhb_find_first_params(vhb_buf *pb, const char *path, int unicode,
                          unsigned count = VHB_SEARCH_COUNT);
void vhb_find_next_params(vhb_buf *pb, unsigned sid, int unicode);
/* FIND_CLOSE2: the SID as its one word, no bytes. */
void vhb_find_close_request(vhb_msg *m, unsigned sid);
/* One search page as its TRANSACTION2 reply gives it. */
struct vhb_find_page {
  unsigned sid;   /* FIND_FIRST2 only */
  int eos;        /* EndOfSearch */
  vhb_rd entries; /* the FILE_BOTH_DIRECTORY_INFO entries (maybe empty) */
  int unicode;    /* names are UTF-16LE (the reply's Flags2) */
};
/* The page of a FIND_FIRST2 (first) or FIND_NEXT2 reply whose status the
 * caller accepted. 0 or VHSMB1C_E_PROTOCOL with the text set. */
int vhb_find_page_reply(const vhb_reply *r, int first, vhb_find_page *out);
/* The same from a transaction's blocks (whole, however many frames brought
 * them) and the reply's UNICODE flag. */
int vhb_find_page_from(const vhb_trans_res *pg, int first, int unicode, vhb_find_page *out);
/* FIND_FIRST2 of everything in folder path (share-relative, normalised
 * again here), FIND_NEXT2 of the next page, each entry of a page fed to
 * feed; the state says whether more pages follow. A missing-file answer to
 * the first page is an empty folder. 0 or a negative code, text set. */
int vhb_find_first(vhb_sess *s, unsigned tid, const char *path, vhb_find_feed feed, void *ud,
                   vhb_find_state *st, unsigned count = VHB_SEARCH_COUNT);
int vhb_find_next(vhb_sess *s, unsigned tid, vhb_find_feed feed, void *ud, vhb_find_state *st);
/* FIND_CLOSE2 of a search the library stops itself; a refusal is only
 * remembered. */
void vhb_find_close(vhb_sess *s, unsigned tid, unsigned sid);
/* One listing under construction: its share and folder are set first, the
 * feed adds the entries. Released with vhb_listing_free unless it is
 * handed to the session. */
struct vhb_listing_draft {
  vhb_listing list;
  vhb_find_state find;
};
/* The feed that keeps one entry in the vhb_listing_draft ud: the folder itself and
 * its parent are left out, and so are (counted in `skipped`) names that are
 * empty, did not convert or are too long, and files whose size no file has
 * (size below 0, as the open refuses them); a hidden name is
 * counted and kept flagged while fewer than VHB_MAX_LIST_ITEMS hidden ones
 * are kept, a visible one while fewer than that many visible ones are.
 * Sets list.oom when an entry cannot be kept. Always 0. */
int vhb_listing_feed(const char *name, long long size, long long mtime_ms, int is_dir,
                     uint32_t attrs, void *ud);
/* Replaces s->list (records and text) by *l, which is left empty. */
void vhb_listing_set(vhb_sess *s, vhb_listing *l);
/* A listing cursor (vhb_cursor_begin): its search, the page it holds in
 * q.list (items in the server's order; skipped counts every page) and
 * where the caller stands in it. */
struct vhb_cursor {
  unsigned tid;
  vhb_listing_draft q;
  size_t at;    /* the page's next entry to hand out */
  int requests; /* search requests sent, FIND_FIRST2 included */
  int open;     /* the server's search is open: FIND_CLOSE2 is owed */
  int lost;     /* the connection it ran on is gone */
  int failed;   /* the code of the failure that ended it, or 0 */
};

/* ---- the srvsvc pipe and the share list ------------------------------------------- */
enum {
  /* One pipe answer: its bytes in all, its DCE/RPC fragments, and the
   * READ_ANDX that may follow its TRANSACTION; and how much more of an
   * answer is read before the caller is asked again whether it has enough. */
  VHB_PIPE_MAX_ANSWER = 1048576,
  VHB_RPC_MAX_FRAGS = 512,
  VHB_PIPE_MAX_READS = 1024,
  VHB_PIPE_CHECK_STEP = 65536,
};
/* Whether the first n bytes of a pipe answer already hold all the caller
 * needs (non-zero: stop reading). */
typedef int (*vhb_pipe_enough)(const unsigned char *p, size_t n, void *ud);
/* One TransactNmPipe of dlen bytes to pipe fid on tree tid, then READ_ANDX
 * on the pipe while the answer goes on (BUFFER_OVERFLOW, or DCE/RPC
 * fragments short of the last); the answer's bytes are appended to rep.
 * With `enough` (may be null) the answer is offered to it after every
 * VHB_PIPE_CHECK_STEP bytes and before it would fail for its size: 1 when
 * it said enough (the rest stays in the pipe, which the caller closes), 0
 * for the whole answer, or a negative code. */
int vhb_trans_ipc_pipe(vhb_sess *s, unsigned tid, unsigned fid, const unsigned char *data,
                       size_t dlen, vhb_buf *rep, vhb_pipe_enough enough = nullptr,
                       void *ud = nullptr);
/* Where the DCE/RPC fragments in p[0..n) stand: the last one is there and
 * ends the bytes, more bytes are needed, or the bytes are not fragments. */
enum { VHB_RPC_WALK_WHOLE, VHB_RPC_WALK_SHORT, VHB_RPC_WALK_BAD };
int vhb_rpc_walk(const unsigned char *p, size_t n);
/* The DCE/RPC bind to srvsvc 3.0 and the NetrShareEnum level-1 request. */
void vhb_srvsvc_build_bind(vhb_buf *b, unsigned callid);
void vhb_srvsvc_build_request(vhb_buf *b, unsigned callid);
/* Checks the fragments of an n-byte DCE/RPC response to call callid (same
 * type and call, first and last marked, no authentication, nothing after
 * the last) and appends to out the first 24-byte header followed by the
 * stub bytes of all fragments: one unfragmented PDU. 0 or a negative code. */
int vhb_srvsvc_rpc_join(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out);
/* The same over the start of a response: the fragments that are all there
 * are checked and joined, and the join stops at the first one that is not
 * (0 then, whether or not the last fragment was reached). */
int vhb_srvsvc_rpc_join_prefix(const unsigned char *p, size_t n, unsigned callid, vhb_buf *out);
/* One SHARE_INFO_1 of a NetrShareEnum answer: shi1_netname and shi1_remark
 * in UTF-8 (each cut on a character boundary to fit), shi1_type as sent. */
struct vhb_share_info {
  char name[VHB_SHARE_CAP];
  uint32_t type;
  char remark[VHB_SHARE_CAP];
};
/* The entries of one answer in its order; owned by the caller. */
struct vhb_share_list {
  vhb_vec<vhb_share_info> v;
};
void vhb_share_list_free(vhb_share_list *l);
/* Decodes an n-byte NetrShareEnum response PDU (fragments joined) into
 * *out, emptied first: 0 for a complete level-1 answer with return value 0,
 * -1 when it is not one, VHSMB1C_E_NOMEM without memory to decode it. The
 * entries stay in *out once the array and all its strings are read, even
 * when the tail or the return value then fails; else *out is left empty. */
int vhb_share_enum_reply(const uint8_t *p, size_t n, vhb_share_list *out);
/* The entries at the start of a NetrShareEnum response that is not all
 * there: once the head and the whole array are in the n bytes, the entries
 * whose two strings are too, in order, up to the first that is not (or is
 * malformed). 0, -1 before the array is whole, or VHSMB1C_E_NOMEM. */
int vhb_share_enum_prefix(const uint8_t *p, size_t n, vhb_share_list *out);
/* Whether vhb_srvsvc_keep_shares keeps the entry (a disk tree, no
 * administrative name). */
int vhb_srvsvc_keeps(const vhb_share_info *e);
/* Appends the names, types and remarks of l's disk trees to the session's
 * share table behind what it holds, up to VHB_MAX_SHARES (shares_cut is set
 * when more are left); IPC$, ADMIN$, C$ and print$ (compared exactly) are
 * left out. */
void vhb_srvsvc_keep_shares(vhb_sess *s, const vhb_share_list *l);

#endif
