/* The process-wide session the exported calls work on. It lives for the
 * life of the library; its kept-reply buffer grows to the largest reply. */
#include "vhb_sess/vhb_sess.h"

vhb_sess g_s;
