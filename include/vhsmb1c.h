/* vhsmb1c: SMB1/CIFS ("NT LM 0.12") file client library, plain C interface.
 *
 * Sessions. A session (vhsmb1c_sess, made by vhsmb1c_sess_new) owns its
 * transport choice, connection, logon and signing state, trees, handles,
 * listing, share list, settings (time-out, deadline, signing) and its last
 * error text, code and status. Each call that acts on a session comes in two
 * forms: vhsmb1c_X(...) acts on the library's one default session, and
 * vhsmb1c_sess_X(s, ...) on session s, with the same arguments after it and
 * the same results. The default session is a session like any other; it
 * lives as long as the library.
 *
 * Threads. The library starts no thread. Different sessions run fully in
 * parallel. One session may be used from several threads: each call holds
 * the session's lock from its start to its end, so calls on one session
 * take turns and never interleave on the wire (a long read on a session
 * makes a listing on the same session wait; use two sessions to overlap
 * them). What is process-wide is safe from several threads at once: the
 * fake server's tree, switches and counters, the self-test and the random
 * source. vhsmb1c_last_error() is the calling thread's text;
 * vhsmb1c_sess_last_error(s) that of session s, whatever thread asks.
 *
 * Texts returned by the library are owned by it. One returned for a session
 * stays valid until the next call on that session that returns such a text
 * (as each call says), or until that session is freed; another thread's call
 * on the same session may end it, so a caller sharing a session copies what
 * it keeps. */
#ifndef VHSMB1C_H
#define VHSMB1C_H

#ifndef VHSMB1C_API
#if defined(__GNUC__)
#define VHSMB1C_API __attribute__((visibility("default")))
#else
#define VHSMB1C_API
#endif
#endif

#include <signal.h>

#include "velkanor-io.h"
#include "vhsmb1c-codes.h"
#include "vhffa.h"
#include "vhrch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A session object (see "session objects" below). */
typedef struct vhsmb1c_sess vhsmb1c_sess;

/* ---- version and errors ---- */
/* The library version, "MAJOR.MINOR.PATCH" (static text), e.g. "1.3.0". */
VHSMB1C_API const char *vhsmb1c_version(void);
/* Static text of an error code: "ok" for 0, "unknown error" outside -11..0. */
VHSMB1C_API const char *vhsmb1c_strerror(int code);
/* The calling thread's last error text ("" when none), whatever session
 * failed; owned by the library, valid until this thread's next failing call. */
VHSMB1C_API const char *vhsmb1c_last_error(void);
/* The text of session s's last failing call ("" when none), whichever
 * thread made it. Valid until the next vhsmb1c_sess_last_error on s, or its
 * free. For a null or freed session the thread's text saying so. */
VHSMB1C_API const char *vhsmb1c_sess_last_error(vhsmb1c_sess *s);
/* Error code derived from the status of the session's last SMB1 reply
 * kept; 0 before any. */
VHSMB1C_API int vhsmb1c_last_code(void);
VHSMB1C_API int vhsmb1c_sess_last_code(vhsmb1c_sess *s);
/* Raw status of the session's last SMB1 reply kept; 0 before any. */
VHSMB1C_API unsigned int vhsmb1c_last_status(void);
VHSMB1C_API unsigned int vhsmb1c_sess_last_status(vhsmb1c_sess *s);
/* Static upper-case name of an SMB1 status ("LOGON_FAILURE", "ERRbadfile",
 * "UNKNOWN", ...), read as NT or DOS like the session's last reply; never
 * null. */
VHSMB1C_API const char *vhsmb1c_status_name(unsigned int status);
VHSMB1C_API const char *vhsmb1c_sess_status_name(vhsmb1c_sess *s, unsigned int status);

/* ---- session objects ----
 * A null session given to any vhsmb1c_sess_X call is refused with
 * VHSMB1C_E_ARG and the calling thread's error text "no session ...";
 * so is a session already freed, as far as the library can tell: it keeps a
 * registry of live sessions and looks each argument up there, so a freed
 * pointer is recognised unless a later vhsmb1c_sess_new happens to return
 * the same address. A refused call sends nothing. Calls returning a number
 * then return VHSMB1C_E_ARG, calls returning a text "", and
 * vhsmb1c_sess_last_status 0. */
