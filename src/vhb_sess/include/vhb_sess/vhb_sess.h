/* The SMB1 client engine as the modules above it see it: the session record,
 * the view of an accepted reply, status mapping, and the session-level
 * operations (establish and drop, trees, files, listings, shares). Every
 * operation takes the session it works on; the exported calls pass g_s. */
#ifndef VHB_SESS_H
#define VHB_SESS_H

#include <stddef.h>
#include <stdint.h>

#include "velkanor-io.h"
#include "vhb_net/vhb_net.h"
#include "vhb_ntlm/vhb_ntlm.h"
#include "vhb_wire/vhb_wire.h"
#include "vhb_util/vhb_util.h"

/* Capacities of the fixed text fields (bytes, NUL included) and limits. */
enum {
  VHB_SHARE_CAP = 81,
  VHB_MAX_SHARES = 256,
  VHB_MAX_TREES = 8,
  VHB_MAX_HANDLES = 64,
  /* Listing cursors open at once on one session. */
  VHB_MAX_CURSORS = 16,
  VHB_NEG_TOKEN_MAX = 8192,
  VHB_LM_RESP_MAX = 512,
  VHB_NT_RESP_MAX = 2048,
  VHB_DEFAULT_TIMEOUT_MS = 30000,
  /* The longest overall deadline of one call (a day). */
  VHB_MAX_DEADLINE_MS = 86400000,
  /* Reconnects: the most attempts the setting allows in one call, the time
   * all attempts of one call may take together, and the pause before the
   * second attempt, doubled before each further one up to its cap. */
  VHB_MAX_RECONNECT = 16,
  VHB_RECONNECT_TOTAL_MS = 60000,
  VHB_RECONNECT_PAUSE_MS = 200,
  VHB_RECONNECT_PAUSE_MAX_MS = 3000,
  /* The largest read-ahead a session may keep per handle (64 MiB). */
  VHB_MAX_READ_AHEAD = 67108864,
};

/* Longest share name a tree slot holds (bytes, terminator excluded). */
enum { VHB_SHARE_NAME_MAX = VHB_SHARE_CAP - 1 };

struct vhb_tree_slot {
  unsigned tid;
  char name[VHB_SHARE_CAP];
  int used;
};

/* An open file or folder: its FID and tree on the connection it was opened
 * on (conn_gen), and what opens it again by name after a reconnect (share,
 * path, kind) with the size and time the first open saw, which the reopen
 * must see again. A dead handle was found changed and reads nothing. */
struct vhb_handle_slot {
  int used;
  unsigned fid;
  unsigned tid;
  long long size;
  long long mtime_ms;
  unsigned conn_gen;
  int kind; /* VHB_OPEN_FILE or VHB_OPEN_DIR */
  int dead;
  char share[VHB_SHARE_CAP];
  char path[VHB_PATH_CAP];
  /* Where the last vhb_ahead_read call ended (0: none yet), and the
   * handle's read-ahead while one runs (ahead.cpp). */
  long long seq_end;
  struct vhb_ahead *ahead;
};

/* The directory bit of a search entry's FILE_ATTRIBUTE_* word. */
enum : uint32_t { VHB_FILE_ATTR_DIRECTORY = 0x10 };

/* One entry of a folder listing. Its name (UTF-8) stands NUL-terminated at
 * name_off in the listing's name arena. */
struct vhb_item {
  size_t name_off;
  size_t name_len;    /* bytes, terminator excluded */
  long long size;     /* end of file in bytes; -1 for a folder */
  long long mtime_ms; /* last write, ms since 1970; -1 when the server gives none */
  /* FILE_ATTRIBUTE_* bits as far as the search's feed reports them: so far
   * only VHB_FILE_ATTR_DIRECTORY. */
  uint32_t attrs;
  uint8_t folder;
  uint8_t hidden; /* the name is hidden by vhb_name_hidden */
};

/* A folder listing: its entries in the server's order, visible and hidden
 * ones alike (each kind bounded by VHB_MAX_LIST_ITEMS), the places of the
 * visible ones, and one arena for all names. */
