/* vhsmb1c: the result codes every call returns and the signing settings,
 * in a header of their own with no declarations, so code that only passes
 * codes along needs nothing else. vhsmb1c.h includes it. */
#ifndef VHSMB1C_CODES_H
#define VHSMB1C_CODES_H

/* Error codes: 0 or a non-negative count/handle on success, one of these on failure. */
#define VHSMB1C_OK 0
#define VHSMB1C_E_NETWORK (-1)
#define VHSMB1C_E_PROTOCOL (-2)
#define VHSMB1C_E_AUTH (-3)
#define VHSMB1C_E_NOTFOUND (-4)
#define VHSMB1C_E_NOSESSION (-5)
#define VHSMB1C_E_ARG (-6)
#define VHSMB1C_E_LIMIT (-7)
#define VHSMB1C_E_UNSUPPORTED (-8)
#define VHSMB1C_E_BUFFER (-9)
#define VHSMB1C_E_EOF (-10)
#define VHSMB1C_E_NOMEM (-11)

/* Signing settings (see "signing" in vhsmb1c.h). */
/* Sign when the server requires it; otherwise send and accept unsigned. */
#define VHSMB1C_SIGNING_DEFAULT 0
/* Also sign when the server only offers signing (the logon asks for it). A
 * server that cannot sign, and an anonymous logon, go on unsigned. */
#define VHSMB1C_SIGNING_SUPPORTED 1
/* Sign or do not connect: a server that cannot sign is refused with
 * VHSMB1C_E_UNSUPPORTED, an anonymous logon with VHSMB1C_E_AUTH. */
#define VHSMB1C_SIGNING_REQUIRED 2

#endif
