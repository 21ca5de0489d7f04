/* Connecting from the host's settings for one handler call, on a session of
 * the call's own (freed at the call's end), so the default session and any
 * backend's are never touched. The settings are read by the library's one
 * reader, as vhsmb1c_connect_json and the folder backend read them: the same
 * keys, kinds, ranges and texts, the "Signing" setting included; a refused
 * setting is VHRCH_E_CONFIG with the reader's text, before anything is
 * sent. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters.h"

int vhb_rch_setup(vhb_rch_call *c, const velkanor_io *io, const char *settings, char *out,
                  int cap) {
  c->s = nullptr;
  c->host[0] = '\0';
  c->port = 0;
  vhb_settings st;
  int rc = vhb_settings_parse(settings, &st);
  if (rc != 0) return vhb_rch_put_err(VHRCH_E_CONFIG, vhsmb1c_last_error(), out, cap);
  memcpy(c->host, st.host, sizeof c->host);
  c->port = st.port;
  c->s = vhb_adapt_sess_new(io);
  rc = c->s ? vhb_settings_connect_sess(c->s, &st) : VHSMB1C_E_NOMEM;
  vhb_wipe(st.pass, sizeof st.pass);
  if (rc != 0) return vhb_rch_call_fail(c, vhb_rch_to_vhrch(rc), out, cap);
  return 0;
}