/* A new session: not connected, sockets selected, time-out 30000 ms, no
 * deadline, signing VHSMB1C_SIGNING_DEFAULT. Null, with the thread's error
 * text "out of memory", when it cannot be made. */
VHSMB1C_API vhsmb1c_sess *vhsmb1c_sess_new(void);

/* Disconnects the session as vhsmb1c_sess_disconnect does (over a broken
 * connection without a word to the server) and releases everything it
 * holds: handles, listing, shares, kept texts, transport. A call of another
 * thread in progress on it ends first; calls after it are refused. Null is
 * a no-op. */
VHSMB1C_API void vhsmb1c_sess_free(vhsmb1c_sess *s);

/* ---- self-test ---- */
/* Checks the cryptographic primitives against known-answer vectors. Returns
 * 0, or VHSMB1C_E_PROTOCOL with the error text naming the vector. */
VHSMB1C_API int vhsmb1c_selftest(void);

/* ---- transport selection ----
 * Each selection first drops the current session; the choice applies to the
 * next connect. Sockets (TCP, port 445 by default) are selected at load. */

/* Selects the TCP socket transport. Returns 0. */
VHSMB1C_API int vhsmb1c_use_sockets(void);
VHSMB1C_API int vhsmb1c_sess_use_sockets(vhsmb1c_sess *s);

/* Selects the host's HTTP tunnel over `io`, which must have http_post
 * (else VHSMB1C_E_ARG, selection unchanged). Only the pointer is kept: the
 * record must stay valid while it is selected. Returns 0 or a negative code. */
VHSMB1C_API int vhsmb1c_use_io(const velkanor_io *io);
VHSMB1C_API int vhsmb1c_sess_use_io(vhsmb1c_sess *s, const velkanor_io *io);

/* Loads the in-process fake server's tree from the JSON text and selects the
 * fake transport (connect to the host "fake"). VHSMB1C_E_ARG, selection
 * unchanged, when the text does not load. Returns 0 or a negative code.
 * The fake is process-wide: a load ends every connection to it (another
 * session's next request finds no session), its switches and counters are
 * shared, and each of its calls may come from any thread. */
VHSMB1C_API int vhsmb1c_use_fake(const char *tree_json);
/* The session form also takes a null text: it then selects the fake with
 * the tree already loaded, without loading again (which would end the other
 * sessions' connections); VHSMB1C_E_ARG when no tree is loaded. */
VHSMB1C_API int vhsmb1c_sess_use_fake(vhsmb1c_sess *s, const char *tree_json);
/* The warnings of the tree loaded last, one a line: each names a key of the
 * tree the fake does not know ("sise" for "size") and where it stands, and
 * the key is ignored. "" when there are none or no tree is loaded (the
 * error text of a refused load says where the text went wrong). Copies at
 * most cap-1 bytes and a NUL into out (null with cap 0 only measures);
 * returns the whole text's length. */
VHSMB1C_API size_t vhsmb1c_fake_warnings(char *out, size_t cap);

/* Drops the session: logs off, disconnects the trees, closes the transport
 * and forgets handles and listing. The transport selection stays. */
VHSMB1C_API void vhsmb1c_disconnect(void);
VHSMB1C_API void vhsmb1c_sess_disconnect(vhsmb1c_sess *s);

/* The library's own I/O record that answers tunnel posts over a TCP
 * connection to the URL's server: a NEGOTIATE opens a new one, the other
 * posts to that server reuse it. Constant, owned by the library; it keeps
 * one connection, so all its users share it (see vhsmb1c_io_socket_new). */
VHSMB1C_API const velkanor_io *vhsmb1c_io_socket(void);

/* The library's own I/O record that answers each tunnel post from the
 * in-process fake server, on one connection of the fake that a NEGOTIATE
 * starts over. Constant, owned by the library (see vhsmb1c_io_fake_new). */
VHSMB1C_API const velkanor_io *vhsmb1c_io_fake(void);

/* Sets the fake server's switch `what` to `v` ("reset_counts" zeroes the
 * command counters). 0, or VHSMB1C_E_ARG for an unknown name; sets no text. */