struct vhb_listing {
  char share[VHB_SHARE_CAP];
  char path[VHB_PATH_CAP]; /* the folder, share-relative and normalised; "" is the root */
  int made;                /* a listing succeeded since the last reset */
  vhb_vec<vhb_item> items;
  vhb_vec<uint32_t> visible; /* indexes into items, in order */
  vhb_buf names;
  int n_items;  /* visible entries */
  int n_hidden; /* hidden names the search met, also those past the record limit */
  int skipped;  /* entries left out: names that cannot be shown or opened, impossible sizes */
  int oom;      /* an entry could not be kept */
  int cut;      /* entries were left out at VHB_MAX_LIST_ITEMS, visible or hidden */
  /* The listing text, written by the exported interface when it is first
   * asked for and owned here, so that it goes with the records it shows. */
  char *json;
};

/* What the reply to a request must answer: its command, its MID and, while
 * the session signs, the sequence number it was signed with; and when the
 * request went out (vhb_now_ms), where its reply's time-out starts. */
struct vhb_pending {
  unsigned cmd;
  unsigned mid;
  int signed_req;
  unsigned seq;
  long long sent_ms;
};

/* The transport the next connection uses: TCP sockets, the host's tunnel
 * (host_io), or the fake link, which the session's fake_link builds (the
 * layer that selects the fake installs it; the engine does not know the
 * fake). */
enum vhb_mode { VHB_MODE_SOCK = 0, VHB_MODE_IO = 1, VHB_MODE_FAKE = 2 };

/* One SMB1 session: identity, what the server negotiated, logon and signing
 * state, trees, handles, the current listing, counters, the transport and
 * the kept reply of the last exchange. */
struct vhb_sess {
  char host[VHB_HOST_CAP];
  int port;
  char domain[VHB_DOMAIN_CAP];
  char user[VHB_USER_CAP];
  char pass[VHB_PASS_CAP];
  /* The NTLMv2 hash of the identity (NTOWFv2 of password, user and domain),
   * kept after a named logon instead of the wiped password so that a
   * reconnect can log on again; wiped by the drop and the clear. */
  uint8_t ntv2_key[16];
  int have_key;
  int guest;
  int timeout_ms;
  /* The overall deadline of each exported call that talks to the server
   * (0: none), and when the current call began (vhb_now_ms). */
  int deadline_ms;
  long long call_start_ms;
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
  /* shi1_type and shi1_remark of each kept share, beside its name. */
  uint32_t share_types[VHB_MAX_SHARES];
  char share_remarks[VHB_MAX_SHARES][VHB_SHARE_CAP];
  int n_shares;
  int shares_cut; /* the last enumeration had more disk shares than the table holds */
  unsigned uid;
  int guest_session;
  uint8_t session_key[16];
  int signing_on;
  unsigned sign_seq;
  /* What the logon of this connection asks of signing (VHSMB1C_SIGNING_*). */
  int sign_mode;
  /* 1: the NEGOTIATE leaves FLAGS2_EXTENDED_SECURITY out and the logon
   * takes the non-extended NTLMv2 form whatever the server offers; 0 (the
   * default): extended security whenever the server offers it. A setting
   * of the session, kept across connects and reconnects. */
  int no_extsec;
  vhb_tree_slot trees[VHB_MAX_TREES];
  vhb_handle_slot handles[VHB_MAX_HANDLES];
  vhb_listing list;
  /* The open listing cursors (cursor.cpp), null for a free slot. */
  struct vhb_cursor *cursors[VHB_MAX_CURSORS];
  int last_code;
  unsigned last_status;
  int last_status_is_nt;
  long long frames_sent;
  long long signs_sent;
  long long next_mid;
  int n_trees;
  int n_handles;
  unsigned ipc_tid;
  /* The transport selection and the table built from it. */
  int mode;
  const velkanor_io *host_io;
  int (*fake_link)(vhb_io *io);
  vhb_io io;
  /* An exchange failed in transport or its reply was refused: the stream may
   * hold a late reply and the signing sequence is lost, so the connection
   * serves no further request until it is reset. */
  int broken;
  /* The connection was lost in transport (closed, reset, a reply that did
   * not come in time, a send that failed), not by a refused reply: with
   * reconnect_max above 0 the next call may re-establish the session. Set
   * with broken; cleared by a reset and by a reconnect that succeeds. */
  int lost;
  /* Attempts one call may make to re-establish a lost session (0: none),
   * the reconnects made since the session was made, and the connection's
   * generation, stepped by each reconnect (handles opened on an older one
   * are opened again by name). */
  int reconnect_max;
  long long reconnects;
  unsigned conn_gen;
  /* Bytes each handle's read-ahead may keep (0: none, every read_at is one
   * READ_ANDX). */
  int read_ahead;
  /* Set while the read-ahead sends and collects its own reads: every
   * other exchange first collects the reads handles have in flight. */
  int ahead_busy;
  /* The last reply the transport delivered, read into this buffer directly;
   * the view of an accepted reply points into it until the next exchange. */
  vhb_buf rep;
  /* Flags2 of the last reply an exchange accepted, and whether there is one:
   * a status is named by the kind of reply it came in. */
  unsigned rep_flags2;
  int rep_kept;
  /* The request the last vhb_exchange sent: the further parts of a reply
   * that comes in several frames answer it too. */
  vhb_pending last_sent;
};

