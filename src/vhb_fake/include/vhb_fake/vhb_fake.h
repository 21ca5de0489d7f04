/* The in-process fake SMB1 server as the rest of the library sees it: the
 * entry points frames reach it by (the in-process connection, or a
 * connection record of the caller's own for each client), its transports
 * (the fake link, the canned fake record, the listener's peer), and the
 * controls behind the exported calls (loading a tree, switches,
 * counters). The tree, switches and counters are process-wide, behind one
 * lock that every call here takes, so sessions in several threads (each with
 * a connection record of its own) and a listener's thread may use the fake
 * at once; their frames are answered one at a time. The inside is in
 * fake_internal.h. */
#ifndef VHB_FAKE_H
#define VHB_FAKE_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_net/vhb_net.h"
#include "vhb_util/vhb_util.h"

/* ---- entry points the transports use ------------------------------------- */
/* The largest request the fake takes, NBSS header excluded: the
 * MaxBufferSize its NEGOTIATE announces. */
enum { VHB_FAKE_MAX_REQUEST = VHB_SERVE_MAX_REQUEST };
/* 1 while a tree is loaded (the fake can answer), else 0. */
int vhb_fake_loaded(void);
/* The state of one client connection (negotiate, logon and signing, open
 * files, searches). Each client has its own: a listener's connection, a
 * fake link, a canned fake record. One record is used by one thread at a
 * time. A load ends every connection: a record made before it starts over
 * (as a new connection) at its next frame. */
struct vhb_fconn;
/* A fresh connection record with a random server challenge and a UID of
 * its own (a listener's client), or null when there is no memory. */
vhb_fconn *vhb_fake_conn_new(void);
/* A fresh connection record of the in-process transports: the fixed server
 * challenge and UID of the direct entry point, so its answers are byte for
 * byte those of a new direct connection. Null when there is no memory. */
vhb_fconn *vhb_fake_conn_new_fixed(void);
/* Releases c (null is ignored), wiping its keys. */
void vhb_fake_conn_free(vhb_fconn *c);
/* 1 while connection c has a session (a logon completed, not logged off,
 * and no load since), else 0. */
int vhb_fake_conn_logged_on(const vhb_fconn *c);
/* Answers the bare SMB request of n bytes on connection c: appends the whole
 * reply frame (4-byte NBSS header, then the SMB reply) to out, or nothing
 * when there is no reply. 0, or -1 when the bytes are no SMB1 request, a
 * second NEGOTIATE, or a signed session's request that does not verify, or
 * the "drop_after" switch ends the connection here (nothing appended),
 * which ends a real server's connection. */
int vhb_fake_conn_frame(vhb_fconn *c, const unsigned char *in, size_t n, vhb_buf *out);
/* The same for a connection that cannot be closed (the in-process ones): a
 * request that would end it gets no answer and c starts over as a new
 * connection. 0, or -1 when it was the "drop_after" switch that ended it
 * (the transport reports the connection closed). */
int vhb_fake_conn_handle(vhb_fconn *c, const unsigned char *in, size_t n, vhb_buf *out);

/* The direct entry point (the fake's own tests, the fuzz targets): answers
 * as vhb_fake_conn_handle on the one record of its own. client_ip is not
 * consulted. */
void vhb_fake_handle_frame(const unsigned char *in, size_t n, vhb_buf *out, const char *client_ip);
/* The direct entry point's record starts over as a new connection,
 * forgetting negotiate, session, signing, trees and handles. */
void vhb_fake_conn_reset(void);

/* ---- the fake's transports ------------------------------------------------ */
/* Builds the fake link into io: 0, or -1 for a null io or no memory. Its
 * context owns the table's connection on the fake (made at each connect, or
 * at a first frame before any), which close releases. */
int vhb_fake_link_io(vhb_io *io);
/* The peer of the canned fake records, and the constant record (exported
 * to hosts as vhsmb1c_io_fake); vhb_canned_new(&VHB_CANNED_FAKE) makes one
 * with a connection of its own. */
extern const vhb_canned_peer VHB_CANNED_FAKE;
const velkanor_io *vhb_fake_canned(void);
/* The fake as the listener's peer, and the listener serving it on lfd
 * (vhb_net_serve with this peer; exported as vhsmb1c_fake_serve). Each
 * client gets a record of vhb_fake_conn_new. o may be null. */
extern const vhb_serve_peer VHB_SERVE_FAKE;
int vhb_fake_serve(int lfd, int max_conns, int idle_ms, const vhb_serve_opts *o,
                   volatile sig_atomic_t *stop);

/* ---- loading, switches, counters (the exported controls) ----------------- */
/* Replaces the whole fake state with the tree in the NUL-terminated json:
 * tree, users, switches, counters, ids and connection state. 0, or -1 when
 * the document is refused (no tree is loaded afterwards). No error text. */
int vhb_fake_load(const char *json);
/* What the last load said: after a refusal why (for a text that is no JSON,
 * where: "line L, column C (byte O): REASON"), after a load its warnings,
 * one a line, each naming a key the tree does not know and where it stands
 * ("" for none). Copies at most cap-1 bytes and a NUL into out (which may
 * be null with cap 0); the text's whole length. */
size_t vhb_fake_load_text(char *out, size_t cap);
/* Sets switch `what` to v, or zeroes the counters for "reset_counts".
 * 0, or -1 (nothing changed) for a null or unknown name. "drop_after" N
 * (N > 0) counts the frames of every connection from now on: the Nth is not
 * answered and its connection ends, then the switch is 0 again; 0 turns
 * it off. */
int vhb_fake_fault(const char *what, int v);
/* Frames received with SMB1 command byte cmd since the last load or reset;
 * -1 for cmd outside 0..255. */
long long vhb_fake_count(int cmd);

#endif
