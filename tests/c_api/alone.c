/* One public header on its own, compiled as strict C99 five times with
 * VHB_ALONE 1..5: each header must bring everything its declarations need.
 * Compiled only, not run. */
#if VHB_ALONE == 1
#include "vhsmb1c.h"
const char *(*c_api_alone)(void) = vhsmb1c_version;
#elif VHB_ALONE == 2
#include "velkanor-io.h"
velkanor_io c_api_alone;
#elif VHB_ALONE == 3
#include "vhrch.h"
const vhrch_handler *(*c_api_alone)(void) = vhrch_get;
int c_api_alone_code = VHRCH_E_BUFFER;
#elif VHB_ALONE == 4
#include "vhffa.h"
const void *(*c_api_alone)(void) = vhsmb1c_vhffa_backend;
vhffa_page c_api_alone_page;
#elif VHB_ALONE == 5
#include "vhsmb1c-codes.h"
int c_api_alone = VHSMB1C_E_NOMEM + VHSMB1C_SIGNING_REQUIRED;
#else
#error "VHB_ALONE must name one of the five public headers (1..5)"
#endif