/* The one process-wide session, which the exported calls pass. */
extern vhb_sess g_s;

/* ---- the view of an accepted reply -----------------------------------------
 * Built once by the exchange after the header, signature, MID and command
 * checks; decoders read only through it. */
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
  vhb_rd msg;   /* the whole message (up to `direct_at` when data went to a sink) */
  unsigned wc;  /* WordCount; 0 when the message ends with its header */
  vhb_rd words; /* the 2 * wc parameter bytes; `bad` when the message is shorter */
  int has_bc;   /* a ByteCount field follows the words inside the message */
  unsigned bc;
  vhb_rd bytes;    /* the ByteCount data bytes; `bad` when absent or past the end */
  size_t bytes_at; /* offset of the data bytes in the message */
  /* Data a transport put straight into the caller's buffer: direct_n bytes
   * that stood at offset direct_at of the message. */
  const uint8_t *direct;
  size_t direct_n;
  size_t direct_at;
};
/* The view of an n-byte message: -1 when it is not an SMB1 header. */
int vhb_reply_view(const uint8_t *p, size_t n, vhb_reply *out);

/* ---- statuses ------------------------------------------------------------------ */
/* Library error code of a reply status: NT table when is_nt, else DOS table. */
int vhb_status_code(unsigned st, int is_nt);
/* Static upper-case name of a status; read as NT or DOS by the flags of the
 * session's last reply (see status.cpp). Never null. */
const char *vhb_status_name(const vhb_sess *s, unsigned st);
/* Stores r's status, its kind and its library code as the last remembered
 * status; a null r stores success. */
void vhb_remember_status(vhb_sess *s, const vhb_reply *r);
/* Remembers r's status and fails with "%s: %s" (what, status name): with
 * the status's code, or VHSMB1C_E_PROTOCOL for a status that maps to
 * success but is not the success the command needs. */
int vhb_status_fail(vhb_sess *s, const vhb_reply *r, const char *what);

/* Keeps the error text and remembered status of a failure across the
 * clean-up requests that follow it (closing a search, a pipe): whatever
 * those say is put back when the guard ends, if keep() was called. */
class vhb_fail_keep {
 public:
  explicit vhb_fail_keep(vhb_sess *s);
  ~vhb_fail_keep();
  vhb_fail_keep(const vhb_fail_keep &) = delete;
  vhb_fail_keep &operator=(const vhb_fail_keep &) = delete;
  /* Marks rc (when non-zero) as the failure to keep; returns rc. */
  int keep(int rc);
  /* Lets a later failure stand instead of the kept one. */
  void forget() { armed_ = 0; }

 private:
  vhb_sess *s_;
  int armed_;
  char text_[VHB_ERR_CAP];
  unsigned status_;
  int status_is_nt_;
  int code_;
};

/* ---- the deadline of one call --------------------------------------------------
 * With s->deadline_ms set, every wait of a call (a connect, a reply) is
 * min(time-out, time left), and a call whose time is up fails with
 * VHSMB1C_E_NETWORK and VHB_DEADLINE_TEXT (its deadline in ms): before a
 * request goes out (the stream stays in step), or when a wait it cut short
 * ends without the reply (the session is then broken, as by a time-out). */
