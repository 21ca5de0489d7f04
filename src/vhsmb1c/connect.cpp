/* Opening a session from explicit arguments: the old session is
 * dropped first, the identity and the signing setting stored (an empty user
 * and password mean an anonymous logon), the selected transport built, then
 * connect, negotiate and log on. The password is kept only for that logon;
 * the session keeps the NTLMv2 key derived from it for reconnects. */
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

/* Copies at most cap-1 bytes of s (null read as ""); longer texts are cut. */
void conn_store(char *dst, size_t cap, const char *s) {
  const size_t n = s ? strnlen(s, cap - 1) : 0;
  if (n) memcpy(dst, s, n);
  dst[n] = '\0';
}

}  // namespace

int vhb_signing_mode_ok(int mode) {
  return mode == VHSMB1C_SIGNING_DEFAULT || mode == VHSMB1C_SIGNING_SUPPORTED ||
         mode == VHSMB1C_SIGNING_REQUIRED;
}

int vhb_connect_signing(vhsmb1c_sess *S, const char *host, int port, const char *domain,
                        const char *user, const char *pass, int sign_mode) {
  vhb_sess &g = *S->s;
  vhb_sess_drop(&g);
  /* The remembered status was the dropped session's: a new one starts with
   * none, or a failure of the last would read as this one's. */
  vhb_remember_status(&g, nullptr);
  /* A shorter password would leave the tail of the last one behind it. */
  vhb_wipe(g.pass, sizeof g.pass);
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

  conn_store(g.host, sizeof g.host, host);
  /* The port is kept as given: 0 later means 445, and the socket transport
   * refuses values outside 1..65535 with its own words. */
  g.port = port;
  conn_store(g.domain, sizeof g.domain, domain);
  conn_store(g.user, sizeof g.user, user);
  conn_store(g.pass, sizeof g.pass, pass);
  g.guest = !g.user[0] && !g.pass[0];
  g.sign_mode = sign_mode;

  int rc = vhb_transport_rebuild(&g) != 0 ? vhb_fail(VHSMB1C_E_NOMEM, "cannot build the transport")
                                          : vhb_sess_ensure(&g);
  /* A connection lost inside the first logon is tried again as a lost
   * session is, while the password is still here. */
  vhb_retry retry{S, 0, 0, 0};
  while (rc != 0 && vhb_retry_again(&retry, &rc)) rc = 0;
  /* The password goes now; what a reconnect logs on with is the NTLMv2 key
   * the logon derived from it, kept only for a session that is up. */
  vhb_wipe(g.pass, sizeof g.pass);
  if (rc != 0) vhb_sess_forget_key(&g);
  return rc;
}

extern "C" {

VHSMB1C_API int vhsmb1c_sess_set_timeout(vhsmb1c_sess *s, int ms) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (ms < 1) return vhb_fail(VHSMB1C_E_ARG, "a time-out of %d ms", ms);
  s->s->timeout_ms = ms;
  return 0;
}

VHSMB1C_API int vhsmb1c_sess_set_deadline(vhsmb1c_sess *s, int ms) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (ms < 0 || ms > VHB_MAX_DEADLINE_MS)
    return vhb_fail(VHSMB1C_E_ARG, "a deadline of %d ms (0 to %d)", ms, (int)VHB_MAX_DEADLINE_MS);
  s->s->deadline_ms = ms;
  return 0;
}

VHSMB1C_API int vhsmb1c_sess_set_signing(vhsmb1c_sess *s, int mode) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (!vhb_signing_mode_ok(mode))
    return vhb_fail(VHSMB1C_E_ARG, "unknown signing setting %d", mode);
  s->sign_setting = mode;
  return 0;
}

VHSMB1C_API int vhsmb1c_sess_set_extended_security(vhsmb1c_sess *s, int on) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  if (on != 0 && on != 1)
    return vhb_fail(VHSMB1C_E_ARG, "extended security setting %d (0 off, 1 on)", on);
  s->s->no_extsec = !on;
  return 0;
}

VHSMB1C_API int vhsmb1c_set_extended_security(int on) {
  return vhsmb1c_sess_set_extended_security(vhb_default_sess(), on);
}

VHSMB1C_API int vhsmb1c_sess_connect(vhsmb1c_sess *s, const char *host, int port,
                                     const char *domain, const char *user, const char *pass) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  return vhb_connect_signing(s, host, port, domain, user, pass, s->sign_setting);
}

VHSMB1C_API int vhsmb1c_set_timeout(int ms) {
  return vhsmb1c_sess_set_timeout(vhb_default_sess(), ms);
}

VHSMB1C_API int vhsmb1c_set_deadline(int ms) {
  return vhsmb1c_sess_set_deadline(vhb_default_sess(), ms);
}

VHSMB1C_API int vhsmb1c_set_signing(int mode) {
  return vhsmb1c_sess_set_signing(vhb_default_sess(), mode);
}

VHSMB1C_API int vhsmb1c_connect(const char *host, int port, const char *domain, const char *user,
                                const char *pass) {
  return vhsmb1c_sess_connect(vhb_default_sess(), host, port, domain, user, pass);
}

}  // extern "C"
