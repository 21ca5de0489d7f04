/* The smb: URL splitter: [smb:][//]authority[/share/path] with the authority
 * [[domain;]user[:password]@]host[:port], host possibly a bracketed IPv6
 * literal. The user information and the path are percent-decoded (RFC 3986)
 * after the URL is split, so an encoded '@', ':' or ';' is data; the path
 * then goes through the share-path normaliser, so "." and ".." never reach a
 * server however they were written. Another scheme, an IPv6 address without
 * brackets and a query or fragment are refused in words that say so; no
 * error text quotes the user information. */
#include <string.h>
#include <strings.h>

#include <string_view>

#include "vhb_util/vhb_util.h"
#include "vhsmb1c/vhsmb1c_api.h"

namespace {

using std::string_view;

constexpr long URL_PORT_MAX = 65535;
constexpr size_t URL_NONE = string_view::npos;
/* How much of a refused scheme, port or query an error text quotes. */
constexpr int URL_QUOTE_MAX = 32;

/* The authority taken apart; the views point into the caller's URL. */
struct url_authority {
  string_view userinfo; /* the text before the at sign, if has_userinfo */
  bool has_userinfo = false;
  string_view host;    /* a literal keeps its brackets */
  size_t measured = 0; /* what the host capacity is checked against */
  long port = 0;
  bool has_port = false;
};

/* Bounded copy of the text plus the NUL; -1 when they do not fit in cap. */
int url_copy(char *dst, int cap, string_view src) {
  if (cap <= 0 || src.size() >= static_cast<size_t>(cap)) return -1;
  if (!src.empty()) memcpy(dst, src.data(), src.size());
  dst[src.size()] = '\0';
  return 0;
}

int url_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* src with every %XX decoded into dst (cap bytes, NUL included): 0, -1 when
 * it does not fit, or a failure with its text for a malformed escape or an
 * escaped NUL, which no name can hold. */
int url_decode(char *dst, int cap, string_view src) {
  size_t o = 0;
  for (size_t i = 0; i < src.size(); i++) {
    char c = src[i];
    if (c == '%') {
      if (src.size() - i < 3 || url_hex(src[i + 1]) < 0 || url_hex(src[i + 2]) < 0)
        return vhb_fail(VHSMB1C_E_ARG, "url: a bad percent escape");
      c = (char)(url_hex(src[i + 1]) * 16 + url_hex(src[i + 2]));
      if (c == '\0') return vhb_fail(VHSMB1C_E_ARG, "url: a percent escape gives a NUL byte");
      i += 2;
    }
    if (cap <= 0 || o + 1 >= static_cast<size_t>(cap)) return -1;
    dst[o++] = c;
  }
  if (cap <= 0) return -1;
  dst[o] = '\0';
  return 0;
}

void url_clear(char *p, int cap) {
  if (p && cap > 0) p[0] = '\0';
}

/* Leading decimal digits of s: how many there are; *v gets their value,
 * saturated just above the largest port so long runs cannot overflow. */
size_t url_digits(string_view s, long *v) {
  size_t k = 0;
  long x = 0;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
    if (x <= URL_PORT_MAX) x = x * 10 + (s[k] - '0');
    k++;
  }
  *v = x;
  return k;
}

bool url_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alpha || (!first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
}

/* The URL without its "smb:" and one or two leading slashes into *out. A
 * scheme is the RFC 3986 name before "://"; any but smb is refused (without
 * "//" the text before a colon is a host or a user name). */
int url_after_scheme(const char *url, size_t ulen, string_view *out) {
  string_view s(url, ulen);
  size_t k = 0;
  while (k < s.size() && url_scheme_char(s[k], k == 0)) k++;
  if (k > 0 && s.substr(k).starts_with("://") && !(k == 3 && strncasecmp(s.data(), "smb", 3) == 0))
    return vhb_fail(VHSMB1C_E_ARG, "url: not an smb URL (the scheme is '%.*s')",
                    static_cast<int>(k < URL_QUOTE_MAX ? k : URL_QUOTE_MAX), s.data());
  if (s.size() >= 4 && strncasecmp(s.data(), "smb:", 4) == 0) s.remove_prefix(4);
  if (s.starts_with("//"))
    s.remove_prefix(2);
  else if (s.starts_with('/'))
    s.remove_prefix(1);
  *out = s;
  return 0;
}