inline constexpr char VHB_DEADLINE_TEXT[] = "the call did not finish within its deadline of %d ms";
/* Marks the start of an exported call: its deadline counts from now. */
void vhb_call_begin(vhb_sess *s);
/* The wait for something that started at from_ms (a vhb_now_ms time): the
 * time-out, cut to what is left of the deadline; 0 when nothing is left. */
int vhb_call_wait(const vhb_sess *s, long long from_ms);
/* Whether the call's deadline has passed. */
int vhb_call_late(const vhb_sess *s);
/* VHSMB1C_E_NETWORK with the deadline text. */
int vhb_call_late_fail(const vhb_sess *s);

/* ---- the session ---------------------------------------------------------------- */
/* VHSMB1C_E_NOSESSION with the text of a connection an exchange broke. */
int vhb_sess_lost(void);
/* Fills s->io for s->mode; 0, or -1 when the table cannot be built. */
int vhb_transport_rebuild(vhb_sess *s);
/* Connects, negotiates and logs on unless already authenticated; 0 or a
 * negative code with the error text set. A broken connection fails
 * (vhb_sess_lost) until it is reset. */
int vhb_sess_ensure(vhb_sess *s);
/* Forgets the connection state (transport closed and cleared, trees, handles,
 * listing) but keeps identity, server fields, share names and counters. */
void vhb_sess_reset(vhb_sess *s);
/* Disconnects the trees, logs off (neither over a broken connection),
 * closes the transport, then resets. */
void vhb_sess_drop(vhb_sess *s);
/* Releases what the record owns (transport, listing, kept reply) without a
 * word to the server, then zeroes it. */
void vhb_sess_clear(vhb_sess *s);
/* Forgets the identity's kept NTLMv2 key (wiped). */
void vhb_sess_forget_key(vhb_sess *s);
/* Re-establishes a lost session: what is left of the connection goes
 * without a word to the server, then connect, NEGOTIATE and the logon from
 * the kept key (anonymous and guest identities as themselves), signing
 * restarted with the new key. Trees connect again by name on their next
 * use; handle slots stay, for their owner to open again by name. A logon
 * of another kind than the lost one (a guest session where it was named,
 * signing on where it was off or off where it was on) is refused with
 * VHSMB1C_E_AUTH and "the server came back with <what>; not reconnecting",
 * and the session is then dropped for good, as after any failure that is
 * not the connection's (a refused logon, a protocol error). 0, or a
 * negative code with the text set (after VHSMB1C_E_NETWORK the session
 * stays lost for another attempt). */
int vhb_sess_reconnect(vhb_sess *s);

/* ---- trees and files --------------------------------------------------------
 * Tree connects are cached in the session's 8 slots; FIDs belong to the
 * caller. Each call is one exchange at most; 0 (or a byte count) or a
 * negative code with the error text set. */
/* TID of the share's tree, connecting it ("IPC$" ignoring case connects the
 * IPC service) when no slot holds it. tid_out may be null. */
int vhb_tree_find_or_connect(vhb_sess *s, const char *share, unsigned *tid_out);
/* What vhb_create_file opens: a named pipe (no constraint), a directory,
 * or a file that must not be a directory. */
enum { VHB_OPEN_PIPE = 0, VHB_OPEN_DIR = 1, VHB_OPEN_FILE = 2 };
/* Opens the existing object rel (UTF-8 below the share; null or "" is the
 * share root) on tree tid as `kind` (VHB_OPEN_*). Out-parameters may be
 * null; mtime in ms since 1970, -1 when the server gives no time. `what`
 * labels the error texts ("OPEN FILE", "OPEN DIR", "OPEN srvsvc"). */
int vhb_create_file(vhb_sess *s, unsigned tid, const char *rel, int kind, unsigned *fid_out,
                    long long *size_out, long long *mtime_out, const char *what);
/* One READ_ANDX of at most len bytes at off into out (may be null: nothing
 * copied), asking for up to vhb_read_window_chunk bytes. The byte count, 0
 * at end of file, or a negative code. */
