/* The host's runtime settings: a JSON object whose keys ("FullUrl",
 * "HostName", "Port", "UserName", ...) give the server and the identity,
 * "Signing" what the logon asks of signing, "Reconnect" the attempts a
 * call may make to re-establish a lost connection, "ReadAhead" the bytes
 * a handle's read-ahead keeps and "ExtendedSecurity" the logon form. The
 * one reader of them: vhsmb1c_connect_json, the content handler and the
 * folder backend all take their settings from here. Every known key is
 * checked for its kind of value first (a text key takes a string, a number
 * key a string or a whole number, a yes/no key true, false or their text,
 * null is absent), every value then against its field, and only then is
 * anything handed to the connect call. Of two equal keys the first counts. */
#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_json.h"
#include "vhb_util/vhb_util.h"
#include "exported_internal.h"

namespace {

enum { SVAL_TMP = 512 };
constexpr long PORT_MAX = 65535;
constexpr long INT_LIMIT = 2147483647L;

/* What a known key takes; the Signing key has a text of its own for every
 * refusal. */
enum skind { S_TEXT, S_NUMBER, S_SIGNING, S_YESNO };

constexpr const char *SIGN_BAD = "settings: Signing is not Default, Supported or Required";

/* The known keys in reading order, with their kind. */
constexpr struct {
  const char *key;
  skind kind;
} S_KEYS[] = {
    {"FullUrl", S_TEXT},           {"HostName", S_TEXT},
    {"ServerPort", S_NUMBER},      {"Port", S_NUMBER},
    {"DomainName", S_TEXT},        {"UserName", S_TEXT},
    {"Password", S_TEXT},          {"Path", S_TEXT},
    {"LocalPort", S_NUMBER},       {"Signing", S_SIGNING},
    {"Reconnect", S_NUMBER},       {"ReadAhead", S_NUMBER},
    {"ExtendedSecurity", S_YESNO},
};

/* A value of another kind than its key takes would otherwise be read as
 * absent (a user name in an array logs on as a guest): it is refused,
 * naming the key. */
int check_kinds(const vhb_jval *root) {
  for (const auto &k : S_KEYS) {
    const vhb_jval *v = vhb_json_get(root, k.key);
    if (!v || v->IsNull() || v->IsString()) continue;
    if (k.kind == S_YESNO) {
      if (v->IsBool()) continue;
      return vhb_fail(VHSMB1C_E_ARG, "settings: %s is not true or false", k.key);
    }
    if (k.kind != S_TEXT && vhb_json_is_integer(v)) continue;
    if (k.kind == S_SIGNING) return vhb_fail(VHSMB1C_E_ARG, "%s", SIGN_BAD);
    return vhb_fail(VHSMB1C_E_ARG, "settings: %s is not %s", k.key,
                    k.kind == S_TEXT ? "a text" : "a whole number");
  }
  return 0;
}

/* Member k of the root as text, after check_kinds: a string as it stands,
 * an integer as its decimal text (formatted into tmp), null as absent.
 * *bad is set for a string holding a NUL byte, which no fixed text field can
 * carry faithfully. */
const char *sval(const vhb_jval *root, const char *k, char *tmp, size_t n, bool *bad) {
  const vhb_jval *v = vhb_json_get(root, k);
  if (!v) return nullptr;
  size_t len = 0;
  if (const char *s = vhb_json_str(v, &len)) {
    if (memchr(s, '\0', len)) *bad = true;
    return s;
  }
  if (v->IsInt64()) {
    snprintf(tmp, n, "%" PRId64, v->GetInt64());
    return tmp;
  }
  if (v->IsUint64()) {
    snprintf(tmp, n, "%" PRIu64, v->GetUint64());
    return tmp;
  }
  return nullptr;
}

/* A number text: optional spaces, a decimal number with optional sign,
 * optional spaces, nothing else, within +-2147483647. A missing or empty
 * text gives def. 0 and *out set, or -1. */
int parse_int(const char *v, int def, int *out) {
  if (!v || !v[0]) {
    *out = def;
    return 0;
  }
  const char *p = v;
  while (*p == ' ') p++;
  /* strtol would skip other white space and accept an empty sign; only a
   * sign or a digit may start the number. */
  if (!(isdigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-')) return -1;
  char *end = nullptr;
  errno = 0;
  const long x = strtol(p, &end, 10);
  if (end == p || errno == ERANGE || x < -INT_LIMIT || x > INT_LIMIT) return -1;
  while (*end == ' ') end++;
  if (*end) return -1;
  *out = static_cast<int>(x);
  return 0;
}

/* Copies a value of at most max bytes into dst when it is not empty. */
int take_text(const char *v, size_t max, char *dst, const char *what) {
  if (!v) return 0;
  const size_t len = strnlen(v, max + 1);
  if (len > max) return vhb_fail(VHSMB1C_E_ARG, "settings: %s too long", what);
  if (len) memcpy(dst, v, len + 1);
  return 0;
}

/* The "Signing" names, at the index of their VHSMB1C_SIGNING_* value. */
constexpr const char *SIGN_NAMES[] = {"Default", "Supported", "Required"};

/* A Signing text: a name of SIGN_NAMES in any ASCII case, or its value's
 * number. A missing or empty text names none (-1). 0 and *out set, or -1. */
int parse_signing(const char *v, int *out) {
  *out = -1;
  if (!v || !v[0]) return 0;
  for (int i = 0; i < (int)(sizeof SIGN_NAMES / sizeof SIGN_NAMES[0]); i++)
    if (vhb_casecmp(v, SIGN_NAMES[i]) == 0) {
      *out = i;
      return 0;
    }
  int n = 0;
  if (parse_int(v, 0, &n) != 0 || !vhb_signing_mode_ok(n)) return -1;
  *out = n;
  return 0;
}

/* A failure of the URL splitter or the path normaliser, naming the key. */
int key_fail(const char *key) {
  const char *why = vhb_error();
  if (strncmp(why, "url: ", 5) == 0) why += 5;
  return vhb_fail(VHSMB1C_E_ARG, "settings: %s: %s", key, why);
}

int settings_read(const vhb_jval *root, vhb_settings *o) {
  int rc = check_kinds(root);
  if (rc != 0) return rc;
  char tmp[SVAL_TMP];
  bool bad = false;
  /* The NUL check runs on every value as it is read. */
  auto get = [&](const char *k) -> const char * {
    bad = false;
    return sval(root, k, tmp, sizeof tmp, &bad);
  };
  auto nul = [&](const char *k) { return vhb_fail(VHSMB1C_E_ARG, "settings: %s holds a NUL", k); };

  const char *url = get("FullUrl");
  if (bad) return nul("FullUrl");
  if (url && url[0]) {
    const int r =
        vhsmb1c_url_parse(url, o->host, sizeof o->host, &o->port, o->user, sizeof o->user, o->pass,
                          sizeof o->pass, o->domain, sizeof o->domain, o->path, sizeof o->path);
    if (r != 0) return key_fail("FullUrl");
  } else {
    const char *h = get("HostName");
    if (bad) return nul("HostName");
    if (h && h[0]) {
      while (*h == ' ') h++;
      size_t len = strnlen(h, VHB_HOST_CAP);
      if (len >= VHB_HOST_CAP) return vhb_fail(VHSMB1C_E_ARG, "settings: HostName too long");
      while (len > 0 && h[len - 1] == ' ') len--;
      memcpy(o->host, h, len);
      o->host[len] = '\0';
    }
  }

  /* A JSON integer port is checked as the number it is; a text is read by
   * the number rules. */
  const vhb_jval *spv = vhb_json_get(root, "ServerPort");
  if (vhb_json_is_integer(spv)) {
    if (!spv->IsInt64() || spv->GetInt64() < 0 || spv->GetInt64() > PORT_MAX)
      return vhb_fail(VHSMB1C_E_ARG, "settings: ServerPort out of range");
    o->port = static_cast<int>(spv->GetInt64());
  } else {
    const char *sp = get("ServerPort");
    if (bad) return nul("ServerPort");
    int v = 0;
    if (sp && sp[0]) {
      if (parse_int(sp, o->port, &v) != 0 || v < 0 || v > PORT_MAX)
        return vhb_fail(VHSMB1C_E_ARG, "settings: ServerPort out of range");
      o->port = v;
    }
  }
  const char *pt = get("Port");
  if (bad) return nul("Port");
  if (pt && pt[0]) {
    int v = 0;
    if (parse_int(pt, o->port, &v) != 0 || v < 0 || v > PORT_MAX)
      return vhb_fail(VHSMB1C_E_ARG, "settings: Port out of range");
    o->port = v;
  }

  const struct {
    const char *key;
    const char *what;
    char *dst;
    size_t max;
  } texts[] = {
      {"DomainName", "DomainName", o->domain, VHB_DOMAIN_CAP - 1},
      {"UserName", "UserName", o->user, VHB_USER_CAP - 1},
      {"Password", "Password", o->pass, VHB_PASS_CAP - 1},
      {"Path", "Path", o->path, VHB_SETTINGS_PATH_MAX},
  };
  for (const auto &t : texts) {
    const char *v = get(t.key);
    if (bad) return nul(t.key);
    rc = take_text(v, t.max, t.dst, t.what);
    if (rc != 0) return rc;
  }
  /* The URL's path is normalised already; a Path of "..", "a/./b" or other
   * components a server would resolve or strip names no folder of a share. */
  char norm[VHB_PATH_CAP];
  if (o->path[0] && vhb_vpath(o->path, norm, sizeof norm) != 0) return key_fail("Path");

  const char *lp = get("LocalPort");
  if (bad) return nul("LocalPort");
  int v = 0;
  if (parse_int(lp, VHB_DEFAULT_LOCAL_PORT, &v) != 0 || v < 0)
    return vhb_fail(VHSMB1C_E_ARG, "settings: LocalPort out of range");
  o->local_port = v;

  const char *sg = get("Signing");
  if (bad) return nul("Signing");
  if (parse_signing(sg, &o->sign_mode) != 0) return vhb_fail(VHSMB1C_E_ARG, "%s", SIGN_BAD);

  /* Counts the session takes as they are, -1 when the settings name none. */
  const struct {
    const char *key;
    int max;
    int *dst;
  } counts[] = {
      {"Reconnect", VHB_MAX_RECONNECT, &o->reconnect},
      {"ReadAhead", VHB_MAX_READ_AHEAD, &o->read_ahead},
  };
  for (const auto &c : counts) {
    const char *text = get(c.key);
    if (bad) return nul(c.key);
    if (parse_int(text, -1, &v) != 0 || (text && text[0] && (v < 0 || v > c.max)))
      return vhb_fail(VHSMB1C_E_ARG, "settings: %s is not 0 to %d", c.key, c.max);
    *c.dst = v;
  }

  /* A JSON true or false, or that text in any ASCII case; absent, null or
   * empty names none. */
  const vhb_jval *es = vhb_json_get(root, "ExtendedSecurity");
  if (es && es->IsBool()) {
    o->extsec = es->GetBool() ? 1 : 0;
  } else {
    const char *text = get("ExtendedSecurity");
    if (bad) return nul("ExtendedSecurity");
    if (text && text[0]) {
      if (vhb_casecmp(text, "true") == 0)
        o->extsec = 1;
      else if (vhb_casecmp(text, "false") == 0)
        o->extsec = 0;
      else
        return vhb_fail(VHSMB1C_E_ARG, "settings: ExtendedSecurity is not true or false");
    }
  }

  if (!o->host[0]) return vhb_fail(VHSMB1C_E_ARG, "settings: HostName is required");
  return 0;
}

}  // namespace

int vhb_settings_parse(const char *json, vhb_settings *out) {
  memset(out, 0, sizeof *out);
  out->local_port = VHB_DEFAULT_LOCAL_PORT;
  out->sign_mode = -1;
  out->reconnect = -1;
  out->read_ahead = -1;
  out->extsec = -1;
  if (!json) return vhb_fail(VHSMB1C_E_ARG, "settings: NULL");
  vhb_jdoc doc;
  if (vhb_json_parse(&doc, json, strlen(json)) != 0)
    return vhb_fail(VHSMB1C_E_ARG, "settings: not JSON");
  if (!doc.IsObject()) return vhb_fail(VHSMB1C_E_ARG, "settings: not an object");
  const int r = settings_read(&doc, out);
  if (r != 0) vhb_wipe(out->pass, sizeof out->pass);
  return r;
}

/* Connects the held session S from st: the settings' signing for this
 * connect or the session's setting, their reconnect attempts, read-ahead
 * and logon form as the session's settings from now on, the local port
 * kept once logged on. */
static int st_connect(vhsmb1c_sess *S, const vhb_settings *st) {
  const int mode = st->sign_mode >= 0 ? st->sign_mode : S->sign_setting;
  if (st->reconnect >= 0) S->s->reconnect_max = st->reconnect;
  if (st->read_ahead >= 0) S->s->read_ahead = st->read_ahead;
  if (st->extsec >= 0) S->s->no_extsec = !st->extsec;
  const int r = vhb_connect_signing(S, st->host, st->port, st->domain, st->user, st->pass, mode);
  if (r == 0) S->s->local_port = st->local_port;
  return r;
}

int vhb_settings_connect_sess(vhsmb1c_sess *s, const vhb_settings *st) {
  vhb_hold h(s);
  return h.get() ? st_connect(s, st) : VHSMB1C_E_ARG;
}

int vhb_settings_connect(const vhb_settings *st) {
  return vhb_settings_connect_sess(vhb_default_sess(), st);
}

extern "C" {

VHSMB1C_API int vhsmb1c_sess_connect_json(vhsmb1c_sess *s, const char *runtime_settings_json) {
  vhb_hold h(s);
  if (!h.get()) return VHSMB1C_E_ARG;
  vhb_settings st;
  int r = vhb_settings_parse(runtime_settings_json, &st);
  if (r == 0) r = st_connect(s, &st);
  vhb_wipe(st.pass, sizeof st.pass);
  return r;
}

VHSMB1C_API int vhsmb1c_connect_json(const char *runtime_settings_json) {
  return vhsmb1c_sess_connect_json(vhb_default_sess(), runtime_settings_json);
}

}  // extern "C"