/* A raw '?' or '#' after the user information starts a query or a
 * fragment, which an smb URL has no use for; a name holding one writes it
 * %3F or %23. */
int url_no_query(string_view s) {
  const size_t q = s.find_first_of("?#");
  if (q == URL_NONE) return 0;
  const string_view rest = s.substr(q);
  return vhb_fail(VHSMB1C_E_ARG,
                  "url: a query or fragment ('%.*s') has no place in an smb URL; a name writes "
                  "'?' as %%3F and '#' as %%23",
                  static_cast<int>(rest.size() < URL_QUOTE_MAX ? rest.size() : URL_QUOTE_MAX),
                  rest.data());
}

/* The port after a colon: 1 to 65535 in plain decimal digits, nothing
 * else, the same after a name, an IPv4 address or an IPv6 literal. */
int url_port(string_view digits, url_authority *a) {
  long v = 0;
  const size_t k = url_digits(digits, &v);
  if (k == 0 || k != digits.size() || v < 1 || v > URL_PORT_MAX)
    return vhb_fail(VHSMB1C_E_ARG, "url: bad port '%.*s': a number from 1 to 65535 is expected",
                    static_cast<int>(digits.size() < URL_QUOTE_MAX ? digits.size() : URL_QUOTE_MAX),
                    digits.data());
  a->port = v;
  a->has_port = true;
  return 0;
}

/* An IPv6 literal holds colons of its own, so the port colon is the one
 * after the closing bracket, and the literal has to close inside the
 * authority. */
int url_host_literal(string_view hp, url_authority *a) {
  const size_t rb = hp.find(']');
  if (rb == URL_NONE) return vhb_fail(VHSMB1C_E_ARG, "url: an unbalanced IPv6 bracket");
  const size_t after = rb + 1;
  a->host = hp.substr(0, after);
  a->measured = after;
  if (after == hp.size()) return 0;
  if (hp[after] != ':') return vhb_fail(VHSMB1C_E_ARG, "url: junk after the IPv6 literal");
  return url_port(hp.substr(after + 1), a);
}

/* Two colons or more, nothing but hex digits besides, and dots only after
 * the last colon (an embedded IPv4 address): an IPv6 address, whose colons
 * cannot be told from the port's without brackets. */
bool url_bare_ipv6(string_view hp) {
  size_t colons = 0;
  bool dot = false;
  for (const char c : hp) {
    if (c == ':' && dot) return false;
    if (c == ':')
      colons++;
    else if (c == '.')
      dot = true;
    else if (url_hex(c) < 0)
      return false;
  }
  return colons >= 2;
}

/* A name or IPv4 address, the port after its first colon. The host capacity
 * counts the port text too. */
int url_host_name(string_view hp, url_authority *a) {
  a->host = hp;
  a->measured = hp.size();
  if (url_bare_ipv6(hp))
    return vhb_fail(VHSMB1C_E_ARG,
                    "url: an IPv6 address needs brackets, as in smb://[::1]:445/share");
  const size_t colon = hp.find(':');
  if (colon == URL_NONE) return 0;
  const int r = url_port(hp.substr(colon + 1), a);
  if (r == 0) a->host = hp.substr(0, colon);
  return r;
}

/* The user information ends at the last at sign; an authority opening with a
 * bracket has none. A host opening with a bracket is a literal. */
int url_split_authority(string_view auth, url_authority *a) {
  if (!auth.starts_with('[')) {
    const size_t at = auth.rfind('@');
    if (at != URL_NONE) {
      a->userinfo = auth.substr(0, at);
      a->has_userinfo = true;
      auth.remove_prefix(at + 1);
    }
  }
  const int r = url_no_query(auth);
  if (r != 0) return r;
  return auth.starts_with('[') ? url_host_literal(auth, a) : url_host_name(auth, a);
}

/* [domain;]user[:password]: the password starts after the first colon
 * (RFC 3986), so it may hold colons and semicolons of its own; the domain
 * ends at the last semicolon before that colon. Every output given is
 * cleared first, so a URL without user information leaves them all
 * empty. */