VHSMB1C_API int vhsmb1c_fake_set_fault(const char *what, int v);

/* Frames the fake server received with SMB1 command byte `cmd` since its last
 * load or counter reset; -1 when `cmd` is outside 0..255. */
VHSMB1C_API long long vhsmb1c_fake_calls(int cmd);

/* Serves the fake server's loaded tree (vhsmb1c_use_fake) to SMB1 clients
 * over NBSS on `listen_fd`, a TCP socket the caller has bound and put into
 * the listening state (and closes afterwards; it is non-blocking while this
 * runs). Runs in the calling thread and starts none, until `*stop` becomes
 * nonzero, e.g. from a SIGINT/SIGTERM handler or, with an atomic store
 * (__atomic_store_n), from another thread (looked at at least every
 * 200 ms and after each signal); then closes every connection and returns
 * 0. Each connection has its own state (negotiate, logon and signing, open
 * files, searches) with a random server challenge; the tree, switches and
 * counters are shared. At most `max_conns` (1..1024) connections at once:
 * when all are taken, a new one takes the slot of the longest-idle
 * connection without a logon (closing it), or is accepted and closed at
 * once when every connection is logged on. Each round serves a few frames
 * per connection, then accepts. A connection ends when it sends a frame
 * that is not an SMB1 request (NBSS session requests are answered with a
 * positive response, keep-alives ignored) or one over 65535 bytes, after
 * `idle_ms` (at least 1) milliseconds without a request or a reply sent
 * (keep-alives do not count), and 10 s after it was accepted without a
 * completed logon.
 * VHSMB1C_E_ARG for bad arguments or no tree loaded, VHSMB1C_E_NOMEM,
 * VHSMB1C_E_NETWORK when the listening socket fails; the error text says
 * which. */
VHSMB1C_API int vhsmb1c_fake_serve(int listen_fd, int max_conns, int idle_ms,
                                   volatile sig_atomic_t *stop);

/* A new record like vhsmb1c_io_socket()'s with a connection of its own, for
 * each session that must not share one (two sessions on one record drop
 * each other's connection at every NEGOTIATE). Posts on one record may come
 * from several threads; each waits for the one before. Null when there is
 * no memory. Release it with vhsmb1c_io_socket_free once no session uses it
 * (its connection is closed); null, the constant record and any other
 * record are ignored there. */
VHSMB1C_API velkanor_io *vhsmb1c_io_socket_new(void);
VHSMB1C_API void vhsmb1c_io_socket_free(velkanor_io *io);

/* The same for vhsmb1c_io_fake(): a record with a connection of its own on
 * the fake server. */
VHSMB1C_API velkanor_io *vhsmb1c_io_fake_new(void);
VHSMB1C_API void vhsmb1c_io_fake_free(velkanor_io *io);

/* ---- connecting ---- */

/* Splits an `smb:` URL ([smb:][//]host[:port][/share/path], with optional
 * [domain;]user[:password]@ before the host; a host may be a bracketed IPv6
 * literal) into the caller's buffers of the given capacities (bytes, NUL
 * included). The user information and the path are percent-decoded after
 * the split (p%40ss is p@ss); a malformed escape or an escaped NUL is
 * refused. The password starts after the first colon of the user
 * information, so it may hold more. Another scheme than smb, an IPv6
 * address without brackets and a query or fragment (a raw '?' or '#' after
 * the user information) are refused, each in words of its own; no error
 * text quotes the user information. Any output but `host` may be
 * null. *port is written only when the URL names one, so preset it. `path`
 * receives the normalised share path, "" when there is none. Needs no
 * session. Returns 0 or a negative code with the error text set. */
VHSMB1C_API int vhsmb1c_url_parse(const char *url, char *host, int hcap, int *port, char *user,
                                  int ucap, char *pass, int pcap, char *domain, int dcap,
                                  char *path, int pcap2);

/* Sets the time-out in milliseconds (at least 1) for a connect and for
 * each reply; it applies at once and survives disconnects (30000 at load).
 * Returns 0, or VHSMB1C_E_ARG (time-out unchanged) for a value below 1. */
