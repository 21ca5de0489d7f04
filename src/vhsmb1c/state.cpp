/* Library-wide queries: version, error texts and the exported self-test. */
#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"
#include "vhsmb1c_version.h"

namespace {

constexpr const char *k_errtext[] = {
    "ok",          "network error",    "protocol error",   "authentication error",
    "not found",   "no session",       "invalid argument", "limit exceeded",
    "unsupported", "buffer too small", "end of file",      "out of memory",
};

}  // namespace

extern "C" {

VHSMB1C_API const char *vhsmb1c_version(void) {
  return VHSMB1C_VERSION_TEXT;
}

VHSMB1C_API const char *vhsmb1c_strerror(int code) {
  if (code > 0 || code < VHSMB1C_E_NOMEM) return "unknown error";
  return k_errtext[-code];
}

VHSMB1C_API int vhsmb1c_selftest(void) {
  const int r = vhb_selftest_run();
  if (r == 0) return VHSMB1C_OK;
  return vhb_fail(VHSMB1C_E_PROTOCOL, "selftest vector %d failed", -r);
}

}  // extern "C"
