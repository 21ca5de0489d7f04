/* The engine's process-wide state: the session record and the copy of the
 * last reply the exchange accepted. Both live for the life of the library. */
#include "vhb_sess/vhb_sess.h"

vhb_sess g_s;
unsigned char g_rep[VHB_MAX_FRAME];
size_t g_rep_n;