int vhb_do_read(vhb_sess *s, unsigned tid, unsigned fid, long long off, void *out, int len);
/* Reads len bytes at off into buf: over a stream transport with a window
 * of READ_ANDX requests in flight (up to the server's MaxMpxCount, at most
 * 32; replies matched by MID, each reply's data straight into its place),
 * elsewhere one read after another. *got is len, or fewer when the file
 * ends first. 0 or a negative code; after a failure *got is the part from
 * the start of the range that completed (the rest may hold anything), and
 * a window cut short breaks the session: its replies would answer later
 * requests. */
int vhb_read_span(vhb_sess *s, unsigned tid, unsigned fid, long long off, void *buf, size_t len,
                  size_t *got);
/* One read_at of handle h (opened on this connection; want >= 1 bytes at
 * off, before its size): with s->read_ahead 0, without a stream or for a
 * read that does not go on from the last one, one vhb_do_read as always
 * (dropping a read-ahead that ran). A read that goes on from the last one
 * keeps READ_ANDX requests in flight ahead of it, up to s->read_ahead bytes
 * and never past the size, and is answered from what has arrived; a
 * failure of a read ahead (status, refused reply, lost connection) is
 * returned by the call that needs its bytes, an early end of file as 0.
 * The byte count, 0 or a negative code. */
int vhb_ahead_read(vhb_sess *s, vhb_handle_slot *h, long long off, void *out, int want);
/* Collects and discards handle h's reads in flight and frees its
 * read-ahead (nothing is collected over a broken connection). */
void vhb_ahead_drop(vhb_sess *s, vhb_handle_slot *h);
/* Collects the reads every handle has in flight into their buffers, so
 * that another request may go out (the exchange calls it). */
void vhb_ahead_settle(vhb_sess *s);
/* Forgets the reads in flight of every handle (the connection went); what
 * arrived stays. */
void vhb_ahead_forget_flight(vhb_sess *s);
/* CLOSE of fid on tree tid. */
int vhb_do_close(vhb_sess *s, unsigned tid, unsigned fid);
/* Bytes one READ_ANDX asks for when the caller wants len (len >= 1). */
unsigned vhb_read_chunk(const vhb_sess *s, int len);
/* Bytes each read of a window asks for: larger than one 16-bit count on a
 * stream to a server with CAP_LARGE_READX and MaxMpxCount above 1. */
unsigned vhb_read_window_chunk(const vhb_sess *s);
/* Reads a window keeps in flight at most: min(MaxMpxCount, 32), 1 when the
 * server allows no more than one request. */
size_t vhb_read_window_depth(const vhb_sess *s);
/* FILETIME (100 ns since 1601) -> whole seconds since 1970 in ms; -1 for 0
 * and any time before 1970 (no time). Opens and listings both use it. */
long long vhb_filetime_to_ms(uint64_t ft);
/* An EndOfFile as the size a caller sees, or -1 when no file has it (2^63
 * or more: sizes travel as signed 64-bit values, and negative ones are
 * error codes). An open refuses such a file and a listing leaves it out. */
long long vhb_eof_size(uint64_t eof);

/* ---- one path's information ----------------------------------------------- */
/* What QUERY_PATH_INFORMATION tells of a path: the wire fields of the basic
 * and standard levels, and the typed result (size by vhb_eof_size, -1 for a
 * folder; mtime_ms by vhb_filetime_to_ms; folder from the Directory flag or
 * the directory attribute). */
struct vhb_path_info {
  uint64_t create_ft, access_ft, write_ft, change_ft;
  uint32_t attrs;
  uint64_t alloc, eof;
  uint32_t links;
  int delete_pending, directory;
  long long size, mtime_ms;
  int folder;
};
/* The information of path (share-relative, normalised again here) on tree
 * tid: two requests. A server that does not serve the levels fails with
 * VHSMB1C_E_UNSUPPORTED (the caller may list the parent instead); a missing
 * path is VHSMB1C_E_NOTFOUND as for an open. 0 or a negative code, text set. */
int vhb_query_path_info(vhb_sess *s, unsigned tid, const char *path, vhb_path_info *out);

/* ---- directory search and share enumeration --------------------------------
 * A folder is listed whole by FIND_FIRST2 and FIND_NEXT2 pages into the
 * session's listing; shares come from NetrShareEnum level 1 over the srvsvc
 * pipe of IPC$ into s->share_names. 0 or a negative code, text set. */