int url_credentials(const url_authority &a, char *user, int ucap, char *pass, int pcap,
                    char *domain, int dcap) {
  url_clear(user, ucap);
  url_clear(pass, pcap);
  url_clear(domain, dcap);
  if (!a.has_userinfo) return 0;
  const string_view ui = a.userinfo;
  const size_t pc = ui.find(':');
  const size_t ue = pc != URL_NONE ? pc : ui.size();
  const size_t semi = ui.substr(0, ue).rfind(';');
  const size_t us = semi != URL_NONE ? semi + 1 : 0;
  /* The user buffer first takes the whole text before the password, so a
   * domain and a user name must fit it together. */
  int r = user ? url_decode(user, ucap, ui.substr(0, ue)) : 0;
  if (r != 0) return r < -1 ? r : vhb_fail(VHSMB1C_E_BUFFER, "url user too long");
  r = pass && pc != URL_NONE ? url_decode(pass, pcap, ui.substr(pc + 1)) : 0;
  if (r != 0) return r < -1 ? r : vhb_fail(VHSMB1C_E_BUFFER, "url pass too long");
  if (semi != URL_NONE) {
    r = domain ? url_decode(domain, dcap, ui.substr(0, semi)) : 0;
    if (r != 0) return r < -1 ? r : vhb_fail(VHSMB1C_E_BUFFER, "url domain too long");
    r = user ? url_decode(user, ucap, ui.substr(us, ue - us)) : 0;
    if (r != 0) return r < -1 ? r : vhb_fail(VHSMB1C_E_BUFFER, "url user too long");
  }
  return 0;
}

int url_host_out(const url_authority &a, char *host, int hcap) {
  if (!host) return vhb_fail(VHSMB1C_E_ARG, "url: no host");
  if (hcap <= 0 || a.measured >= static_cast<size_t>(hcap))
    return vhb_fail(VHSMB1C_E_BUFFER, "url host too long");
  if (a.host.empty()) return vhb_fail(VHSMB1C_E_ARG, "url: no host");
  url_copy(host, hcap, a.host);
  return 0;
}

/* rest is the text after the slash ending the authority, null when there is
 * no slash; the path is then "". */
int url_path_out(const char *rest, char *path, int cap) {
  if (!path) return 0;
  char norm[VHB_PATH_CAP];
  norm[0] = '\0';
  if (rest) {
    char plain[VHB_URL_MAX + 1];
    int r = url_decode(plain, sizeof plain, rest);
    if (r == -1) return vhb_fail(VHSMB1C_E_BUFFER, "url path too long");
    if (r != 0) return r;
    r = vhb_vpath(plain, norm, sizeof norm);
    if (r != 0) return r;
  }
  if (url_copy(path, cap, norm) != 0) return vhb_fail(VHSMB1C_E_BUFFER, "url path too long");
  return 0;
}

}  // namespace

extern "C" VHSMB1C_API int vhsmb1c_url_parse(const char *url, char *host, int hcap, int *port,
                                             char *user, int ucap, char *pass, int pcap,
                                             char *domain, int dcap, char *path, int pcap2) {
  if (!url || !url[0]) return vhb_fail(VHSMB1C_E_ARG, "url: empty");
  const size_t ulen = strnlen(url, VHB_URL_MAX + 1);
  if (ulen > VHB_URL_MAX) return vhb_fail(VHSMB1C_E_ARG, "url longer than %d bytes", VHB_URL_MAX);

  string_view s;
  int r = url_after_scheme(url, ulen, &s);
  if (r != 0) return r;
  const size_t slash = s.find('/');
  if (slash != URL_NONE) r = url_no_query(s.substr(slash));
  if (r != 0) return r;
  url_authority a;
  r = url_split_authority(s.substr(0, slash), &a);
  if (r == 0) r = url_credentials(a, user, ucap, pass, pcap, domain, dcap);
  if (r == 0) r = url_host_out(a, host, hcap);
  if (r == 0) r = url_path_out(slash != URL_NONE ? s.data() + slash + 1 : nullptr, path, pcap2);
  if (r != 0) return r;
  if (a.has_port && port) *port = static_cast<int>(a.port);
  return 0;
}