VHSMB1C_API int vhsmb1c_set_timeout(int ms);
VHSMB1C_API int vhsmb1c_sess_set_timeout(vhsmb1c_sess *s, int ms);

/* Sets an overall deadline in milliseconds for each later call that talks
 * to the server (connect, shares, list, open, read_at, read_full, close;
 * vhsmb1c_connect_json too), counted from the moment the call begins; 0
 * (the default) sets none. Each wait of such a call is then the time-out
 * or the time left, whichever is shorter, and a call whose time is up fails
 * with VHSMB1C_E_NETWORK and "the call did not finish within its deadline
 * of N ms"; one that ran out while waiting for a reply leaves the session
 * lost, as a time-out does. It applies at once and survives disconnects.
 * Returns 0, or VHSMB1C_E_ARG (deadline unchanged) for a value below 0 or
 * above 86400000 (a day). */
VHSMB1C_API int vhsmb1c_set_deadline(int ms);
VHSMB1C_API int vhsmb1c_sess_set_deadline(vhsmb1c_sess *s, int ms);

/* Sets how many attempts each later call that talks to the server (shares,
 * list, open, read_at, read_full, stat; not connect itself) may make to
 * re-establish a session whose connection was lost: closed or reset by the
 * server or on the way, a reply that did not come within the time-out, a
 * request that could not be sent. A reply refused as not answering its
 * request (a bad signature, another MID, ...) is never repaired. 0 (the
 * default) makes a lost connection final: every later call fails until the
 * host connects again. Above 0 the call connects, negotiates and logs on
 * again as the same identity (from a key kept instead of the password),
 * then runs again: trees connect again by name, open handles are opened
 * again by name on their next use and read on at the same offsets, a
 * listing or share list starts again from its first page. The attempts of
 * one call are also bounded by 60 s in all and by the call's deadline, with
 * a pause of 200 ms doubling up to 3 s between them; when they are used up
 * the call fails with VHSMB1C_E_NETWORK and "the connection was lost and N
 * reconnect attempts failed (<last reason>)". A handle whose file comes back
 * with another size or modification time fails with VHSMB1C_E_NOTFOUND and
 * "<path> changed on the server while it was open" and reads nothing
 * further. A server that comes back with another kind of logon (a guest
 * session for a named account, signing off where it was on or on where it
 * was off) is refused with VHSMB1C_E_AUTH and "the server came back with
 * <what>; not reconnecting", and the session ends. It applies at once and
 * survives disconnects. Returns 0, or VHSMB1C_E_ARG (setting unchanged)
 * for a value below 0 or above 16. */
VHSMB1C_API int vhsmb1c_set_reconnect(int max_attempts);
VHSMB1C_API int vhsmb1c_sess_set_reconnect(vhsmb1c_sess *s, int max_attempts);

/* Reconnects the session made since it was made; -1 for a null or freed
 * session. */
VHSMB1C_API long long vhsmb1c_reconnects(void);
VHSMB1C_API long long vhsmb1c_sess_reconnects(vhsmb1c_sess *s);

/* Sets the bytes each open handle may read ahead of sequential
 * vhsmb1c_read_at calls. 0 (the default) reads nothing ahead: every
 * read_at is one READ_ANDX, as large as the server allows up to its
 * length. Above 0, once a handle's reads go forward one after another, the
 * library keeps READ_ANDX requests in flight ahead of the reader up to that
 * many bytes and answers later calls from what has arrived; a read outside
 * what is buffered or in flight drops the rest and reads as a random read
 * does, and nothing past the size the open reported is asked for. A failure
 * (an error status, a refused reply, a lost connection) is reported by the
 * call that needs those bytes. The memory is at most that many bytes plus
 * one read per handle, released at close and disconnect. It applies to the
 * reads that follow and survives disconnects. Returns 0, or VHSMB1C_E_ARG
 * (setting unchanged) with "read-ahead of N bytes (0 to 67108864)" for a
 * value below 0 or above 64 MiB. */
VHSMB1C_API int vhsmb1c_set_read_ahead(int bytes);
VHSMB1C_API int vhsmb1c_sess_set_read_ahead(vhsmb1c_sess *s, int bytes);

