/* The host's runtime settings JSON (the input, NUL-terminated), read as the
 * settings connect does before it touches the session. */
#include <string.h>

#include "fuzz_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

// The search stops at cap, so a field that lacks its NUL gives false instead of a read past the
// array, as strlen would risk.
static bool terminated(const char *s, size_t cap) {
  return memchr(s, 0, cap) != nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = fz_text(data, size);
  // Left unset here, so its fields are checked only after a parse that returned 0.
  vhb_settings st;
  const int rc = vhb_settings_parse(text.c_str(), &st);
  FZ_CHECK(rc == 0 || rc == VHSMB1C_E_ARG, "a settings failure other than a bad argument");
  if (rc == 0) {
    FZ_CHECK(terminated(st.host, sizeof st.host) && terminated(st.user, sizeof st.user) &&
                 terminated(st.pass, sizeof st.pass) && terminated(st.domain, sizeof st.domain) &&
                 terminated(st.path, sizeof st.path),
             "an unterminated settings field");
    // Zero passes because a connect takes port 0 as 445.
    FZ_CHECK(st.port >= 0 && st.port <= 65535, "port out of range");
    // Besides the settings 0 to 2, -1 passes, which is none of the VHSMB1C_SIGNING_* values.
    FZ_CHECK(st.sign_mode >= -1 && st.sign_mode <= VHSMB1C_SIGNING_REQUIRED,
             "a Signing value that is no setting");
  }
  memset(st.pass, 0, sizeof st.pass);
  return 0;
}
