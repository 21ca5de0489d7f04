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

vhsmb1c_sess *a_sess_new(const velkanor_io *handed) {
  int mode = VHB_MODE_SOCK, sign = VHSMB1C_SIGNING_DEFAULT;
  int timeout_ms = VHB_DEFAULT_TIMEOUT_MS, deadline_ms = 0;
  const velkanor_io *io = nullptr;
  {
    vhb_hold h(vhb_default_sess());
    if (h.get()) {
      mode = h.get()->s->mode;
      io = h.get()->s->host_io;
      sign = h.get()->sign_setting;
      timeout_ms = h.get()->s->timeout_ms;
      deadline_ms = h.get()->s->deadline_ms;
    }
  }
  /* Only the library's own in-process record is worth switching to: any
   * other host record would carry frames the host can already see. */
  if (mode == VHB_MODE_SOCK && handed && handed == vhsmb1c_io_fake()) {
    mode = VHB_MODE_IO;
    io = handed;
  }
  vhsmb1c_sess *s = vhsmb1c_sess_new();
  if (!s) return nullptr;
  int rc = vhsmb1c_sess_set_signing(s, sign);
  if (rc == 0) rc = vhsmb1c_sess_set_timeout(s, timeout_ms);
  if (rc == 0) rc = vhsmb1c_sess_set_deadline(s, deadline_ms);
  if (rc == 0 && mode == VHB_MODE_IO) rc = vhsmb1c_sess_use_io(s, io);
  /* The fake's tree is the process's: the one loaded stays. */
  if (rc == 0 && mode == VHB_MODE_FAKE) rc = vhsmb1c_sess_use_fake(s, nullptr);
  if (rc != 0) a_sess_end(&s);
  return s;
}

void a_sess_end(vhsmb1c_sess **s) {
  if (!*s) return;
  char msg[VHB_ERR_CAP];
  const unsigned serial = vhb_error_serial();
  snprintf(msg, sizeof msg, "%s", vhb_error());
  vhsmb1c_sess_free(*s);
  *s = nullptr;
  if (vhb_error_serial() != serial) vhb_set_error("%s", msg);
}