/* Drops any session, then connects to `host` (required) on `port` (0 means
 * 445), negotiates and logs on, signing as vhsmb1c_set_signing set. Null
 * domain, user or password read as ""; empty user and password log on as a
 * guest. Returns 0 when logged on, else a negative code; after a failure
 * there is no session. */
VHSMB1C_API int vhsmb1c_connect(const char *host, int port, const char *domain, const char *user,
                                const char *pass);
VHSMB1C_API int vhsmb1c_sess_connect(vhsmb1c_sess *s, const char *host, int port,
                                     const char *domain, const char *user, const char *pass);

/* Connects from the host's runtime settings, a JSON object with the keys
 * "FullUrl", "HostName", "ServerPort", "Port", "DomainName", "UserName",
 * "Password", "Path", "LocalPort" and "Signing". Text keys take strings,
 * the port keys a whole number or a decimal text; any other kind of value
 * is refused naming its key (null is absent), as are a FullUrl that does
 * not parse and a Path with "." or ".." components. Of two equal keys the
 * first counts. "Signing" is "Default", "Supported" or "Required" (ASCII
 * case ignored; or 0, 1, 2: the VHSMB1C_SIGNING_* values) and applies to
 * this connect only; absent or empty, the vhsmb1c_set_signing setting
 * applies. The content handler and the folder backend read their settings
 * the same way. A settings error (VHSMB1C_E_ARG, the text naming the key)
 * neither drops the session nor connects. Returns 0 or a negative code. */
VHSMB1C_API int vhsmb1c_connect_json(const char *runtime_settings_json);
VHSMB1C_API int vhsmb1c_sess_connect_json(vhsmb1c_sess *s, const char *runtime_settings_json);

/* ---- signing ----
 * What a logon asks of SMB1 message signing. Whenever signing starts, the
 * reply that completes the logon must carry a valid signature (else
 * VHSMB1C_E_PROTOCOL), and a named logon that the server turns into a guest
 * session, which cannot sign, fails with VHSMB1C_E_AUTH; once on, every
 * request is signed and every reply verified, and the session report says
 * "signing":true. An anonymous logon has no key and never signs. */
/* The VHSMB1C_SIGNING_* values are in vhsmb1c-codes.h. */

/* Sets the signing setting (a VHSMB1C_SIGNING_* value) that every later
 * connect uses; disconnects keep it, and the session already open is left
 * as it is. The settings key "Signing" of vhsmb1c_connect_json overrides it
 * for that one connect. Returns 0, or VHSMB1C_E_ARG (setting unchanged) for
 * any other value. */
VHSMB1C_API int vhsmb1c_set_signing(int mode);
VHSMB1C_API int vhsmb1c_sess_set_signing(vhsmb1c_sess *s, int mode);

/* Sets the logon form of the connects to come. 1 (the default): extended
 * security (SPNEGO/NTLMSSP) whenever the server offers it. 0: the
 * NEGOTIATE does not ask for extended security and the logon sends the
 * NTLMv2 and LMv2 responses in SESSION_SETUP_ANDX itself, whatever the
 * server offers (for servers whose SPNEGO is broken); signing works in
 * both forms. A server that takes no such logon answers INVALID_PARAMETER
 * (Samba without "raw NTLMv2 auth = yes") or LOGON_FAILURE; the error text
 * then says it refused a logon without extended security. Reconnects keep
 * the form; disconnects keep the setting. The settings key
 * "ExtendedSecurity" (true or false) of vhsmb1c_connect_json sets it too.
 * Returns 0, or VHSMB1C_E_ARG (setting unchanged) for any value but 0 and
 * 1. */
VHSMB1C_API int vhsmb1c_set_extended_security(int on);
VHSMB1C_API int vhsmb1c_sess_set_extended_security(vhsmb1c_sess *s, int on);

/* ---- session report, shares and listings ---- */

/* Compact JSON report of the negotiated session (dialect, security mode,
 * signing, guest, server GUID, buffer sizes, local port, share and frame
 * counts); available at any time. Owned by the library: valid until the next
 * vhsmb1c_session_json or vhsmb1c_item_json that returns a text. */
