/* The smb: URL splitter: [smb:][//]authority[/share/path] with the authority
 * [[domain;]user[:password]@]host[:port], host possibly a bracketed IPv6
 * literal. Nothing is percent-decoded; the path goes through the share-path
 * normaliser, so "." and ".." never reach a server. */
#include <string.h>
#include <strings.h>

#include "vhb_crypto/vhb_crypto.h"
#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

constexpr long URL_PORT_MAX = 65535;

/* Bounded copy of n bytes plus the NUL; -1 when they do not fit in cap. */
int url_copy(char *dst, int cap, const char *src, size_t n) {
  if (cap <= 0 || n >= static_cast<size_t>(cap)) return -1;
  memcpy(dst, src, n);
  dst[n] = '\0';
  return 0;
}

/* Decimal digits at s[0..n): how many there are; *v gets their value,
 * saturated just above the largest port so long runs cannot overflow. */
size_t url_digits(const char *s, size_t n, long *v) {
  size_t k = 0;
  long x = 0;
  while (k < n && s[k] >= '0' && s[k] <= '9') {
    if (x <= URL_PORT_MAX) x = x * 10 + (s[k] - '0');
    k++;
  }
  *v = x;
  return k;
}

/* Position of the last c in s[0..n), or -1. */
long url_last(const char *s, size_t n, char c) {
  for (size_t i = n; i > 0; i--)
    if (s[i - 1] == c) return static_cast<long>(i - 1);
  return -1;
}

void url_clear(char *p, int cap) {
  if (p && cap > 0) p[0] = '\0';
}

/* The working copy holds the password: wiped on every way out. */
struct url_scratch {
  char w[VHB_URL_MAX + 1];
  ~url_scratch() { vhb_wipe(w, sizeof w); }
};

}  // namespace

extern "C" VHSMB1C_API int vhsmb1c_url_parse(const char *url, char *host, int hcap, int *port,
                                             char *user, int ucap, char *pass, int pcap,
                                             char *domain, int dcap, char *path, int pcap2) {
  if (!url || !url[0]) return vhb_fail(VHSMB1C_E_ARG, "url: empty");
  const size_t ulen = strnlen(url, VHB_URL_MAX + 1);
  if (ulen > VHB_URL_MAX) return vhb_fail(VHSMB1C_E_ARG, "url longer than %d bytes", VHB_URL_MAX);

  const char *s = url;
  if (ulen >= 4 && strncasecmp(s, "smb:", 4) == 0) s += 4;
  if (s[0] == '/' && s[1] == '/')
    s += 2;
  else if (s[0] == '/')
    s += 1;

  url_scratch scratch;
  char *const w = scratch.w;
  size_t n = strlen(s);
  memcpy(w, s, n + 1);
  const char *slash = static_cast<const char *>(memchr(w, '/', n));
  size_t sl = slash ? static_cast<size_t>(slash - w) : n;

  long at = -1;         /* the at sign ending the user information */
  size_t hs = 0;        /* start of the host */
  size_t hlen = 0;      /* length of the host text */
  size_t measured = 0;  /* what the host capacity is checked against */
  long port_v = 0;
  bool have_port = false;

  if (w[0] == '[') {
    /* An IPv6 literal holds colons of its own, so the port colon is the one
     * after the closing bracket. The literal has to close inside the
     * authority. */
    const char *rb = static_cast<const char *>(memchr(w, ']', sl));
    if (!rb) return vhb_fail(VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket");
    const size_t after = static_cast<size_t>(rb - w) + 1;
    if (after < n && w[after] == ':') {
      const size_t d = after + 1;
      long v = 0;
      const size_t k = url_digits(w + d, n - d, &v);
      const size_t e = d + k;
      if (e != n && w[e] != '/') return vhb_fail(VHSMB1C_E_ARG, "url: bad port");
      /* An empty or out-of-range port after a literal is ignored. */
      if (k > 0 && v >= 1 && v <= URL_PORT_MAX) {
        port_v = v;
        have_port = true;
      }
      memmove(w + after, w + e, n - e + 1);
      n -= e - after;
      sl = after;
    } else if (after != n && w[after] != '/') {
      return vhb_fail(VHSMB1C_E_ARG, "url: junk after the IPv6 literal");
    }
    hlen = measured = sl;
  } else {
    at = url_last(w, sl, '@');
    hs = at >= 0 ? static_cast<size_t>(at) + 1 : 0;
    const char *colon = static_cast<const char *>(memchr(w + hs, ':', sl - hs));
    /* The host capacity counts the port text too, up to the slash. */
    measured = sl - hs;
    hlen = sl - hs;
    if (colon) {
      const size_t d = static_cast<size_t>(colon - w) + 1;
      long v = 0;
      const size_t k = url_digits(w + d, sl - d, &v);
      if (k == 0 || d + k != sl || v < 1 || v > URL_PORT_MAX)
        return vhb_fail(VHSMB1C_E_ARG, "url: bad port");
      port_v = v;
      have_port = true;
      hlen = static_cast<size_t>(colon - w) - hs;
    }
  }

  url_clear(user, ucap);
  url_clear(pass, pcap);
  url_clear(domain, dcap);
  if (at >= 0) {
    const size_t a = static_cast<size_t>(at);
    const long semi = url_last(w, a, ';');
    const size_t us = semi >= 0 ? static_cast<size_t>(semi) + 1 : 0;
    const long pc = url_last(w + us, a - us, ':');
    const size_t ue = pc >= 0 ? us + static_cast<size_t>(pc) : a;
    /* The user buffer first takes the whole text before the password, so a
     * domain and a user name must fit it together. */
    if (user && url_copy(user, ucap, w, ue) != 0)
      return vhb_fail(VHSMB1C_E_BUFFER, "url user too long");
    if (pass && pc >= 0 && url_copy(pass, pcap, w + ue + 1, a - ue - 1) != 0)
      return vhb_fail(VHSMB1C_E_BUFFER, "url pass too long");
    if (semi >= 0) {
      if (domain && url_copy(domain, dcap, w, static_cast<size_t>(semi)) != 0)
        return vhb_fail(VHSMB1C_E_BUFFER, "url domain too long");
      if (user && url_copy(user, ucap, w + us, ue - us) != 0)
        return vhb_fail(VHSMB1C_E_BUFFER, "url user too long");
    }
  }

  if (!host) return vhb_fail(VHSMB1C_E_ARG, "url: no host");
  if (hcap <= 0 || measured >= static_cast<size_t>(hcap))
    return vhb_fail(VHSMB1C_E_BUFFER, "url host too long");
  if (hlen == 0) return vhb_fail(VHSMB1C_E_ARG, "url: no host");
  url_copy(host, hcap, w + hs, hlen);

  if (path) {
    char norm[VHB_PATH_CAP];
    norm[0] = '\0';
    if (sl < n) {
      const int r = vhb_vpath(w + sl + 1, norm, sizeof norm);
      if (r != 0) return r;
    }
    if (url_copy(path, pcap2, norm, strlen(norm)) != 0)
      return vhb_fail(VHSMB1C_E_BUFFER, "url path too long");
  }
  if (have_port && port) *port = static_cast<int>(port_v);
  return 0;
}
