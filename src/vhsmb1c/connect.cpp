/* Opening the one session from explicit arguments: the old session is
 * dropped first, the identity and the signing setting stored (an empty user
 * and password mean an anonymous logon), the selected transport built, then
 * connect, negotiate and log on. The password is kept only for that logon. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

/* The signing setting of the connects to come; it outlives every session. */
int g_sign_setting = VHSMB1C_SIGNING_DEFAULT;

/* Copies at most cap-1 bytes of s (null read as ""); longer texts are cut. */
void conn_store(char *dst, size_t cap, const char *s) {
  const size_t n = s ? strnlen(s, cap - 1) : 0;
  if (n) memcpy(dst, s, n);
  dst[n] = '\0';
}

}  // namespace

extern "C" VHSMB1C_API int vhsmb1c_set_timeout(int ms) {
  vhb_ensure();
  if (ms < 1) return vhb_fail(VHSMB1C_E_ARG, "a time-out of %d ms", ms);
  g_s.timeout_ms = ms;
  return 0;
}

extern "C" VHSMB1C_API int vhsmb1c_set_deadline(int ms) {
  vhb_ensure();
  if (ms < 0 || ms > VHB_MAX_DEADLINE_MS)
    return vhb_fail(VHSMB1C_E_ARG, "a deadline of %d ms (0 to %d)", ms, (int)VHB_MAX_DEADLINE_MS);
  g_s.deadline_ms = ms;
  return 0;
}

int vhb_signing_mode_ok(int mode) {
  return mode == VHSMB1C_SIGNING_DEFAULT || mode == VHSMB1C_SIGNING_SUPPORTED ||
         mode == VHSMB1C_SIGNING_REQUIRED;
}

int vhb_connect_signing(const char *host, int port, const char *domain, const char *user,
                        const char *pass, int sign_mode) {
  vhb_ensure();
  vhb_sess_drop(&g_s);
  /* The remembered status was the dropped session's: a new one starts with
   * none, or a failure of the last would read as this one's. */
  vhb_remember_status(&g_s, nullptr);
  /* A shorter password would leave the tail of the last one behind it. */
  vhb_wipe(g_s.pass, sizeof g_s.pass);
  if (!host || !host[0]) return vhb_fail(VHSMB1C_E_ARG, "empty host name");
  if (strnlen(host, VHB_HOST_CAP) >= VHB_HOST_CAP)
    return vhb_fail(VHSMB1C_E_ARG, "host name too long");
  /* The identity goes out as UTF-16 (the NTLM hashes and messages), so
   * bytes that are not UTF-8 are refused here as the arguments they are. */
  const struct {
    const char *text, *what;
  } names[] = {{host, "host name"}, {domain, "domain"}, {user, "user name"}, {pass, "password"}};
  for (const auto &n : names)
    if (n.text && !vhb_utf8_valid(n.text))
      return vhb_fail(VHSMB1C_E_ARG, "the %s is not valid UTF-8", n.what);

  conn_store(g_s.host, sizeof g_s.host, host);
  /* The port is kept as given: 0 later means 445, and the socket transport
   * refuses values outside 1..65535 with its own words. */
  g_s.port = port;
  conn_store(g_s.domain, sizeof g_s.domain, domain);
  conn_store(g_s.user, sizeof g_s.user, user);
  conn_store(g_s.pass, sizeof g_s.pass, pass);
  g_s.guest = !g_s.user[0] && !g_s.pass[0];
  g_s.sign_mode = sign_mode;

  const int rc = vhb_transport_rebuild(&g_s) != 0
                     ? vhb_fail(VHSMB1C_E_NOMEM, "cannot build the transport")
                     : vhb_sess_ensure(&g_s);
  /* Nothing logs on again without a new connect call, and the responses
   * built from the password are all the session keeps. */
  vhb_wipe(g_s.pass, sizeof g_s.pass);
  return rc;
}

extern "C" {

VHSMB1C_API int vhsmb1c_connect(const char *host, int port, const char *domain, const char *user,
                                const char *pass) {
  return vhb_connect_signing(host, port, domain, user, pass, g_sign_setting);
}

VHSMB1C_API int vhsmb1c_set_signing(int mode) {
  if (!vhb_signing_mode_ok(mode))
    return vhb_fail(VHSMB1C_E_ARG, "unknown signing setting %d", mode);
  g_sign_setting = mode;
  return 0;
}

}  // extern "C"