VHSMB1C_API const char *vhsmb1c_session_json(void);
VHSMB1C_API const char *vhsmb1c_sess_session_json(vhsmb1c_sess *s);

/* Enumerates the server's disk shares. Returns their number or a negative
 * code; needs a logged-on session. */
VHSMB1C_API int vhsmb1c_shares(void);
VHSMB1C_API int vhsmb1c_sess_shares(vhsmb1c_sess *s);

/* Name `i` (0-based) of the last share enumeration, "" for an index out of
 * range. Owned by the library: valid until the next enumeration. */
VHSMB1C_API const char *vhsmb1c_share_name(int i);
VHSMB1C_API const char *vhsmb1c_sess_share_name(vhsmb1c_sess *s, int i);

/* The server's comment (shi1_remark, cut to 80 bytes) on share `i`, "" when
 * it gives none or for an index out of range; owned like the name. */
VHSMB1C_API const char *vhsmb1c_share_comment(int i);
VHSMB1C_API const char *vhsmb1c_sess_share_comment(vhsmb1c_sess *s, int i);

/* The server's shi1_type of share `i`: 0 for a disk tree, possibly with
 * the flags 0x80000000 (special) and 0x40000000 (temporary); -1 for an
 * index out of range. */
VHSMB1C_API long long vhsmb1c_share_type(int i);
VHSMB1C_API long long vhsmb1c_sess_share_type(vhsmb1c_sess *s, int i);

/* 1 when the last share enumeration had more disk shares than the 256 it
 * keeps, else 0. */
VHSMB1C_API int vhsmb1c_shares_truncated(void);
VHSMB1C_API int vhsmb1c_sess_shares_truncated(vhsmb1c_sess *s);

/* Splits `path` into its share name (into `share`, `share_cap` bytes, at most
 * 80 bytes of name) and the normalised folder below it (into `sub`,
 * `sub_cap` bytes). `sub` may be null with `sub_cap` 0 to take the share
 * only. Needs no session. Returns 0 or a negative code. */
VHSMB1C_API int vhsmb1c_split_path(const char *path, char *share, int share_cap, char *sub,
                                   int sub_cap);

/* Lists a folder completely. `share` names the share and may continue with
 * folders; `path` (may be null or empty) continues below it. Hidden names
 * are left out and counted. Returns the number of entries or a negative
 * code; a failure keeps the previous listing readable. */
VHSMB1C_API int vhsmb1c_list(const char *share, const char *path);
VHSMB1C_API int vhsmb1c_sess_list(vhsmb1c_sess *s, const char *share, const char *path);

/* The last successful listing as {"items":[...]} (entries with name, path,
 * folder, size, mtime_ms, hidden), or "[]" when there is none; "" (with the
 * error text set) when there is no memory to write it. Owned by the
 * session: valid until the next successful listing or session drop. */
VHSMB1C_API const char *vhsmb1c_list_json(void);
VHSMB1C_API const char *vhsmb1c_sess_list_json(vhsmb1c_sess *s);

/* Entry `i` of the last listing as a compact JSON object, or "" when there
 * is no such entry. Owned by the library: valid until the next
 * vhsmb1c_session_json or vhsmb1c_item_json that returns a text. */
VHSMB1C_API const char *vhsmb1c_item_json(int i);
VHSMB1C_API const char *vhsmb1c_sess_item_json(vhsmb1c_sess *s, int i);

/* Number of hidden names the last listing left out. */
VHSMB1C_API int vhsmb1c_list_hidden_count(void);
VHSMB1C_API int vhsmb1c_sess_list_hidden_count(vhsmb1c_sess *s);

/* Number of entries the last listing left out because their names cannot be
 * represented: not convertible to UTF-8 (a NUL inside, a lone surrogate),
 * empty, separators alone (a path naming the folder itself), or longer
 * than the library keeps; and files whose size an open
 * would refuse (an EndOfFile of 2^63 or more). A caller copying a folder
 * treats a non-zero count as an incomplete copy. */
VHSMB1C_API int vhsmb1c_list_skipped(void);
VHSMB1C_API int vhsmb1c_sess_list_skipped(vhsmb1c_sess *s);

