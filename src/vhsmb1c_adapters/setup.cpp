/* Connecting from the host's settings for one handler call. The settings are
 * the connect_json object read more leniently: only strings count (a port may
 * also be a JSON integer), an unusable FullUrl is ignored, and over-long
 * credentials are cut rather than refused. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c_adapters/vhsmb1c_adapters.h"

namespace {

constexpr long PORT_MAX = 65535;
constexpr size_t DOMAIN_MAX = 128, USER_MAX = 128, PASS_MAX = 256;
/* Room for the host of a FullUrl, NUL included. */
constexpr size_t H_URL_HOST_CAP = 768;

/* The URL's host; kept static like the rest of the call's scratch. */
char fubuf[H_URL_HOST_CAP];

char s_host[VHB_HOST_CAP];
int s_port = 0;

/* Member k when it is a string, else null. */
const char *str_of(const vhb_jval *root, const char *k) {
  return vhb_json_str(vhb_json_get(root, k), nullptr);
}

/* A port text: strtol's form (leading white space, a sign), digits right up
 * to the end, 0..65535. 0 and *port, or -1. */
int port_text(const char *s, int *port) {
  char *end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, 10);
  if (end == s || *end || errno == ERANGE || v < 0 || v > PORT_MAX) return -1;
  *port = static_cast<int>(v);
  return 0;
}

/* Bounded copy that cuts silently. */
void cut_copy(char *dst, size_t max, const char *src) {
  const size_t n = strnlen(src, max);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

struct url_parts {
  int ok;
  int port;
  char user[VHB_USER_CAP];
  char pass[VHB_PASS_CAP];
  char domain[VHB_DOMAIN_CAP];
};

struct conn_args {
  char domain[VHB_DOMAIN_CAP];
  char user[VHB_USER_CAP];
  char pass[VHB_PASS_CAP];
};

/* Steps up to the connect; 0, or a fixed error text in *why. */
int read_settings(const vhb_jval *root, url_parts *u, conn_args *a, const char **why) {
  const char *host = str_of(root, "HostName");
  const char *url = str_of(root, "FullUrl");
  if (url && url[0]) {
    u->port = 0;
    if (vhsmb1c_url_parse(url, fubuf, sizeof fubuf, &u->port, u->user, sizeof u->user, u->pass,
                          sizeof u->pass, u->domain, sizeof u->domain, nullptr, 0) == 0) {
      u->ok = 1;
      host = fubuf;
    }
  }
  if (!host || !host[0]) {
    *why = "settings: HostName is required";
    return -1;
  }

  /* The first rule that applies picks the port. */
  int port = u->ok ? u->port : 0;
  const vhb_jval *sp = vhb_json_get(root, "ServerPort");
  const char *sp_text = vhb_json_str(sp, nullptr);
  const char *p_text = str_of(root, "Port");
  int bad = 0;
  if (vhb_json_is_integer(sp)) {
    int64_t v = 0;
    bad = vhb_json_int64(sp, &v) != 0 || v < 0 || v > PORT_MAX;
    if (!bad) port = static_cast<int>(v);
  } else if (sp_text) {
    /* An empty ServerPort keeps the URL's port and hides "Port". */
    if (sp_text[0]) bad = port_text(sp_text, &port) != 0;
  } else if (p_text && p_text[0]) {
    bad = port_text(p_text, &port) != 0;
  }
  if (bad) {
    *why = "settings: ServerPort out of range";
    return -1;
  }
  if (strlen(host) >= VHB_HOST_CAP) {
    *why = "settings: HostName too long";
    return -1;
  }

  const char *d = str_of(root, "DomainName");
  const char *us = str_of(root, "UserName");
  const char *pw = str_of(root, "Password");
  cut_copy(a->domain, DOMAIN_MAX, d && d[0] ? d : u->ok ? u->domain : "");
  cut_copy(a->user, USER_MAX, us && us[0] ? us : u->ok ? u->user : "");
  cut_copy(a->pass, PASS_MAX, pw && pw[0] ? pw : u->ok ? u->pass : "");
  memcpy(s_host, host, strlen(host) + 1);
  s_port = port;
  return 0;
}

int setup_inner(const char *settings, char *out, int cap) {
  if (!settings) return h_put_err(VHRCH_E_CONFIG, "settings: NULL", out, cap);
  url_parts u = {};
  conn_args a = {};
  const char *why = nullptr;
  {
    vhb_jdoc doc;
    if (vhb_json_parse(&doc, settings, strlen(settings)) != 0)
      return h_put_err(VHRCH_E_CONFIG, "settings: not JSON", out, cap);
    if (!doc.IsObject()) return h_put_err(VHRCH_E_CONFIG, "settings: not an object", out, cap);
    if (read_settings(&doc, &u, &a, &why) != 0) {
      vhb_wipe(u.pass, sizeof u.pass);
      return h_put_err(VHRCH_E_CONFIG, why, out, cap);
    }
  }
  vhb_wipe(u.pass, sizeof u.pass);
  const int rc = vhsmb1c_connect(s_host, s_port, a.domain, a.user, a.pass);
  vhb_wipe(a.pass, sizeof a.pass);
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
