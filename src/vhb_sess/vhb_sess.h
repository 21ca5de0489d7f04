/* The SMB1 client engine: the process-wide session record and last-reply copy,
 * status-code mapping and naming, and (as they are built) the header, signing,
 * exchange and the commands. */
#ifndef VHB_SESS_H
#define VHB_SESS_H

#include <stddef.h>

#include "vhsmb1c_internal.h"

/* The one session and the copy of the last accepted reply (bare SMB message). */
extern vhb_sess g_s;
extern unsigned char g_rep[VHB_MAX_FRAME];
extern size_t g_rep_n;

/* Flags2 bits the status lookups read. */
enum { VHB_FLAGS2_NT_STATUS = 0x4000 };

/* Library error code of a reply status: NT table when is_nt, else DOS table. */
int vhb_status_code(unsigned st, int is_nt);
/* Static upper-case name of a status; reads it as NT or DOS by the flags of
 * the last kept reply (see status.cpp). Never null. */
const char *vhb_status_name(unsigned st);

#endif