/* 1 when the last successful listing stopped at its bound of 50000 visible
 * (or 50000 hidden) entries and so may miss some, else 0; the listing and
 * its text hold the entries kept. */
VHSMB1C_API int vhsmb1c_list_truncated(void);
VHSMB1C_API int vhsmb1c_sess_list_truncated(vhsmb1c_sess *s);

/* One entry of the last listing as fields. `name` (UTF-8) is owned by the
 * session: valid until the next successful listing or session drop. */
typedef struct vhsmb1c_entry {
  const char *name;
  long long size;     /* bytes; -1 for a folder */
  long long mtime_ms; /* last write, ms since 1970; -1 when not given (or before 1970) */
  int folder;         /* 1 for a folder */
  int hidden;         /* 1 for a name vhsmb1c_is_hidden_name calls hidden */
} vhsmb1c_entry;

/* Entries the last listing kept, hidden ones included (the visible ones are
 * those of vhsmb1c_list_json); 0 when there is no listing. */
VHSMB1C_API int vhsmb1c_entry_count(void);
VHSMB1C_API int vhsmb1c_sess_entry_count(vhsmb1c_sess *s);

/* Entry `i` (0-based, in the server's order, hidden ones included) into
 * *out. Returns 0, or VHSMB1C_E_ARG for a null `out` or an index out of
 * range. */
VHSMB1C_API int vhsmb1c_entry_get(int i, vhsmb1c_entry *out);
VHSMB1C_API int vhsmb1c_sess_entry_get(vhsmb1c_sess *s, int i, vhsmb1c_entry *out);

/* ---- streamed listings ----
 * A cursor hands out a folder's entries as the server's search pages
 * arrive, however many there are: it holds one page, and asks the server
 * for the next one only when the caller has taken the last. A cursor
 * belongs to its session (its calls take turns with the session's other
 * calls) and leaves the session's last listing alone. */

/* Begins listing a folder (`share` and `path` as for vhsmb1c_list) with one
 * search request. Returns a cursor (a positive number) or a negative code
 * (VHSMB1C_E_LIMIT with 16 cursors open on the session); a missing folder
 * or a file is refused as vhsmb1c_list refuses it. A begin cut by a lost
 * connection is tried again under the reconnect setting. */
VHSMB1C_API int vhsmb1c_list_begin(const char *share, const char *path);
VHSMB1C_API int vhsmb1c_sess_list_begin(vhsmb1c_sess *s, const char *share, const char *path);

/* Fills out[0..cap-1] (cap at least 1) with the next entries in the
 * server's order, hidden ones included and flagged, "." and ".." never:
 * those of the page at hand, else those of the next page, which it asks
 * for. Returns how many it filled (at most cap, possibly fewer while more
 * follow), 0 at the end of the folder, or a negative code: a damaged page,
 * a refusal, a lost connection or a search still going after 16384
 * requests (VHSMB1C_E_PROTOCOL) fails the cursor, and every later call on
 * it fails too (it does not go on after a reconnect; begin again). The
 * names are owned by the cursor: valid until its next list_next or
 * list_end, or the session's drop. */
VHSMB1C_API int vhsmb1c_list_next(int c, vhsmb1c_entry *out, int cap);
VHSMB1C_API int vhsmb1c_sess_list_next(vhsmb1c_sess *s, int c, vhsmb1c_entry *out, int cap);

/* Whether list_next has more to give, without sending anything: 2 when
 * entries of the page at hand are left (list_next sends nothing), 1 when
 * more can come only from the server's next page, 0 once list_next would
 * return 0 or fail; a negative code for a bad cursor. */
VHSMB1C_API int vhsmb1c_list_more(int c);
VHSMB1C_API int vhsmb1c_sess_list_more(vhsmb1c_sess *s, int c);

/* Entries the cursor has left out so far, counted as vhsmb1c_list_skipped
 * counts them; a negative code for a bad cursor. */
VHSMB1C_API int vhsmb1c_list_cursor_skipped(int c);
VHSMB1C_API int vhsmb1c_sess_list_cursor_skipped(vhsmb1c_sess *s, int c);

/* Ends the cursor: a search still open on the server is closed
 * (FIND_CLOSE2). A cursor that is not open is ignored. The session's
 * disconnect and free end its cursors too. */
