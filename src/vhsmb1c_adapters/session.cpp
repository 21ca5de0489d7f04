/* The tables' own sessions. A backend context or a handler call makes a
 * session that starts from what the host chose through the plain calls (the
 * default session's transport, signing setting, time-out and deadline), so
 * a table off the default session keeps what a host configured, and nothing
 * the table does reaches the default session. */
#include <stdio.h>
#include <string.h>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

vhsmb1c_sess *vhb_adapt_sess_new(const velkanor_io *handed) {
  /* Only the library's own in-process record is worth switching to: any
   * other host record would carry frames the host can already see. */
  return vhb_session_like_default(handed && handed == vhsmb1c_io_fake() ? handed : nullptr);
}

void vhb_adapt_sess_end(vhsmb1c_sess **s) {
  if (!*s) return;
  char msg[VHB_ERR_CAP];
  const unsigned serial = vhb_error_serial();
  snprintf(msg, sizeof msg, "%s", vhb_error());
  vhsmb1c_sess_free(*s);
  *s = nullptr;
  if (vhb_error_serial() != serial) vhb_set_error("%s", msg);
}
