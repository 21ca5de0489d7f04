/* Internal helpers shared by the exported interface's files: the lazy
 * initialisation of the session record and the one kept JSON text. */
#ifndef VHSMB1C_API_INTERNAL_H
#define VHSMB1C_API_INTERNAL_H

#include "vhb_sess/vhb_sess.h"

/* Zero-fills the session record (time-out 30000 ms) the first time any call
 * that touches the session runs; later calls do nothing. */
void vhb_ensure(void);

/* Takes ownership of a freshly built text: releases the previously kept one,
 * keeps this one and returns it; a null text is kept as null and "" returned. */
const char *vhb_keep(char *text);

#endif