VHSMB1C_API void vhsmb1c_list_end(int c);
VHSMB1C_API void vhsmb1c_sess_list_end(vhsmb1c_sess *s, int c);

/* The entry of one path without listing its folder: `share` names the share
 * and may continue with folders, `path` is below it ("" or null: the share's
 * root). Fills *out as vhsmb1c_entry_get does, `name` being the path's last
 * component ("" for the root), owned by the session until its next stat.
 * Returns 0 or a negative code (VHSMB1C_E_NOTFOUND for a missing path).
 * Asks QUERY_PATH_INFORMATION (two requests); a server that does not serve
 * it is answered from the parent folder's listing instead, which then
 * replaces the session's last listing and gives the entry's name as the
 * server spells it. Samba, impacket and the fake server serve it. */
VHSMB1C_API int vhsmb1c_stat(const char *share, const char *path, vhsmb1c_entry *out);
VHSMB1C_API int vhsmb1c_sess_stat(vhsmb1c_sess *s, const char *share, const char *path,
                                  vhsmb1c_entry *out);

/* 1 when `name` counts as hidden (it begins with '$', '.' or '@'), else 0;
 * 0 for null or "". */
VHSMB1C_API int vhsmb1c_is_hidden_name(const char *name);

/* ---- file handles ---- */

/* Opens a file for reading: `share` names the share and may continue with
 * folders, `path` is the file below it ('/' or '\\' separate). Returns a
 * handle (a positive number) or a negative code; at most 64 files are open
 * at once. Handles die with the session: a handle of an earlier session, or
 * one closed, is "bad handle" (VHSMB1C_E_ARG) for every call, also when a
 * later open took its place in the table, since each open gets a number of
 * its own. */
VHSMB1C_API int vhsmb1c_open(const char *share, const char *path);
VHSMB1C_API int vhsmb1c_sess_open(vhsmb1c_sess *s, const char *share, const char *path);

/* Size of the open file as recorded at open, or VHSMB1C_E_ARG for a bad
 * handle. Sends nothing. */
VHSMB1C_API long long vhsmb1c_size(int h);
VHSMB1C_API long long vhsmb1c_sess_size(vhsmb1c_sess *s, int h);

/* Reads up to `len` bytes at byte offset `off` into `buf` with one request;
 * never past the size recorded at open. Returns the number of bytes read
 * (possibly fewer than asked), 0 at or past the end, or a negative code;
 * a server that returns no data before that end gives VHSMB1C_E_PROTOCOL. */
VHSMB1C_API int vhsmb1c_read_at(int h, long long off, void *buf, int len);
VHSMB1C_API int vhsmb1c_sess_read_at(vhsmb1c_sess *s, int h, long long off, void *buf, int len);

/* Reads `len` bytes at byte offset `off` into `buf`, however many requests
 * that takes: unlike vhsmb1c_read_at, it returns fewer than `len` only when
 * the file (as recorded at open) ends first, and 0 at or past the end. Over
 * TCP it keeps a window of reads in flight (up to the server's
 * MaxMpxCount, at most 32), each reply's data going straight into its place
 * in `buf`; over the other transports it reads one chunk after another.
 * Returns the byte count or a negative code; a server that returns no data
 * before that end gives VHSMB1C_E_PROTOCOL. After an error no byte of `buf`
 * counts as read, and a window cut short ends the session. */
VHSMB1C_API int vhsmb1c_read_full(int h, long long off, void *buf, int len);
VHSMB1C_API int vhsmb1c_sess_read_full(vhsmb1c_sess *s, int h, long long off, void *buf, int len);

/* Closes a handle; a handle that is not open is ignored. */
VHSMB1C_API void vhsmb1c_close(int h);
VHSMB1C_API void vhsmb1c_sess_close(vhsmb1c_sess *s, int h);

/* SMB1 requests sent since the library was initialised; survives
 * disconnects. */
VHSMB1C_API long long vhsmb1c_frame_count(void);
VHSMB1C_API long long vhsmb1c_sess_frame_count(vhsmb1c_sess *s);

#ifdef __cplusplus
}
#endif

#endif
