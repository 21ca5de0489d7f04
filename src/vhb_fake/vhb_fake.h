/* The in-process fake SMB1 server as the rest of the library sees it: the
 * entry point the transports hand frames to, and the controls behind the
 * exported calls (loading a tree, switches, counters). Its state is
 * process-wide, unlocked and touched by one thread at a time, like the
 * client session; the inside is in fake_internal.h. */
#ifndef VHB_FAKE_H
#define VHB_FAKE_H

#include <stddef.h>
#include <stdint.h>

#include "vhb_util/vhb_util.h"

/* ---- entry points the transports use ------------------------------------- */
/* 1 while a tree is loaded (the fake can answer), else 0. */
int vhb_fake_loaded(void);
/* Answers the bare SMB request of n bytes: appends the whole reply frame
 * (4-byte NBSS header, then the SMB reply) to out, or nothing when there is
 * no reply. client_ip is not consulted. Defined by the dispatcher. */
void vhb_fake_handle_frame(const unsigned char *in, size_t n, vhb_buf *out, const char *client_ip);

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
