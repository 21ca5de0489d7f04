/* Connecting from the host's settings for one handler call. The settings are
 * read by the library's one reader, as vhsmb1c_connect_json and the folder
 * backend read them: the same keys, kinds, ranges and texts, the "Signing"
 * setting included; a refused setting is VHRCH_E_CONFIG with the reader's
 * text, before anything is sent. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

namespace {

char s_host[VHB_HOST_CAP];
int s_port = 0;

int setup_inner(const char *settings, char *out, int cap) {
  vhb_settings st;
  int rc = vhb_settings_parse(settings, &st);
  if (rc != 0) return h_put_err(VHRCH_E_CONFIG, vhsmb1c_last_error(), out, cap);
  memcpy(s_host, st.host, sizeof s_host);
  s_port = st.port;
  rc = vhb_settings_connect(&st);
  vhb_wipe(st.pass, sizeof st.pass);
  if (rc != 0) return h_fail_scoped(h_to_vhrch(rc), out, cap);
  return 0;
}

}  // namespace

int h_setup(const velkanor_io *io, const char *settings, char *out, int cap) {
  h_scope_begin(io);
  const int rc = setup_inner(settings, out, cap);
  /* Settings failures have written their reply; close the scope as well. */
  if (rc != 0) h_scope_end();
  return rc;
}

const char *h_host(void) {
  return s_host;
}
int h_port(void) {
  return s_port;
}
