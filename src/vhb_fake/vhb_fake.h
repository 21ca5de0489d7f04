/* The in-process fake SMB1 server as the rest of the library sees it: the
 * entry points the transports hand frames to (the in-process connection, or
 * a connection record of the caller's own for each client of a listener),
 * and the controls behind the exported calls (loading a tree, switches,
 * counters). The tree, switches and counters are process-wide, unlocked and
 * touched by one thread at a time, like the client session; the inside is
 * in fake_internal.h. */
#ifndef VHB_FAKE_H
#define VHB_FAKE_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_util/vhb_util.h"

/* ---- entry points the transports use ------------------------------------- */
/* The largest request the fake takes, NBSS header excluded: the
 * MaxBufferSize its NEGOTIATE announces. */
enum { VHB_FAKE_MAX_REQUEST = 65535 };
/* 1 while a tree is loaded (the fake can answer), else 0. */
int vhb_fake_loaded(void);
/* Answers the bare SMB request of n bytes: appends the whole reply frame
 * (4-byte NBSS header, then the SMB reply) to out, or nothing when there is
 * no reply. client_ip is not consulted. Defined by the dispatcher. */
void vhb_fake_handle_frame(const unsigned char *in, size_t n, vhb_buf *out, const char *client_ip);

/* A new client connection of the in-process transports (the fake link, the
 * canned tunnel record): their one shared connection record starts over,
 * forgetting negotiate, session, signing, trees and handles. The loader
 * calls it at every load too. Defined by the dispatcher. */
void vhb_fake_conn_reset(void);

/* The state of one client connection (negotiate, logon and signing, open
 * files, searches), for a transport that serves several clients at once. */
struct vhb_fconn;
/* A fresh connection record with a random server challenge and a UID of
 * its own, or null when there is no memory. Valid while the loaded tree
 * stays loaded. */
vhb_fconn *vhb_fake_conn_new(void);
/* Releases c (null is ignored), wiping its keys. */
void vhb_fake_conn_free(vhb_fconn *c);
/* 1 while connection c has a session (a logon completed and not logged
 * off), else 0. */
int vhb_fake_conn_logged_on(const vhb_fconn *c);
/* Answers the bare request of n bytes on connection c as
 * vhb_fake_handle_frame does. 0, or -1 when the bytes are no SMB1 request
 * or a signed session's request does not verify (nothing appended), which
 * ends a real server's connection. */
int vhb_fake_conn_frame(vhb_fconn *c, const unsigned char *in, size_t n, vhb_buf *out);

/* ---- loading, switches, counters (the exported controls) ----------------- */
/* Replaces the whole fake state with the tree in the NUL-terminated json:
 * tree, users, switches, counters, ids and connection state. 0, or -1 when
 * the document is refused (no tree is loaded afterwards). No error text. */
int vhb_fake_load(const char *json);
/* Sets switch `what` to v, or zeroes the counters for "reset_counts".
 * 0, or -1 (nothing changed) for a null or unknown name. */
int vhb_fake_fault(const char *what, int v);
/* Frames received with SMB1 command byte cmd since the last load or reset;
 * -1 for cmd outside 0..255. */
long long vhb_fake_count(int cmd);

#endif