enum {
  /* Entries of each kind (visible, hidden) one listing keeps at most, and
   * search requests it sends: enough for both kinds in the smallest pages
   * the library asks for (find.cpp checks it), so that only a search that
   * never ends meets the request limit first. */
  VHB_MAX_LIST_ITEMS = 50000,
  VHB_MAX_SEARCH_REQUESTS = 16384,
};
/* Lists folder path (normalised, share-relative; null or "" for the root)
 * of share on tree tid into s->list; a failure keeps the previous listing. */
int vhb_query_directory_all(vhb_sess *s, const char *share, const char *path, unsigned tid);
/* The hidden-name rule: a name beginning with '.', '$' or '@' (dot folders,
 * administrative and recycle names, NAS metadata folders). 0 for null. */
int vhb_name_hidden(const char *name);
/* Visible entry i of l, or null when there is none. */
const vhb_item *vhb_listing_item(const vhb_listing *l, size_t i);
/* Kept entry i of l in the server's order, hidden ones included, or null. */
const vhb_item *vhb_listing_entry(const vhb_listing *l, size_t i);
/* The entry's name, NUL-terminated. */
const char *vhb_item_name(const vhb_listing *l, const vhb_item *it);
/* The entry's share-relative path ("folder/name", the name alone in the
 * root) into out: its length, or -1 (out "") when it does not fit cap. */
int vhb_item_path(const vhb_listing *l, const vhb_item *it, char *out, size_t cap);
/* Releases the records, the names and the text, and zeroes l. */
void vhb_listing_free(vhb_listing *l);

/* ---- listing cursors ----------------------------------------------------------
 * A folder's entries page by page as the server's search brings them: the
 * cursor keeps one page (its entries, hidden ones flagged, in the server's
 * order, "." and ".." left out, the rules of vhb_listing_feed) and asks for
 * the next page only when the caller has taken the last one. */

/* Begins the search of folder path (normalised, share-relative) on tree
 * tid: one FIND_FIRST2. A failed or empty first answer is checked by
 * opening the folder, so that a missing folder or a file is refused as a
 * listing refuses it. 0 with *slot the cursor's slot, or a negative code
 * (VHSMB1C_E_LIMIT past VHB_MAX_CURSORS). */
int vhb_cursor_begin(vhb_sess *s, unsigned tid, const char *path, int *slot);
/* Up to max (at least 1) entries of the cursor in slot: those of its page
 * not yet taken, else those of the next page (FIND_NEXT2, as many as needed
 * to find one entry). Their count (0 at the end of the search) with *first
 * their index in the page (vhb_cursor_entry), or a negative code: a damaged
 * page, a refusal, a lost connection or a search still going after
 * VHB_MAX_SEARCH_REQUESTS requests fails the cursor, and every later take
 * fails too. */
int vhb_cursor_take(vhb_sess *s, int slot, size_t max, size_t *first);
/* 2 while entries of the cursor's page are left, 1 when more can come
 * only from the server's search, 0 once it is used up or failed; sends
 * nothing. */
int vhb_cursor_more(const vhb_sess *s, int slot);
/* Entry i of the cursor's page and its name, or null. */
const vhb_item *vhb_cursor_entry(const vhb_sess *s, int slot, size_t i);
const char *vhb_cursor_name(const vhb_sess *s, int slot, const vhb_item *it);
/* Entries the cursor left out so far (names that cannot be shown or opened,
 * impossible sizes); -1 for a free slot. */
int vhb_cursor_skipped(const vhb_sess *s, int slot);
/* Ends the cursor: FIND_CLOSE2 while the server's search is still open on
 * the session's connection (a refusal only remembered, the thread's error
 * text kept), then its page goes. A free slot is ignored. */
void vhb_cursor_end(vhb_sess *s, int slot);
/* Every cursor of the session as vhb_cursor_end does (the drop), or only
 * released without a request (the reset); vhb_cursors_lost marks them as
 * on a connection that is gone (their next take fails). */
void vhb_cursors_end(vhb_sess *s);
void vhb_cursors_free(vhb_sess *s);
void vhb_cursors_lost(vhb_sess *s);
/* Refreshes s->share_names / n_shares, administrative names left out. */
int vhb_srvsvc_share_enum(vhb_sess *s);

#endif
