/* Library state and error queries: lazy session initialisation, the kept JSON
 * text, version, error texts, the last reply's code and status, status names
 * and the exported self-test. */
#include <stdlib.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

bool g_init;
char *g_str;

constexpr const char *k_errtext[] = {
    "ok",          "network error",    "protocol error",   "authentication error",
    "not found",   "no session",       "invalid argument", "limit exceeded",
    "unsupported", "buffer too small", "end of file",      "out of memory",
};

}  // namespace

void vhb_ensure(void) {
  if (!g_init) {
    vhb_sess_clear(&g_s);
    g_s.timeout_ms = VHB_DEFAULT_TIMEOUT_MS;
    g_init = true;
  }
  vhb_call_begin(&g_s);
}

const char *vhb_keep(char *text) {
  free(g_str);
  g_str = text;
  return text ? text : "";
}

extern "C" {

VHSMB1C_API const char *vhsmb1c_version(void) {
  return "1.0.1";
}

VHSMB1C_API const char *vhsmb1c_strerror(int code) {
  if (code > 0 || code < VHSMB1C_E_NOMEM) return "unknown error";
  return k_errtext[-code];
}

VHSMB1C_API const char *vhsmb1c_last_error(void) {
  vhb_ensure();
  return vhb_error();
}

VHSMB1C_API int vhsmb1c_last_code(void) {
  vhb_ensure();
  return g_s.last_code;
}

VHSMB1C_API unsigned int vhsmb1c_last_status(void) {
  vhb_ensure();
  return g_s.last_status;
}

VHSMB1C_API const char *vhsmb1c_status_name(unsigned int status) {
  return vhb_status_name(&g_s, status);
}

VHSMB1C_API int vhsmb1c_selftest(void) {
  const int r = vhb_selftest_run();
  if (r == 0) return VHSMB1C_OK;
  return vhb_fail(VHSMB1C_E_PROTOCOL, "selftest vector %d failed", -r);
}

}  // extern "C"
